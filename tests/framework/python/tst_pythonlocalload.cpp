// The interpreter reached through a library loaded with RTLD_LOCAL, as hosts
// other than the framework's own loader may load plug-ins.
#include "PythonTestSupport.h"

#include <QtTest>

#include <dlfcn.h>

class PythonLocalLoadTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void extensionModulesImport_data();
  void extensionModulesImport();

private:
  using ImportFunction = bool (*)(const char *);
  ImportFunction _import = nullptr;
  using ErrorFunction = const char *(*)();
  ErrorFunction _heldError = nullptr;
};

void PythonLocalLoadTest::initTestCase() {
  void *library = dlopen(ORVIA_TEST_LOCAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  QVERIFY2(library != nullptr, dlerror());
  _import = reinterpret_cast<ImportFunction>(dlsym(library, "orviaTestImport"));
  QVERIFY(_import != nullptr);
  _heldError = reinterpret_cast<ErrorFunction>(dlsym(library, "orviaTestHeldError"));
  QVERIFY(_heldError != nullptr);
  // Python is not visible to the rest of the process through this library.
  QVERIFY(dlsym(RTLD_DEFAULT, "Py_Initialize") == nullptr);
}

void PythonLocalLoadTest::extensionModulesImport_data() {
  QTest::addColumn<QString>("moduleName");
  // Extension modules that are separate files and expect the interpreter's symbols to be global.
  QTest::newRow("_json") << "_json";
  QTest::newRow("_ssl") << "_ssl";
  QTest::newRow("ssl, which needs _ssl") << "ssl";
}

void PythonLocalLoadTest::extensionModulesImport() {
  QFETCH(QString, moduleName);
  orvtest::StderrCapture capture;
  const bool imported = _import(moduleName.toUtf8().constData());
  const QString errors = QString::fromUtf8(_heldError());
  QVERIFY2(imported, qPrintable(errors));
  QVERIFY2(errors.isEmpty(), qPrintable(errors));
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
}

QTEST_GUILESS_MAIN(PythonLocalLoadTest)
#include "tst_pythonlocalload.moc"
