// depotUpload's command line as a process: help, version, unknown options,
// too few arguments, credentials on standard input, a missing pluginsPath,
// progress lines. Publishing rows run against the Apache of the test namespace.
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ProcessRunner.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// Shared by several expectations: too few arguments print exactly these two lines on standard
// output, an unknown option prints them after its message on standard error, and --help must start
// with the first one.
const QStringList usageLines{"depotUpload pluginsPath serverURL base64EncodedCredentials [destinationPath]",
                             "destinationPath defaults to pluginsPath"};

// Runs the tool with work as its current directory, so the relative "repo" of the tests resolves
// there and messages can be compared without the temporary path in them. Input left out means
// empty standard input. The limit of 120000 ms gives a run two minutes.
orvtest::ProcessResult runUpload(const QStringList &arguments, const QString &work, const QByteArray &input = {}) {
  orvtest::RunOptions options;
  options.workingDirectory = work;
  options.standardInput = input;
  options.timeoutMs = 120000;
  return orvtest::runProcess(QStringLiteral(DEPOTUPLOAD_EXECUTABLE), arguments, options);
}

// A repository folder "repo" in work with its description and files of the given sizes.
bool makeRepository(const QString &work, const QMap<QString, int> &files) {
  // Only "repo" itself is made here. A key such as "sub/c.txt" needs its folder beforehand, or
  // opening the file fails and the result is false; mkpath accepts a folder that is already there.
  if (!QDir(work).mkpath("repo"))
    return false;
  // The catalogue is always written, so a repository holds one file more than the caller lists:
  // two listed files give "3 files uploaded". A key "serverDescription.xml" in files would replace
  // this text, as insert overwrites.
  QMap<QString, QByteArray> content{{"serverDescription.xml", "<server><plugins/></server>\n"}};
  for (auto it = files.constBegin(); it != files.constEnd(); ++it)
    content.insert(it.key(), QByteArray(it.value(), 'x'));
  for (auto it = content.constBegin(); it != content.constEnd(); ++it) {
    QFile file(work + "/repo/" + it.key());
    // A short write counts as failure too: write returns the bytes it took, and a truncated file
    // would spoil the size checks later.
    if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
      return false;
  }
  return true;
}

// Together with the process id this keeps remote folders apart: the id separates test processes
// running at the same time, the counter the rows of one process. Process 4711 gets "cli4711-1",
// then "cli4711-2".
int freshNumber = 0;
// Gives the name without a leading slash; callers add "/" for the destination argument and use it
// bare for remotePath and writeRemoteFile. An empty string means the folder could not be prepared,
// so a test that publishes checks for it first: with an empty base the destination would be just
// "/".
QString freshBase() {
  const QString base = QStringLiteral("cli%1-%2").arg(QCoreApplication::applicationPid()).arg(++freshNumber);
  return prepareRemoteFolder(base) ? base : QString();
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a test once per row of the slot
// with the same name plus "_data". Each test starts the real executable in a temporary folder of
// its own and judges it from outside: exit status, the lines on both output streams and, where it
// matters, the server's access log and the files on the server's disk. The exit status is 0 for
// success, 1 for a run that failed and 2 for a wrong command line.
class CommandLineTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void help_data();
  void help();
  void version();
  void wrongCommandLine_data();
  void wrongCommandLine();
  void missingPluginsPath_data();
  void missingPluginsPath();
  void publishing_data();
  void publishing();
  void missingCatalogue_data();
  void missingCatalogue();
  void folderThatCannotBeCreated_data();
  void folderThatCannotBeCreated();
  void strict_data();
  void strict();
  void withdrawalLimits_data();
  void withdrawalLimits();
};

void CommandLineTest::help_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("--help") << QStringList{"--help"};
  QTest::newRow("-h") << QStringList{"-h"};
  // Two positional arguments alone are too few and end with status 2, so this row shows that
  // --help is honoured before the arguments are counted.
  QTest::newRow("--help among arguments") << QStringList{"repo", "example.test", "--help"};
}

