// Calling Python functions with framework values, and the objects that carry
// the graph and the progress reporter into Python and back.
#include "PythonTestSupport.h"

#include <orv/DataSet.h>
#include <orv/PythonInterpreter.h>

#include <QtTest>

#include <cstdint>
#include <string>
#include <vector>

using orvtest::CountingGraph;
using orvtest::CountingProgress;
using orvtest::StderrCapture;

namespace {

// The tests share one interpreter, so imported modules and names defined in one evaluation are
// still there in the next.
orv::PythonInterpreter *python() { return orv::PythonInterpreter::getInstance(); }

// Passes the length explicitly, so a zero byte would not cut the text short.
std::string bytes(const QByteArray &array) { return std::string(array.constData(), std::size_t(array.size())); }

// The success flag is dropped. If the evaluation leaves the value alone, the caller gets the
// fallback, which then shows up in the failed comparison. An evaluation also replaces the error
// the interpreter holds, so tests must read errorString() before they call this.
QByteArray valueOf(const QString &expression, const QByteArray &fallback = "<not text>") {
  std::string value = bytes(fallback);
  python()->evalSingleStatementAndGetValue(expression, value);
  return QByteArray(value.data(), int(value.size()));
}

// toInt() gives 0 for text that is not a number, so a failed evaluation looks the same as no
// calls.
int callsRecorded() { return valueOf("str(orvia_recorder.calls)").toInt(); }

// Runs inside Python, so like other evaluations it replaces the held error.
void resetRecorder() { valueOf("orvia_recorder.reset()"); }

} // namespace

// initTestCase() runs once and makes the recorder module available; init() runs before each row
// and clears it. The tests call functions of the recorder and then evaluate expressions on what it
// received.
class PythonCallTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();
  void init();

  void fourParametersReachPython_data();
  void fourParametersReachPython();
  void otherValueTypes_data();
  void otherValueTypes();
  void callFunctionAnswer_data();
  void callFunctionAnswer();
  void parametersWithoutPythonForm_data();
  void parametersWithoutPythonForm();

  void carriersForwardToTheFramework_data();
  void carriersForwardToTheFramework();
  void carriersComeBackAsTheSamePointer_data();
  void carriersComeBackAsTheSamePointer();
  void carrierAttributes();
  void graphProperties_data();
  void graphProperties();

private:
  // Must outlive the tests, because its path stays on Python's module search path and the
  // directory is removed with this object.
  QTemporaryDir _modules;
  // Shared by several tests and destroyed only with the test object, so a nonzero counter during a
  // row cannot come from these two members.
  CountingGraph _graph;
  CountingProgress _progress;
};

// The order matters: the modules are copied first, then their directory joins the search path, and
// only then can the import find them. The evaluations in the other tests rely on the name
// orvia_recorder from here.
void PythonCallTest::initTestCase() {
  QVERIFY(_modules.isValid());
  QVERIFY(orvtest::copyTestModules(_modules));
  python()->addModuleSearchPath(_modules.path(), true);
  QVERIFY(python()->importModule("orvia_recorder"));
}

// Starts a row with no recorded calls, so that the tests can compare the count with 1 or 0, and
// with both static counters at zero.
void PythonCallTest::init() {
  resetRecorder();
  CountingGraph::destroyed = 0;
  CountingProgress::destroyed = 0;
}

