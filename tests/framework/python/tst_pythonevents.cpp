// Qt events keep running while Python code runs, when the interpreter is told to let them.
#include "PythonTestSupport.h"

#include <orv/DataSet.h>
#include <orv/PythonInterpreter.h>

#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <QtTest>

namespace {

// Measures how many Qt events get handled while one Python call keeps busy for 0.3 s. A data row
// names an event source, a switch setting, a way into Python and bounds for the count; the test
// prepares the source, sets the switch, makes the call and compares. The interpreter object is
// shared by the rows, so the switch outlives a row and has to be put back afterwards.
orv::PythonInterpreter *python() { return orv::PythonInterpreter::getInstance(); }

class PaintCounter : public QWidget {
public:
  int paints = 0;

protected:
  void paintEvent(QPaintEvent *) override {
    ++paints;
    QPainter(this).fillRect(rect(), Qt::darkBlue);
  }
};

// How long the Python side runs without a pause.
constexpr double busySeconds = 0.3;

} // namespace

class PythonEventsTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void cleanup();
  void eventsDuringPython_data();
  void eventsDuringPython();

private:
  bool runBusyPython(const QString &entry);
  // Stays on Python's search path after initTestCase, so it has to live as long as the test
  // object; its destructor deletes the folder.
  QTemporaryDir _modules;
};

void PythonEventsTest::initTestCase() {
  QVERIFY(_modules.isValid());
  QVERIFY(orvtest::copyTestModules(_modules));
  python()->addModuleSearchPath(_modules.path(), true);
  QVERIFY(python()->importModule("orvia_recorder"));
  // Checks the initial state of the switch, which works only here, before a row has changed it.
  QVERIFY(!python()->processQtEventsDuringScriptExecution());
}

void PythonEventsTest::cleanup() {
  // Runs after a failed row too, so an early return from the test cannot leave event handling on
  // for the next one.
  python()->setProcessQtEventsDuringScriptExecution(false);
  // Whatever a row left queued is not the next row's business.
  QCoreApplication::processEvents();
}

// Keeps Python busy through one of two entry points and returns what came back; a name other than
// callFunction takes the statement path.
bool PythonEventsTest::runBusyPython(const QString &entry) {
  if (entry == QLatin1String("callFunction")) {
    orv::DataSet parameters;
    parameters.set("seconds", busySeconds);
    return python()->callFunction("orvia_recorder", "busy", parameters);
  }
  // Starts as false so that an evaluation that stores nothing counts as a failure. The statement
  // built here reads orvia_recorder.busy(0.3).
  bool result = false;
  python()->evalSingleStatementAndGetValue(QStringLiteral("orvia_recorder.busy(%1)").arg(busySeconds), result);
  return result;
}

void PythonEventsTest::eventsDuringPython_data() {
  QTest::addColumn<QString>("source");
  QTest::addColumn<QString>("setting");
  QTest::addColumn<QString>("entry");
  QTest::addColumn<int>("atLeast");
  QTest::addColumn<int>("atMost");
  for (const char *entry : {"callFunction", "statement"}) {
    // A 10 ms timer could fire about 30 times in 300 ms; asking for 3 leaves room for a slow
    // machine, and 1000 is practically no limit.
    QTest::addRow("timer, on, %s", entry) << "timer"
                                          << "on" << entry << 3 << 1000;
    QTest::addRow("timer, off, %s", entry) << "timer"
                                           << "off" << entry << 0 << 0;
  }
  QTest::addRow("timer, on then off") << "timer"
                                      << "on then off"
                                      << "callFunction" << 0 << 0;
  QTest::addRow("queued call, on") << "queued call"
                                   << "on"
                                   << "callFunction" << 1 << 1;
  QTest::addRow("queued call, off") << "queued call"
                                    << "off"
                                    << "callFunction" << 0 << 0;
  QTest::addRow("repaint, on") << "repaint"
                               << "on"
                               << "callFunction" << 1 << 1000;
  QTest::addRow("repaint, off") << "repaint"
                                << "off"
                                << "callFunction" << 0 << 0;
  QTest::addRow("handler runs Python, on") << "handler runs Python"
                                           << "on"
                                           << "callFunction" << 1 << 1000;
  // The first timeout turns the switch off, so the ticks due later in the same call must stay
  // unhandled and the count is exactly 1.
  QTest::addRow("handler switches it off") << "handler switches off"
                                           << "on"
                                           << "callFunction" << 1 << 1;
}

