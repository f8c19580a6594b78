/*
 * Converts values between the framework's typed holders and Python objects, in both directions.
 * PyValue<T> does the work for one C++ type, and a table of TypeEntry records hides T behind
 * function pointers so that a type can be picked by name at run time. toPython() searches the
 * table by the holder's type name, while ConvertedValues::convert() searches it by class name and
 * keeps the result alive in its map. Both use the Python C API, so the caller must hold the
 * interpreter lock.
 */
#include "ValueConversion.h"

#include "CarrierModule.h"

#include <orv/DataSet.h>
#include <orv/Graph.h>
#include <orv/PluginProgress.h>
#include <orv/Text.h>

#include <QByteArray>
#include <QString>

#include <limits>
#include <typeinfo>
#include <vector>

namespace orv {
namespace values {

namespace {

// Reads and builds one C++ type; read() leaves no Python error behind.
template <typename T> struct PyValue;

PyObject *textToPython(const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  return PyUnicode_DecodeUTF8(utf8.constData(), utf8.size(), "strict");
}

// Copies the content out, so the result does not depend on the Python object's lifetime. Sizes are
// passed explicitly throughout, which keeps embedded zero bytes: b"a\0b" gives three bytes.
// Objects other than str, bytes and bytearray are refused.
bool bytesOf(PyObject *object, std::string &bytes) {
  char *data = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_Check(object)) {
    const char *utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return false;
    }
    bytes.assign(utf8, std::size_t(size));
    return true;
  }
  if (PyBytes_Check(object) && PyBytes_AsStringAndSize(object, &data, &size) == 0) {
    bytes.assign(data, std::size_t(size));
    return true;
  }
  if (PyByteArray_Check(object)) {
    bytes.assign(PyByteArray_AsString(object), std::size_t(PyByteArray_Size(object)));
    return true;
  }
  PyErr_Clear();
  return false;
}

template <> struct PyValue<std::string> {
  // Framework text is UTF-8 when valid, Latin-1 otherwise.
  static PyObject *build(const std::string &value) { return textToPython(fromFrameworkText(value)); }
  // str becomes UTF-8; bytes are taken as they are.
  static bool read(PyObject *object, std::string &value) { return bytesOf(object, value); }
};

template <> struct PyValue<QString> {
  static PyObject *build(const QString &value) { return textToPython(value); }
  static bool read(PyObject *object, QString &value) {
    std::string bytes;
    if (!bytesOf(object, bytes))
      return false;
    value = fromFrameworkText(bytes);
    return true;
  }
};

template <> struct PyValue<bool> {
  static PyObject *build(bool value) { return PyBool_FromLong(value); }
  static bool read(PyObject *object, bool &value) {
    // Only True and False pass; the integer 1 is refused. The reverse is looser: bool is a
    // subclass of int in Python, so the integer readers accept True as 1.
    if (!PyBool_Check(object))
      return false;
    value = object == Py_True;
    return true;
  }
};

// Refuses a number outside T's range instead of truncating it. With a 32-bit int, 2147483648 fits
// in long long but exceeds the maximum, so read() returns false and value stays untouched.
template <typename T> bool readSigned(PyObject *object, T &value) {
  if (!PyLong_Check(object))
    return false;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
  // Too large a number sets overflow without raising, whereas -1 is both a legal value and the
  // error result, so only PyErr_Occurred() tells those two apart.
  if (overflow != 0 || (number == -1 && PyErr_Occurred()) || number < std::numeric_limits<T>::min() ||
      number > std::numeric_limits<T>::max()) {
    PyErr_Clear();
    return false;
  }
  value = static_cast<T>(number);
  return true;
}

template <typename T> bool readUnsigned(PyObject *object, T &value) {
  if (!PyLong_Check(object))
    return false;
  const unsigned long long number = PyLong_AsUnsignedLongLong(object);
  // Python raises OverflowError for a negative number as well as for one that is too large, so -1
  // is refused rather than wrapped. The error check does not look at the result first, so an error
  // already pending on entry also means refusal.
  if (PyErr_Occurred() || number > std::numeric_limits<T>::max()) {
    PyErr_Clear();
    return false;
  }
  value = static_cast<T>(number);
  return true;
}

template <typename T> bool readFloating(PyObject *object, T &value) {
  // Integers are accepted too, so 3 reads as 3.0; one beyond double's range, such as 10**400,
  // raises in the conversion and is refused.
  if (!PyFloat_Check(object) && !PyLong_Check(object))
    return false;
  const double number = PyFloat_AsDouble(object);
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  value = static_cast<T>(number);
  return true;
}

// long and long long are distinct C++ types even where they have the same width, so each needs its
// own specialisation and table entry.
#define ORV_SIGNED_VALUE(T)                                                                                            \
  template <> struct PyValue<T> {                                                                                      \
    static PyObject *build(T value) { return PyLong_FromLongLong(value); }                                             \
    static bool read(PyObject *object, T &value) { return readSigned(object, value); }                                 \
  };
#define ORV_UNSIGNED_VALUE(T)                                                                                          \
  template <> struct PyValue<T> {                                                                                      \
    static PyObject *build(T value) { return PyLong_FromUnsignedLongLong(value); }                                     \
    static bool read(PyObject *object, T &value) { return readUnsigned(object, value); }                               \
  };
#define ORV_FLOATING_VALUE(T)                                                                                          \
  template <> struct PyValue<T> {                                                                                      \
    static PyObject *build(T value) { return PyFloat_FromDouble(value); }                                              \
    static bool read(PyObject *object, T &value) { return readFloating(object, value); }                               \
  };

ORV_SIGNED_VALUE(int)
ORV_SIGNED_VALUE(long)
ORV_SIGNED_VALUE(long long)
ORV_UNSIGNED_VALUE(unsigned int)
ORV_UNSIGNED_VALUE(unsigned long)
ORV_UNSIGNED_VALUE(unsigned long long)
ORV_FLOATING_VALUE(double)
ORV_FLOATING_VALUE(float)

#undef ORV_SIGNED_VALUE
#undef ORV_UNSIGNED_VALUE
#undef ORV_FLOATING_VALUE

// None stands for a null pointer, as the framework hands null pointers to Python as None.
template <> struct PyValue<Graph *> {
  static PyObject *build(Graph *value) { return carriers::wrapGraph(value); }
  static bool read(PyObject *object, Graph *&value) {
    if (object == Py_None) {
      value = nullptr;
      return true;
    }
    return carriers::unwrapGraph(object, &value);
  }
};

template <> struct PyValue<PluginProgress *> {
  static PyObject *build(PluginProgress *value) { return carriers::wrapPluginProgress(value); }
  static bool read(PyObject *object, PluginProgress *&value) {
    if (object == Py_None) {
      value = nullptr;
      return true;
    }
    return carriers::unwrapPluginProgress(object, &value);
  }
};

// The table's type-erased record. toPython takes the address of the T itself, not of its holder;
// fromPython returns a new holder that the caller must delete, or null when the object is refused.
struct TypeEntry {
  std::string typeName;  // as DataType::getTypeName() gives it
  std::string className; // as demangleClassName() gives it
  PyObject *(*toPython)(const void *value);
  DataType *(*fromPython)(PyObject *object);
};

template <typename T> TypeEntry entryFor() {
  return {typeNameOf<T>(), demangleClassName(typeid(T).name(), false),
          [](const void *value) { return PyValue<T>::build(*static_cast<const T *>(value)); },
          [](PyObject *object) -> DataType * {
            T value{};
            if (!PyValue<T>::read(object, value))
              return nullptr;
            // The holder gets its own heap copy of the value. For Graph * and PluginProgress *
            // that copies only the pointer, not the object behind it.
            return new TypedData<T>(new T(value));
          }};
}

// Built on first use and never changed afterwards, so the entry pointers that findType() returns
// stay valid.
const std::vector<TypeEntry> &knownTypes() {
  static const std::vector<TypeEntry> types = {entryFor<std::string>(),
                                               entryFor<Graph *>(),
                                               entryFor<PluginProgress *>(),
                                               entryFor<bool>(),
                                               entryFor<int>(),
                                               entryFor<long>(),
                                               entryFor<long long>(),
                                               entryFor<unsigned int>(),
                                               entryFor<unsigned long>(),
                                               entryFor<unsigned long long>(),
                                               entryFor<double>(),
                                               entryFor<float>(),
                                               entryFor<QString>()};
  return types;
}

// The member pointer chooses which name to compare, so one search serves both directions. Names
// must match exactly.
template <typename Key> const TypeEntry *findType(Key TypeEntry::*field, const std::string &name) {
  for (const TypeEntry &entry : knownTypes())
    if (entry.*field == name)
      return &entry;
  return nullptr;
}

} // namespace