// The first four columns are the arguments; the rest is what Python should report about them.
// Texts come back as UTF-8 bytes, while tokenLength counts Python characters, so the two differ
// for accented text.
void PythonCallTest::fourParametersReachPython_data() {
  QTest::addColumn<bool>("withGraph");
  QTest::addColumn<QByteArray>("token");
  QTest::addColumn<bool>("withProgress");
  QTest::addColumn<QByteArray>("folder");
  QTest::addColumn<QString>("typeNames");
  QTest::addColumn<QByteArray>("tokenInPython");
  QTest::addColumn<int>("tokenLength");
  QTest::addColumn<QByteArray>("folderInPython");
  QTest::newRow("graph, token, progress, folder")
      << true << QByteArray("EAABtoken123") << true << QByteArray("/tmp/avatars") << "Graph,str,PluginProgress,str"
      << QByteArray("EAABtoken123") << 12 << QByteArray("/tmp/avatars");
  // Only the pointers turn into None; the two texts remain str.
  QTest::newRow("null pointers become None") << false << QByteArray("t") << false << QByteArray("f")
                                             << "NoneType,str,NoneType,str" << QByteArray("t") << 1 << QByteArray("f");
  // An empty text must arrive as an empty str and not as None.
  QTest::newRow("no avatars folder") << true << QByteArray("token") << true << QByteArray()
                                     << "Graph,str,PluginProgress,str" << QByteArray("token") << 5 << QByteArray();
  // The 4 bytes of the token are not valid UTF-8, so they are read as Latin-1: 4 characters, which
  // come back as 5 bytes of UTF-8.
  QTest::newRow("latin-1 text") << true << QByteArray("caf\xe9") << true << QByteArray("/tmp/\xe9t\xe9")
                                << "Graph,str,PluginProgress,str" << QByteArray("caf\xc3\xa9") << 4
                                << QByteArray("/tmp/\xc3\xa9t\xc3\xa9");
  // Valid UTF-8 is decoded as such: 6 bytes become 4 characters. Reading them as Latin-1 would
  // give a length of 6.
  QTest::newRow("utf-8 text") << true << QByteArray("d\xc3\xa9j\xc3\xa0") << true << QByteArray("x")
                              << "Graph,str,PluginProgress,str" << QByteArray("d\xc3\xa9j\xc3\xa0") << 4
                              << QByteArray("x");
  // Neither byte can occur in UTF-8, so each becomes one character. The length is 2 and the text
  // comes back as 4 bytes.
  QTest::newRow("invalid utf-8 read as latin-1")
      << true << QByteArray("\xff\xfe") << true << QByteArray("x") << "Graph,str,PluginProgress,str"
      << QByteArray("\xc3\xbf\xc3\xbe") << 2 << QByteArray("x");
}

void PythonCallTest::fourParametersReachPython() {
  QFETCH(bool, withGraph);
  QFETCH(QByteArray, token);
  QFETCH(bool, withProgress);
  QFETCH(QByteArray, folder);
  QFETCH(QString, typeNames);
  QFETCH(QByteArray, tokenInPython);
  QFETCH(int, tokenLength);
  QFETCH(QByteArray, folderInPython);
  // Declared as the base pointer, which is the type the bridge is tested with; a CountingGraph *
  // would be another type.
  orv::Graph *graph = withGraph ? &_graph : nullptr;
  orv::PluginProgress *progress = withProgress ? &_progress : nullptr;

  // Started before the call and read after the evaluations, so it covers output from both.
  StderrCapture capture;
  QVERIFY(
      python()->callFunctionFourParams("orvia_recorder", "answer_true", graph, bytes(token), progress, bytes(folder)));
  QCOMPARE(callsRecorded(), 1);
  QCOMPARE(QString::fromUtf8(valueOf("orvia_recorder.typeNames()")), typeNames);
  QCOMPARE(valueOf("orvia_recorder.receivedText(1)"), tokenInPython);
  QCOMPARE(valueOf("str(len(orvia_recorder.received[1]))").toInt(), tokenLength);
  QCOMPARE(valueOf("orvia_recorder.receivedText(3)"), folderInPython);

  // Address 1 is a marker that is neither null nor a real object and is never dereferenced. In the
  // null row it shows that None was really written as a null pointer and the variable not just
  // left as it was.
  orv::Graph *graphBack = reinterpret_cast<orv::Graph *>(std::uintptr_t(1));
  orv::PluginProgress *progressBack = reinterpret_cast<orv::PluginProgress *>(std::uintptr_t(1));
  QVERIFY(python()->evalSingleStatementAndGetValue("orvia_recorder.received[0]", graphBack));
  QVERIFY(python()->evalSingleStatementAndGetValue("orvia_recorder.received[2]", progressBack));
  QCOMPARE(graphBack, graph);
  QCOMPARE(progressBack, progress);
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
  QCOMPARE(python()->errorString(), QString());
  // The carriers made for the call may come and go, but the objects behind them must survive.
  QCOMPARE(CountingGraph::destroyed, 0);
  QCOMPARE(CountingProgress::destroyed, 0);
}

