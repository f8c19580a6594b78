// Start-up, search paths, statement evaluation, imports, conversions and the
// interpreter lock, against the real embedded interpreter.
#include "PythonTestSupport.h"

#include <orv/PythonInterpreter.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <memory>
#include <string>

using orvtest::StderrCapture;

namespace {

// Exercises the interpreter layer from start-up to lock handling inside one process with one
// shared interpreter. initTestCase prepares folders and environment variables before the first
// getInstance(), because the start-up settings are checked later and cannot be changed then. The
// tests mostly evaluate small Python expressions and compare the text that comes back, together
// with errorString() and whatever reached stderr. Modules and names bound in __main__ stay there,
// so later expressions rely on the sys and os imports made at the start.
orv::PythonInterpreter *python() { return orv::PythonInterpreter::getInstance(); }

// Copies by length, not up to a null byte, so the contents arrive exactly as the data row holds
// them.
std::string bytes(const QByteArray &array) { return std::string(array.constData(), std::size_t(array.size())); }

// The value of expression as UTF-8 text, or the given fallback when it is not text.
QString textOf(const QString &expression, const QString &fallback = QStringLiteral("<not text>")) {
  // The fallback goes in first because a refused evaluation leaves the target as it was; it then
  // comes back as the result.
  std::string value = fallback.toStdString();
  python()->evalSingleStatementAndGetValue(expression, value);
  return QString::fromStdString(value);
}

// Makes a Python string literal by adding quotes only. Nothing is escaped, so the path must hold
// no single quote or backslash.
QString pythonString(const QString &path) { return QLatin1Char('\'') + path + QLatin1Char('\''); }

} // namespace

class PythonInterpreterTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase();

  void startsWithItsOwnPrefixAndNoEnvironment_data();
  void startsWithItsOwnPrefixAndNoEnvironment();
  void environmentSearchPath();
  void addModuleSearchPath_data();
  void addModuleSearchPath();

  void evalSingleStatement_data();
  void evalSingleStatement();
  void statementsShareTheMainNamespace();
  void importModuleBindsTheName_data();
  void importModuleBindsTheName();

  void convertValues_data();
  void convertValues();
  void convertedValueBelongsToTheInterpreter();

  void lockIsFreeBetweenCalls_data();
  void lockIsFreeBetweenCalls();
  void evaluationWithoutTheLockIsRefused();

private:
  // The first two folders go into ORVIA_PYTHON_PATH and the third into PYTHONPATH; the last
  // collects the folders added at run time. As members they exist until all tests are done.
  QTemporaryDir _firstEnvironmentFolder;
  QTemporaryDir _secondEnvironmentFolder;
  QTemporaryDir _ignoredFolder;
  QTemporaryDir _workFolder;
};

void PythonInterpreterTest::initTestCase() {
  QVERIFY(_firstEnvironmentFolder.isValid() && _secondEnvironmentFolder.isValid() && _ignoredFolder.isValid() &&
          _workFolder.isValid());
  // getTempDir() returns the folder the module was loaded from, which lets a later test see that
  // the import found this very file.
  QVERIFY(orvtest::writeFile(_firstEnvironmentFolder.filePath("orvia_env_first.py"),
                             "import os\n"
                             "WHERE = os.path.dirname(__file__)\n"
                             "def getTempDir():\n"
                             "    return WHERE\n"));
  QVERIFY(orvtest::writeFile(_secondEnvironmentFolder.filePath("orvia_env_second.py"), "NAME = 'second'\n"));
  QVERIFY(orvtest::writeFile(_ignoredFolder.filePath("orvia_env_ignored.py"), "NAME = 'ignored'\n"));
  // The interpreter starts on first use, so this environment is the one it sees.
  qputenv("ORVIA_PYTHON_PATH",
          QFile::encodeName(_firstEnvironmentFolder.path() + ":" + _secondEnvironmentFolder.path()));
  // A real folder with a real module: if Python read this variable, importing orvia_env_ignored
  // would succeed and environmentSearchPath would fail.
  qputenv("PYTHONPATH", QFile::encodeName(_ignoredFolder.path()));
  // No such folder exists, so an interpreter that obeyed this variable could not find its standard
  // library there.
  qputenv("PYTHONHOME", QByteArray("/nonexistent/python-home"));
  QVERIFY(python() != nullptr);
  QCOMPARE(python(), orv::PythonInterpreter::getInstance());
  // Binds the names in __main__; expressions such as sys.prefix or os.path.dirname(...) in the
  // later tests fail without these two imports.
  QVERIFY(python()->importModule("sys"));
  QVERIFY(python()->importModule("os"));
}