void PythonEventsTest::eventsDuringPython() {
  QFETCH(QString, source);
  QFETCH(QString, setting);
  QFETCH(QString, entry);
  QFETCH(int, atLeast);
  QFETCH(int, atMost);

  int handled = 0;
  QTimer timer;
  timer.setInterval(10);
  PaintCounter widget;
  // Receiver of the handlers. Being declared last, it is destroyed first, which cuts the
  // connections and drops a still queued call before the captured locals go away.
  QObject context;
  if (source == QLatin1String("timer")) {
    QObject::connect(&timer, &QTimer::timeout, &context, [&] { ++handled; });
    timer.start();
  } else if (source == QLatin1String("queued call")) {
    QMetaObject::invokeMethod(
        &context, [&] { ++handled; }, Qt::QueuedConnection);
  } else if (source == QLatin1String("repaint")) {
    widget.resize(64, 64);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    QCoreApplication::processEvents();
    // Paints from showing the window do not count. The update() after this only queues a request,
    // so the new paint needs event handling during the call.
    widget.paints = 0;
    widget.update();
  } else if (source == QLatin1String("handler switches off")) {
    // Switched off from inside the running Python code: no event after that one.
    QObject::connect(&timer, &QTimer::timeout, &context, [&] {
      ++handled;
      python()->setProcessQtEventsDuringScriptExecution(false);
    });
    timer.start();
  } else {
    // An event handler may itself use Python while the interrupted code waits.
    timer.setSingleShot(true);
    // The expected text follows busySeconds: '%g' turns 0.3 into "0.3", so the two must change
    // together.
    QObject::connect(&timer, &QTimer::timeout, &context, [&] {
      std::string inner;
      // The interrupted call has already recorded its argument.
      if (python()->evalSingleStatementAndGetValue("'inner %g' % orvia_recorder.received[0]", inner) &&
          inner == "inner 0.3")
        ++handled;
    });
    timer.start();
  }

  // "on then off" differs from "off", so it switches on here and off again just below; the last
  // setting has to win.
  python()->setProcessQtEventsDuringScriptExecution(setting != QLatin1String("off"));
  if (setting == QLatin1String("on then off"))
    python()->setProcessQtEventsDuringScriptExecution(false);
  QCOMPARE(python()->processQtEventsDuringScriptExecution(), setting == QLatin1String("on"));

  QElapsedTimer clock;
  clock.start();
  const bool ran = runBusyPython(entry);
  const qint64 elapsed = clock.elapsed();
  // Read before anything else gets a chance to run the event loop.
  const int count = source == QLatin1String("repaint") ? widget.paints : handled;
  timer.stop();

  QVERIFY(ran);
  // Handling events must not cut the Python code short: 0.3 s gives 300 ms, less 5 ms of
  // tolerance, so at least 295.
  QVERIFY2(elapsed >= qint64(busySeconds * 1000) - 5, qPrintable(QString::number(elapsed)));
  QVERIFY2(count >= atLeast && count <= atMost,
           qPrintable(QStringLiteral("%1 handled in %2 ms").arg(count).arg(elapsed)));
  if (source == QLatin1String("timer") && count > 0)
    qInfo("%d timer events of 10 ms handled during %lld ms of Python", count, elapsed);
}

QTEST_MAIN(PythonEventsTest)
#include "tst_pythonevents.moc"