void CommandLineTest::help() {
  QFETCH(QStringList, arguments);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const orvtest::ProcessResult result = runUpload(arguments, work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QCOMPARE(result.standardError, QByteArray());
  const QStringList lines = result.outputLines();
  // Besides asking for a real help text, this keeps first() below from being called on an empty
  // list.
  QVERIFY2(lines.size() > 10, qPrintable(result.describe()));
  QCOMPARE(lines.first(), usageLines.first());
  const QString text = QString::fromUtf8(result.standardOutput);
  for (const char *part : {"pluginsPath", "serverURL", "base64EncodedCredentials", "destinationPath", "--progress",
                           "--version", "standard input", "summary: ", "Exit status"})
    QVERIFY2(text.contains(QLatin1String(part)), part);
  // Counts the lines of the exit status table: two spaces, one of the digits 0 to 2, two spaces.
  // Exactly three must match, so a status added to or dropped from the help shows up here.
  int statuses = 0;
  for (const QString &line : lines)
    statuses += QRegularExpression("^  [012]  ").match(line).hasMatch() ? 1 : 0;
  QCOMPARE(statuses, 3);
}

void CommandLineTest::version() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const orvtest::ProcessResult result = runUpload({"--version"}, work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  // The version macro is a string literal that the compiler joins to the one before it, so the
  // comparison covers the whole output: one line and nothing after it.
  QCOMPARE(result.outputLines(), QStringList{QStringLiteral("depotUpload " DEPOTUPLOAD_VERSION)});
  QCOMPARE(result.standardError, QByteArray());
}

void CommandLineTest::wrongCommandLine_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<QStringList>("standardOutput");
  QTest::addColumn<QStringList>("standardError");

  // Too few arguments put the usage on standard output and leave standard error empty, although
  // the exit status is 2 as for the other rows.
  QTest::newRow("no argument") << QStringList() << QByteArray() << usageLines << QStringList();
  QTest::newRow("two arguments") << QStringList{"repo", "example.test"} << QByteArray() << usageLines << QStringList();
  QTest::newRow("two arguments and --progress")
      << QStringList{"--progress", "repo", "example.test"} << QByteArray() << usageLines << QStringList();
  // The + binds tighter than <<, so the message and the two usage lines become one list in the
  // last column, in the order the tool must print them.
  QTest::newRow("unknown option") << QStringList{"--bogus", "repo", "example.test", "dXM6cA=="} << QByteArray()
                                  << QStringList() << QStringList{"depotUpload: Unknown option 'bogus'."} + usageLines;
  QTest::newRow("unknown short option") << QStringList{"repo", "-q", "example.test", "dXM6cA=="} << QByteArray()
                                        << QStringList()
                                        << QStringList{"depotUpload: Unknown option 'q'."} + usageLines;
  // Here the number of arguments is right and only the input is lacking, so the message comes
  // without the usage lines.
  QTest::newRow("- with nothing on standard input")
      << QStringList{"repo", "example.test", "-"} << QByteArray() << QStringList()
      << QStringList{"depotUpload: no credentials on standard input"};
  QTest::newRow("- with only white space on standard input")
      << QStringList{"repo", "example.test", "-"} << QByteArray(" \t\n") << QStringList()
      << QStringList{"depotUpload: no credentials on standard input"};
  // 0 and 3651 lie just outside the range of 1 to 3650. "-1" must be taken as the option's value
  // and not as an option, "30d" must not pass as 30, and an empty value is refused with the same
  // message, quoted as "".
  for (const QString &days : QStringList{"0", "3651", "-1", "30d", ""})
    QTest::addRow("--valid-for \"%s\"", qPrintable(days))
        << QStringList{"--valid-for", days, "repo", "example.test", "dXM6cA=="} << QByteArray() << QStringList()
        << QStringList{"depotUpload: --valid-for takes a number of days from 1 to 3650, not \"" + days + "\""} +
               usageLines;
}

