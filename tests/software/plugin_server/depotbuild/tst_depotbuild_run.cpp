// depotBuild as a process: the repository folder, the archives, the scripts,
// every message with its channel and every exit status.
#include <QDomDocument>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "DepotBuildHarness.h"

namespace {

using harness::catalogueEntries;
using harness::compareLines;
using harness::Places;

const QString usage = QStringLiteral("depotBuild pluginPath [destinationDir]");

// Placeholders in the tables: see harness::Places; lines match as harness::lineMatches says.
struct ArchiveEntry {
  // The full path inside the archive with forward slashes, such as "share/data.txt", so it can be
  // compared directly with a path relative to the plug-in folder.
  QString name;
  QByteArray content;
};

// File entries of a zip archive (folder entries left out), with their contents.
bool readArchive(const QString &path, QVector<ArchiveEntry> *entries, QStringList *folders = nullptr) {
  // Returns false when the archive cannot be opened or an entry cannot be read. Entries are
  // appended to the caller's vector, so it has to start empty. Names of folder entries are dropped
  // unless the caller passes a list for them.
  QuaZip zip(path);
  if (!zip.open(QuaZip::mdUnzip)) {
    // QuaZip refuses an archive without entries; such a file is only its end record.
    const QByteArray bytes = harness::readFile(path);
    // An end record is the four signature bytes followed by 18 bytes of counts, sizes, offsets and
    // comment length, 4 + 18 = 22. With no entries all 18 are zero. Accepting exactly this form
    // lets an empty plug-in folder pass with an empty entry list, while any other file that QuaZip
    // refuses still fails.
    return bytes.size() == 22 && bytes.startsWith("PK\x05\x06") && bytes.mid(4).count('\0') == 18;
  }
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    const QString name = zip.getCurrentFileName();
    // Zip marks a folder entry by a trailing slash and has no data for it. Skipping it keeps the
    // name comparisons about files alone, whether or not the archiver writes entries for folders.
    if (name.endsWith('/')) {
      if (folders)
        *folders << name;
      continue;
    }
    // Bound to the archive object, the file reads whichever entry the loop is currently on. It
    // must be closed before the loop moves to the next entry.
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly))
      return false;
    entries->append(ArchiveEntry{name, file.readAll()});
    file.close();
  }
  zip.close();
  // The code is read after closing, so an archive that cannot be closed properly also counts as
  // unreadable.
  return zip.getZipError() == 0;
}

QStringList entryNames(const QVector<ArchiveEntry> &entries) {
  QStringList names;
  for (const ArchiveEntry &entry : entries)
    names << entry.name;
  // The order of entries in an archive is not something the tests rely on; sorting here means that
  // expected lists must be sorted as well.
  names.sort();
  return names;
}

// The complete set of endpoint scripts that a run puts in the repository. A script added to or
// dropped from the deployment has to be changed here too, since repositoryLayout compares the
// folder listing exactly.
QStringList scriptNames() {
  return {"feed.php",         "fetch.php",         "index.php", "list.php", "pluginserver-settings.php",
          "pluginserver.php", "repositorypage.php"};
}

} // namespace

// Qt Test runs the slots in declaration order and calls a slot once for each row of the matching
// _data function. Each test builds its folders in a temporary directory of its own and starts the
// program as a child process, so no test depends on what another left behind.
class TestRun : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void messagesAndExitStatus_data();
  void messagesAndExitStatus();
  void repositoryLayout_data();
  void repositoryLayout();
  void archivesHoldTheFolder_data();
  void archivesHoldTheFolder();
  void outputInsidePluginPath_data();
  void outputInsidePluginPath();
  void scriptsDeployedOnce();
  void secondRunReplacesTheCatalogue_data();
  void secondRunReplacesTheCatalogue();
  void secondRunRewritesArchives();
  void installedPluginsNotRecorded_data();
  void installedPluginsNotRecorded();
  void headlessFallback_data();
  void headlessFallback();
  void reachableDisplayKept();
  void destinationAsTyped_data();
  void destinationAsTyped();
};

