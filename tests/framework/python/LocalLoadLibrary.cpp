// A plug-in-like library that uses the interpreter; the test loads it with RTLD_LOCAL.
#include <orv/PythonInterpreter.h>

extern "C" __attribute__((visibility("default"))) bool orviaTestImport(const char *moduleName) {
  return orv::PythonInterpreter::getInstance()->importModule(QString::fromUtf8(moduleName));
}

// What the interpreter holds about the last import, as UTF-8, valid until the next call.
extern "C" __attribute__((visibility("default"))) const char *orviaTestHeldError() {
  static QByteArray held;
  held = orv::PythonInterpreter::getInstance()->errorString().toUtf8();
  return held.constData();
}
