// depotBuild's command line as a process: help, version, unknown options,
// missing arguments, paths that look like options, progress lines.
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <orv/OrviaVersion.h>

#include "DepotBuildHarness.h"
#include "ProcessRunner.h"

namespace {

// Both help() and wrongCommandLine_data() compare this line whole: as the first line of the help
// on standard output, and as the last line on standard error after a wrong command line. A change
// to the program's usage text has to be matched here.
const QString usage = QStringLiteral("depotBuild pluginPath [destinationDir]");

// {W} the work folder, {P} its plug-ins folder, {D} its repository folder.
QStringList expand(const QStringList &texts, const QString &work) {
  // Each text is taken by value because QString::replace changes the string in place, and the
  // caller's list must stay as it is. With the work folder /tmp/t, "{P}" becomes "/tmp/t/plugins",
  // while a text without a placeholder, such as "--help", passes through unchanged.
  QStringList out;
  for (QString text : texts)
    out << text.replace("{P}", work + "/plugins").replace("{D}", work + "/repo").replace("{W}", work);
  return out;
}

// The process runs inside the work folder, so relative arguments such as "repo" or "-d" end up in
// the temporary folder. It also means that a server.xml written to the current folder by mistake
// would be seen by the tests.
orvtest::ProcessResult runDepotBuild(const QStringList &arguments, const QString &work) {
  orvtest::RunOptions options;
  options.workingDirectory = work;
  options.environment = harness::environment();
  return orvtest::runProcess(harness::depotBuildExecutable(), arguments, options);
}

// Lines that match a pattern, in order.
QStringList matching(const QStringList &lines, const QString &pattern) {
  // The pattern may match anywhere in a line, so callers that mean the start or the whole of a
  // line have to write ^ and $ themselves.
  const QRegularExpression expression(pattern);
  QStringList found;
  for (const QString &line : lines)
    if (expression.match(line).hasMatch())
      found << line;
  return found;
}

} // namespace

// Qt Test pairs each test slot with the _data slot of the same name and runs it once per row. The
// class has no fields, and each test makes its own temporary folder, so no row depends on another.
class TestCommandLine : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void help_data();
  void help();
  void version_data();
  void version();
  void wrongCommandLine_data();
  void wrongCommandLine();
  void pathsThatLookLikeOptions_data();
  void pathsThatLookLikeOptions();
  void progress_data();
  void progress();
  void cleanRunPrintsOnlyItsOwnLines();
};

void TestCommandLine::help_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("--help") << QStringList{"--help"};
  QTest::newRow("-h") << QStringList{"-h"};
  // The paths in this row are usable, so only the help option keeps the program from building the
  // repository that help() then looks for.
  QTest::newRow("--help after the paths") << QStringList{"{P}", "{D}", "--help"};
  // The -platform option takes a value, and neither it nor "offscreen" may hide the --help that
  // follows.
  QTest::newRow("--help after Qt's options") << QStringList{"-platform", "offscreen", "--help"};
}

void TestCommandLine::help() {
  QFETCH(QStringList, arguments);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  // A real plug-in folder has to exist here: without one, the missing repository at the end would
  // not show that the help stopped the build.
  QVERIFY(harness::makePluginFolders(work.filePath("plugins"), {"A=single"}));
  const orvtest::ProcessResult result = runDepotBuild(expand(arguments, work.path()), work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QCOMPARE(result.standardError, QByteArray());
  const QStringList lines = result.outputLines();
  // This comes before lines.first(), which must not be called on an empty list. More than ten
  // lines also tells the full help from the bare usage line.
  QVERIFY2(lines.size() > 10, qPrintable(result.describe()));
  QCOMPARE(lines.first(), usage);
  const QString text = QString::fromUtf8(result.standardOutput);
  // Only fragments are looked for, so the help can be reworded around them, but these options,
  // file names and messages have to stay mentioned.
  for (const char *part : {"pluginPath", "destinationDir", "--progress", "--version", "-platform NAME", "server.xml",
                           "Output stored in", "failed to load plugin", "Exit status"})
    QVERIFY2(text.contains(part), qPrintable(part));
  // Counts the lines that start with two spaces, one of the digits 0, 1 or 2, and two more spaces.
  // There must be exactly three of them.
  QCOMPARE(matching(lines, "^  [012]  ").size(), 3);
  QVERIFY2(!QFileInfo::exists(work.filePath("repo")), "the help wrote a repository");
  QVERIFY2(!QFileInfo::exists(work.filePath("server.xml")), "the help wrote a catalogue");
}

void TestCommandLine::version_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("--version") << QStringList{"--version"};
  // No plug-ins folder is made in version(), so {P} names a folder that does not exist. The
  // version has to be printed before the paths are looked at.
  QTest::newRow("--version with paths") << QStringList{"{P}", "{D}", "--version"};
}

