// A plug-in-like library that uses the interpreter; the test loads it with RTLD_LOCAL.
#include <orv/PythonInterpreter.h>

extern "C" __attribute__((visibility("default"))) bool orviaTestImport(const char *moduleName) {
  return orv::PythonInterpreter::getInstance()->importModule(QString::fromUtf8(moduleName));
}