void TestRun::messagesAndExitStatus_data() {
  QTest::addColumn<QStringList>("folders"); // plug-in folders made in {P}
  // The steps are carried out after the plug-in folders are made and before the program starts,
  // mostly to put an obstacle where it wants to write.
  QTest::addColumn<QStringList>("prepare"); // mkdir:PATH, file:PATH, link:PATH (dangling)
  QTest::addColumn<QStringList>("arguments");
  // Only zero against non-zero is checked, so the tables do not fix a particular failure code.
  QTest::addColumn<bool>("succeeds");
  QTest::addColumn<QStringList>("standardOutput");
  QTest::addColumn<QStringList>("standardError");
  QTest::addColumn<QStringList>("present");
  QTest::addColumn<QStringList>("absent");

  // The program reports its result on standard error, so this line belongs in the standardError
  // column. The blank after the closing quote is part of the message. It also appears in some
  // failing runs: those that got past the archives but could not write the catalogue or a script.
  const QString done = QStringLiteral("Output stored in \"{D}\" ");
  // A sample that shows the run reached its end; repositoryLayout checks the exact contents of the
  // folder.
  const QStringList wholeRepository{"{D}/server.xml", "{D}/list.php", "{D}/fetch.php", "{D}/pluginserver.php"};

  // The process is started in {W}, so a program that wrongly fell back to the working folder would
  // leave its files there. That is why the absent column names paths under {W}.
  QTest::newRow("no arguments") << QStringList{"A=single"} << QStringList() << QStringList() << false << QStringList()
                                << QStringList{usage} << QStringList()
                                << QStringList{"{W}/server.xml", "{W}/list.php", "{W}/A"};
  // Qt removes the options it knows from the argument list. What remains here is no path at all,
  // so the outcome must be the same as with no arguments.
  QTest::newRow("only Qt's own options") << QStringList{"A=single"} << QStringList()
                                         << QStringList{"-platform", "offscreen"} << false << QStringList()
                                         << QStringList{usage} << QStringList()
                                         << QStringList{"{W}/server.xml", "{W}/A"};
  QTest::newRow("--help") << QStringList{"A=single"} << QStringList() << QStringList{"--help"} << true
                          << QStringList{usage, "{REST}"} << QStringList() << QStringList()
                          << QStringList{"{W}/server.xml", "{W}/list.php"};
  QTest::newRow("-h") << QStringList{"A=single"} << QStringList() << QStringList{"-h"} << true
                      << QStringList{usage, "{REST}"} << QStringList() << QStringList()
                      << QStringList{"{W}/server.xml"};
  // Help wins even when valid paths come first: the exit status is zero and the repository folder
  // is not even created.
  QTest::newRow("--help after the paths")
      << QStringList{"A=single"} << QStringList() << QStringList{"{P}", "{D}", "--help"} << true
      << QStringList{usage, "{REST}"} << QStringList() << QStringList() << QStringList{"{D}"};
  // The plug-in path is checked before anything is made at the destination, so a mistyped path
  // leaves no empty repository behind.
  QTest::newRow("missing pluginPath") << QStringList() << QStringList() << QStringList{"{W}/missing", "{D}"} << false
                                      << QStringList()
                                      << QStringList{"depotBuild: pluginPath \"{W}/missing\" does not exist"}
                                      << QStringList() << QStringList{"{D}"};
  QTest::newRow("pluginPath is a file") << QStringList() << QStringList{"file:{W}/afile"}
                                        << QStringList{"{W}/afile", "{D}"} << false << QStringList()
                                        << QStringList{"depotBuild: pluginPath \"{W}/afile\" is not a folder"}
                                        << QStringList() << QStringList{"{D}"};
  QTest::newRow("success") << QStringList{"A=single"} << QStringList() << QStringList{"{P}", "{D}"} << true
                           << QStringList() << QStringList{done} << wholeRepository + QStringList{"{D}/A/{A}"}
                           << QStringList();
  QTest::newRow("empty pluginPath") << QStringList() << QStringList() << QStringList{"{P}", "{D}"} << true
                                    << QStringList() << QStringList{done} << wholeRepository << QStringList();
  QTest::newRow("Qt's options taken out first")
      << QStringList{"A=single"} << QStringList() << QStringList{"-platform", "offscreen", "{P}", "{D}"} << true
      << QStringList() << QStringList{done} << wholeRepository << QStringList{"{W}/offscreen", "{W}/-platform"};
  QTest::newRow("further arguments ignored")
      << QStringList{"A=single"} << QStringList() << QStringList{"{P}", "{D}", "extra", "more"} << true << QStringList()
      << QStringList{done} << wholeRepository << QStringList{"{W}/extra", "{W}/more"};
  // A folder in the place of server.xml makes it unwritable, even for a privileged user whom file
  // permissions would not stop. The failure is reported and makes the exit status non-zero, yet
  // the archives and scripts are still delivered.
  QTest::newRow("server.xml cannot be written")
      << QStringList{"A=single"} << QStringList{"mkdir:{D}/server.xml"} << QStringList{"{P}", "{D}"} << false
      << QStringList() << QStringList{"depotBuild: cannot write \"{D}/server.xml\": {ANY}", done}
      << QStringList{"{D}/list.php", "{D}/fetch.php", "{D}/pluginserver.php", "{D}/A/{A}"} << QStringList();
  QTest::newRow("a folder where a script goes")
      << QStringList{"A=single"} << QStringList{"mkdir:{D}/list.php"} << QStringList{"{P}", "{D}"} << false
      << QStringList()
      << QStringList{"depotBuild: cannot copy list.php to \"{D}/list.php\": the path exists and is not a file", done}
      << QStringList{"{D}/server.xml", "{D}/fetch.php", "{D}/pluginserver.php"} << QStringList();
  // An existence test that follows links says a dangling link is not there, although its name is
  // taken. This row keeps that case apart from a free name: the link must be reported like any
  // other obstacle and the remaining scripts still copied.
  QTest::newRow("a dangling link where a script goes")
      << QStringList() << QStringList{"link:{D}/fetch.php"} << QStringList{"{P}", "{D}"} << false << QStringList()
      << QStringList{"depotBuild: cannot copy fetch.php to \"{D}/fetch.php\": the path exists and is not a file", done}
      << QStringList{"{D}/server.xml", "{D}/list.php", "{D}/pluginserver.php"} << QStringList();
  // A plain file stands where a parent folder would be needed. The message names the lock file
  // because locking is the first step that fails in the output folder. The last words are the
  // system's own error text.
  QTest::newRow("output folder cannot be made")
      << QStringList() << QStringList{"file:{W}/blocker"} << QStringList{"{P}", "{W}/blocker/repo"} << false
      << QStringList() << QStringList{"depotBuild: cannot lock \"{W}/blocker/repo/.depotbuild.lock\": Not a directory"}
      << QStringList() << QStringList();
  // Unlike an unwritable script, a failed archive ends the run at once. The folder A fails first,
  // so B is never reached, neither catalogue nor scripts are written, and the closing "Output
  // stored" line is missing.
  QTest::newRow("archive cannot be made")
      << QStringList{"A=single", "B=pair"} << QStringList{"mkdir:{D}/A/{A}"} << QStringList{"{P}", "{D}"} << false
      << QStringList() << QStringList{"Failed to zip archive", "depotBuild: {D}/A/{A}{ANY}"} << QStringList()
      << QStringList{"{D}/B", "{D}/server.xml", "{D}/list.php", "{D}/fetch.php", "{D}/pluginserver.php"};
  // Here A is finished before B fails. Its archive stays, but the catalogue and scripts are still
  // missing, which shows that they are written only after the archives.
  QTest::newRow("archive of a later folder cannot be made")
      << QStringList{"A=single", "B=pair"} << QStringList{"mkdir:{D}/B/{A}"} << QStringList{"{P}", "{D}"} << false
      << QStringList() << QStringList{"Failed to zip archive", "depotBuild: {D}/B/{A}{ANY}"} << QStringList{"{D}/A/{A}"}
      << QStringList{"{D}/server.xml", "{D}/list.php"};
  // Load failures go to standard output and leave the exit status at zero, and the folder is
  // archived all the same. The messages are expected in order of library file name, fake,
  // registersnothing, unresolved, not in the order in which the row lists the fixtures.
  QTest::newRow("libraries that do not load")
      << QStringList{"Broken=unresolved+registersnothing+fake"} << QStringList() << QStringList{"{P}", "{D}"} << true
      << QStringList{"failed to load plugin {P}/Broken/lib/orvia/libfake.so: {ANY}",
                     "failed to load plugin {P}/Broken/lib/orvia/libregistersnothing.so: {ANY}",
                     "failed to load plugin {P}/Broken/lib/orvia/libunresolved.so: "
                     "{...}orvia_fixture_symbol_defined_nowhere{...}"}
      << QStringList{done} << QStringList{"{D}/Broken/{A}", "{D}/server.xml"} << QStringList();
  // Plain character order would give A, C, b, because capitals come before small letters. Ignoring
  // case gives A, b, C, and the load failures make that order visible in the output. The part
  // after ">" sets the file name of the library, as libx.so shows.
  QTest::newRow("folders processed in name order ignoring case")
      << QStringList{"b=unresolved", "A=unresolved>libx.so", "C=fake"} << QStringList() << QStringList{"{P}", "{D}"}
      << true
      << QStringList{"failed to load plugin {P}/A/lib/orvia/libx.so: {ANY}",
                     "failed to load plugin {P}/b/lib/orvia/libunresolved.so: {ANY}",
                     "failed to load plugin {P}/C/lib/orvia/libfake.so: {ANY}"}
      << QStringList{done} << QStringList() << QStringList();
  // A plug-in without information costs only its own catalogue entry: the run warns, goes on and
  // still exits with zero.
  QTest::newRow("a name the registry forgot")
      << QStringList{"Gone=vanishing", "Kept=single"} << QStringList() << QStringList{"{P}", "{D}"} << true
      << QStringList()
      << QStringList{"depotBuild: no information for plugin \"Vanishing\" loaded from \"Gone\": left out of server.xml",
                     done}
      << QStringList{"{D}/server.xml"} << QStringList();
  // Such characters would make server.xml ill-formed. They are replaced instead of failing the
  // run, and the warning names the plug-in and the field so that its author can find them.
  QTest::newRow("character XML cannot hold")
      << QStringList{"Ctrl=control"} << QStringList() << QStringList{"{P}", "{D}"} << true << QStringList()
      << QStringList{"depotBuild: plugin \"Control Char\": characters that XML cannot hold in \"desc\" written as "
                     "U+FFFD",
                     done}
      << QStringList{"{D}/server.xml"} << QStringList();
}