void TestCommandLine::version() {
  QFETCH(QStringList, arguments);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const orvtest::ProcessResult result = runDepotBuild(expand(arguments, work.path()), work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  // The macro is joined to the text by the compiler, so it has to be a string literal. Comparing
  // the whole list also rules out any further line of output.
  QCOMPARE(result.outputLines(), QStringList{QStringLiteral("depotBuild " ORV_ORVIA_VERSION)});
  QCOMPARE(result.standardError, QByteArray());
  QVERIFY(!QFileInfo::exists(work.filePath("repo")));
}

void TestCommandLine::wrongCommandLine_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QStringList>("standardError");

  // In this row and the next three no option is wrong, there is just no path left once the options
  // are taken away. The program then prints the usage line alone, without a line that begins with
  // "depotBuild:".
  QTest::newRow("no argument") << QStringList() << QStringList{usage};
  QTest::newRow("only Qt's options") << QStringList{"-platform", "offscreen"} << QStringList{usage};
  QTest::newRow("only --progress") << QStringList{"--progress"} << QStringList{usage};
  QTest::newRow("only --") << QStringList{"--"} << QStringList{usage};
  // The message names the option without its dashes, and without its value: "--bogus" is reported
  // as 'bogus', and "--destination=x" further down as 'destination'.
  QTest::newRow("unknown long option") << QStringList{"--bogus", "{P}", "{D}"}
                                       << QStringList{"depotBuild: Unknown option 'bogus'.", usage};
  QTest::newRow("unknown short option") << QStringList{"{P}", "-x", "{D}"}
                                        << QStringList{"depotBuild: Unknown option 'x'.", usage};
  QTest::newRow("unknown option alone") << QStringList{"--destination=x"}
                                        << QStringList{"depotBuild: Unknown option 'destination'.", usage};
  // 0 and 3651 lie just outside the accepted range of 1 to 3650. "-1" looks like an option but has
  // to be read as the value, "30d" begins with a valid number, and the last value is empty. The
  // message quotes each one as it was given.
  for (const QString &days : QStringList{"0", "3651", "-1", "30d", ""})
    QTest::addRow("--valid-for \"%s\"", qPrintable(days))
        << QStringList{"--valid-for", days, "{P}", "{D}"}
        << QStringList{"depotBuild: --valid-for wants a number of days from 1 to 3650, not \"" + days + "\"", usage};
}

void TestCommandLine::wrongCommandLine() {
  QFETCH(QStringList, arguments);
  QFETCH(QStringList, standardError);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(harness::makePluginFolders(work.filePath("plugins"), {"A=single"}));
  const orvtest::ProcessResult result = runDepotBuild(expand(arguments, work.path()), work.path());
  // This is checked before the exit code, because the code means nothing for a process that
  // crashed.
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  QCOMPARE(result.exitCode, 2);
  QCOMPARE(result.standardOutput, QByteArray());
  // The complete list is compared, so an additional warning or a different order fails as well.
  QCOMPARE(result.errorLines(), standardError);
  QVERIFY(!QFileInfo::exists(work.filePath("repo")));
  QVERIFY(!QFileInfo::exists(work.filePath("server.xml")));
}

void TestCommandLine::pathsThatLookLikeOptions_data() {
  QTest::addColumn<QString>("pluginFolder");  // below the work folder
  QTest::addColumn<QStringList>("arguments"); // run in the work folder
  QTest::addColumn<QString>("repository");    // below the work folder

  QTest::newRow("plug-ins folder named --x") << "--x" << QStringList{"--", "--x", "repo"} << "repo";
  // Paths from both sides of "--" are joined in order: "plugins" before it is the plug-ins folder,
  // and "-d" after it is the repository.
  QTest::newRow("repository named -d") << "plugins" << QStringList{"plugins", "--", "-d"} << "-d";
  // The same kind of word is read in two ways here. "--progress" stands before "--" and is an
  // option, while "--help" and "--version" stand after it and are the two paths.
  QTest::newRow("both, with an option before --")
      << "--help" << QStringList{"--progress", "--", "--help", "--version"} << "--version";
  QTest::newRow("a single dash is a path") << "-" << QStringList{"-", "repo"} << "repo";
}