void PythonInterpreterTest::startsWithItsOwnPrefixAndNoEnvironment_data() {
  QTest::addColumn<QString>("expression");
  QTest::addColumn<QString>("expected");
  const QString program = QStringLiteral(ORVIA_TEST_PYTHON_PROGRAM);
  // Goes up two levels from the program: /opt/py/bin/python3 gives /opt/py/bin and then /opt/py.
  const QString prefix = QFileInfo(QFileInfo(program).absolutePath()).absolutePath();
  QTest::newRow("prefix of the configured interpreter") << "sys.prefix" << prefix;
  QTest::newRow("base prefix") << "sys.base_prefix" << prefix;
  QTest::newRow("executable") << "sys.executable" << program;
  QTest::newRow("version") << "'%d.%d' % sys.version_info[:2]" << QStringLiteral(ORVIA_TEST_PYTHON_VERSION);
  QTest::newRow("environment ignored") << "str(sys.flags.ignore_environment)"
                                       << "1";
  // The two adjacent literals join first, so version 3.11 gives the prefix followed by
  // /lib/python3.11.
  QTest::newRow("standard library of the prefix")
      << "os.path.dirname(os.__file__)" << prefix + "/lib/python" ORVIA_TEST_PYTHON_VERSION;
}

void PythonInterpreterTest::startsWithItsOwnPrefixAndNoEnvironment() {
  QFETCH(QString, expression);
  QFETCH(QString, expected);
  QCOMPARE(textOf(expression), expected);
}

void PythonInterpreterTest::environmentSearchPath() {
  // index() raises an error for a folder that is not in sys.path; textOf then returns its
  // fallback, which cannot equal the expected position.
  const QString first = textOf("str(sys.path.index(" + pythonString(_firstEnvironmentFolder.path()) + "))");
  const QString second = textOf("str(sys.path.index(" + pythonString(_secondEnvironmentFolder.path()) + "))");
  const QString standardLibrary = textOf("str(sys.path.index(os.path.dirname(os.__file__)))");
  QCOMPARE(first, QStringLiteral("0"));
  QCOMPARE(second, QStringLiteral("1"));
  // Folders from the environment come before the standard library. A failed lookup fails here as
  // well, because toInt() turns the fallback text into 0.
  QVERIFY2(second.toInt() < standardLibrary.toInt(), qPrintable(standardLibrary));
  QVERIFY(python()->importModule("orvia_env_second"));
  QCOMPARE(textOf("orvia_env_second.NAME"), QStringLiteral("second"));

  StderrCapture capture;
  QVERIFY(!python()->importModule("orvia_env_ignored"));
  // Read before any further call, since a later successful call leaves errorString() empty.
  const QString errors = python()->errorString();
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));

  QVERIFY2(errors.contains("ModuleNotFoundError") && errors.contains("orvia_env_ignored"), qPrintable(errors));
  // The failed import alone could have other causes; this shows that the folder never got into
  // sys.path.
  QCOMPARE(textOf("str(" + pythonString(_ignoredFolder.path()) + " in sys.path)"), QStringLiteral("False"));
}

// addedBefore appends the folder once ahead of the call under test, beforeOtherPaths asks for the
// front, and relative passes the bare folder name instead of the full path.
void PythonInterpreterTest::addModuleSearchPath_data() {
  QTest::addColumn<QString>("folder");
  QTest::addColumn<QString>("moduleName");
  QTest::addColumn<bool>("addedBefore");
  QTest::addColumn<bool>("beforeOtherPaths");
  QTest::addColumn<bool>("relative");
  QTest::newRow("appended") << "appended"
                            << "orvia_path_appended" << false << false << false;
  QTest::newRow("in front") << "front"
                            << "orvia_path_front" << false << true << false;
  QTest::newRow("appended, then moved to the front") << "moved"
                                                     << "orvia_path_moved" << true << true << false;
  QTest::newRow("relative folder made absolute") << "relative"
                                                 << "orvia_path_relative" << false << false << true;
}