void TestRun::messagesAndExitStatus() {
  QFETCH(QStringList, folders);
  QFETCH(QStringList, prepare);
  QFETCH(QStringList, arguments);
  QFETCH(bool, succeeds);
  QFETCH(QStringList, standardOutput);
  QFETCH(QStringList, standardError);
  QFETCH(QStringList, present);
  QFETCH(QStringList, absent);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), folders, &error), qPrintable(error));
  // Placeholders are expanded first, then the step is cut at its first colon: "file:{W}/blocker"
  // becomes the kind "file" and the path of blocker in the temporary directory. The parent folder
  // is made for each kind, since neither a file nor a link can be created without it.
  for (const QString &step : places.expand(prepare)) {
    const QString path = step.mid(step.indexOf(':') + 1);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    if (step.startsWith("mkdir:"))
      QVERIFY(QDir().mkpath(path));
    else if (step.startsWith("file:"))
      QVERIFY(harness::writeFile(path, "a plain file\n"));
    else if (step.startsWith("link:"))
      QVERIFY(QFile::link(work.filePath("nowhere"), path));
    else
      QFAIL(qPrintable("unknown step " + step));
  }

  const DepotBuildResult result = harness::run(places.expand(arguments), work.path());
  // A crash must not pass for an expected failure. Rows that expect a non-zero status would
  // otherwise accept a process that died before reporting anything.
  QVERIFY2(result.finished && result.exitStatus == QProcess::NormalExit, qPrintable(result.describe()));
  QVERIFY2(succeeds ? result.exitCode == 0 : result.exitCode != 0, qPrintable(result.describe()));
  // An empty result means that the lines agree; otherwise it is the text describing the
  // difference, which becomes the failure message.
  const QString outDiff = compareLines("stdout", places.expand(standardOutput), result.outputLines());
  QVERIFY2(outDiff.isEmpty(), qPrintable(outDiff));
  const QString errDiff = compareLines("stderr", places.expand(standardError), result.errorLines());
  QVERIFY2(errDiff.isEmpty(), qPrintable(errDiff));
  for (const QString &path : places.expand(present))
    QVERIFY2(QFileInfo::exists(path), qPrintable(path + " missing"));
  for (const QString &path : places.expand(absent))
    QVERIFY2(!QFileInfo::exists(path), qPrintable(path + " written"));
}

