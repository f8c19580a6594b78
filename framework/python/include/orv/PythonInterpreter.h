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
// or null when it does not convert. The interpreter owns the value (freed on
// the next conversion of the same class or when the interpreter shuts down);
// transferTo is accepted for compatibility and ignored.
ORV_EXPORT void *convertSipWrapperToCppType(PyObject *pyObject, const std::string &className,
                                            bool transferTo = false);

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

class ORV_EXPORT PythonInterpreter {
public:
  static PythonInterpreter *getInstance();

  // Adds a folder to the module search path (sys.path); also taken from
  // ORVIA_PYTHON_PATH (folders separated by ':') when the interpreter starts.
  void addModuleSearchPath(const QString &path, bool beforeOtherPaths = false);
  bool importModule(const QString &moduleName);

  void holdGIL();
  void releaseGIL();
  // A new reference to the value of the expression, or null (error printed); lock held by the caller.
  PyObject *evalPythonStatement(const QString &pythonStatement);
  // Calls module.function with the set's values as positional arguments, in the
  // set's order; takes the lock itself. False when the call raises (traceback on
  // standard error), when the module or function is missing, or when the
  // function returns a false value.
  bool callFunction(const QString &module, const QString &function, const orv::DataSet &parameters);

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
