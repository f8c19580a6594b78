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

#include <cstdio>
#include <dlfcn.h>
#include <vector>

namespace orv {

// Failed calls are still reported on Python's sys.stderr; the interpreter's own state goes here.
Q_LOGGING_CATEGORY(lcPython, "orvia.python", QtWarningMsg)

namespace {

// Lock states of PyGILState_Ensure, one stack per thread so that holdGIL() nests.
thread_local std::vector<PyGILState_STATE> heldLocks;

// The converted values of the running interpreter, for convertSipWrapperToCppType().
values::ConvertedValues *convertedValues = nullptr;

// Prints the pending Python error with its traceback on standard error, after
// a line saying what failed. SystemExit is printed too, never obeyed: a script
// must not end the application.
void reportPythonError(const QString &context) {
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr)
    PyException_SetTraceback(value, traceback);
  // Through sys.stderr, with the traceback that follows, as callers and scripts expect.
  PySys_FormatStderr("orvia-python: %s\n", context.toUtf8().constData());
  if (type != nullptr)
    PyErr_Display(type, value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyObject *stream = PySys_GetObject("stderr");
  if (stream != nullptr && stream != Py_None) {
    PyObject *flushed = PyObject_CallMethod(stream, "flush", nullptr);
    Py_XDECREF(flushed);
  }
  PyErr_Clear();
}

// A failed call's reason, where the traceback of one would go.
void reportProblem(const QString &message) { PySys_FormatStderr("orvia-python: %s\n", message.toUtf8().constData()); }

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
    qCWarning(lcPython, "cannot register the built-in module %s", carriers::moduleName);
    return false;
  }

  // Isolated: PYTHONHOME, PYTHONPATH and the other PYTHON* variables of the
  // environment (which may name another interpreter) are not read.
  PyPreConfig preConfig;
  PyPreConfig_InitIsolatedConfig(&preConfig);
  preConfig.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&preConfig);
  if (PyStatus_Exception(status)) {
    qCWarning(lcPython, "cannot prepare the Python interpreter: %s", status.err_msg ? status.err_msg : "unknown error");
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
    qCWarning(lcPython, "cannot start the Python interpreter of %s: %s", ORVIA_PYTHON_PROGRAM,
              status.err_msg ? status.err_msg : "unknown error");
    return false;
  }
  ownsInterpreter = true;
  return true;
}

bool PythonInterpreter::Private::insertSearchPath(const QString &path, bool beforeOtherPaths) {
  const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  PyObject *searchPath = PySys_GetObject("path");
  if (searchPath == nullptr || !PyList_Check(searchPath)) {
    reportProblem(QStringLiteral("sys.path is not a list; cannot add %1").arg(folder));
    return false;
  }
  PyObject *entry = PyUnicode_FromString(folder.toUtf8().constData());
  if (entry == nullptr) {
    reportPythonError(QStringLiteral("cannot add %1 to sys.path").arg(folder));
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
    reportPythonError(QStringLiteral("cannot add %1 to sys.path").arg(folder));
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
    reportPythonError(QStringLiteral("cannot add the module %1 to the running interpreter").arg(carriers::moduleName));
  PyObject *carrierModule = PyImport_ImportModule(carriers::moduleName);
  if (carrierModule == nullptr)
    reportPythonError(QStringLiteral("cannot import the built-in module %1").arg(carriers::moduleName));
  Py_XDECREF(carrierModule);
  const QStringList environmentPaths = environmentSearchPaths();
  for (auto it = environmentPaths.crbegin(); it != environmentPaths.crend(); ++it)
    d->insertSearchPath(*it, true);
  const QString installedModules = QString::fromUtf8(ORVIA_PYTHON_INSTALL_DIR);
  if (QFileInfo(installedModules).isDir())
    d->insertSearchPath(installedModules, false);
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
    if (Py_FinalizeEx() != 0)
      qCWarning(lcPython, "the Python interpreter did not shut down cleanly");
  }
  if (d->interpreterLibrary != nullptr)
    dlclose(d->interpreterLibrary);
  delete d;
}

void PythonInterpreter::addModuleSearchPath(const QString &path, bool beforeOtherPaths) {
  if (!d->ready || path.isEmpty())
    return;
  holdGIL();
  d->insertSearchPath(path, beforeOtherPaths);
  releaseGIL();
}