void CommandLineTest::wrongCommandLine() {
  QFETCH(QStringList, arguments);
  QFETCH(QByteArray, input);
  QFETCH(QStringList, standardOutput);
  QFETCH(QStringList, standardError);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  // With a valid repository in place, a missing folder or catalogue cannot be what ends the run.
  QVERIFY(makeRepository(work.path(), {}));
  AccessLog log;
  const orvtest::ProcessResult result = runUpload(arguments, work.path(), input);
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  QCOMPARE(result.exitCode, 2);
  QCOMPARE(result.outputLines(), standardOutput);
  QCOMPARE(result.errorLines(), standardError);
  // A wrong command line must be turned down before the server is contacted, so the log may show
  // no request.
  QCOMPARE(log.since(0).size(), 0);
}

void CommandLineTest::missingPluginsPath_data() {
  QTest::addColumn<QString>("pluginsPath");
  QTest::addColumn<QString>("line");
  QTest::newRow("no such folder") << "absent"
                                  << "depotUpload: pluginsPath \"absent\": no such folder";
  // The path exists, as makeRepository writes this file, so the tool has to tell a file from a
  // missing folder.
  QTest::newRow("a file") << "repo/serverDescription.xml"
                          << "depotUpload: pluginsPath \"repo/serverDescription.xml\": not a folder";
  QTest::newRow("named like an option, after --") << "--x"
                                                  << "depotUpload: pluginsPath \"--x\": no such folder";
}

