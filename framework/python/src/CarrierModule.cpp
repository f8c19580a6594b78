/*
 * Hands Graph and PluginProgress pointers to Python inside small objects whose methods forward to
 * the C++ object, and takes the pointers out again. initModule() creates both types, either on the
 * first import of the module or from addToRunningInterpreter(), and keeps them in graphType and
 * progressType, which wrapping and unwrapping rely on until releaseTypes(). A carrier does not
 * keep its object alive, so Python code must not use it once the C++ object is gone. Apart from
 * registerBuiltinModule(), which comes before the interpreter starts, the functions expect the
 * interpreter lock to be held.
 */
#include "CarrierModule.h"

#include <orv/Graph.h>
#include <orv/PluginProgress.h>

#include <climits>
#include <cstdint>
#include <string>

namespace orv {
namespace carriers {

namespace {

// The Python header has to come first, because a PyObject pointer is cast straight to this struct.
// The pointer is never null in a finished carrier: wrap() turns null into None, and Python code
// cannot create instances. The methods below therefore use it unchecked.
struct Carrier {
  PyObject_HEAD void *pointer;
};

// Owned references; null until initModule() has run and again after releaseTypes().
PyTypeObject *graphType = nullptr;
PyTypeObject *progressType = nullptr;

void *carriedPointer(PyObject *self) { return reinterpret_cast<Carrier *>(self)->pointer; }

void carrierDealloc(PyObject *self) {
  // An instance of a type created at run time holds a reference to that type. The type is read
  // before the memory goes and released last, since it supplies tp_free.
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *carrierAddress(PyObject *self, void *) { return PyLong_FromVoidPtr(carriedPointer(self)); }

PyObject *carrierRepr(PyObject *self) {
  return PyUnicode_FromFormat("<%s carrying %p>", Py_TYPE(self)->tp_name, carriedPointer(self));
}

Py_hash_t carrierHash(PyObject *self) {
  const auto bits = reinterpret_cast<std::uintptr_t>(carriedPointer(self));
  // Heap addresses are usually multiples of 16, so the low four bits tell little: 0x5010 hashes to
  // 0x501. Equal carriers hold the same pointer and so get the same hash.
  const auto hash = static_cast<Py_hash_t>(bits >> 4);
  // Python reserves -1 as the sign of a failed hash function.
  return hash == -1 ? -2 : hash;
}

// Two carriers are equal when they carry the same object.
PyObject *carrierCompare(PyObject *self, PyObject *other, int op) {
  // Python then falls back on its own rules: a Graph never equals a PluginProgress, and ordering
  // with < raises TypeError.
  if (Py_TYPE(self) != Py_TYPE(other) || (op != Py_EQ && op != Py_NE))
    Py_RETURN_NOTIMPLEMENTED;
  const bool same = carriedPointer(self) == carriedPointer(other);
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

PyGetSetDef carrierGetSet[] = {
    {"address", carrierAddress, nullptr, "Address of the carried framework object.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The pointer went in as a Graph pointer turned into void, so it must come out as exactly that
// class; progressOf() follows the same rule.
Graph *graphOf(PyObject *self) { return static_cast<Graph *>(carriedPointer(self)); }
PluginProgress *progressOf(PyObject *self) { return static_cast<PluginProgress *>(carriedPointer(self)); }

// Accepts 0 to numberOfNodes() - 1 and otherwise leaves a Python error set: with 3 nodes, 2 passes
// and 3 raises IndexError. A negative number or one beyond 64 bits raises OverflowError in the
// conversion.
bool parseNodeId(PyObject *self, PyObject *value, unsigned *node) {
  const unsigned long long id = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred())
    return false;
  // Compared at full width before narrowing; 4294967296 cut to 32 bits would pass as node 0.
  if (id >= graphOf(self)->numberOfNodes()) {
    PyErr_Format(PyExc_IndexError, "node %llu is not in the graph (it has %u nodes)", id,
                 graphOf(self)->numberOfNodes());
    return false;
  }
  *node = static_cast<unsigned>(id);
  return true;
}

// Same rules as parseNodeId(), measured against the number of edges.
bool parseEdgeId(PyObject *self, PyObject *value, unsigned *edge) {
  const unsigned long long id = PyLong_AsUnsignedLongLong(value);
  if (PyErr_Occurred())
    return false;
  if (id >= graphOf(self)->numberOfEdges()) {
    PyErr_Format(PyExc_IndexError, "edge %llu is not in the graph (it has %u edges)", id,
                 graphOf(self)->numberOfEdges());
    return false;
  }
  *edge = static_cast<unsigned>(id);
  return true;
}

// Text set from Python is UTF-8; text set from C++ may be Latin-1.
PyObject *frameworkTextToPython(const std::string &text) {
  PyObject *result = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
  // Only undecodable bytes lead to the second attempt, which cannot meet any because Latin-1 has a
  // character for every byte. Other errors, such as lack of memory, go on to the caller.
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    result = PyUnicode_DecodeLatin1(text.data(), Py_ssize_t(text.size()), "strict");
  }
  return result;
}

using IdParser = bool (*)(PyObject *, PyObject *, unsigned *);

// Shared by nodes and edges: the format, the id check and the Graph member must all belong to the
// same kind. The id is checked before the graph is touched.
PyObject *setProperty(PyObject *self, PyObject *args, const char *format, IdParser parseId,
                      bool (Graph::*set)(unsigned, const std::string &, const std::string &)) {
  PyObject *id = nullptr;
  const char *name = nullptr;
  Py_ssize_t nameLength = 0;
  const char *value = nullptr;
  Py_ssize_t valueLength = 0;
  if (!PyArg_ParseTuple(args, format, &PyLong_Type, &id, &name, &nameLength, &value, &valueLength))
    return nullptr;
  unsigned parsed = 0;
  if (!parseId(self, id, &parsed))
    return nullptr;
  (graphOf(self)->*set)(parsed, std::string(name, std::size_t(nameLength)),
                        std::string(value, std::size_t(valueLength)));
  Py_RETURN_NONE;
}

// The reading counterpart of setProperty(), with the same pairing of format, id check and member.
PyObject *getProperty(PyObject *self, PyObject *args, const char *format, IdParser parseId,
                      std::string (Graph::*get)(unsigned, const std::string &) const) {
  PyObject *id = nullptr;
  const char *name = nullptr;
  Py_ssize_t nameLength = 0;
  if (!PyArg_ParseTuple(args, format, &PyLong_Type, &id, &name, &nameLength))
    return nullptr;
  unsigned parsed = 0;
  if (!parseId(self, id, &parsed))
    return nullptr;
  return frameworkTextToPython((graphOf(self)->*get)(parsed, std::string(name, std::size_t(nameLength))));
}

PyObject *graphSetNodeProperty(PyObject *self, PyObject *args) {
  return setProperty(self, args, "O!s#s#:setNodeProperty", parseNodeId, &Graph::setNodeProperty);
}

PyObject *graphNodeProperty(PyObject *self, PyObject *args) {
  return getProperty(self, args, "O!s#:nodeProperty", parseNodeId, &Graph::nodeProperty);
}

PyObject *graphSetEdgeProperty(PyObject *self, PyObject *args) {
  return setProperty(self, args, "O!s#s#:setEdgeProperty", parseEdgeId, &Graph::setEdgeProperty);
}

PyObject *graphEdgeProperty(PyObject *self, PyObject *args) {
  return getProperty(self, args, "O!s#:edgeProperty", parseEdgeId, &Graph::edgeProperty);
}

PyObject *graphAddNode(PyObject *self, PyObject *args) {
  const char *label = "";
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(args, "|s#:addNode", &label, &length))
    return nullptr;
  return PyLong_FromUnsignedLong(graphOf(self)->addNode(std::string(label, std::size_t(length))));
}

PyObject *graphAddEdge(PyObject *self, PyObject *args) {
  PyObject *source = nullptr;
  PyObject *target = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!:addEdge", &PyLong_Type, &source, &PyLong_Type, &target))
    return nullptr;
  unsigned sourceId = 0;
  unsigned targetId = 0;
  // Both ends are checked before the graph changes, the source first, so with two bad ids the
  // error names the source. An edge from a node to itself passes this check.
  if (!parseNodeId(self, source, &sourceId) || !parseNodeId(self, target, &targetId))
    return nullptr;
  return PyLong_FromUnsignedLong(graphOf(self)->addEdge(sourceId, targetId));
}

PyObject *graphNumberOfNodes(PyObject *self, PyObject *) {
  return PyLong_FromUnsignedLong(graphOf(self)->numberOfNodes());
}

PyObject *graphNumberOfEdges(PyObject *self, PyObject *) {
  return PyLong_FromUnsignedLong(graphOf(self)->numberOfEdges());
}

PyMethodDef graphMethods[] = {
    {"addNode", graphAddNode, METH_VARARGS, "addNode(label='') -> id of the new node"},
    {"addEdge", graphAddEdge, METH_VARARGS, "addEdge(source, target) -> id of the new edge"},
    {"numberOfNodes", graphNumberOfNodes, METH_NOARGS, "Number of nodes of the graph."},
    {"numberOfEdges", graphNumberOfEdges, METH_NOARGS, "Number of edges of the graph."},
    {"setNodeProperty", graphSetNodeProperty, METH_VARARGS, "setNodeProperty(node, name, value)"},
    {"nodeProperty", graphNodeProperty, METH_VARARGS, "nodeProperty(node, name) -> text ('' when unset)"},
    {"setEdgeProperty", graphSetEdgeProperty, METH_VARARGS, "setEdgeProperty(edge, name, value)"},
    {"edgeProperty", graphEdgeProperty, METH_VARARGS, "edgeProperty(edge, name) -> text ('' when unset)"},
    {nullptr, nullptr, 0, nullptr}};

PyObject *progressProgress(PyObject *self, PyObject *args) {
  int step = 0;
  int maxStep = 0;
  if (!PyArg_ParseTuple(args, "ii:progress", &step, &maxStep))
    return nullptr;
  // The state is only reported; a script has to compare it with CANCEL, STOP and CONTINUE and end
  // its own work.
  return PyLong_FromLong(progressOf(self)->progress(step, maxStep));
}

PyObject *progressSetComment(PyObject *self, PyObject *args) {
  const char *text = nullptr;
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(args, "s#:setComment", &text, &length))
    return nullptr;
  progressOf(self)->setComment(std::string(text, std::size_t(length)));
  Py_RETURN_NONE;
}

PyObject *progressSetError(PyObject *self, PyObject *args) {
  const char *text = nullptr;
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(args, "s#:setError", &text, &length))
    return nullptr;
  progressOf(self)->setError(std::string(text, std::size_t(length)));
  Py_RETURN_NONE;
}

PyMethodDef progressMethods[] = {
    {"progress", progressProgress, METH_VARARGS, "progress(step, maxStep) -> state (0 cancel, 1 stop, 2 continue)"},
    {"setComment", progressSetComment, METH_VARARGS, "setComment(text)"},
    {"setError", progressSetError, METH_VARARGS, "setError(text)"},
    {nullptr, nullptr, 0, nullptr}};

// Python keeps pointers into the method table, so it must live as long as the type, as the static
// tables here do; the slots array is needed only during the call.
PyTypeObject *createType(const char *qualifiedName, PyMethodDef *methods, const char *doc) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(carrierDealloc)},
                         {Py_tp_repr, reinterpret_cast<void *>(carrierRepr)},
                         {Py_tp_hash, reinterpret_cast<void *>(carrierHash)},
                         {Py_tp_richcompare, reinterpret_cast<void *>(carrierCompare)},
                         {Py_tp_getset, carrierGetSet},
                         {Py_tp_methods, methods},
                         {Py_tp_doc, const_cast<char *>(doc)},
                         {0, nullptr}};
  // Calling the type from Python raises TypeError, which leaves wrap() as the source of carriers,
  // and scripts cannot replace its methods. Without the base type flag it cannot be subclassed
  // either, so unwrap() can compare types exactly.
  PyType_Spec typeDescription = {qualifiedName, sizeof(Carrier), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                 slots};
  return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&typeDescription));
}