// The arguments differ in C++ type from row to row and cannot share a column, so the row holds a
// number and the test picks the matching call.
void PythonCallTest::otherValueTypes_data() {
  QTest::addColumn<int>("combination");
  QTest::addColumn<QString>("typeNames");
  QTest::addColumn<QString>("received");
  // 4000000000 does not fit a signed 32-bit integer, where it would turn into -294967296. The
  // value 2.5 is exact in binary, so its printed form is certain.
  QTest::newRow("int, double, bool, unsigned") << 0 << "int,float,bool,int"
                                               << "(-7, 2.5, True, 4000000000)";
  // The long is minus 2 to the power 40, so it is lost if cut to 32 bits. The last value is the
  // largest 64-bit unsigned number, which would read as -1 if taken as signed. 0.25 is exact even
  // as a float.
  QTest::newRow("QString, long, float, unsigned long long")
      << 1 << "str,int,float,int"
      << "('\\xe9t\\xe9', -1099511627776, 0.25, 18446744073709551615)";
}

void PythonCallTest::otherValueTypes() {
  QFETCH(int, combination);
  QFETCH(QString, typeNames);
  QFETCH(QString, received);
  bool answered = false;
  if (combination == 0)
    answered = python()->callFunctionFourParams("orvia_recorder", "answer_true", -7, 2.5, true, 4000000000u);
  else
    answered = python()->callFunctionFourParams("orvia_recorder", "answer_true", QString::fromUtf8("\xc3\xa9t\xc3\xa9"),
                                                -1099511627776L, 0.25f, 18446744073709551615ull);
  QVERIFY(answered);
  QCOMPARE(QString::fromUtf8(valueOf("orvia_recorder.typeNames()")), typeNames);
  // ascii() escapes characters outside ASCII, so the expected text does not depend on an encoding.
  // The accented letters appear as \xe9.
  QCOMPARE(QString::fromUtf8(valueOf("ascii(orvia_recorder.received)")), received);
}

// A false answer has two meanings: the function ran and gave a false value, or something failed.
// The calls and errorParts columns tell them apart, and an empty errorParts means that no error
// may be held.
void PythonCallTest::callFunctionAnswer_data() {
  QTest::addColumn<QString>("module");
  QTest::addColumn<QString>("function");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<int>("calls");
  QTest::addColumn<QStringList>("errorParts");
  const QStringList clean;
  QTest::newRow("True") << "orvia_recorder"
                        << "answer_true" << true << 1 << clean;
  // The answer follows Python's truth rules, so a function need not return a bool.
  QTest::newRow("true text") << "orvia_recorder"
                             << "answer_text" << true << 1 << clean;
  QTest::newRow("False") << "orvia_recorder"
                         << "answer_false" << false << 1 << clean;
  // A function that ends without a return statement gives None, which counts as false but is no
  // error.
  QTest::newRow("None") << "orvia_recorder"
                        << "answer_none" << false << 1 << clean;
  QTest::newRow("zero") << "orvia_recorder"
                        << "answer_zero" << false << 1 << clean;
  QTest::newRow("empty list") << "orvia_recorder"
                              << "answer_empty_list" << false << 1 << clean;
  // The function did run, so one call is recorded. The held text must contain the traceback as
  // well as the module and function that were called.
  QTest::newRow("raises") << "orvia_recorder"
                          << "raise_value_error" << false << 1
                          << QStringList{"Traceback", "raise_value_error", "ValueError: the recorder refuses",
                                         "orvia_recorder.raise_value_error"};
  // Python's usual error printing ends the whole process on SystemExit, which would stop the test
  // program here with status 3. The bridge must turn it into an ordinary error text.
  QTest::newRow("exit is reported, not obeyed")
      << "orvia_recorder"
      << "call_exit" << false << 1 << QStringList{"Traceback", "SystemExit: 3"};
  // The call itself succeeds; the exception comes only when the result is tested for truth. That
  // step needs its own error handling, or the exception would stay pending.
  QTest::newRow("answer without truth value")
      << "orvia_recorder"
      << "answer_without_truth" << false << 1 << QStringList{"RuntimeError: this answer has no truth value"};
  // From here on the failure comes before the function could run, hence zero calls.
  QTest::newRow("missing module") << "orvia_no_such_module"
                                  << "answer_true" << false << 0
                                  << QStringList{"ModuleNotFoundError", "orvia_no_such_module"};
  QTest::newRow("missing function") << "orvia_recorder"
                                    << "no_such_function" << false << 0
                                    << QStringList{"AttributeError", "no_such_function"};
  // The attribute exists, so the lookup succeeds and the error is about calling it, unlike the row
  // before.
  QTest::newRow("not callable") << "orvia_recorder"
                                << "NOT_CALLABLE" << false << 0
                                << QStringList{"orvia_recorder.NOT_CALLABLE is not callable"};
  QTest::newRow("empty module name") << ""
                                     << "answer_true" << false << 0 << QStringList{"Empty module name"};
}