void TestRun::repositoryLayout_data() {
  QTest::addColumn<QStringList>("folders");
  QTest::addColumn<QStringList>("outputFolders");

  QTest::newRow("no plug-in folder") << QStringList() << QStringList();
  // A folder gets an archive whether its libraries load, fail to load or do not exist at all; what
  // loads matters only for the catalogue. The expected folders are written in name order because
  // the directory listing is compared as it comes.
  QTest::newRow("every folder, loaded or not")
      << QStringList{"Good=single", "Broken=unresolved", "Empty=", "Flat=pair@flat"}
      << QStringList{"Broken", "Empty", "Flat", "Good"};
  QTest::newRow("hidden folders and plain files left out")
      << QStringList{".hidden=single", "!libstray.so=single", "Seen="} << QStringList{"Seen"};
}

void TestRun::repositoryLayout() {
  QFETCH(QStringList, folders);
  QFETCH(QStringList, outputFolders);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QVERIFY(harness::makePluginFolders(places.plugins(), folders));
  const DepotBuildResult result = harness::run({places.plugins(), places.repository()});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));

  const QDir repository(places.repository());
  // The lock file stays, and the hidden manifest serves the next --incremental run; the mark of an
  // unfinished run does not stay. depotUpload skips hidden files.
  QStringList expectedFiles = scriptNames() + QStringList{".depotbuild.lock", "server.xml", "server.xml.index.sqlite",
                                                          "SHA256SUMS", ".depotbuild-manifest"};
  // Both sides use plain character order: names with a leading dot first, then SHA256SUMS, then
  // the names in small letters. Without this sort the appended names would sit after the scripts
  // and the comparison would fail.
  expectedFiles.sort();
  QCOMPARE(repository.entryList(QDir::Files | QDir::Hidden, QDir::Name), expectedFiles);
  // Hidden entries are listed too, so a leftover temporary folder or a copied hidden plug-in
  // folder would be noticed.
  QCOMPARE(repository.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), outputFolders);
  for (const QString &folder : outputFolders)
    QCOMPARE(QDir(repository.filePath(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{harness::archiveName(), harness::archiveName() + ".sha256"}));
  // The scripts are the configured endpoint scripts, byte for byte.
  for (const QString &script : scriptNames()) {
    const QByteArray original = harness::readFile(harness::scriptsFolder() + '/' + script);
    // Without this check, a script that could not be read on either side would compare as equal,
    // empty against empty.
    QVERIFY(!original.isEmpty());
    QCOMPARE(harness::readFile(repository.filePath(script)), original);
  }
}

void TestRun::archivesHoldTheFolder_data() {
  // "path=content", "path=@fixture" for a fixture library's bytes, "path/" for an empty folder.
  QTest::addColumn<QStringList>("files");
  QTest::newRow("libraries and other files")
      << QStringList{"lib/orvia/libsingle.so=@single", "share/readme.txt=hello\n", "icon.png=\x89PNG\r\n\x1a\n"};
  QTest::newRow("hidden files travel too") << QStringList{".config=x", "sub/.hidden=y", ".dir/inner=z"};
  // No file is expected here. The archive may hold an entry for the folder or none at all, and
  // readArchive accepts both.
  QTest::newRow("only an empty folder") << QStringList{"empty/"};
  QTest::newRow("nothing at all") << QStringList();
  QTest::newRow("non-ASCII names") << QStringList{QString::fromUtf8("données/é.txt=accent"),
                                                  QString::fromUtf8("日本.txt=kanji")};
  QTest::newRow("a large file") << QStringList{"big.bin=@big"};
}