// Takes over the caller's reference to type. A null type means that createType() failed, with the
// Python error already set.
bool addType(PyObject *module, const char *name, PyTypeObject **slot, PyTypeObject *type) {
  if (type == nullptr)
    return false;
  // Stores the new type before releasing an earlier one. The module then takes a reference of its
  // own, so either holder can let go independently.
  Py_XSETREF(*slot, type);
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type)) == 0;
}

// The size of -1 tells Python that the module keeps its state in globals, here the two type
// pointers, and so does not support sub-interpreters.
PyModuleDef moduleDefinition = {PyModuleDef_HEAD_INIT,
                                moduleName,
                                "Carriers of framework objects handed to Python by the Orvia framework.",
                                -1,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr};

PyObject *initModule() {
  PyObject *module = PyModule_Create(&moduleDefinition);
  if (module == nullptr)
    return nullptr;
  // The chain stops at the first step that fails, so the second type is not even created when the
  // first could not be added.
  if (!addType(module, "Graph", &graphType,
               createType("_orvia.Graph", graphMethods, "A framework graph handed to Python.")) ||
      !addType(
          module, "PluginProgress", &progressType,
          createType("_orvia.PluginProgress", progressMethods, "A framework progress reporter handed to Python.")) ||
      PyModule_AddIntConstant(module, "CANCEL", ORV_CANCEL) < 0 ||
      PyModule_AddIntConstant(module, "STOP", ORV_STOP) < 0 ||
      PyModule_AddIntConstant(module, "CONTINUE", ORV_CONTINUE) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// Takes the address of the slot, not its value, because the import runs initModule(), which fills
// the slot in the meantime. The module reference can go at once: sys.modules keeps the module and
// the slot keeps the type.
PyTypeObject *typeFor(PyTypeObject *const *slot) {
  if (*slot == nullptr) {
    PyObject *module = PyImport_ImportModule(moduleName);
    if (module == nullptr)
      return nullptr;
    Py_DECREF(module);
  }
  return *slot;
}

// Each call makes a new carrier, so wrapping one graph twice gives two Python objects that compare
// equal. A null pointer needs no type and does not trigger the import.
PyObject *wrap(PyTypeObject *const *slot, void *pointer) {
  if (pointer == nullptr)
    Py_RETURN_NONE;
  PyTypeObject *type = typeFor(slot);
  if (type == nullptr)
    return nullptr;
  // Allocating directly passes by the ban on creating instances, which applies to calls from
  // Python.
  PyObject *object = type->tp_alloc(type, 0);
  if (object != nullptr)
    reinterpret_cast<Carrier *>(object)->pointer = pointer;
  return object;
}

// On false no Python error is set and result keeps its old value. None is refused here too, so a
// caller that accepts it as null has to test for it first.
bool unwrap(PyTypeObject *type, PyObject *object, void **result) {
  if (type == nullptr || object == nullptr || Py_TYPE(object) != type)
    return false;
  *result = carriedPointer(object);
  return true;
}

} // namespace

// Only adds a table entry; initModule() runs at the first import.
bool registerBuiltinModule() { return PyImport_AppendInittab(moduleName, initModule) == 0; }

bool addToRunningInterpreter() {
  PyObject *modules = PyImport_GetModuleDict();
  // A module already there is kept, because running initModule() again would replace both types
  // and unwrap() would then refuse the carriers made before.
  if (PyDict_GetItemString(modules, moduleName) != nullptr)
    return true;
  PyObject *module = initModule();
  if (module == nullptr)
    return false;
  const bool added = PyDict_SetItemString(modules, moduleName, module) == 0;
  // The dictionary holds its own reference, so this one is dropped whether or not the insertion
  // worked.
  Py_DECREF(module);
  return added;
}

// Afterwards unwrap() refuses every carrier. Carriers still alive keep their type through their
// own reference to it.
void releaseTypes() {
  Py_CLEAR(graphType);
  Py_CLEAR(progressType);
}

PyObject *wrapGraph(Graph *graph) { return wrap(&graphType, graph); }
PyObject *wrapPluginProgress(PluginProgress *progress) { return wrap(&progressType, progress); }

bool unwrapGraph(PyObject *object, Graph **result) {
  void *pointer = nullptr;
  if (!unwrap(graphType, object, &pointer))
    return false;
  *result = static_cast<Graph *>(pointer);
  return true;
}

bool unwrapPluginProgress(PyObject *object, PluginProgress **result) {
  void *pointer = nullptr;
  if (!unwrap(progressType, object, &pointer))
    return false;
  *result = static_cast<PluginProgress *>(pointer);
  return true;
}

} // namespace carriers
} // namespace orv