// Writes a module into a new folder, shows that it cannot be imported yet, adds the folder and
// imports it. The position and count in sys.path are checked last. Each row needs its own module
// name, because Python keeps imported modules and a repeated name would be found without any
// search.
void PythonInterpreterTest::addModuleSearchPath() {
  QFETCH(QString, folder);
  QFETCH(QString, moduleName);
  QFETCH(bool, addedBefore);
  QFETCH(bool, beforeOtherPaths);
  QFETCH(bool, relative);
  const QString absolute = _workFolder.filePath(folder);
  QVERIFY(QDir().mkpath(absolute));
  QVERIFY(orvtest::writeFile(absolute + "/" + moduleName + ".py", "FOLDER = '" + folder.toUtf8() + "'\n"));
  {
    // Limits the capture to this block, so stderr is back to normal before the folder is added.
    StderrCapture capture;
    QVERIFY(!python()->importModule(moduleName));
    QVERIFY(python()->errorString().contains("ModuleNotFoundError"));
    QCOMPARE(capture.text(), QString());
  }

  const QString previousCurrent = QDir::currentPath();
  // The relative name is resolved against the work folder, which therefore has to be the current
  // one during the calls below.
  if (relative)
    QVERIFY(QDir::setCurrent(_workFolder.path()));
  if (addedBefore)
    python()->addModuleSearchPath(relative ? folder : absolute, false);
  python()->addModuleSearchPath(relative ? folder : absolute, beforeOtherPaths);
  // Restored before the import, so a relative entry left in sys.path would no longer lead to the
  // module.
  QDir::setCurrent(previousCurrent);

  QVERIFY(python()->importModule(moduleName));
  QCOMPARE(textOf(moduleName + ".FOLDER"), folder);
  const QString entry = pythonString(absolute);
  // Adding a folder twice must move it, not repeat it: the row that appends first and then asks
  // for the front still has one entry, at index 0.
  QCOMPARE(textOf("str(sys.path.count(" + entry + "))"), QStringLiteral("1"));
  const QString index = textOf("str(sys.path.index(" + entry + "))");
  if (beforeOtherPaths)
    QCOMPARE(index, QStringLiteral("0"));
  else
    QCOMPARE(index, textOf("str(len(sys.path) - 1)"));
}

// initial is what the target holds before the call and expected what it holds afterwards. Empty
// errorParts demand an empty errorString(), so a value of the wrong type is refused quietly while
// a Python exception has to be reported.
void PythonInterpreterTest::evalSingleStatement_data() {
  QTest::addColumn<QString>("statement");
  QTest::addColumn<QByteArray>("initial");
  QTest::addColumn<bool>("converted");
  QTest::addColumn<QByteArray>("expected");
  QTest::addColumn<QStringList>("errorParts");
  const QStringList clean;
  QTest::newRow("text") << "'plain text'" << QByteArray() << true << QByteArray("plain text") << clean;
  // The doubled backslashes leave the escapes to Python. The accented letter then becomes two
  // bytes of UTF-8 and the euro sign three.
  QTest::newRow("text becomes UTF-8") << "'caf\\u00e9 \\u20ac'" << QByteArray() << true
                                      << QByteArray("caf\xc3\xa9 \xe2\x82\xac") << clean;
  // The single byte e9 is not valid UTF-8 here, so the row fails if bytes objects are decoded or
  // checked on the way.
  QTest::newRow("bytes kept as they are") << "b'caf\\xe9'" << QByteArray() << true << QByteArray("caf\xe9") << clean;
  // Starts from a filled target, since an empty one could not tell a stored empty text from no
  // change at all.
  QTest::newRow("empty text replaces") << "''" << QByteArray("previous") << true << QByteArray() << clean;
  QTest::newRow("int leaves empty target empty") << "42" << QByteArray() << false << QByteArray() << clean;
  QTest::newRow("int leaves target as it was")
      << "42" << QByteArray("previous") << false << QByteArray("previous") << clean;
  QTest::newRow("None") << "None" << QByteArray("previous") << false << QByteArray("previous") << clean;
  QTest::newRow("list of text") << "['a']" << QByteArray("previous") << false << QByteArray("previous") << clean;
  // A lone surrogate is legal in a Python string but has no UTF-8 form. The evaluation succeeds
  // and the conversion does not, so this counts as a refusal without an error text.
  QTest::newRow("unencodable text") << "'\\ud800'" << QByteArray("previous") << false << QByteArray("previous")
                                    << clean;
  QTest::newRow("raises") << "1 / 0" << QByteArray("previous") << false << QByteArray("previous")
                          << QStringList{"Traceback", "ZeroDivisionError", "1 / 0"};
  QTest::newRow("unknown name") << "orvia_undefined_name" << QByteArray() << false << QByteArray()
                                << QStringList{"NameError", "orvia_undefined_name"};
  QTest::newRow("syntax error") << "'unterminated" << QByteArray("previous") << false << QByteArray("previous")
                                << QStringList{"SyntaxError"};
  QTest::newRow("carriers cannot be made in Python")
      << "__import__('_orvia').Graph()" << QByteArray() << false << QByteArray() << QStringList{"TypeError"};
  // sys.exit() raises SystemExit. Python's usual error printing would end the process on it, and
  // the test run with it.
  QTest::newRow("exit is reported, not obeyed")
      << "sys.exit(4)" << QByteArray("previous") << false << QByteArray("previous") << QStringList{"SystemExit"};
}