void TestRun::archivesHoldTheFolder() {
  QFETCH(QStringList, files);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  const QString folder = places.plugins() + "/Pack";
  QVERIFY(QDir().mkpath(folder));
  QMap<QString, QByteArray> expected;
  // One loop makes the input and the expectation together. A name ending in a slash only creates a
  // folder and adds nothing to the expected map, because readArchive leaves folder entries out.
  for (const QString &file : files) {
    if (file.endsWith('/')) {
      QVERIFY(QDir().mkpath(folder + '/' + file));
      continue;
    }
    // The cut is at the first equals sign, so the content may contain more of them but the file
    // name may not.
    const int equals = file.indexOf('=');
    const QString name = file.left(equals);
    QByteArray content = file.mid(equals + 1).toUtf8();
    if (content == "@big") {
      // Several of the facade's chunks, not a multiple of them, and not compressible.
      content.resize(3 * 1024 * 1024 + 17);
      // A linear congruential generator with a fixed start, so each run gets the same 3145745
      // bytes. The unsigned arithmetic wraps at 2^32 by definition: the first step turns 12345
      // into 87628868, whose top byte is 5. The top byte is taken because the low bits of such a
      // generator repeat after short periods.
      quint32 state = 12345;
      for (char &c : content) {
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
      }
    } else if (content.startsWith('@')) {
      // The marker "@single" is replaced by the bytes of the built fixture library, so the test
      // covers real binary content with zero bytes in it.
      content = harness::readFile(harness::fixtureLibrary(QString::fromUtf8(content.mid(1))));
    }
    QVERIFY(!name.isEmpty());
    QVERIFY(harness::writeFile(folder + '/' + name, content));
    expected.insert(name, content);
  }

  const DepotBuildResult result = harness::run({places.plugins(), places.repository()});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QVector<ArchiveEntry> entries;
  const QString archive = places.repository() + "/Pack/" + harness::archiveName();
  QVERIFY2(readArchive(archive, &entries), qPrintable(archive));
  QStringList expectedNames = expected.keys();
  expectedNames.sort();
  QCOMPARE(entryNames(entries), expectedNames);
  // The names are already known to match, so each lookup finds its content. Comparing inside
  // QVERIFY2 makes a failure print the entry name instead of binary data.
  for (const ArchiveEntry &entry : entries)
    QVERIFY2(entry.content == expected.value(entry.name), qPrintable(entry.name));
}

void TestRun::outputInsidePluginPath_data() {
  QTest::addColumn<QString>("repositoryName");
  // In name order "0repo" comes before A and B, and "zrepo" after them. In the second case the
  // repository already holds the new archives of A and B when its own turn comes, even in the
  // first run.
  QTest::newRow("repository folder listed first") << "0repo";
  QTest::newRow("repository folder listed last") << "zrepo";
}

void TestRun::outputInsidePluginPath() {
  QFETCH(QString, repositoryName);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QVERIFY(harness::makePluginFolders(places.plugins(), {"A=single", "B=pair"}));
  const QString repository = places.plugins() + '/' + repositoryName;

  // The second run starts with a filled repository inside its own input. If archives were packed
  // again, each run would wrap those of the run before and the repository would keep growing.
  for (int run = 1; run <= 2; ++run) {
    const DepotBuildResult result = harness::run({places.plugins(), repository});
    QVERIFY2(result.succeeded(), qPrintable(result.describe()));
    // The repository folder is itself a plug-in folder and gets its own archive.
    for (const QString &folder : {QStringLiteral("A"), QStringLiteral("B"), repositoryName}) {
      QVector<ArchiveEntry> entries;
      const QString archive = repository + '/' + folder + '/' + harness::archiveName();
      QVERIFY2(readArchive(archive, &entries), qPrintable(archive));
      for (const ArchiveEntry &entry : entries)
        QVERIFY2(!entry.name.endsWith(".zip"),
                 qPrintable(QStringLiteral("run %1: %2 holds %3").arg(run).arg(archive, entry.name)));
      // Only the second run can show this: in the first one the archives are made before
      // server.xml and the scripts exist.
      if (folder == repositoryName && run == 2) {
        // What the first run wrote there travels, the archives excepted.
        const QStringList names = entryNames(entries);
        QVERIFY2(names.contains("server.xml") && names.contains("list.php"), qPrintable(names.join(' ')));
      }
    }
    // The repository folder is archived but holds no plug-in library, so it adds nothing to the
    // catalogue. Entries have the form name@folder.
    QCOMPARE(catalogueEntries(harness::readFile(repository + "/server.xml")),
             QStringList({"Single Plugin@A", "Pair First@B", "Pair Second@B"}));
  }
}

void TestRun::scriptsDeployedOnce() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QVERIFY(harness::makePluginFolders(places.plugins(), {"A=single"}));
  const QString repository = places.repository();

  DepotBuildResult result = harness::run({places.plugins(), repository});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  // The first run finds no scripts and must deploy each of them unchanged. This is the baseline
  // for the edits that follow.
  for (const QString &script : scriptNames()) {
    const QFileInfo deployed(repository + '/' + script);
    QCOMPARE(harness::readFile(deployed.filePath()), harness::readFile(harness::scriptsFolder() + '/' + script));
    // The site URL line is meant to be edited in place.
    QVERIFY2(deployed.permission(QFileDevice::WriteOwner), qPrintable(script));
  }

  // Three situations for the second run: list.php extended, pluginserver.php replaced by a short
  // text, fetch.php deleted. The first two must survive untouched, and only the missing one is
  // deployed again, so an administrator's settings are not lost by rebuilding the repository.
  const QByteArray editedList = harness::readFile(repository + "/list.php") + "<?php // edited ?>\n";
  QVERIFY(harness::writeFile(repository + "/list.php", editedList));
  QVERIFY(harness::writeFile(repository + "/pluginserver.php", "<?php $site_base_url = \"http://mine\"; ?>\n"));
  QVERIFY(QFile::remove(repository + "/fetch.php"));

  result = harness::run({places.plugins(), repository});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QCOMPARE(harness::readFile(repository + "/list.php"), editedList);
  QCOMPARE(harness::readFile(repository + "/pluginserver.php"),
           QByteArray("<?php $site_base_url = \"http://mine\"; ?>\n"));
  QCOMPARE(harness::readFile(repository + "/fetch.php"), harness::readFile(harness::scriptsFolder() + "/fetch.php"));
}

