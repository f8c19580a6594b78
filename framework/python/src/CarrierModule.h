#ifndef ORV_PYTHON_CARRIERMODULE_H
#define ORV_PYTHON_CARRIERMODULE_H

#include <Python.h>

namespace orv {
class Graph;
class PluginProgress;

// The built-in module "_orvia": Python objects that carry a framework pointer
// (types Graph and PluginProgress) so that Python code can use the object and
// hand it back. The carriers never own what they point to.
namespace carriers {

constexpr const char *moduleName = "_orvia";

// Registers the module with the interpreter's built-in table; before Py_InitializeFromConfig.
bool registerBuiltinModule();
// Puts the module into sys.modules of an interpreter that someone else started.
bool addToRunningInterpreter();
// Drops the type references kept by this file; before Py_FinalizeEx.
void releaseTypes();

// New references; None for a null pointer. Null with a Python error set on failure.
PyObject *wrapGraph(Graph *graph);
PyObject *wrapPluginProgress(PluginProgress *progress);

// True when object is a carrier of that type; the pointer is stored in result.
bool unwrapGraph(PyObject *object, Graph **result);
bool unwrapPluginProgress(PyObject *object, PluginProgress **result);

} // namespace carriers
} // namespace orv

#endif