void PythonCallTest::callFunctionAnswer() {
  QFETCH(QString, module);
  QFETCH(QString, function);
  QFETCH(bool, answer);
  QFETCH(int, calls);
  QFETCH(QStringList, errorParts);
  orv::Graph *graph = &_graph;
  orv::PluginProgress *progress = &_progress;
  StderrCapture capture;
  QCOMPARE(
      python()->callFunctionFourParams(module, function, graph, std::string("token"), progress, std::string("folder")),
      answer);
  // Read before callsRecorded() and the other evaluations, because a successful one clears the
  // held error.
  const QString errors = python()->errorString();
  // Errors are to be held for the caller and not printed, so even the failing rows must leave
  // stderr empty.
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
  QCOMPARE(callsRecorded(), calls);
  if (errorParts.isEmpty())
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
  for (const QString &part : errorParts)
    QVERIFY2(errors.contains(part), qPrintable(errors));
  // The interpreter is still usable after any failure, and a call that succeeds holds no error.
  QCOMPARE(valueOf("'alive'"), QByteArray("alive"));
  QCOMPARE(python()->errorString(), QString());
}

// Uses a DataSet directly, which allows parameters that the four-argument call does not build: a
// holder without a value and a key without a holder.
void PythonCallTest::parametersWithoutPythonForm_data() {
  QTest::addColumn<QString>("second");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<QString>("typeNames");
  QTest::addColumn<QString>("errorPart");
  // typeNames is empty because it is not checked in this row: the function is never reached.
  QTest::newRow("type with no Python form") << "vector" << false << ""
                                            << "has no Python form";
  QTest::newRow("holder without value becomes None") << "empty holder" << true << "str,NoneType"
                                                     << "";
  QTest::newRow("no holder becomes None") << "no holder" << true << "str,NoneType"
                                          << "";
}

void PythonCallTest::parametersWithoutPythonForm() {
  QFETCH(QString, second);
  QFETCH(bool, answer);
  QFETCH(QString, typeNames);
  QFETCH(QString, errorPart);
  orv::DataSet parameters;
  parameters.set("param1", std::string("first"));
  if (second == QLatin1String("empty holder")) {
    // This holder is gone when the block closes, before callFunction() runs, so the call can only
    // work from what the set keeps itself.
    orv::TypedData<std::string> empty(nullptr);
    parameters.setData("param2", &empty);
  } else if (second == QLatin1String("no holder")) {
    // The key stays in the set without a holder. Python must still get two arguments, the second
    // being None, and not one argument fewer.
    parameters.setData("param2", nullptr);
  } else {
    // The set accepts the vector; the refusal comes only when the call converts its parameters for
    // Python.
    parameters.set("param2", std::vector<int>{1, 2});
  }
  StderrCapture capture;
  QCOMPARE(python()->callFunction("orvia_recorder", "answer_true", parameters), answer);
  const QString errors = python()->errorString();
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));

  // One parameter that cannot be converted stops the whole call, so the function does not run with
  // the others.
  QCOMPARE(callsRecorded(), answer ? 1 : 0);
  if (answer)
    QCOMPARE(QString::fromUtf8(valueOf("orvia_recorder.typeNames()")), typeNames);
  // A refusal must also name the key, here param2, so that the caller can tell which parameter was
  // at fault.
  if (errorPart.isEmpty())
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
  else
    QVERIFY2(errors.contains(errorPart) && errors.contains("param2"), qPrintable(errors));
}