void TestRun::secondRunReplacesTheCatalogue_data() {
  QTest::addColumn<QStringList>("firstFolders");
  QTest::addColumn<QStringList>("secondFolders");
  QTest::addColumn<QStringList>("secondPlugins");

  QTest::newRow("fewer plug-ins") << QStringList{"A=single+pair", "B=dependent", "C=tricky"} << QStringList{"C=latin1"}
                                  << QStringList{QString::fromUtf8("Café Latin@C")};
  QTest::newRow("no plug-in left") << QStringList{"A=pair", "B=latin1"} << QStringList() << QStringList();
  // The folder names stay while their libraries change places, so an entry kept from the first run
  // under the same folder name would show up as a wrong pair.
  QTest::newRow("same folders, other libraries")
      << QStringList{"A=single", "B=pair"} << QStringList{"A=pair", "B=single"}
      << QStringList{"Pair First@A", "Pair Second@A", "Single Plugin@B"};
}

void TestRun::secondRunReplacesTheCatalogue() {
  QFETCH(QStringList, firstFolders);
  QFETCH(QStringList, secondFolders);
  QFETCH(QStringList, secondPlugins);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString repository = work.filePath("repo");
  QVERIFY(harness::makePluginFolders(work.filePath("first"), firstFolders));
  QVERIFY(harness::makePluginFolders(work.filePath("second"), secondFolders));

  DepotBuildResult result = harness::run({work.filePath("first"), repository});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QByteArray first = harness::readFile(repository + "/server.xml");
  // The first catalogue must have entries, or the second run would have nothing to replace and the
  // test would prove nothing.
  QVERIFY(!catalogueEntries(first).isEmpty());

  result = harness::run({work.filePath("second"), repository});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QByteArray second = harness::readFile(repository + "/server.xml");
  QCOMPARE(catalogueEntries(second), secondPlugins);
  // Nothing of the longer first file is left behind the new end.
  QVERIFY(second.endsWith("</server>\n"));
  // If the file were overwritten without being truncated, the tail of a longer first catalogue
  // would remain, and with it a second closing tag. The check for the ending alone would miss
  // that, since the old tail ends the same way.
  QCOMPARE(second.count("</server>"), 1);
  if (secondPlugins.isEmpty())
    QCOMPARE(second.count('\n'), 3);
}

void TestRun::secondRunRewritesArchives() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  const QString data = places.plugins() + "/A/share/data.txt";
  // The first content has 38 bytes and the second 7, so remains of the old archive entry would be
  // visible. The other file is deleted between the runs to show that the archive is built anew,
  // not added to.
  QVERIFY(harness::writeFile(data, "first content, longer than the second\n"));
  QVERIFY(harness::writeFile(places.plugins() + "/A/share/gone.txt", "removed before the second run\n"));
  QVERIFY(harness::run({places.plugins(), places.repository()}).succeeded());

  QVERIFY(harness::writeFile(data, "second\n"));
  QVERIFY(QFile::remove(places.plugins() + "/A/share/gone.txt"));
  QVERIFY(harness::run({places.plugins(), places.repository()}).succeeded());

  QVector<ArchiveEntry> entries;
  QVERIFY(readArchive(places.repository() + "/A/" + harness::archiveName(), &entries));
  QCOMPARE(entryNames(entries), QStringList{"share/data.txt"});
  QCOMPARE(entries.first().content, QByteArray("second\n"));
}

void TestRun::installedPluginsNotRecorded_data() {
  QTest::addColumn<QStringList>("folders");
  QTest::addColumn<QStringList>("plugins");
  // How often the logging fixture reports being loaded, over the installed and the packaged copy
  // together.
  QTest::addColumn<int>("loadsOfLogged");

  QTest::newRow("installed plug-ins only loaded")
      << QStringList{"Mine=single"} << QStringList{"Single Plugin@Mine"} << 1;
  // The same library exists twice, once installed and once in the folder Log. Both copies load,
  // hence two log lines, but only the packaged one may appear in the catalogue. Being already
  // known from the installed copy must not keep it out.
  QTest::newRow("a packaged copy of an installed library")
      << QStringList{"Mine=single", "Log=loadlog"} << QStringList{"Logged@Log", "Single Plugin@Mine"} << 2;
}

