#include <orv/PythonInterpreter.h>

#include "CarrierModule.h"
#include "ScriptEventPump.h"
#include "ValueConversion.h"

#include <Python.h>

// After Python.h: Qt's "slots" keyword would break its headers.
#include "PythonLog.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <dlfcn.h>
#include <vector>

namespace orv {

// Failed calls are held for errorString(); only the interpreter's debugging notes go here.
Q_LOGGING_CATEGORY(lcPython, "orvia.python", QtWarningMsg)

namespace {

// Lock states of PyGILState_Ensure, one stack per thread so that holdGIL() nests.
thread_local std::vector<PyGILState_STATE> heldLocks;

// The converted values of the running interpreter, for convertSipWrapperToCppType().
values::ConvertedValues *convertedValues = nullptr;

// What the last call on this thread that failed said, for errorString(); each call clears it.
thread_local QString heldError;

// The pending Python exception as Python prints it, traceback first; cleared afterwards.
// SystemExit is taken as any other error, never obeyed: a script must not end the application.
QString fetchPythonError() {
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr)
    return QString();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr)
    PyException_SetTraceback(value, traceback);
  QString text;
  PyObject *module = PyImport_ImportModule("traceback");
  PyObject *lines = module ? PyObject_CallMethod(module, "format_exception", "OOO", type, value ? value : Py_None,
                                                 traceback ? traceback : Py_None)
                           : nullptr;
  PyObject *empty = lines ? PyUnicode_FromString("") : nullptr;
  PyObject *joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
  const char *utf8 = joined ? PyUnicode_AsUTF8(joined) : nullptr;
  if (utf8 != nullptr) {
    text = QString::fromUtf8(utf8);
  } else {
    // The traceback module itself failed: the exception's type and text still say what happened.
    PyErr_Clear();
    PyObject *described = PyObject_Str(value ? value : type);
    const char *description = described ? PyUnicode_AsUTF8(described) : nullptr;
    text = QStringLiteral("%1: %2\n")
               .arg(QString::fromUtf8(reinterpret_cast<PyTypeObject *>(type)->tp_name),
                    description ? QString::fromUtf8(description) : QString());
    Py_XDECREF(described);
  }
  Py_XDECREF(joined);
  Py_XDECREF(empty);
  Py_XDECREF(lines);
  Py_XDECREF(module);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
  if (text.endsWith(QLatin1Char('\n')))
    text.chop(1);
  return text;
}

// Holds what failed, followed by the pending Python error and its traceback.
void holdPythonError(const QString &context) {
  const QString python = fetchPythonError();
  heldError = python.isEmpty() ? context : context + QLatin1Char('\n') + python;
}

// A failed call's reason where no Python error stands behind it.
void holdProblem(const QString &message) { heldError = message; }

// The set's values as a new tuple, in the set's order; null, with the error held, when one has no Python form.
PyObject *argumentsOf(const orv::DataSet &parameters, const QString &qualifiedName) {
  PyObject *arguments = PyTuple_New(Py_ssize_t(parameters.size()));
  if (arguments == nullptr) {
    holdPythonError(QStringLiteral("cannot build the arguments of %1").arg(qualifiedName));
    return nullptr;
  }
  Py_ssize_t position = 0;
  for (const auto &entry : parameters.getValues()) {
    PyObject *argument = values::toPython(entry.second);
    if (argument == nullptr) {
      holdPythonError(
          QStringLiteral("cannot hand parameter %1 to %2").arg(QString::fromStdString(entry.first), qualifiedName));
      Py_DECREF(arguments);
      return nullptr;
    }
    PyTuple_SET_ITEM(arguments, position++, argument);
  }
  return arguments;
}

PyObject *mainNamespace() {
  PyObject *mainModule = PyImport_AddModule("__main__");
  return mainModule ? PyModule_GetDict(mainModule) : nullptr;
}

// The interpreter's extension modules (lib-dynload) take its symbols from the
// global scope, which a plug-in loaded with RTLD_LOCAL does not give them.
void *exposeInterpreterSymbols() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&Py_InitializeFromConfig), &info) == 0 || info.dli_fname == nullptr)
    return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}

