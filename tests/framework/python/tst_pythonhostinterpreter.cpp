// The layer inside a process that started Python itself and keeps its lock.
// Python.h first: Qt's "slots" keyword would clash with a member name of it.
#include <Python.h>

#include "PythonTestSupport.h"

#include <orv/DataSet.h>
#include <orv/PythonInterpreter.h>

#include <QTimer>
#include <QtTest>

namespace {

// Starts Python through its C API before the interpreter layer is first used, then checks that the
// layer joins that interpreter instead of configuring its own. The main function leaves the lock
// with the main thread, and the tests check that it is still held after calls that import modules
// or handle Qt events. A variable set in __main__ beforehand serves as proof that both sides share
// one interpreter.
orv::PythonInterpreter *python() { return orv::PythonInterpreter::getInstance(); }

QString textOf(const QString &expression) {
  // Comes back unchanged when the expression fails or is not text, so a failure shows up in the
  // comparison.
  std::string value = "<not text>";
  python()->evalSingleStatementAndGetValue(expression, value);
  return QString::fromStdString(value);
}

} // namespace

class PythonHostInterpreterTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void usesTheHostInterpreter_data();
  void usesTheHostInterpreter();
  void carriersAreAvailable();
  void eventsRunWhileTheHostHoldsTheLock();

private:
  QTemporaryDir _modules;
};

void PythonHostInterpreterTest::initTestCase() {
  QVERIFY(Py_IsInitialized());
  QVERIFY(PyGILState_Check());
  QVERIFY(_modules.isValid());
  QVERIFY(orvtest::copyTestModules(_modules));
  python()->addModuleSearchPath(_modules.path(), true);
  QVERIFY(python()->importModule("orvia_recorder"));
  // The host still holds the lock after every call.
  QVERIFY(PyGILState_Check());
}

void PythonHostInterpreterTest::usesTheHostInterpreter_data() {
  QTest::addColumn<QString>("expression");
  QTest::addColumn<QString>("expected");
  QTest::newRow("the host's __main__") << "orvia_host_marker"
                                       << "set by the host";
  // Python started plainly by the host reads its environment variables, hence 0; the layer's own
  // start-up would give 1.
  QTest::newRow("the host's configuration") << "str(__import__('sys').flags.ignore_environment)"
                                            << "0";
}

void PythonHostInterpreterTest::usesTheHostInterpreter() {
  QFETCH(QString, expression);
  QFETCH(QString, expected);
  QCOMPARE(textOf(expression), expected);
}

void PythonHostInterpreterTest::carriersAreAvailable() {
  orvtest::CountingGraph graph;
  orvtest::CountingProgress progress;
  // The casts pass the carriers as pointers to their base classes, the types that Python is
  // expected to name in typeNames().
  QVERIFY(python()->callFunctionFourParams("orvia_recorder", "buildGraph", static_cast<orv::Graph *>(&graph),
                                           std::string("node"), static_cast<orv::PluginProgress *>(&progress),
                                           std::string("built by the host")));
  QCOMPARE(textOf("orvia_recorder.typeNames()"), QStringLiteral("Graph,str,PluginProgress,str"));
  QCOMPARE(graph.numberOfNodes(), 2u);
  QCOMPARE(progress.comment(), std::string("built by the host"));
  textOf("orvia_recorder.reset()");
}

void PythonHostInterpreterTest::eventsRunWhileTheHostHoldsTheLock() {
  int ticks = 0;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  python()->setProcessQtEventsDuringScriptExecution(true);
  orv::DataSet parameters;
  parameters.set("seconds", 0.3);
  QVERIFY(python()->callFunction("orvia_recorder", "busy", parameters));
  // Copied before the switch and timer are touched, so it holds just the ticks handled inside the
  // call.
  const int during = ticks;
  python()->setProcessQtEventsDuringScriptExecution(false);
  timer.stop();
  QVERIFY2(during >= 3, qPrintable(QString::number(during)));
  QVERIFY(PyGILState_Check());
}

int main(int argc, char **argv) {
  QCoreApplication application(argc, argv);
  // Must come before the first use of the layer, which would otherwise start Python itself. The 0
  // keeps Python from installing its signal handlers.
  Py_InitializeEx(0);
  PyRun_SimpleString("orvia_host_marker = 'set by the host'\n");
  PythonHostInterpreterTest test;
  const int result = QTest::qExec(&test, argc, argv);
  Py_FinalizeEx();
  return result;
}

#include "tst_pythonhostinterpreter.moc"