void TestRun::installedPluginsNotRecorded() {
  QFETCH(QStringList, folders);
  QFETCH(QStringList, plugins);
  QFETCH(int, loadsOfLogged);

  // A copy of the program in a prefix of its own, with installed plug-ins beside it:
  // one that loads, one that fails, one whose dependencies are missing, one that registers nothing.
  QTemporaryDir prefix;
  QVERIFY(prefix.isValid());
  QVERIFY(QDir().mkpath(prefix.filePath("bin")));
  const QString program = prefix.filePath("bin/depotBuild");
  // The copy has to run from the new prefix because the installed plug-ins are looked for beside
  // the program. QFile::copy keeps the permissions, so the copy stays executable.
  QVERIFY(QFile::copy(harness::depotBuildExecutable(), program));
  const QString installed = prefix.filePath("lib/orvia/plugins");
  QVERIFY(QDir().mkpath(installed));
  for (const QString &fixture : QStringList{"loadlog", "unresolved", "dependent", "registersnothing"})
    QVERIFY(QFile::copy(harness::fixtureLibrary(fixture), installed + "/lib" + fixture + ".so"));

  const Places places{prefix.filePath("work")};
  QVERIFY(harness::makePluginFolders(places.plugins(), folders));
  QProcessEnvironment env = harness::environment();
  const QString loadLog = prefix.filePath("load.log");
  // The log file is the only evidence that the installed plug-ins were loaded, as the program
  // itself must say nothing about them.
  env.insert("ORVIA_FIXTURE_LOAD_LOG", loadLog);

  const DepotBuildResult result = harness::run({places.plugins(), places.repository()}, QString(), env, program);
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  // The installed libraries did load, and nothing of them was printed or recorded.
  QCOMPARE(harness::readFile(loadLog).count("Logged\n"), loadsOfLogged);
  // Two of the installed libraries are there to fail or to register nothing. In a packaged folder
  // each would cause a "failed to load plugin" line; for installed ones the output must stay
  // empty.
  QCOMPARE(result.outputLines(), QStringList());
  QCOMPARE(result.errorLines(), places.expand(QStringList{"Output stored in \"{D}\" "}));
  QCOMPARE(catalogueEntries(harness::readFile(places.repository() + "/server.xml")), plugins);
}

void TestRun::headlessFallback_data() {
  QTest::addColumn<QStringList>("unset");
  QTest::addColumn<QStringList>("set"); // NAME=VALUE; {STALE} is a display number nobody serves
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("succeeds");

  // Each row starts from an environment without these three variables, so the display or platform
  // of the machine running the tests cannot influence the result.
  const QStringList display{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  QTest::newRow("no display, no platform chosen") << display << QStringList() << QStringList() << true;
  QTest::newRow("X display nobody serves") << display << QStringList{"DISPLAY=:{STALE}"} << QStringList() << true;
  QTest::newRow("X display nobody serves, with screen")
      << display << QStringList{"DISPLAY=unix:{STALE}.0"} << QStringList() << true;
  QTest::newRow("Wayland display nobody serves")
      << display << QStringList{"WAYLAND_DISPLAY=orvia-no-such-wayland"} << QStringList() << true;
  // A choice the user made is kept, even when it cannot work here.
  QTest::newRow("-platform chosen") << display << QStringList() << QStringList{"-platform", "xcb"} << false;
  QTest::newRow("QT_QPA_PLATFORM chosen") << display << QStringList{"QT_QPA_PLATFORM=xcb"} << QStringList() << false;
}

void TestRun::headlessFallback() {
  QFETCH(QStringList, unset);
  QFETCH(QStringList, set);
  QFETCH(QStringList, options);
  QFETCH(bool, succeeds);

  int stale = 4711;
  // A local X server has a socket named after its display number, such as X4711. Numbers with such
  // a file are passed over, as somebody may be serving them.
  while (stale < 4800 && QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(stale)))
    ++stale;

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QVERIFY(harness::makePluginFolders(places.plugins(), {"A=single"}));
  QProcessEnvironment env = harness::environment();
  // Removing comes before setting, because a row may name the same variable in both lists:
  // QT_QPA_PLATFORM is first cleared and then given the value xcb.
  for (const QString &name : unset)
    env.remove(name);
  for (QString assignment : set) {
    assignment.replace("{STALE}", QString::number(stale));
    // For "DISPLAY=:4711" the name is DISPLAY and the value ":4711"; further equals signs would
    // stay in the value.
    const int equals = assignment.indexOf('=');
    env.insert(assignment.left(equals), assignment.mid(equals + 1));
  }

  const DepotBuildResult result =
      harness::run(options + QStringList{places.plugins(), places.repository()}, work.path(), env);
  // The exit status is not checked here as it is in other tests. Qt aborts the process when the
  // chosen platform cannot be started, so an abnormal end is a legitimate result for the rows that
  // expect failure.
  QVERIFY(result.finished);
  if (succeeds) {
    QVERIFY2(result.succeeded(), qPrintable(result.describe()));
    QCOMPARE(catalogueEntries(harness::readFile(places.repository() + "/server.xml")), QStringList{"Single Plugin@A"});
  } else {
    QVERIFY2(!result.succeeded(), qPrintable(result.describe()));
    QVERIFY(!QFileInfo::exists(places.repository() + "/server.xml"));
  }
}