PyObject *toPython(const DataType *data) {
  // This covers a missing or empty holder. A holder of a null Graph * is different: its value
  // points to a pointer that is null, so it goes on to the table.
  if (data == nullptr || data->value == nullptr)
    Py_RETURN_NONE;
  const std::string typeName = data->getTypeName();
  const TypeEntry *entry = findType(&TypeEntry::typeName, typeName);
  if (entry == nullptr) {
    const std::string className = demangleClassName(typeName.c_str(), false);
    PyErr_Format(PyExc_TypeError, "a framework value of type %s has no Python form", className.c_str());
    return nullptr;
  }
  return entry->toPython(data->value);
}

void *ConvertedValues::convert(PyObject *object, const std::string &className) {
  if (object == nullptr)
    return nullptr;
  // The framework objects themselves, not a copy of their pointer: the framework owns them.
  if (className == demangleClassName(typeid(Graph).name(), false)) {
    Graph *graph = nullptr;
    return carriers::unwrapGraph(object, &graph) ? graph : nullptr;
  }
  if (className == demangleClassName(typeid(PluginProgress).name(), false)) {
    PluginProgress *progress = nullptr;
    return carriers::unwrapPluginProgress(object, &progress) ? progress : nullptr;
  }
  const TypeEntry *entry = findType(&TypeEntry::className, className);
  if (entry == nullptr)
    return nullptr;
  // Until the conversion has succeeded the map is not touched, so a refused object leaves the
  // previous value of that class in place.
  std::unique_ptr<DataType> converted(entry->fromPython(object));
  if (!converted)
    return nullptr;
  std::unique_ptr<DataType> &slot = _lastValues[className];
  // Replacing the holder ends the life of the previous value. After converting 5 and then 7 as
  // int, the pointer returned for 5 must no longer be used, while values of other classes are
  // unaffected.
  slot = std::move(converted);
  return slot->value;
}

// Ends the life of every value kept in the map. Graph and PluginProgress objects that convert()
// returned directly were never stored there, so their pointers are unaffected.
void ConvertedValues::clear() { _lastValues.clear(); }

} // namespace values
} // namespace orv