void TestCommandLine::pathsThatLookLikeOptions() {
  QFETCH(QString, pluginFolder);
  QFETCH(QStringList, arguments);
  QFETCH(QString, repository);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(harness::makePluginFolders(work.filePath(pluginFolder), {"A=single"}));
  // The arguments are passed on unexpanded and relative. An absolute path starts with a slash and
  // could not look like an option.
  const orvtest::ProcessResult result = runDepotBuild(arguments, work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QString absoluteRepository = QDir(work.path()).absoluteFilePath(repository);
  // value() gives an empty string for an index outside the list, so a run that printed nothing
  // fails this comparison instead of stopping the test program. The path is printed in absolute
  // form although it was given as a relative one.
  QCOMPARE(result.errorLines().value(result.errorLines().size() - 1),
           "Output stored in \"" + absoluteRepository + "\" ");
  QVERIFY(QFileInfo::exists(absoluteRepository + "/A/" + harness::archiveName()));
  QVERIFY(QFileInfo::exists(absoluteRepository + "/server.xml"));
}

void TestCommandLine::progress_data() {
  QTest::addColumn<QStringList>("folders");
  QTest::addColumn<int>("bigFileBytes"); // written into the first folder; 0: none
  QTest::addColumn<bool>("asked");
  QTest::addColumn<QStringList>("progressLines"); // patterns

  // The sizes are matched loosely because the exact size of an archive is not fixed: "812 B" and
  // "1.3 KiB" both fit. The order does count, since progress() compares line by line and expects A
  // before B.
  QTest::newRow("asked, two folders") << QStringList{"A=single", "B=pair"} << 0 << true
                                      << QStringList{"^packed 1/2: A \\(\\d+(\\.\\d)? (B|KiB)\\)$",
                                                     "^packed 2/2: B \\(\\d+(\\.\\d)? (B|KiB)\\)$"};
  // 1400 * 1024 bytes are about 1.37 MiB, shown as 1.4 with one decimal. The pattern also accepts
  // 1.5, which leaves room for the rest of the archive.
  QTest::newRow("asked, a folder of 1.5 MiB")
      << QStringList{"Big=single"} << 1400 * 1024 << true << QStringList{"^packed 1/1: Big \\(1\\.[45] MiB\\)$"};
  QTest::newRow("asked, no folder") << QStringList() << 0 << true << QStringList();
  QTest::newRow("not asked, output a pipe") << QStringList{"A=single", "B=pair"} << 0 << false << QStringList();
  QTest::newRow("not asked, big folder") << QStringList{"Big=single"} << 1400 * 1024 << false << QStringList();
}

void TestCommandLine::progress() {
  QFETCH(QStringList, folders);
  QFETCH(int, bigFileBytes);
  QFETCH(bool, asked);
  QFETCH(QStringList, progressLines);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(harness::makePluginFolders(work.filePath("plugins"), folders));
  if (bigFileBytes > 0) {
    // Random bytes: the archive stays about as large as the file.
    QByteArray bytes(bigFileBytes, '\0');
    // The fixed starting value gives the same bytes on every run. The unsigned arithmetic wraps
    // around at 32 bits, and the top eight bits are used because the low bits of such a generator
    // repeat after short periods.
    quint32 state = 12345;
    for (char &byte : bytes) {
      state = state * 1664525u + 1013904223u;
      byte = char(state >> 24);
    }
    // The part before the equals sign is the folder's name: "Big=single" gives "Big".
    const QString folder = folders.first().section('=', 0, 0);
    QVERIFY(harness::writeFile(work.filePath("plugins/" + folder + "/big.bin"), bytes));
  }
  QStringList arguments{work.filePath("plugins"), work.filePath("repo")};
  if (asked)
    arguments.prepend("--progress");
  const orvtest::ProcessResult result = runDepotBuild(arguments, work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QStringList packed = matching(result.outputLines(), "^packed ");
  // The counts have to be equal before the loop uses the same index for both lists. For a row
  // without patterns this is the whole check: no line may begin with "packed".
  QCOMPARE(packed.size(), progressLines.size());
  for (int i = 0; i < packed.size(); ++i)
    QVERIFY2(QRegularExpression(progressLines.at(i)).match(packed.at(i)).hasMatch(), qPrintable(packed.at(i)));
  // Nothing else changes: the fixed last line stays where it was.
  QCOMPARE(result.errorLines(), QStringList{"Output stored in \"" + work.filePath("repo") + "\" "});
}

// A build server's environment often names no runtime folder; Qt's notice about it is not ours to print.
void TestCommandLine::cleanRunPrintsOnlyItsOwnLines() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(harness::makePluginFolders(work.filePath("plugins"), {"A=single"}));
  // A copy of the usual environment is changed here and handed to harness::run, because
  // runDepotBuild() offers no way to pass another one. A notice from Qt would show up as a second
  // line in the comparison at the end.
  QProcessEnvironment environment = harness::environment();
  environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  const DepotBuildResult result =
      harness::run({work.filePath("plugins"), work.filePath("repo")}, work.path(), environment);
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QCOMPARE(result.errorLines(), QStringList{"Output stored in \"" + work.filePath("repo") + "\" "});
}

// The test only starts processes and reads files, so it runs with a core application and needs no
// display.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_depotbuild_commandline.moc"