// An X server of the test's own, on a Unix socket only; stopped on every way out.
class PrivateXServer {
public:
  // The display name stays empty when Xvfb is not installed, does not start or does not answer in
  // time. The caller has to check for that before using it.
  PrivateXServer() {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty())
      return;
    // -displayfd: the server picks a free display and writes its number on stdout.
    _process.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    QByteArray number;
    QElapsedTimer timer;
    timer.start();
    // The number may arrive in pieces, so reading goes on until the line is complete. Each wait
    // lasts at most half a second, so the loop soon notices a server that has exited; a silent one
    // is given up after about ten seconds.
    while (!number.contains('\n') && timer.elapsed() < 10000 && _process.state() != QProcess::NotRunning) {
      _process.waitForReadyRead(500);
      number += _process.readAllStandardOutput();
    }
    // Only the line end proves that the number is whole; a first piece "9" could belong to "99".
    // The trimmed number 99 gives the display name ":99".
    if (number.contains('\n'))
      _display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
  }
  ~PrivateXServer() {
    if (_process.state() != QProcess::NotRunning) {
      // A polite request first, which lets the server remove its socket and lock file. It is
      // killed only if it has not ended within five seconds, and the last wait collects the
      // process before the QProcess object goes away.
      _process.terminate();
      if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(5000);
      }
    }
  }
  QString display() const { return _display; }

private:
  QProcess _process;
  QString _display;
};

void TestRun::reachableDisplayKept() {
  // The server must outlive the program under test. As a local object it is stopped at every
  // return, including those hidden in QSKIP and QVERIFY2.
  const PrivateXServer server;
  if (server.display().isEmpty())
    QSKIP("no Xvfb to serve a display");

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QVERIFY(harness::makePluginFolders(places.plugins(), {"A=single"}));
  QProcessEnvironment env = harness::environment();
  // A platform set in the environment would count as the user's choice and hide what the program
  // picks by itself when a display answers.
  env.remove("QT_QPA_PLATFORM");
  env.insert("DISPLAY", server.display());
  // Qt names every platform library it loads.
  env.insert("QT_DEBUG_PLUGINS", "1");
  const DepotBuildResult result = harness::run({places.plugins(), places.repository()}, work.path(), env);
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QStringList platforms;
  for (const QString &line : result.errorLines())
    if (line.startsWith("loaded library \"") && line.contains("/platforms/"))
      platforms << QFileInfo(line.section('"', 1, 1)).fileName();
  // The text between the first pair of quotes is the library path, of which only the file name is
  // kept. Exactly one entry is expected: an additional offscreen library would mean that the
  // fallback had been used although the display works.
  QCOMPARE(platforms, QStringList{"libqxcb.so"});
  QVERIFY(QFileInfo::exists(places.repository() + "/server.xml"));
}

void TestRun::destinationAsTyped_data() {
  QTest::addColumn<QStringList>("destination"); // empty: no destinationDir argument
  // The value expected in the serverName attribute of the catalogue. It is the argument exactly as
  // typed, while the folder column holds the cleaned absolute path.
  QTest::addColumn<QString>("serverName");
  QTest::addColumn<QString>("folder"); // where the repository lands

  // With no argument there is no typed text to record, so the catalogue gets the absolute path of
  // the working folder.
  QTest::newRow("no destinationDir: the working folder") << QStringList() << "{W}/here"
                                                         << "{W}/here";
  QTest::newRow("relative") << QStringList{"out"} << "out"
                            << "{W}/here/out";
  QTest::newRow("relative, missing parents") << QStringList{"deep/new/out"} << "deep/new/out"
                                             << "{W}/here/deep/new/out";
  // The two forms differ most clearly here: the catalogue keeps "x/../y", while the files and the
  // message use the folder y directly under the working folder.
  QTest::newRow("relative with ..") << QStringList{"x/../y"} << "x/../y"
                                    << "{W}/here/y";
  QTest::newRow("dot and trailing slash") << QStringList{"./out/"} << "./out/"
                                          << "{W}/here/out";
  QTest::newRow("absolute") << QStringList{"{W}/abs"} << "{W}/abs"
                            << "{W}/abs";
}

void TestRun::destinationAsTyped() {
  QFETCH(QStringList, destination);
  QFETCH(QString, serverName);
  QFETCH(QString, folder);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  // The working folder as the process sees it, links resolved.
  const Places places{QFileInfo(work.path()).canonicalFilePath()};
  // The process works in a folder below {W}, so a relative destination resolved against any other
  // folder would end up somewhere else and be noticed.
  QVERIFY(QDir().mkpath(places.work + "/here"));
  QVERIFY(harness::makePluginFolders(places.plugins(), {"A=single"}));

  const DepotBuildResult result =
      harness::run(QStringList{places.plugins()} + places.expand(destination), places.work + "/here");
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QString repository = places.expand(folder);
  // The message must show where the files really are, so it is compared with the resolved folder
  // and not with the typed argument.
  QCOMPARE(result.errorLines(), QStringList{"Output stored in \"" + repository + "\" "});
  QVERIFY(QFileInfo::exists(repository + "/A/" + harness::archiveName()));
  for (const QString &script : scriptNames())
    QVERIFY(QFileInfo::exists(repository + '/' + script));

  QDomDocument document;
  QVERIFY(document.setContent(harness::readFile(repository + "/server.xml")));
  QCOMPARE(document.documentElement().attribute("serverName"), places.expand(serverName));
  QCOMPARE(catalogueEntries(harness::readFile(repository + "/server.xml")), QStringList{"Single Plugin@A"});
}

// The test process itself needs no display; only the child processes deal with platforms, through
// the environment and arguments given to them.
QTEST_GUILESS_MAIN(TestRun)
#include "tst_depotbuild_run.moc"