// A row names a recorder function and the state it should leave in the C++ objects. A step of 0
// stands for no progress reported, which happens in the rows where the function fails before that
// point.
void PythonCallTest::carriersForwardToTheFramework_data() {
  QTest::addColumn<QString>("function");
  QTest::addColumn<QByteArray>("comment");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<unsigned>("nodes");
  QTest::addColumn<unsigned>("edges");
  QTest::addColumn<int>("step");
  QTest::addColumn<QByteArray>("commentInFramework");
  QTest::addColumn<QString>("errorPart");
  // The node labels the framework holds afterwards, as UTF-8.
  QTest::addColumn<QList<QByteArray>>("labels");
  const QList<QByteArray> ada{"Ada"};
  // The second node has no label, so the list ends with an empty entry and does not just stop at
  // Ada.
  QTest::newRow("graph filled, progress told") << "buildGraph" << QByteArray("two friends") << true << 2u << 1u << 2
                                               << QByteArray("two friends") << "" << QList<QByteArray>{"Ada", ""};
  // The comment goes in as 4 Latin-1 bytes, becomes Python text, and reaches the framework as 5
  // bytes of UTF-8. The trip is therefore not byte for byte.
  QTest::newRow("latin-1 comment comes back as UTF-8")
      << "buildGraph" << QByteArray("caf\xe9") << true << 2u << 1u << 2 << QByteArray("caf\xc3\xa9") << ""
      << QList<QByteArray>{"Ada", ""};
  // The node added before the refused edge remains: there is no rollback, so the graph keeps 1
  // node, 0 edges and the label Ada.
  QTest::newRow("edge to a missing node refused")
      << "addEdgeToMissingNode" << QByteArray("x") << false << 1u << 0u << 0 << QByteArray()
      << "IndexError: node 6 is not in the graph (it has 1 nodes)" << ada;
  // The edge of the range: valid ids run from 0 to the node count minus 1, so with one node the id
  // 1 is the first one refused.
  QTest::newRow("edge to the node count refused")
      << "addEdgeToNodeCount" << QByteArray("x") << false << 1u << 0u << 0 << QByteArray()
      << "IndexError: node 1 is not in the graph (it has 1 nodes)" << ada;
  // Python raises OverflowError when a negative number is converted to an unsigned one, so the
  // error differs from the IndexError of an id that is merely too large.
  QTest::newRow("edge to a negative id refused")
      << "addEdgeToNegativeNode" << QByteArray("x") << false << 1u << 0u << 0 << QByteArray() << "OverflowError" << ada;
  // The texts hold characters of two, three and four UTF-8 bytes. The first literal is split
  // before "ber" because a hex escape takes in the hex digits that follow it, and b and e are such
  // digits.
  QTest::newRow("names and comment made in Python come back as UTF-8")
      << "buildGraphInPythonText" << QByteArray("unused") << true << 2u << 1u << 2
      << QByteArray("\xc3\xbc"
                    "ber \xe2\x9c\x93 \xf0\x9f\x95\xb8")
      << ""
      << QList<QByteArray>{"Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m",
                           "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x8d \xf0\x9f\x95\xb8"};
}

void PythonCallTest::carriersForwardToTheFramework() {
  QFETCH(QString, function);
  QFETCH(QByteArray, comment);
  QFETCH(bool, answer);
  QFETCH(unsigned, nodes);
  QFETCH(unsigned, edges);
  QFETCH(int, step);
  QFETCH(QByteArray, commentInFramework);
  QFETCH(QString, errorPart);
  QFETCH(QList<QByteArray>, labels);
  // Local objects, so the node count, step and comment start fresh in a row and can be compared as
  // absolute values.
  CountingGraph graph;
  CountingProgress progress;
  StderrCapture callCapture;
  // The casts fix the argument types to the base pointers instead of pointers to the counting
  // classes.
  QCOMPARE(python()->callFunctionFourParams("orvia_recorder", function, static_cast<orv::Graph *>(&graph),
                                            std::string("Ada"), static_cast<orv::PluginProgress *>(&progress),
                                            bytes(comment)),
           answer);
  // Read before resetRecorder(), whose evaluation would replace the held error.
  const QString errors = python()->errorString();
  const QString printed = callCapture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
  QCOMPARE(graph.numberOfNodes(), nodes);
  QCOMPARE(graph.numberOfEdges(), edges);
  QCOMPARE(progress.step(), step);
  // The rows that report progress do so with a maximum of 10; in the others it stays at 0 like the
  // step.
  QCOMPARE(progress.maxStep(), step == 0 ? 0 : 10);
  QCOMPARE(QByteArray::fromStdString(progress.comment()), commentInFramework);
  // Collected by ascending id, so the comparison also checks that the labels belong to the right
  // nodes.
  QList<QByteArray> labelsInFramework;
  for (unsigned node = 0; node < graph.numberOfNodes(); ++node)
    labelsInFramework << QByteArray::fromStdString(graph.nodeLabel(node));
  QCOMPARE(labelsInFramework, labels);
  if (errorPart.isEmpty())
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
  else
    QVERIFY2(errors.contains(errorPart), qPrintable(errors));
  // Python lets go of the carriers; the objects themselves are untouched.
  resetRecorder();
  // Both locals are still alive at this point, so a nonzero count could only mean that releasing a
  // carrier deleted its object.
  QCOMPARE(CountingGraph::destroyed, 0);
  QCOMPARE(CountingProgress::destroyed, 0);
}