void PythonInterpreterTest::evalSingleStatement() {
  QFETCH(QString, statement);
  QFETCH(QByteArray, initial);
  QFETCH(bool, converted);
  QFETCH(QByteArray, expected);
  QFETCH(QStringList, errorParts);
  std::string value = bytes(initial);
  StderrCapture capture;
  const bool result = python()->evalSingleStatementAndGetValue(statement, value);
  // Both texts are taken before the checks, so the comparison below sees exactly what this one
  // evaluation left.
  const QString errors = python()->errorString();
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));

  QCOMPARE(result, converted);
  QCOMPARE(value, bytes(expected));
  if (errorParts.isEmpty())
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
  for (const QString &part : errorParts)
    QVERIFY2(errors.contains(part), qPrintable(errors));
}

void PythonInterpreterTest::statementsShareTheMainNamespace() {
  std::string value;
  // A statement that is no expression runs and gives None.
  QVERIFY(!python()->evalSingleStatementAndGetValue("orvia_shared = 'set by a statement'", value));
  QVERIFY(value.empty());
  // A second, separate call finds the variable, so both statements ran in the same namespace; the
  // last check names it as __main__.
  QVERIFY(python()->evalSingleStatementAndGetValue("orvia_shared.upper()", value));
  QCOMPARE(value, std::string("SET BY A STATEMENT"));
  QCOMPARE(textOf("__name__"), QStringLiteral("__main__"));
}

void PythonInterpreterTest::importModuleBindsTheName_data() {
  QTest::addColumn<QString>("moduleName");
  QTest::addColumn<bool>("imported");
  QTest::addColumn<QString>("statement");
  QTest::addColumn<QString>("expected");
  QTest::newRow("module from the search path")
      << "orvia_env_first" << true << "orvia_env_first.getTempDir()" << _firstEnvironmentFolder.path();
  // Importing xml.dom has to bind xml in __main__, as Python's own import statement does, or the
  // expression cannot be evaluated.
  QTest::newRow("dotted name binds its package") << "xml.dom" << true << "xml.dom.__name__"
                                                 << "xml.dom";
  // The name stays unbound after the failed import, so the expression raises an error and textOf
  // gives its fallback.
  QTest::newRow("missing module") << "orvia_no_such_module" << false << "orvia_no_such_module.__name__"
                                  << "<not text>";
}

void PythonInterpreterTest::importModuleBindsTheName() {
  QFETCH(QString, moduleName);
  QFETCH(bool, imported);
  QFETCH(QString, statement);
  QFETCH(QString, expected);
  StderrCapture capture;
  QCOMPARE(python()->importModule(moduleName), imported);
  // Has to be read before textOf: for the missing module that call fails too, and its NameError
  // would replace the ModuleNotFoundError looked for below.
  const QString errors = python()->errorString();
  QCOMPARE(textOf(statement), expected);
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));

  if (imported)
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
  else
    QVERIFY2(errors.contains("ModuleNotFoundError") && errors.contains(moduleName), qPrintable(errors));
}