bool PythonInterpreter::importModule(const QString &moduleName) {
  if (!d->ready)
    return false;
  holdGIL();
  ScriptEventPump::Scope running(d->eventPump);
  bool imported = false;
  const QByteArray name = moduleName.toUtf8();
  PyObject *globals = mainNamespace();
  // As the import statement does: a dotted name binds its top-level package.
  PyObject *topLevel = PyImport_ImportModuleLevel(name.constData(), globals, globals, nullptr, 0);
  if (topLevel == nullptr) {
    reportPythonError(QStringLiteral("cannot import module %1").arg(moduleName));
  } else {
    const QByteArray boundName = name.left(name.indexOf('.') < 0 ? name.size() : name.indexOf('.'));
    if (globals != nullptr && PyDict_SetItemString(globals, boundName.constData(), topLevel) == 0)
      imported = true;
    else
      reportPythonError(QStringLiteral("cannot bind module %1 in __main__").arg(moduleName));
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
    qCWarning(lcPython, "releaseGIL() without a matching holdGIL()");
    return;
  }
  const PyGILState_STATE state = heldLocks.back();
  heldLocks.pop_back();
  PyGILState_Release(state);
}

PyObject *PythonInterpreter::evalPythonStatement(const QString &pythonStatement) {
  if (!d->ready) {
    // A refused evaluation is a failed call: reported where its traceback would be.
    std::fprintf(stderr, "orvia-python: no Python interpreter to evaluate \"%s\"\n",
                 pythonStatement.toUtf8().constData());
    return nullptr;
  }
  if (!PyGILState_Check()) {
    std::fprintf(stderr, "orvia-python: \"%s\" evaluated without holdGIL()\n", pythonStatement.toUtf8().constData());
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
    reportPythonError(QStringLiteral("cannot compile \"%1\"").arg(pythonStatement));
    return nullptr;
  }
  PyObject *globals = mainNamespace();
  PyObject *value = PyEval_EvalCode(code, globals, globals);
  Py_DECREF(code);
  if (value == nullptr)
    reportPythonError(QStringLiteral("error while evaluating \"%1\"").arg(pythonStatement));
  return value;
}

bool PythonInterpreter::callFunction(const QString &module, const QString &function, const orv::DataSet &parameters) {
  if (!d->ready)
    return false;
  const QString qualifiedName = module + QLatin1Char('.') + function;
  holdGIL();
  ScriptEventPump::Scope running(d->eventPump);
  bool succeeded = false;
  PyObject *pyModule = PyImport_ImportModule(module.toUtf8().constData());
  PyObject *pyFunction = nullptr;
  PyObject *arguments = nullptr;
  PyObject *result = nullptr;
  if (pyModule == nullptr) {
    reportPythonError(QStringLiteral("cannot import module %1 to call %2").arg(module, qualifiedName));
  } else if ((pyFunction = PyObject_GetAttrString(pyModule, function.toUtf8().constData())) == nullptr) {
    reportPythonError(QStringLiteral("module %1 has no function %2").arg(module, function));
  } else if (!PyCallable_Check(pyFunction)) {
    reportProblem(QStringLiteral("%1 is not callable").arg(qualifiedName));
  } else if ((arguments = PyTuple_New(Py_ssize_t(parameters.size()))) == nullptr) {
    reportPythonError(QStringLiteral("cannot build the arguments of %1").arg(qualifiedName));
  } else {
    Py_ssize_t position = 0;
    bool argumentsBuilt = true;
    for (const auto &entry : parameters.getValues()) {
      PyObject *argument = values::toPython(entry.second);
      if (argument == nullptr) {
        reportPythonError(
            QStringLiteral("cannot hand parameter %1 to %2").arg(QString::fromStdString(entry.first), qualifiedName));
        argumentsBuilt = false;
        break;
      }
      PyTuple_SET_ITEM(arguments, position++, argument);
    }
    if (argumentsBuilt) {
      result = PyObject_Call(pyFunction, arguments, nullptr);
      if (result == nullptr) {
        reportPythonError(QStringLiteral("error while calling %1").arg(qualifiedName));
      } else {
        const int truth = PyObject_IsTrue(result);
        if (truth < 0)
          reportPythonError(QStringLiteral("the result of %1 has no truth value").arg(qualifiedName));
        succeeded = truth == 1;
      }
    }
  }
  Py_XDECREF(result);
  Py_XDECREF(arguments);
  Py_XDECREF(pyFunction);
  Py_XDECREF(pyModule);
  releaseGIL();
  return succeeded;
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