// The expected column names one of four outcomes: the graph passed in, the progress passed in, a
// null pointer, or a variable left as it was.
void PythonCallTest::carriersComeBackAsTheSamePointer_data() {
  QTest::addColumn<QString>("expression");
  QTest::addColumn<bool>("asGraph");
  QTest::addColumn<QString>("expected");
  QTest::newRow("graph") << "orvia_recorder.received[0]" << true << "graph";
  QTest::newRow("progress") << "orvia_recorder.received[2]" << false << "progress";
  // A carrier asked for as the wrong type must not be reinterpreted, since the caller would then
  // use one class through a pointer to another.
  QTest::newRow("graph asked as progress") << "orvia_recorder.received[0]" << false << "unchanged";
  QTest::newRow("progress asked as graph") << "orvia_recorder.received[2]" << true << "unchanged";
  QTest::newRow("text asked as graph") << "orvia_recorder.received[1]" << true << "unchanged";
  // None is a valid answer for both pointer types and writes a null pointer. That is different
  // from a refused conversion, which leaves the variable alone.
  QTest::newRow("None as graph") << "None" << true << "null";
  QTest::newRow("None as progress") << "None" << false << "null";
}

void PythonCallTest::carriersComeBackAsTheSamePointer() {
  QFETCH(QString, expression);
  QFETCH(bool, asGraph);
  QFETCH(QString, expected);
  // init() has cleared the recorder, so this call supplies the values that the expressions index:
  // 0 is the graph, 1 the text, 2 the progress.
  QVERIFY(python()->callFunctionFourParams("orvia_recorder", "answer_true", static_cast<orv::Graph *>(&_graph),
                                           std::string("token"), static_cast<orv::PluginProgress *>(&_progress),
                                           std::string("folder")));
  // Starting values for the variables below. They differ from the objects passed to Python, so an
  // untouched variable cannot be mistaken for a returned one.
  CountingGraph otherGraph;
  CountingProgress otherProgress;
  // Untyped, so that both branches can share the comparison at the end.
  void *result = nullptr;
  void *before = nullptr;
  if (asGraph) {
    orv::Graph *value = &otherGraph;
    before = value;
    // The returned flag is not looked at; what counts is what the evaluation did to the variable.
    python()->evalSingleStatementAndGetValue(expression, value);
    result = value;
  } else {
    orv::PluginProgress *value = &otherProgress;
    before = value;
    python()->evalSingleStatementAndGetValue(expression, value);
    result = value;
  }
  // The cast goes to the base class before void *, because a base part may lie at another address
  // than the whole object. This way the address compared is the one that was passed to Python.
  void *wanted = expected == QLatin1String("graph") ? static_cast<void *>(static_cast<orv::Graph *>(&_graph))
                 : expected == QLatin1String("progress")
                     ? static_cast<void *>(static_cast<orv::PluginProgress *>(&_progress))
                 : expected == QLatin1String("null") ? nullptr
                                                     : before;
  QCOMPARE(result, wanted);
}