// className is the C++ type asked for, and expected is the converted value written as text, left
// empty for a refusal. The rows pin down that numbers are range-checked and never wrapped or cut
// off.
void PythonInterpreterTest::convertValues_data() {
  QTest::addColumn<QString>("expression");
  QTest::addColumn<QString>("className");
  QTest::addColumn<bool>("converts");
  QTest::addColumn<QString>("expected");
  QTest::newRow("bool") << "1 == 1"
                        << "bool" << true << "true";
  // Python's truth rules do not apply: 1 is true in Python but is not a bool object.
  QTest::newRow("int is no bool") << "1"
                                  << "bool" << false << "";
  QTest::newRow("int") << "6 * 7"
                       << "int" << true << "42";
  QTest::newRow("negative int") << "-7"
                                << "int" << true << "-7";
  // 2 ** 40 is 1099511627776, far above the largest 32-bit int, 2147483647. The next row reads the
  // same number as a long, which needs a 64-bit long.
  QTest::newRow("int overflow") << "2 ** 40"
                                << "int" << false << "";
  QTest::newRow("long") << "2 ** 40"
                        << "long" << true << "1099511627776";
  QTest::newRow("float is no int") << "7.5"
                                   << "int" << false << "";
  QTest::newRow("text is no int") << "'7'"
                                  << "int" << false << "";
  // 4294967295 is the largest 32-bit unsigned value; one more, in the next row, must be refused
  // instead of becoming 0.
  QTest::newRow("unsigned at its limit") << "2 ** 32 - 1"
                                         << "unsigned int" << true << "4294967295";
  QTest::newRow("unsigned overflow") << "2 ** 32"
                                     << "unsigned int" << false << "";
  QTest::newRow("negative unsigned") << "-1"
                                     << "unsigned int" << false << "";
  QTest::newRow("double") << "5 / 2"
                          << "double" << true << "2.5";
  QTest::newRow("int as double") << "3"
                                 << "double" << true << "3";
  // Python integers have no size limit, but a double ends near 1.8e308, so 10 ** 400 has no finite
  // double value.
  QTest::newRow("double overflow") << "10 ** 400"
                                   << "double" << false << "";
  QTest::newRow("text is no double") << "'2.5'"
                                     << "double" << false << "";
  QTest::newRow("string from bytearray") << "bytearray(b'ab')"
                                         << "std::string" << true << "ab";
  QTest::newRow("int is no string") << "3"
                                    << "std::string" << false << "";
  QTest::newRow("text is no graph") << "'graph'"
                                    << "orv::Graph*" << false << "";
  // Success and a null graph are different things: the conversion returns a valid address, and the
  // pointer stored there is null.
  QTest::newRow("None is a null graph") << "None"
                                        << "orv::Graph*" << true << "null";
  QTest::newRow("unknown class") << "'x'"
                                 << "orv::NoSuchClass" << false << "";
}

void PythonInterpreterTest::convertValues() {
  QFETCH(QString, expression);
  QFETCH(QString, className);
  QFETCH(bool, converts);
  QFETCH(QString, expected);
  StderrCapture capture;
  // evalPythonStatement needs the caller to hold the lock, and so does the work on the returned
  // object up to releaseGIL().
  python()->holdGIL();
  PyObject *object = python()->evalPythonStatement(expression);
  void *value = object ? convertSipWrapperToCppType(object, className.toStdString(), false) : nullptr;
  QString text;
  // The void pointer carries no type, so the class name decides the cast. Each branch must match
  // the type that the conversion stores for that name; for a graph the address leads to a pointer,
  // not to the object.
  if (value != nullptr) {
    if (className == QLatin1String("bool"))
      text = *static_cast<bool *>(value) ? "true" : "false";
    else if (className == QLatin1String("int"))
      text = QString::number(*static_cast<int *>(value));
    else if (className == QLatin1String("long"))
      text = QString::number(*static_cast<long *>(value));
    else if (className == QLatin1String("unsigned int"))
      text = QString::number(*static_cast<unsigned *>(value));
    else if (className == QLatin1String("double"))
      text = QString::number(*static_cast<double *>(value));
    else if (className == QLatin1String("std::string"))
      text = QString::fromStdString(*static_cast<std::string *>(value));
    else if (className == QLatin1String("orv::Graph*"))
      text = *static_cast<orv::Graph **>(value) ? "not null" : "null";
  }
  orv::decrefPyObject(object);
  // Released before the first check, because a failing QVERIFY returns from the function and would
  // leave the lock held.
  python()->releaseGIL();
  QVERIFY(object != nullptr);
  QCOMPARE(value != nullptr, converts);
  QCOMPARE(text, expected);
  // A refused conversion leaves no Python error behind for the next statement.
  QCOMPARE(textOf("'after'"), QStringLiteral("after"));
  QCOMPARE(python()->errorString(), QString());
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
}