QStringList environmentSearchPaths() {
  return qEnvironmentVariable("ORVIA_PYTHON_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

} // namespace

struct PythonInterpreter::Private {
  bool ready = false;
  // Why the interpreter did not start, for every call that it refuses.
  QString startError;
  // What went wrong while a started interpreter was set up, told with each failed call.
  QString setupProblems;
  // False when the host process had started Python itself: it also ends it.
  bool ownsInterpreter = false;
  void *interpreterLibrary = nullptr;
  ScriptEventPump eventPump;
  values::ConvertedValues convertedValues;

  bool start();
  bool insertSearchPath(const QString &path, bool beforeOtherPaths);
};

bool PythonInterpreter::Private::start() {
  if (Py_IsInitialized())
    return true;
  interpreterLibrary = exposeInterpreterSymbols();
  if (!carriers::registerBuiltinModule()) {
    startError = QStringLiteral("cannot register the built-in module %1").arg(carriers::moduleName);
    return false;
  }

  // Isolated: PYTHONHOME, PYTHONPATH and the other PYTHON* variables of the
  // environment (which may name another interpreter) are not read.
  PyPreConfig preConfig;
  PyPreConfig_InitIsolatedConfig(&preConfig);
  preConfig.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&preConfig);
  if (PyStatus_Exception(status)) {
    startError = QStringLiteral("cannot prepare the Python interpreter: %1")
                     .arg(QString::fromUtf8(status.err_msg ? status.err_msg : "unknown error"));
    return false;
  }

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  status = PyConfig_SetBytesString(&config, &config.program_name, ORVIA_PYTHON_PROGRAM);
  if (!PyStatus_Exception(status))
    status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    startError = QStringLiteral("cannot start the Python interpreter of %1: %2")
                     .arg(QStringLiteral(ORVIA_PYTHON_PROGRAM),
                          QString::fromUtf8(status.err_msg ? status.err_msg : "unknown error"));
    return false;
  }
  ownsInterpreter = true;
  return true;
}

bool PythonInterpreter::Private::insertSearchPath(const QString &path, bool beforeOtherPaths) {
  const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  PyObject *searchPath = PySys_GetObject("path");
  if (searchPath == nullptr || !PyList_Check(searchPath)) {
    holdProblem(QStringLiteral("sys.path is not a list; cannot add %1").arg(folder));
    return false;
  }
  PyObject *entry = PyUnicode_FromString(folder.toUtf8().constData());
  if (entry == nullptr) {
    holdPythonError(QStringLiteral("cannot add %1 to sys.path").arg(folder));
    return false;
  }
  // An entry already present moves, so the latest request decides its place.
  for (Py_ssize_t i = PyList_GET_SIZE(searchPath) - 1; i >= 0; --i) {
    const int same = PyObject_RichCompareBool(PyList_GET_ITEM(searchPath, i), entry, Py_EQ);
    if (same < 0)
      PyErr_Clear();
    else if (same == 1)
      PySequence_DelItem(searchPath, i);
  }
  const int added = beforeOtherPaths ? PyList_Insert(searchPath, 0, entry) : PyList_Append(searchPath, entry);
  Py_DECREF(entry);
  if (added != 0) {
    holdPythonError(QStringLiteral("cannot add %1 to sys.path").arg(folder));
    return false;
  }
  // Folders created or filled after an earlier look-up must be seen.
  PyObject *importlib = PyImport_ImportModule("importlib");
  if (importlib != nullptr) {
    PyObject *result = PyObject_CallMethod(importlib, "invalidate_caches", nullptr);
    Py_XDECREF(result);
    Py_DECREF(importlib);
  }
  PyErr_Clear();
  return true;
}

PythonInterpreter *PythonInterpreter::getInstance() {
  static PythonInterpreter instance;
  return &instance;
}