// Covers what Python code can see of a carrier: its address, its repr, equality and hash, and the
// refusal to change it.
void PythonCallTest::carrierAttributes() {
  orv::Graph *graph = &_graph;
  orv::PluginProgress *progress = &_progress;
  QVERIFY(python()->callFunctionFourParams("orvia_recorder", "answer_true", graph, std::string("token"), progress,
                                           std::string("folder")));
  unsigned long long graphAddress = 0;
  unsigned long long progressAddress = 0;
  QVERIFY(python()->evalSingleStatementAndGetValue("orvia_recorder.received[0].address", graphAddress));
  QVERIFY(python()->evalSingleStatementAndGetValue("orvia_recorder.received[2].address", progressAddress));
  QCOMPARE(graphAddress, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(graph)));
  QCOMPARE(progressAddress, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(progress)));

  // The repr must contain the address in lowercase hex, as the %x format writes it. The check runs
  // in Python, so its result comes back as the text True.
  QCOMPARE(valueOf("str(('%x' % orvia_recorder.received[0].address) in repr(orvia_recorder.received[0]))"),
           QByteArray("True"));
  // Carriers kept from one call equal the carriers of a later call on the same objects.
  valueOf("orvia_kept = orvia_recorder.received");
  // The recorder now holds the values of this call, while orvia_kept still refers to those of the
  // first one.
  QVERIFY(python()->callFunctionFourParams("orvia_recorder", "answer_true", graph, std::string("token"), progress,
                                           std::string("folder")));
  bool same = false;
  // The carriers are equal but not the same Python object, which shows that equality goes by the
  // object carried. Python requires equal objects to have equal hashes, or they would fail as
  // dictionary keys.
  QVERIFY(python()->evalSingleStatementAndGetValue(
      "orvia_kept[0] == orvia_recorder.received[0] and orvia_kept[2] == orvia_recorder.received[2] and "
      "orvia_kept[0] is not orvia_recorder.received[0] and hash(orvia_kept[0]) == hash(orvia_recorder.received[0])",
      same));
  QVERIFY(same);

  // The graph object itself, for callers that ask for the class rather than the pointer.
  python()->holdGIL();
  // Returns the Python object itself and not a converted value, so the test works with it under
  // the GIL and has to release its reference.
  PyObject *carrier = python()->evalPythonStatement("orvia_kept[0]");
  void *pointee = convertSipWrapperToCppType(carrier, "orv::Graph");
  // Must come before releaseGIL(), since a reference count may only be changed while the GIL is
  // held.
  orv::decrefPyObject(carrier);
  python()->releaseGIL();
  QCOMPARE(pointee, static_cast<void *>(graph));

  StderrCapture capture;
  std::string unchanged = "unchanged";
  // setattr() is a function call and therefore an expression. A plain assignment would be a
  // statement without a value.
  QVERIFY(!python()->evalSingleStatementAndGetValue("setattr(orvia_kept[0], 'address', 5)", unchanged));
  // Taken before the next valueOf(), which would clear it.
  const QString errors = python()->errorString();
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));

  QVERIFY2(errors.contains("AttributeError"), qPrintable(errors));
  // Reads the address again to show that the refused assignment changed nothing. Had it worked,
  // the address would now be 5.
  QCOMPARE(valueOf("str(orvia_kept[0].address == " + QString::number(graphAddress) + ")"), QByteArray("True"));
  // Drops the kept carriers, so they do not stay in the shared interpreter after this test.
  valueOf("orvia_kept = None");
}

// The expression is evaluated in Python with the name graph, and its truth value becomes the
// answer. Rows that do not write a property expect it to be empty afterwards.
void PythonCallTest::graphProperties_data() {
  QTest::addColumn<QString>("expression");
  QTest::addColumn<bool>("answer");
  // Afterwards, in the framework: node 1's "avatar" and edge 0's "kind", as bytes.
  QTest::addColumn<QByteArray>("avatar");
  QTest::addColumn<QByteArray>("kind");
  QTest::addColumn<QString>("errorPart");
  QTest::newRow("node property set in Python reaches the framework as UTF-8")
      << "graph.setNodeProperty(1, 'avatar', '/tmp/\\u00e9t\\u00e9/1.jpg') is None" << true
      << QByteArray("/tmp/\xc3\xa9t\xc3\xa9/1.jpg") << QByteArray() << "";
  QTest::newRow("edge property set in Python reaches the framework")
      << "graph.setEdgeProperty(0, 'kind', 'friend') is None" << true << QByteArray() << QByteArray("friend") << "";
  // The second setter runs only if the first returned None, so the final b proves that both calls
  // went through in order.
  QTest::newRow("a property set again is replaced")
      << "graph.setEdgeProperty(0, 'kind', 'a') is None and graph.setEdgeProperty(0, 'kind', 'b') is None" << true
      << QByteArray() << QByteArray("b") << "";
  // The stored byte \xe9 is not valid UTF-8 and is read as Latin-1, by the same rule as for text
  // arguments.
  QTest::newRow("Latin-1 text set in C++ reads as text")
      << "graph.nodeProperty(0, 'name') == 'caf\\u00e9'" << true << QByteArray() << QByteArray() << "";
  QTest::newRow("UTF-8 text set in C++ reads as text")
      << "graph.nodeProperty(1, 'name') == 'Zo\\u00eb \\U0001f578' and graph.edgeProperty(0, 'since') == '2013'" << true
      << QByteArray() << QByteArray() << "";
  // A missing name is no error as long as the id exists; the getter answers with an empty text.
  QTest::newRow("an unset property reads empty")
      << "graph.nodeProperty(1, 'nothing') == '' and graph.edgeProperty(0, 'nothing') == ''" << true << QByteArray()
      << QByteArray() << "";
  // The graph has nodes 0 and 1, so 2 is the first id out of range.
  QTest::newRow("node id at the node count refused")
      << "graph.setNodeProperty(2, 'avatar', 'x')" << false << QByteArray() << QByteArray()
      << "IndexError: node 2 is not in the graph (it has 2 nodes)";
  // The only edge has id 0. Reading is checked as strictly as writing.
  QTest::newRow("edge id at the edge count refused")
      << "graph.edgeProperty(1, 'kind')" << false << QByteArray() << QByteArray()
      << "IndexError: edge 1 is not in the graph (it has 1 edges)";
  QTest::newRow("negative edge id refused")
      << "graph.setEdgeProperty(-1, 'kind', 'x')" << false << QByteArray() << QByteArray() << "OverflowError";
  QTest::newRow("a name that is no text refused")
      << "graph.setNodeProperty(1, 5, 'x')" << false << QByteArray() << QByteArray() << "TypeError";
  // The text '1' is not converted to the number, even though node 1 exists.
  QTest::newRow("an id that is no integer refused")
      << "graph.nodeProperty('1', 'name')" << false << QByteArray() << QByteArray() << "TypeError";
}