void PythonInterpreterTest::convertedValueBelongsToTheInterpreter() {
  python()->holdGIL();
  // 20 times 12 characters make 240, long enough that the text does not fit into the small buffer
  // inside a typical std::string.
  PyObject *first = python()->evalPythonStatement("'first value ' * 20");
  QVERIFY(first != nullptr);
  auto *firstValue = static_cast<std::string *>(convertSipWrapperToCppType(first, "std::string"));
  // The value outlives the Python object it came from.
  orv::decrefPyObject(first);
  QVERIFY(firstValue != nullptr);
  const std::string expectedFirst = [] {
    std::string text;
    for (int i = 0; i < 20; ++i)
      text += "first value ";
    return text;
  }();
  QCOMPARE(*firstValue, expectedFirst);
  // Another class keeps its own value.
  PyObject *number = python()->evalPythonStatement("12");
  // Converted while firstValue is still in use: the int must not disturb the string, which is
  // compared again right after.
  auto *numberValue = static_cast<int *>(convertSipWrapperToCppType(number, "int"));
  orv::decrefPyObject(number);
  QVERIFY(numberValue != nullptr);
  QCOMPARE(*firstValue, expectedFirst);
  PyObject *second = python()->evalPythonStatement("'second'");
  // firstValue is not read after this point; a value is expected to last through conversions to
  // other classes, not through another one to its own.
  auto *secondValue = static_cast<std::string *>(convertSipWrapperToCppType(second, "std::string"));
  orv::decrefPyObject(second);
  python()->releaseGIL();
  QVERIFY(secondValue != nullptr);
  // The values are plain C++ objects, so they can be read after the lock has been given back.
  QCOMPARE(*secondValue, std::string("second"));
  QCOMPARE(*numberValue, 12);
}

void PythonInterpreterTest::lockIsFreeBetweenCalls_data() {
  QTest::addColumn<int>("nesting");
  QTest::newRow("no earlier use") << 0;
  QTest::newRow("held and released once") << 1;
  QTest::newRow("nested three deep") << 3;
}

// Takes the lock as often as the row says and gives it back as often, then lets a second thread
// evaluate something. That thread gets the lock only if the main thread holds nothing between its
// calls, whatever the nesting was before.
void PythonInterpreterTest::lockIsFreeBetweenCalls() {
  QFETCH(int, nesting);
  for (int i = 0; i < nesting; ++i)
    python()->holdGIL();
  // With nesting 0 the inner evaluation is skipped and this text remains; with 1 or 3 it must
  // become "nested".
  std::string inner = "unchanged";
  if (nesting > 0)
    QVERIFY(python()->evalSingleStatementAndGetValue("'nested'", inner));
  for (int i = 0; i < nesting; ++i)
    python()->releaseGIL();
  QCOMPARE(inner, std::string(nesting > 0 ? "nested" : "unchanged"));

  std::string mainThread;
  QVERIFY(python()->importModule("threading"));
  QVERIFY(python()->evalSingleStatementAndGetValue("str(threading.get_ident())", mainThread));
  std::string workerThread;
  bool converted = false;
  std::unique_ptr<QThread> worker(QThread::create(
      [&] { converted = python()->evalSingleStatementAndGetValue("str(threading.get_ident())", workerThread); }));
  worker->start();
  // A lock still held by the main thread would block the worker forever, so the wait ends after 10
  // s. Returning from wait() also makes the worker's results readable here.
  QVERIFY2(worker->wait(10000), "the worker thread never got the interpreter lock");
  QVERIFY(converted);
  QVERIFY(!workerThread.empty());
  // Both threads exist at the time of the calls, so their identifiers differ if the statement
  // really ran on the worker.
  QVERIFY(workerThread != mainThread);
}

void PythonInterpreterTest::evaluationWithoutTheLockIsRefused() {
  StderrCapture capture;
  // Unlike evalSingleStatementAndGetValue, which other tests call without holding the lock, this
  // function leaves locking to its caller. Without it, the call returns null and explains itself
  // in errorString() instead of running the statement.
  PyObject *object = python()->evalPythonStatement("'no lock'");
  const QString errors = python()->errorString();
  const QString printed = capture.text();
  QVERIFY2(printed.isEmpty(), qPrintable(printed));

  QVERIFY(object == nullptr);
  QVERIFY2(errors.contains("without holdGIL()"), qPrintable(errors));
}

// These tests need no window, so a QCoreApplication is enough and they also run without a display.
QTEST_GUILESS_MAIN(PythonInterpreterTest)
#include "tst_pythoninterpreter.moc"