PythonInterpreter::PythonInterpreter() : d(new Private) {
  d->ready = d->start();
  if (!d->ready)
    return;
  convertedValues = &d->convertedValues;
  // Right after our own start this thread holds the lock already.
  PyGILState_STATE state = PyGILState_UNLOCKED;
  if (!d->ownsInterpreter)
    state = PyGILState_Ensure();
  if (!d->ownsInterpreter && !carriers::addToRunningInterpreter())
    holdPythonError(QStringLiteral("cannot add the module %1 to the running interpreter").arg(carriers::moduleName));
  PyObject *carrierModule = PyImport_ImportModule(carriers::moduleName);
  if (carrierModule == nullptr)
    holdPythonError(QStringLiteral("cannot import the built-in module %1").arg(carriers::moduleName));
  Py_XDECREF(carrierModule);
  const QStringList environmentPaths = environmentSearchPaths();
  for (auto it = environmentPaths.crbegin(); it != environmentPaths.crend(); ++it)
    d->insertSearchPath(*it, true);
  const QString installedModules = QString::fromUtf8(ORVIA_PYTHON_INSTALL_DIR);
  if (QFileInfo(installedModules).isDir())
    d->insertSearchPath(installedModules, false);
  d->setupProblems = heldError;
  heldError.clear();
  // From here on the lock is free between calls; callers take it with holdGIL().
  if (d->ownsInterpreter)
    PyEval_SaveThread();
  else
    PyGILState_Release(state);
}

PythonInterpreter::~PythonInterpreter() {
  d->eventPump.setEnabled(false);
  convertedValues = nullptr;
  d->convertedValues.clear();
  if (d->ready && d->ownsInterpreter) {
    PyGILState_Ensure();
    carriers::releaseTypes();
    // At exit nobody is left to ask, so a shut-down that went wrong is only a debugging note.
    if (Py_FinalizeEx() != 0)
      qCDebug(lcPython, "the Python interpreter did not shut down cleanly");
  }
  if (d->interpreterLibrary != nullptr)
    dlclose(d->interpreterLibrary);
  delete d;
}

void PythonInterpreter::addModuleSearchPath(const QString &path, bool beforeOtherPaths) {
  heldError.clear();
  if (!d->ready) {
    holdProblem(QStringLiteral("no Python interpreter to add %1 to sys.path: %2").arg(path, d->startError));
    return;
  }
  if (path.isEmpty())
    return;
  holdGIL();
  d->insertSearchPath(path, beforeOtherPaths);
  releaseGIL();
}

bool PythonInterpreter::importModule(const QString &moduleName) {
  heldError.clear();
  if (!d->ready) {
    holdProblem(QStringLiteral("no Python interpreter to import module %1: %2").arg(moduleName, d->startError));
    return false;
  }
  holdGIL();
  ScriptEventPump::Scope running(d->eventPump);
  bool imported = false;
  const QByteArray name = moduleName.toUtf8();
  PyObject *globals = mainNamespace();
  // As the import statement does: a dotted name binds its top-level package.
  PyObject *topLevel = PyImport_ImportModuleLevel(name.constData(), globals, globals, nullptr, 0);
  if (topLevel == nullptr) {
    holdPythonError(QStringLiteral("cannot import module %1").arg(moduleName));
  } else {
    const QByteArray boundName = name.left(name.indexOf('.') < 0 ? name.size() : name.indexOf('.'));
    if (globals != nullptr && PyDict_SetItemString(globals, boundName.constData(), topLevel) == 0)
      imported = true;
    else
      holdPythonError(QStringLiteral("cannot bind module %1 in __main__").arg(moduleName));
    Py_DECREF(topLevel);
  }
  releaseGIL();
  return imported;
}

void PythonInterpreter::holdGIL() {
  if (d->ready)
    heldLocks.push_back(PyGILState_Ensure());
}

void PythonInterpreter::releaseGIL() {
  if (heldLocks.empty()) {
    holdProblem(QStringLiteral("releaseGIL() without a matching holdGIL()"));
    return;
  }
  const PyGILState_STATE state = heldLocks.back();
  heldLocks.pop_back();
  PyGILState_Release(state);
}