void PythonCallTest::graphProperties() {
  QFETCH(QString, expression);
  QFETCH(bool, answer);
  QFETCH(QByteArray, avatar);
  QFETCH(QByteArray, kind);
  QFETCH(QString, errorPart);
  // A new graph for the row, so that a property written by one row cannot appear in the next.
  orv::Graph graph;
  graph.addNode("a");
  graph.addNode("b");
  // The first edge gets id 0, which the expressions and the checks below use.
  graph.addEdge(0, 1);
  // One Latin-1 name and one UTF-8 name, both stored as raw bytes; the rows read them back as
  // Python text.
  QVERIFY(graph.setNodeProperty(0, "name", "caf\xe9"));
  QVERIFY(graph.setNodeProperty(1, "name", "Zo\xc3\xab \xf0\x9f\x95\xb8"));
  QVERIFY(graph.setEdgeProperty(0, "since", "2013"));
  // Ids that name nothing change nothing on the C++ side either.
  QVERIFY(!graph.setNodeProperty(2, "name", "x"));
  // In C++ a wrong id gives false, where Python gets an IndexError. With one edge, id 1 is just
  // out of range.
  QVERIFY(!graph.setEdgeProperty(1, "since", "x"));
  // On the C++ side an id out of range reads as an empty string, the same as a property that was
  // never set.
  QCOMPARE(graph.nodeProperty(2, "name"), std::string());
  QCOMPARE(graph.edgeProperty(1, "since"), std::string());
  orv::PluginProgress progress;
  StderrCapture capture;
  // The expression travels in the second parameter, where other tests pass the token; the last one
  // is left empty.
  QCOMPARE(python()->callFunctionFourParams("orvia_recorder", "evaluateOnGraph", &graph, expression.toStdString(),
                                            &progress, std::string()),
           answer);
  const QString errors = python()->errorString();
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
  // Also compared in the refused rows, where an empty value shows that nothing was written before
  // the error.
  QCOMPARE(QByteArray::fromStdString(graph.nodeProperty(1, "avatar")), avatar);
  QCOMPARE(QByteArray::fromStdString(graph.edgeProperty(0, "kind")), kind);
  // Still the original Latin-1 bytes: reading the name from Python must not rewrite the stored
  // text as UTF-8.
  QCOMPARE(graph.nodeProperty(0, "name"), std::string("caf\xe9"));
  // The edge must still run from node 0 to node 1 after the property calls, including the refused
  // ones.
  QCOMPARE(graph.source(0), 0u);
  QCOMPARE(graph.target(0), 1u);
  if (errorPart.isEmpty())
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
  else
    QVERIFY2(errors.contains(errorPart), qPrintable(errors));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(PythonCallTest)
#include "tst_pythoncall.moc"