void CommandLineTest::missingPluginsPath() {
  QFETCH(QString, pluginsPath);
  QFETCH(QString, line);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(makeRepository(work.path(), {}));
  AccessLog log;
  // The "--" ends the options, so "--x" reaches the tool as pluginsPath instead of an unknown
  // option. The other arguments are valid, which leaves pluginsPath as the only cause of failure.
  // As freshBase() runs after log is made, it must not add requests to the log itself.
  const orvtest::ProcessResult result =
      runUpload({"--", pluginsPath, domain(), credentials(), "/" + freshBase()}, work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  // Status 1 and no usage lines: the command line was well formed, it is the folder it names that
  // cannot be used.
  QCOMPARE(result.exitCode, 1);
  QCOMPARE(result.outputLines(), QStringList());
  QCOMPARE(result.errorLines(), QStringList{line});
  QCOMPARE(log.since(0).size(), 0);
}

void CommandLineTest::publishing_data() {
  QTest::addColumn<bool>("credentialsOnInput");
  QTest::addColumn<QByteArray>("inputAround"); // "%" stands for the credentials
  QTest::addColumn<bool>("progress");
  QTest::addColumn<int>("progressFiles"); // files of 2 MiB that get a progress line

  QTest::newRow("credentials as argument") << false << QByteArray() << false << 0;
  QTest::newRow("- reads them from standard input") << true << QByteArray("%\n") << false << 0;
  QTest::newRow("- trims white space") << true << QByteArray("  %  \r\n") << false << 0;
  QTest::newRow("- without a line feed") << true << QByteArray("%") << false << 0;
  // "@" stands for the plain user:password, which the tool has to encode itself; the rows with "%"
  // hand over credentials that are already encoded.
  QTest::newRow("- takes user:password as it is") << true << QByteArray("@\n") << false << 0;
  QTest::newRow("- takes user:password, white space trimmed") << true << QByteArray(" @ \r\n") << false << 0;
  QTest::newRow("--progress") << false << QByteArray() << true << 1;
  QTest::newRow("--progress and - credentials") << true << QByteArray("%\n") << true << 1;
}

void CommandLineTest::publishing() {
  QFETCH(bool, credentialsOnInput);
  QFETCH(QByteArray, inputAround);
  QFETCH(bool, progress);
  QFETCH(int, progressFiles);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  // Three files with the catalogue, in one folder: the numbers in the summary below. The 2 MiB
  // file is large enough for progress lines, the one of 10 bytes is not.
  QVERIFY(makeRepository(work.path(), {{"big.bin", 2 * 1024 * 1024}, {"small.txt", 10}}));
  const QString base = freshBase();
  QVERIFY(!base.isEmpty());
  QByteArray input = inputAround;
  // Base64 text contains neither "%" nor "@", so the second replacement cannot touch what the
  // first put in. Replacing "@" last also keeps a "%" in the user name or password as it is.
  input.replace('%', credentials().toLatin1());
  input.replace('@', (user() + QLatin1Char(':') + password()).toUtf8());
  QStringList arguments{"repo", domain(), credentialsOnInput ? QStringLiteral("-") : credentials(), "/" + base};
  if (progress)
    arguments.prepend("--progress");
  const orvtest::ProcessResult result = runUpload(arguments, work.path(), input);
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QStringList lines = result.outputLines();
  QCOMPARE(lines.last(), QStringLiteral("summary: 3 files uploaded, 1 folders created, 0 failures"));
  // Looks at the file on the server's disk, so a complete upload is proved independently of what
  // the tool reports. The cast is needed because QCOMPARE wants both sides of the same type and
  // size() is a qint64.
  QCOMPARE(QFileInfo(remotePath(base + "/repo/big.bin")).size(), qint64(2 * 1024 * 1024));
  QStringList progressLines;
  for (const QString &line : lines)
    if (line.startsWith(QLatin1String("progress ")))
      progressLines << line;
  // Without --progress a single progress line is an error, and there is nothing more to check for
  // those rows.
  if (progressFiles == 0) {
    QCOMPARE(progressLines, QStringList());
    return;
  }
  // The last line of a file is its total; small files get none.
  QVERIFY2(!progressLines.isEmpty(), qPrintable(lines.join('\n')));
  // The amounts are fixed, 2097152 bytes being 2.0 MiB, but the speed differs from run to run, so
  // only its form is matched.
  QVERIFY2(QRegularExpression("^progress repo/big\\.bin: 2\\.0 of 2\\.0 MiB, \\d+\\.\\d MiB/s$")
               .match(progressLines.last())
               .hasMatch(),
           qPrintable(progressLines.last()));
  for (const QString &line : progressLines)
    QVERIFY2(!line.contains("small.txt"), qPrintable(line));
}

// A missing catalogue ends the run before any request; when depotBuild's
// server.xml lies beside it, a second line says how to publish that one.
void CommandLineTest::missingCatalogue_data() {
  QTest::addColumn<QStringList>("files");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("missing");
  QTest::addColumn<QStringList>("standardError");

  // Expected only when server.xml exists and is not itself the catalogue that was asked for.
  const QStringList hint{"depotUpload: repo/server.xml is there: to publish it, use --catalogue server.xml"};
  QTest::newRow("server.xml beside the default name")
      << QStringList{"server.xml"} << QStringList{} << "serverDescription.xml" << hint;
  QTest::newRow("nothing beside it") << QStringList{"other.xml"} << QStringList{} << "serverDescription.xml"
                                     << QStringList{};
  QTest::newRow("another name given, server.xml beside it")
      << QStringList{"server.xml"} << QStringList{"--catalogue", "mine.xml"} << "mine.xml" << hint;
  // The other way round there is no hint: a serverDescription.xml lying beside a missing
  // server.xml is not mentioned.
  QTest::newRow("server.xml itself missing")
      << QStringList{"serverDescription.xml"} << QStringList{"--catalogue", "server.xml"} << "server.xml"
      << QStringList{};
}

void CommandLineTest::missingCatalogue() {
  QFETCH(QStringList, files);
  QFETCH(QStringList, options);
  QFETCH(QString, missing);
  QFETCH(QStringList, standardError);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  // The folder is filled by hand because makeRepository always writes serverDescription.xml, the
  // very file that must be missing in the first two rows.
  QVERIFY(QDir(work.path()).mkpath("repo"));
  for (const QString &name : files) {
    QFile file(work.path() + "/repo/" + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("<server><plugins/></server>\n");
  }
  AccessLog log;
  const orvtest::ProcessResult result =
      runUpload(options + QStringList{"repo", domain(), credentials(), "/" + freshBase()}, work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  QCOMPARE(result.exitCode, 1);
  // The two messages go to different streams: the file that could not be opened is named on
  // standard output, the hint follows on standard error.
  QCOMPARE(result.outputLines(), QStringList{"could not open repo/" + missing + " in Read mode."});
  QCOMPARE(result.errorLines(), standardError);
  QCOMPARE(log.since(0).size(), 0);
}

// A folder the server refuses to make (its parent is missing: 409) is one
// failure; nothing is tried in it or below it, and a line says how much that is.
void CommandLineTest::folderThatCannotBeCreated_data() {
  QTest::addColumn<bool>("verbose");
  QTest::newRow("the error page's first line") << false;
  QTest::newRow("--verbose: the whole error page") << true;
}

void CommandLineTest::folderThatCannotBeCreated() {
  QFETCH(bool, verbose);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  // The nested folders must exist before makeRepository, which creates only "repo" and would fail
  // to open "sub/c.txt".
  QVERIFY(QDir(work.path()).mkpath("repo/sub/deeper"));
  QVERIFY(makeRepository(work.path(), {{"a.bin", 10}, {"b.txt", 10}, {"sub/c.txt", 10}, {"sub/deeper/d", 10}}));
  const QString base = freshBase();
  QVERIFY(!base.isEmpty());
  AccessLog log;
  // The base folder exists but "absent" below it does not, so creating "absent/repo" fails with
  // 409, the WebDAV answer to a MKCOL whose parent is missing.
  const orvtest::ProcessResult result = runUpload(QStringList{"repo", domain(), credentials(), "/" + base + "/absent"} +
                                                      (verbose ? QStringList{"--verbose"} : QStringList{}),
                                                  work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  QCOMPARE(result.exitCode, 1);
  const QStringList lines = result.outputLines();
  QVERIFY2(lines.contains("creating fodler repo"), qPrintable(result.describe()));
  QVERIFY2(lines.filter(QRegularExpression("^error: server replied 409")).size() == 1, qPrintable(result.describe()));
  // The refused folder counts as one failure; the files that were skipped because of it are not
  // added to the number.
  QCOMPARE(lines.last(), QStringLiteral("summary: 0 files uploaded, 0 folders created, 1 failures"));
  // Apache's error page for the MKCOL: one line of its text, or all of it with
  // --verbose. (The published catalogue's text before it is the 404 page.)
  const QStringList afterMkcol = lines.mid(lines.indexOf("creating fodler repo"));
  QCOMPARE(afterMkcol.filter(QRegularExpression("^reply: ")).size(), 1);
  // The closing tag must be there with --verbose and must not be there without it; one comparison
  // covers both rows.
  QCOMPARE(!afterMkcol.filter(QRegularExpression("</html>")).isEmpty(), verbose);
  if (!verbose)
    QCOMPARE(afterMkcol.filter(QRegularExpression("<")).size(), 0);
  // Five files: the four listed above and the catalogue, counted through both levels of
  // subfolders.
  QCOMPARE(result.errorLines(), QStringList{"depotUpload: skipping repo: it could not be created, so the 5 files in "
                                            "and below it are not sent"});
  QStringList methods;
  for (const LoggedRequest &request : log.since(4))
    if (request.vhost.startsWith("webdav."))
      methods << request.method + ' ' + QString::number(request.status);
  // The whole list is compared, so any PUT, or a MKCOL for "sub" or "sub/deeper" after the
  // refusal, would fail the test.
  QCOMPARE(methods, (QStringList{"PROPFIND 404", "PROPFIND 404", "MKCOL 409"}));
}

// What is otherwise only reported fails a run under --strict.
void CommandLineTest::strict_data() {
  QTest::addColumn<bool>("strict");
  QTest::newRow("a published catalogue not merged") << false;
  QTest::newRow("--strict: the same fails the run") << true;
}

void CommandLineTest::strict() {
  QFETCH(bool, strict);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(makeRepository(work.path(), {{"a.txt", 3}}));
  const QString base = freshBase();
  QVERIFY(!base.isEmpty());
  // Well-formed XML that is only too deep: 300 nested elements inside the root make 301 levels,
  // above the 256 named in the message. The file parses in principle, so it is the depth limit
  // that stops the merge.
  QVERIFY(writeRemoteFile(base + "/serverDescription.xml", "<server>" + QByteArray("<x>").repeated(300) +
                                                               QByteArray("</x>").repeated(300) + "</server>"));
  const orvtest::ProcessResult result = runUpload(QStringList{"repo", domain(), credentials(), "/" + base} +
                                                      (strict ? QStringList{"--strict"} : QStringList{}),
                                                  work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  // Both rows print the same message on standard error; --strict changes only the exit status and
  // the number of failures in the summary.
  QCOMPARE(result.exitCode, strict ? 1 : 0);
  QCOMPARE(result.errorLines(),
           QStringList{"depotUpload: remote description not merged: elements nested deeper than 256 levels"});
  // The catalogue and a.txt are sent in both rows. A merge that fails does not stop the upload,
  // not even under --strict, where it is counted as the one failure.
  QCOMPARE(result.outputLines().last(),
           QStringLiteral("summary: 2 files uploaded, 1 folders created, %1 failures").arg(strict ? 1 : 0));
  QVERIFY(QFileInfo::exists(remotePath(base + "/repo/a.txt")));
}

// What a withdrawal never does: delete outside the repository folder, or pass
// over a request that names nothing.
void CommandLineTest::withdrawalLimits_data() {
  QTest::addColumn<QString>("path"); // of the published entry "Evil"
  QTest::addColumn<QString>("request");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QStringList>("standardError");
  QTest::addColumn<QStringList>("deleted"); // DELETE targets below the base

  // In the rows that expect a DELETE it is a single one for the folder, with the slash at its end,
  // rather than one per file in it.
  QTest::newRow("its own folder") << "Evil"
                                  << "Evil" << 0 << QStringList{} << QStringList{"/repo/Evil/"};
  QTest::newRow("one release of it") << "Evil"
                                     << "Evil@1.0" << 0 << QStringList{} << QStringList{"/repo/Evil/"};
  // The name exists but only as release 1.0, so the request matches nothing and fails the run
  // instead of passing silently.
  QTest::newRow("another release: nothing") << "Evil"
                                            << "Evil@2.0" << 1
                                            << QStringList{"depotUpload: --withdraw Evil@2.0: neither the local nor "
                                                           "the published catalogue has such an entry"}
                                            << QStringList{};
  // From here on the entry is still withdrawn and the run succeeds, but its path must not lead to
  // a DELETE: ".." is the parent of the repository folder, and "." or an empty path would mean the
  // whole repository.
  QTest::newRow("a path of the parent folder") << ".."
                                               << "Evil" << 0 << QStringList{} << QStringList{};
  QTest::newRow("a path below another folder") << "../other"
                                               << "Evil" << 0 << QStringList{} << QStringList{};
  QTest::newRow("the repository folder itself") << "."
                                                << "Evil" << 0 << QStringList{} << QStringList{};
  QTest::newRow("an empty path") << ""
                                 << "Evil" << 0 << QStringList{} << QStringList{};
  // "sub" is the path of the entry "Kept", so deleting it for "Evil" would take away files that
  // are still published.
  QTest::newRow("a folder another entry still uses") << "sub"
                                                     << "Evil" << 0 << QStringList{} << QStringList{};
}

void CommandLineTest::withdrawalLimits() {
  QFETCH(QString, path);
  QFETCH(QString, request);
  QFETCH(int, exitCode);
  QFETCH(QStringList, standardError);
  QFETCH(QStringList, deleted);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(QDir(work.path()).mkpath("repo/sub"));
  QVERIFY(makeRepository(work.path(), {{"sub/a.txt", 3}}));
  const QString base = freshBase();
  QVERIFY(!base.isEmpty());
  // Both entries exist only in the published catalogue, the local one being empty, so the tool has
  // to merge before it can find "Evil" or keep "Kept".
  const QByteArray published = "<server><plugins><plugin name=\"Evil\" release=\"1.0\" path=\"" + path.toUtf8() +
                               "\"/><plugin name=\"Kept\" release=\"1.0\" path=\"sub\"/></plugins></server>\n";
  QVERIFY(writeRemoteFile(base + "/serverDescription.xml", published));
  // Present in every row, whatever path the entry names, so that the folder can be seen to go or
  // to stay.
  QVERIFY(writeRemoteFile(base + "/repo/Evil/data-x.zip", "zip"));
  QVERIFY(writeRemoteFile(base + "/repo/other/keep", "keep"));
  AccessLog log;
  const orvtest::ProcessResult result =
      runUpload({"--withdraw", request, "repo", domain(), credentials(), "/" + base}, work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  QCOMPARE(result.exitCode, exitCode);
  QCOMPARE(result.errorLines(), standardError);
  QStringList deletes;
  for (const LoggedRequest &logged : log.since(4))
    if (logged.method == QLatin1String("DELETE"))
      deletes << logged.target.mid(base.size() + 1);
  QCOMPARE(deletes, deleted);
  // The server's disk must agree with the log: the folder is gone exactly in the rows that expect
  // a DELETE.
  QCOMPARE(QFileInfo::exists(remotePath(base + "/repo/Evil")), deleted.isEmpty());
  QVERIFY(QFileInfo::exists(remotePath(base + "/repo/other/keep")));
  QFile catalogue(work.path() + "/repo/serverDescription.xml");
  QVERIFY(catalogue.open(QIODevice::ReadOnly));
  const QByteArray rewritten = catalogue.readAll();
  // For a request that names nothing, the local catalogue keeps the text makeRepository wrote,
  // byte for byte, and the checks on a rewritten catalogue below do not apply.
  if (exitCode != 0) {
    // Nothing is sent and the local catalogue is left as it was.
    QCOMPARE(rewritten, QByteArray("<server><plugins/></server>\n"));
    QVERIFY(!QFileInfo::exists(remotePath(base + "/repo/sub/a.txt")));
    return;
  }
  // A withdrawal is part of a normal upload: the local files are still sent in the same run.
  QVERIFY(QFileInfo::exists(remotePath(base + "/repo/sub/a.txt")));
  QDomDocument document;
  QVERIFY(document.setContent(rewritten));
  QStringList names;
  for (QDomElement e = document.documentElement().firstChildElement("plugins").firstChildElement("plugin"); !e.isNull();
       e = e.nextSiblingElement("plugin"))
    names << e.attribute("name");
  // "Kept" came from the server and now stands in the local file, which shows that the merged
  // catalogue was written back without "Evil".
  QCOMPARE(names, QStringList{"Kept"});
  // The withdrawal leaves a record directly below the root, beside "plugins". It names the release
  // even when the request was plain "Evil", so 1.0 must come from the published entry. There must
  // be exactly one such record.
  const QDomElement record = document.documentElement().firstChildElement("withdrawn");
  QCOMPARE(record.attribute("name"), QStringLiteral("Evil"));
  QCOMPARE(record.attribute("release"), QStringLiteral("1.0"));
  QVERIFY(record.nextSiblingElement("withdrawn").isNull());
}

// Supplies a main with a QCoreApplication and no GUI, so the tests need no display. The moc
// include after it is required because a class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