PyObject *PythonInterpreter::evalPythonStatement(const QString &pythonStatement) {
  heldError.clear();
  if (!d->ready) {
    holdProblem(QStringLiteral("no Python interpreter to evaluate \"%1\": %2").arg(pythonStatement, d->startError));
    return nullptr;
  }
  if (!PyGILState_Check()) {
    holdProblem(QStringLiteral("\"%1\" evaluated without holdGIL()").arg(pythonStatement));
    return nullptr;
  }
  ScriptEventPump::Scope running(d->eventPump);
  const QByteArray source = pythonStatement.toUtf8();
  // An expression gives its value; any other statement runs and gives None.
  PyObject *code = Py_CompileString(source.constData(), "<orvia>", Py_eval_input);
  if (code == nullptr && PyErr_ExceptionMatches(PyExc_SyntaxError)) {
    PyErr_Clear();
    code = Py_CompileString(source.constData(), "<orvia>", Py_file_input);
  }
  if (code == nullptr) {
    holdPythonError(QStringLiteral("cannot compile \"%1\"").arg(pythonStatement));
    return nullptr;
  }
  PyObject *globals = mainNamespace();
  PyObject *value = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (value == nullptr)
    holdPythonError(QStringLiteral("error while evaluating \"%1\"").arg(pythonStatement));
  return value;
}

bool PythonInterpreter::callFunction(const QString &module, const QString &function, const orv::DataSet &parameters) {
  heldError.clear();
  const QString qualifiedName = module + QLatin1Char('.') + function;
  if (!d->ready) {
    holdProblem(QStringLiteral("no Python interpreter to call %1: %2").arg(qualifiedName, d->startError));
    return false;
  }
  holdGIL();
  ScriptEventPump::Scope running(d->eventPump);
  bool succeeded = false;
  PyObject *pyModule = PyImport_ImportModule(module.toUtf8().constData());
  PyObject *pyFunction = nullptr;
  PyObject *arguments = nullptr;
  PyObject *result = nullptr;
  if (pyModule == nullptr) {
    holdPythonError(QStringLiteral("cannot import module %1 to call %2").arg(module, qualifiedName));
  } else if ((pyFunction = PyObject_GetAttrString(pyModule, function.toUtf8().constData())) == nullptr) {
    holdPythonError(QStringLiteral("module %1 has no function %2").arg(module, function));
  } else if (!PyCallable_Check(pyFunction)) {
    holdProblem(QStringLiteral("%1 is not callable").arg(qualifiedName));
  } else if ((arguments = argumentsOf(parameters, qualifiedName)) != nullptr) {
    result = PyObject_Call(pyFunction, arguments, nullptr);
    if (result == nullptr) {
      holdPythonError(QStringLiteral("error while calling %1").arg(qualifiedName));
    } else {
      const int truth = PyObject_IsTrue(result);
      if (truth < 0)
        holdPythonError(QStringLiteral("the result of %1 has no truth value").arg(qualifiedName));
      succeeded = truth == 1;
    }
  }
  Py_XDECREF(result);
  Py_XDECREF(arguments);
  Py_XDECREF(pyFunction);
  Py_XDECREF(pyModule);
  releaseGIL();
  return succeeded;
}

QString PythonInterpreter::errorString() const {
  if (heldError.isEmpty() || d->setupProblems.isEmpty())
    return heldError;
  return heldError + QLatin1Char('\n') + d->setupProblems;
}

void PythonInterpreter::setProcessQtEventsDuringScriptExecution(bool processEvents) {
  d->eventPump.setEnabled(processEvents && d->ready);
}

bool PythonInterpreter::processQtEventsDuringScriptExecution() const { return d->eventPump.isEnabled(); }

void decrefPyObject(PyObject *pyObject) { Py_XDECREF(pyObject); }

} // namespace orv

void *convertSipWrapperToCppType(PyObject *pyObject, const std::string &className, bool) {
  if (pyObject == nullptr || orv::convertedValues == nullptr)
    return nullptr;
  return orv::convertedValues->convert(pyObject, className);
}
