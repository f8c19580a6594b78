#ifndef ORV_PYTHONINTERPRETER_H
#define ORV_PYTHONINTERPRETER_H

#include <QString>

#include <string>
#include <typeinfo>

#include <orv/DataSet.h>
#include <orv/OrviaExport.h>

// Python's own declaration, so that users of this header need not include Python.h.
typedef struct _object PyObject;

// A pointer to a C++ value of class className converted from a Python object,
// or null when it does not convert; the caller holds the interpreter lock.
// Classes: "std::string" (from str as UTF-8, or bytes as they are), "QString",
// "bool" (from bool only), "int", "long", "long long" and their unsigned forms
// (from int, in range), "double", "float" (from float or int), "orv::Graph*" and
// "orv::PluginProgress*" (from the carriers of _orvia, or None for null).
// The interpreter owns the value (freed on the next conversion of the same
// class or when the interpreter shuts down). "orv::Graph" and
// "orv::PluginProgress" give the carried object itself, which the framework
// owns. transferTo is accepted for compatibility and ignored.
ORV_EXPORT void *convertSipWrapperToCppType(PyObject *pyObject, const std::string &className, bool transferTo = false);

namespace orv {

// Releases one reference; the caller holds the interpreter lock.
ORV_EXPORT void decrefPyObject(PyObject *pyObject);

template <typename T> class PyObjectToCppObjectConvertor {
public:
  bool convert(PyObject *pyObject, T &cppObject) {
    const std::string className = orv::demangleClassName(typeid(T).name(), false);
    void *cppObjPointer = convertSipWrapperToCppType(pyObject, className, false);
    if (cppObjPointer == nullptr)
      return false;
    cppObject = *static_cast<T *>(cppObjPointer);
    return true;
  }
};

// The framework's embedded CPython. It starts on first use, isolated from the
// PYTHON* environment variables, with the prefix of the interpreter it was
// built against; it ends at process exit. Between calls the interpreter lock
// is free, so any thread may use it between holdGIL() and releaseGIL().
//
// Module search path, in this order: the folders of ORVIA_PYTHON_PATH (':'
// separated, read once at start), Python's own, then the framework's installed
// folder <prefix>/lib/orvia/python when it exists; addModuleSearchPath() adds more.
//
// Framework values reach Python as: std::string and QString -> str (8-bit
// text read as UTF-8 when valid, else Latin-1), bool, integers, float and
// double -> bool, int, float, orv::Graph* and orv::PluginProgress* -> objects
// of the built-in module _orvia (types Graph and PluginProgress) that carry the
// pointer and never own it; null pointers and empty holders -> None.
class ORV_EXPORT PythonInterpreter {
public:
  static PythonInterpreter *getInstance();

  // Adds a folder (made absolute) to the module search path (sys.path), in
  // front or at the end; a folder already there moves.
  void addModuleSearchPath(const QString &path, bool beforeOtherPaths = false);
  // Imports the module and binds its name (a dotted name: its top-level
  // package) in __main__, where statements are evaluated. Takes the lock itself.
  bool importModule(const QString &moduleName);

  // Take and give back the interpreter lock; calls nest.
  void holdGIL();
  void releaseGIL();
  // Evaluates in __main__. A new reference to the value of the expression (a
  // statement that is no expression runs and gives None), or null with the
  // error and its traceback in errorString(); lock held by the caller.
  PyObject *evalPythonStatement(const QString &pythonStatement);
  // Calls module.function with the set's values as positional arguments, in the
  // set's order; takes the lock itself. False when the call raises (traceback in
  // errorString()), when the module or function is missing, or when the
  // function returns a false value (errorString() empty).
  bool callFunction(const QString &module, const QString &function, const orv::DataSet &parameters);

  // Why the last call on this thread failed: a line naming the call, then
  // Python's exception with its traceback as Python prints it; empty after a
  // call that raised nothing. Nothing is printed: showing it is the caller's part.
  // Problems met while the interpreter was set up follow on further lines.
  QString errorString() const;

  // While on, Python code run through this class lets the Qt thread's events
  // (timers, repaints, queued calls) run about every 20 ms. Python must run on
  // the thread of the QCoreApplication; nothing happens without one.
  void setProcessQtEventsDuringScriptExecution(bool processEvents);
  bool processQtEventsDuringScriptExecution() const;

  template <typename T> bool evalSingleStatementAndGetValue(const QString &pythonStatement, T &value) {
    bool converted = false;
    holdGIL();
    PyObject *ret = evalPythonStatement(pythonStatement);
    if (ret != nullptr) {
      PyObjectToCppObjectConvertor<T> convertor;
      converted = convertor.convert(ret, value);
      orv::decrefPyObject(ret);
    }
    releaseGIL();
    return converted;
  }

  template <typename PARAM1_TYPE, typename PARAM2_TYPE, typename PARAM3_TYPE, typename PARAM4_TYPE>
  bool callFunctionFourParams(const QString &module, const QString &function, const PARAM1_TYPE &parameter1,
                              const PARAM2_TYPE &parameter2, const PARAM3_TYPE &parameter3,
                              const PARAM4_TYPE &parameter4) {
    orv::DataSet parameters;
    parameters.set("param1", parameter1);
    parameters.set("param2", parameter2);
    parameters.set("param3", parameter3);
    parameters.set("param4", parameter4);
    return callFunction(module, function, parameters);
  }

private:
  PythonInterpreter();
  ~PythonInterpreter();
  PythonInterpreter(const PythonInterpreter &) = delete;
  PythonInterpreter &operator=(const PythonInterpreter &) = delete;
  struct Private;
  Private *d;
};

} // namespace orv

#endif
