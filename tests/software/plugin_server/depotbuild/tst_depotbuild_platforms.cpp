// One repository folder for several platforms, one depotBuild run each; --prune; and
// the mistakes a run must name, with and without --strict. The tools run as processes;
// what the repository answers is asked of the real list.php and fetch.php.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include "DepotBuildHarness.h"
#include "HttpGetter.h"
#include "PhpServer.h"

namespace {

using harness::compareLines;
using harness::Places;

// Set-up steps of a row, expanded with Places' placeholders:
//   "plugins>A=single,B=pair"  {P} made afresh with these folders (harness::makePluginFolders)
//   "plugins>DIR>A=single"     the same into another plug-ins folder
//   "build>ARGS"               depotBuild ARGS {P} {D}, which must succeed (ARGS split at spaces)
//   "build>DIR>ARGS"           the same with DIR as pluginPath
//   "rm>PATH"                  PATH removed, with what is in it
//   "mv>FROM>TO"               renamed
//   "write>PATH"               a small file, its folders made
//   "symlink>LINK>TARGET"      a symbolic link, its folders made
//   "cp>FROM>TO"               a copy, its folders made
//   "copylib>PATH>fixture"     the fixture library copied to PATH, its folders made
bool applyStep(const Places &places, const QString &step, QString *error) {
  // Placeholders are expanded before the split, so a '>' inside an expanded path would be taken
  // for a separator. A step with two parts works on the default plug-ins folder; with three, the
  // middle part replaces it.
  const QStringList parts = places.expand(step).split('>');
  const QString &op = parts.at(0);
  // Returns false so that each operation can end in "condition || fail(why)". The message quotes
  // the step as the row wrote it, with its placeholders unexpanded.
  const auto fail = [&](const QString &why) {
    *error = step + ": " + why;
    return false;
  };
  // The last part is the list or the arguments; a part before it names the plug-ins folder.
  const QString pluginPath = parts.size() > 2 ? parts.at(1) : places.plugins();
  // The old folder goes first, so a second "plugins" step replaces the set instead of adding to
  // it: after "plugins>A=single,B=pair", the step "plugins>A=single" leaves A alone. Rows rely on
  // this to make B's archive stale.
  if (op == "plugins") {
    QDir(pluginPath).removeRecursively();
    QDir().mkpath(pluginPath);
    // Splitting an empty string would give one empty name, not an empty list, hence the case of
    // its own.
    const QStringList folders = parts.last().isEmpty() ? QStringList() : parts.last().split(',');
    return harness::makePluginFolders(pluginPath, folders, error) || fail(*error);
  }
  if (op == "build") {
    // "build>" splits into "build" and "", which leaves no options and the default folder.
    // "build>{W}/a>" likewise gives no options but keeps {W}/a as the plug-ins folder. An option's
    // value cannot hold a space here.
    QStringList arguments = parts.size() > 1 ? parts.last().split(' ', Qt::SkipEmptyParts) : QStringList();
    arguments << pluginPath << places.repository();
    const DepotBuildResult result = harness::run(arguments);
    return result.succeeded() || fail(result.describe());
  }
  if (op == "rm") {
    // isDir() follows links, so a link to a folder is ruled out first. It is then removed as a
    // link, where removeRecursively() would empty the folder it points to.
    const QFileInfo info(parts.value(1));
    const bool removed =
        info.isDir() && !info.isSymLink() ? QDir(parts.value(1)).removeRecursively() : QFile::remove(parts.value(1));
    return removed || fail("cannot remove");
  }
  // QFile::rename does not replace an existing target, so a leftover at the new name makes the
  // step fail. It serves for folders too.
  if (op == "mv")
    return QFile::rename(parts.value(1), parts.value(2)) || fail("cannot rename");
  if (op == "write")
    return (QDir().mkpath(QFileInfo(parts.value(1)).absolutePath()) && harness::writeFile(parts.value(1), "kept\n")) ||
           fail("cannot write");
  // The step names the link first, but QFile::link takes the target first, so the two parts are
  // passed in reverse.
  if (op == "symlink")
    return (QDir().mkpath(QFileInfo(parts.value(1)).absolutePath()) && QFile::link(parts.value(2), parts.value(1))) ||
           fail("cannot link");
  // QFile::copy refuses to overwrite, so a row cannot use this step to replace a file that is
  // already there.
  if (op == "cp")
    return (QDir().mkpath(QFileInfo(parts.value(2)).absolutePath()) && QFile::copy(parts.value(1), parts.value(2))) ||
           fail("cannot copy");
  if (op == "copylib")
    return (QDir().mkpath(QFileInfo(parts.value(1)).absolutePath()) &&
            QFile::copy(harness::fixtureLibrary(parts.value(2)), parts.value(1))) ||
           fail("cannot copy");
  return fail("unknown step");
}

// Steps run in the order given, each on what the one before it left. The first failure ends the
// set-up, and error then names that step.
bool applySteps(const Places &places, const QStringList &steps, QString *error) {
  for (const QString &step : steps)
    if (!applyStep(places, step, error))
      return false;
  return true;
}

// Releases repeated over several plug-ins collapse into one. A parse error also ends the loop,
// because atEnd() turns true on it, and the releases read up to there are returned. A plug-in
// without the attribute adds an empty release.
QSet<QString> releasesIn(const QByteArray &serverXml) {
  QSet<QString> releases;
  QXmlStreamReader xml(serverXml);
  while (!xml.atEnd())
    if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("plugin"))
      releases.insert(xml.attributes().value("orvia").toString());
  return releases;
}

// "os/arch name@path" of every entry list.php answers for each platform, over every release
// the catalogue names; each one's fetch.php redirect must name that platform's archive.
QStringList listedEntries(const QString &repository, const QStringList &platforms, QString *error) {
  // The server runs on the finished repository and lives as long as this call. Each failure
  // returns an empty list and sets error. A catalogue that names no release also gives an empty
  // list, but without an error.
  PhpServer server(repository);
  if (!server.start()) {
    *error = server.errorString();
    return {};
  }
  HttpGetter http;
  QStringList listed;
  const QSet<QString> releases = releasesIn(harness::readFile(repository + "/server.xml"));
  for (const QString &platform : platforms) {
    // "lnx/amd64" becomes the query "os=lnx&arch=amd64" and the archive name "data-lnxamd64.zip":
    // the two parts are joined with nothing between them.
    const QByteArray query = "os=" + QUrl::toPercentEncoding(platform.section('/', 0, 0)) +
                             "&arch=" + QUrl::toPercentEncoding(platform.section('/', 1));
    const QString archive = "data-" + platform.section('/', 0, 0) + platform.section('/', 1) + ".zip";
    // Results are gathered over the releases without removing duplicates. An entry answered for
    // two releases would be listed twice and fail the caller's comparison.
    for (const QString &orvia : releases) {
      const QByteArray release = "&orvia=" + QUrl::toPercentEncoding(orvia);
      const HttpAnswer answer = http.get(server.url("/list.php?" + query + release));
      if (answer.status != 200) {
        *error = QStringLiteral("list.php answered %1: %2").arg(answer.status).arg(QString::fromUtf8(answer.body));
        return {};
      }
      // A body that is not a JSON array parses to an empty array. It adds nothing here and shows
      // up in the caller as missing entries.
      for (const QJsonValue &value : QJsonDocument::fromJson(answer.body).array()) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value("name").toString();
        const QString path = entry.value("path").toString();
        listed << platform + " " + name + "@" + path;
        const HttpAnswer fetched =
            http.get(server.url("/fetch.php?" + query + release + "&name=" + QUrl::toPercentEncoding(name)));
        // The redirect is judged by its end only, as the part before it depends on the server's
        // address. For path "OnlyA" on lnx/amd64 it must end in "/OnlyA/data-lnxamd64.zip", so an
        // answer naming the other platform's archive from the same folder fails.
        const QString location = QString::fromUtf8(fetched.header("Location"));
        if (fetched.status != 302 || !location.endsWith("/" + path + "/" + archive)) {
          *error = QStringLiteral("fetch.php for %1 on %2 answered %3, Location %4")
                       .arg(name, platform)
                       .arg(fetched.status)
                       .arg(location);
          return {};
        }
      }
    }
  }
  // A QSet has no fixed order, so the releases may be asked in a different order on each run.
  // Sorting makes the result comparable.
  listed.sort();
  return listed;
}

// The working folder matters because the names in SHA256SUMS are resolved against it. --check
// fails on a missing or changed file, and --strict makes a malformed line fail as well. The tool
// prints one line for each file, which onePlatformPerRun counts.
orvtest::ProcessResult sha256sumCheck(const QString &repository) {
  orvtest::RunOptions options;
  options.workingDirectory = repository;
  return orvtest::runProcess("sha256sum", {"--check", "--strict", "SHA256SUMS"}, options);
}

// Every file below folder, by relative path, links as "-> target".
QStringList treeOf(const QString &folder) {
  QStringList files;
  // Folders are listed as well as files. QDir::System brings in links whose target is missing.
  // Without FollowSymlinks, the iterator lists a link to a folder but does not descend into it.
  QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const QString relative = QDir(folder).relativeFilePath(it.filePath());
    files << (it.fileInfo().isSymLink() ? relative + " -> " + it.fileInfo().symLinkTarget() : relative);
  }
  // Sorted because the iteration order depends on the file system. Two trees compare equal when
  // their paths and link targets do; file contents play no part.
  files.sort();
  return files;
}

// The lines of a run that are not the closing line.
QStringList withoutClosingLine(QStringList lines) {
  // A run that was refused may end without this line, so the list is left as it is when the last
  // line is a different one.
  if (!lines.isEmpty() && lines.last().startsWith("Output stored in "))
    lines.removeLast();
  return lines;
}

// Given explicitly, the platform is only a tag on the archives. One machine can therefore build
// for both, using the same fixture libraries.
const QString platformA = QStringLiteral("--os lnx --arch amd64");
const QString platformB = QStringLiteral("--os mac --arch arm64");
// Each platform's plug-in folders in a plug-ins folder of their own.
// Log's library notes each load in $ORVIA_FIXTURE_LOAD_LOG.
const QString foldersA = QStringLiteral("plugins>{W}/a>Shared=single,OnlyA=pair,Log=loadlog");
const QString foldersB = QStringLiteral("plugins>{W}/b>Shared=single,OnlyB=olderrelease,Log=loadlog");
// The trailing '>' lets a row append options: buildA + platformA gives "build>{W}/a>--os lnx
// --arch amd64". Used bare, it builds without --os and --arch.
const QString buildA = QStringLiteral("build>{W}/a>");
const QString buildB = QStringLiteral("build>{W}/b>");

} // namespace

// Qt Test runs each slot once for every row of its _data slot. Every run works in a temporary
// folder of its own, so rows share no files and may be added or reordered freely.
class TestPlatforms : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void onePlatformPerRun_data();
  void onePlatformPerRun();
  void prune_data();
  void prune();
  void mistakes_data();
  void mistakes();
};

void TestPlatforms::onePlatformPerRun_data() {
  QTest::addColumn<QStringList>("steps");
  // "DIR>ARGS": a last run from DIR, given --progress; its progress lines must all say "kept",
  // and none of its libraries may load.
  QTest::addColumn<QString>("lastRun");
  QTest::addColumn<QStringList>("listed");
  QTest::addColumn<QStringList>("archives"); // every data archive of {D}, relative

  // A "pair" library holds two plug-ins in one folder and so in one archive. That is why there are
  // seven entries here but only six archives below.
  const QStringList both{"lnx/amd64 Logged@Log",          "lnx/amd64 Pair First@OnlyA",
                         "lnx/amd64 Pair Second@OnlyA",   "lnx/amd64 Single Plugin@Shared",
                         "mac/arm64 Logged@Log",          "mac/arm64 Older Release@OnlyB",
                         "mac/arm64 Single Plugin@Shared"};
  const QStringList bothArchives{"Log/data-lnxamd64.zip",   "Log/data-macarm64.zip",    "OnlyA/data-lnxamd64.zip",
                                 "OnlyB/data-macarm64.zip", "Shared/data-lnxamd64.zip", "Shared/data-macarm64.zip"};
  // Shared and Log exist for both platforms, so the second run has to put its archive beside the
  // first one's in the same folder. OnlyA is not among the second run's folders, and its archive
  // and entries must survive all the same.
  QTest::newRow("two runs") << QStringList{foldersA, buildA + platformA, foldersB, buildB + platformB} << QString()
                            << both << bothArchives;
  // The last run comes after the other platform has written into the same repository. It has to
  // recognise its own archives as unchanged and leave the other's entries in the catalogue.
  QTest::newRow("incremental re-run of the first platform")
      << QStringList{foldersA, buildA + "--incremental " + platformA, foldersB, buildB + "--incremental " + platformB}
      << "{W}/a>--incremental " + platformA << both << bothArchives;
  QTest::newRow("incremental re-run of the second platform")
      << QStringList{foldersA, buildA + "--incremental " + platformA, foldersB, buildB + "--incremental " + platformB}
      << "{W}/b>--incremental " + platformB << both << bothArchives;
  // The first platform's entries are written a second time, over a catalogue that already holds
  // both platforms. They must replace the old ones: the expected list is still seven entries, with
  // none doubled.
  QTest::newRow("the first platform again in full")
      << QStringList{foldersA, buildA + platformA, foldersB, buildB + platformB, buildA + platformA} << QString()
      << both << bothArchives;
  // The plug-ins step leaves only Shared in {W}/a, so pruning for lnx/amd64 drops that platform's
  // archives of Log and OnlyA. Log keeps its mac/arm64 archive: a plug-in gone from one platform
  // stays on offer for the other. Of seven entries and six archives, four of each remain.
  QTest::newRow("the first platform again with folders less, pruned")
      << QStringList{foldersA,
                     buildA + platformA,
                     foldersB,
                     buildB + platformB,
                     "plugins>{W}/a>Shared=single",
                     buildA + "--prune " + platformA}
      << QString()
      << QStringList{"lnx/amd64 Single Plugin@Shared", "mac/arm64 Logged@Log", "mac/arm64 Older Release@OnlyB",
                     "mac/arm64 Single Plugin@Shared"}
      << QStringList{"Log/data-macarm64.zip", "OnlyB/data-macarm64.zip", "Shared/data-lnxamd64.zip",
                     "Shared/data-macarm64.zip"};
  // The first build gets no --os or --arch, so its archives carry the tag this test was compiled
  // with. {A} expands to that archive name.
  QTest::newRow("the build's own platform beside another")
      << QStringList{foldersA, buildA, foldersB, buildB + platformB} << QString()
      << QStringList{QStringLiteral(ORVIA_ARCHIVE_OS "/" ORVIA_ARCHIVE_ARCH " Logged@Log"),
                     QStringLiteral(ORVIA_ARCHIVE_OS "/" ORVIA_ARCHIVE_ARCH " Pair First@OnlyA"),
                     QStringLiteral(ORVIA_ARCHIVE_OS "/" ORVIA_ARCHIVE_ARCH " Pair Second@OnlyA"),
                     QStringLiteral(ORVIA_ARCHIVE_OS "/" ORVIA_ARCHIVE_ARCH " Single Plugin@Shared"),
                     "mac/arm64 Logged@Log",
                     "mac/arm64 Older Release@OnlyB",
                     "mac/arm64 Single Plugin@Shared"}
      << QStringList{"Log/{A}",    "Log/data-macarm64.zip",   "OnlyA/{A}", "OnlyB/data-macarm64.zip",
                     "Shared/{A}", "Shared/data-macarm64.zip"};
}

void TestPlatforms::onePlatformPerRun() {
  QFETCH(QStringList, steps);
  QFETCH(QString, lastRun);
  QFETCH(QStringList, listed);
  QFETCH(QStringList, archives);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(applySteps(places, steps, &error), qPrintable(error));
  // Only the incremental re-run rows fill lastRun. The other rows are judged on what their set-up
  // steps left.
  if (!lastRun.isEmpty()) {
    const QByteArray catalogueBefore = harness::readFile(places.repository() + "/server.xml");
    // "{W}/a>--incremental --os lnx --arch amd64" is cut at its first '>': the part before it
    // becomes the plug-ins folder, and the part after it the options. --progress goes in front,
    // and the two folders come last.
    const QString last = places.expand(lastRun);
    QProcessEnvironment environment = harness::environment();
    // This log path is given to this run alone, so the file cannot stem from the set-up builds. It
    // is Log's library that reveals a load, which is why both plug-ins folders contain it.
    environment.insert("ORVIA_FIXTURE_LOAD_LOG", places.work + "/load.log");
    const DepotBuildResult result = harness::run(QStringList{"--progress"} + last.section('>', 1).split(' ') +
                                                     QStringList{last.section('>', 0, 0), places.repository()},
                                                 QString(), environment);
    QVERIFY2(result.succeeded(), qPrintable(result.describe()));
    const QStringList lines = result.outputLines();
    // With no output at all the loop below would pass without checking anything.
    QVERIFY2(!lines.isEmpty(), qPrintable(result.describe()));
    for (const QString &line : lines)
      QVERIFY2(line.startsWith("kept "), qPrintable(result.describe()));
    // The entries are compared rather than the bytes of the file, so a re-run may write server.xml
    // anew as long as it lists the same plug-ins.
    QCOMPARE(harness::catalogueEntries(harness::readFile(places.repository() + "/server.xml")),
             harness::catalogueEntries(catalogueBefore));
    QVERIFY2(!QFileInfo::exists(places.work + "/load.log"), "a library was loaded");
  }

  // The platforms to ask for are taken from the expected entries, each once. A platform that
  // should answer nothing is therefore not asked at all.
  QStringList platforms;
  for (const QString &entry : listed)
    if (!platforms.contains(entry.section(' ', 0, 0)))
      platforms << entry.section(' ', 0, 0);
  // listedEntries returns a sorted list, so the expected one needs the same order. The row with
  // the build's own tag cannot be written down sorted, as its place depends on that tag.
  listed.sort();
  QCOMPARE(listedEntries(places.repository(), platforms, &error), listed);
  QVERIFY2(error.isEmpty(), qPrintable(error));

  // The pattern takes archives exactly one folder below the root. "Log/data-lnxamd64.zip" matches;
  // the ".sha256" file beside it does not, and neither does a zip in the root.
  QStringList found;
  for (const QString &file : treeOf(places.repository()))
    if (QRegularExpression("^[^/]+/data-[^/]*\\.zip$").match(file).hasMatch())
      found << file;
  // Expansion has to come before sorting: "{A}" sorts after "data-macarm64.zip", but the name it
  // stands for may sort before it.
  QStringList expected = places.expand(archives);
  expected.sort();
  QCOMPARE(found, expected);
  for (const QString &archive : found)
    QVERIFY2(QFileInfo::exists(places.repository() + "/" + archive + ".sha256"), qPrintable(archive));

  const orvtest::ProcessResult sums = sha256sumCheck(places.repository());
  QVERIFY2(sums.succeeded(), qPrintable(sums.describe()));
  // A successful check only shows that the listed files are right. The count adds that nothing is
  // left out and nothing else is listed: one line for each expected archive.
  QCOMPARE(sums.outputLines().size(), archives.size());
  const DepotBuildResult verified = harness::run({"--verify", places.repository()});
  QVERIFY2(verified.succeeded(), qPrintable(verified.describe()));
}

// Most rows build first and change the plug-ins folder afterwards, so that the last run meets an
// archive it did not produce itself.
void TestPlatforms::prune_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QString>("lastRun");        // arguments of the last run, before {P} {D}
  QTest::addColumn<QStringList>("errorLines"); // its standard error, closing line aside
  QTest::addColumn<QStringList>("present");    // paths that must be there afterwards
  QTest::addColumn<QStringList>("absent");     // paths that must not
  QTest::addColumn<QStringList>("catalogue");  // server.xml's entries afterwards

  // The second "plugins" step takes B away after it was built. The archive, its checksum file and
  // the emptied folder each get a line of their own, and B's two entries leave the catalogue.
  QTest::newRow("removed plug-in")
      << QStringList{"plugins>A=single,B=pair", "build>", "plugins>A=single"} << "--prune"
      << QStringList{"depotBuild: removed \"{D}/B/{A}\": no plugin folder of this run produced it",
                     "depotBuild: removed \"{D}/B/{A}.sha256\": no plugin folder of this run produced it",
                     "depotBuild: removed folder \"{D}/B\": nothing is left in it"}
      << QStringList{"{D}/A/{A}", "{D}/A/{A}.sha256"} << QStringList{"{D}/B"} << QStringList{"Single Plugin@A"};
  // To the run, a rename is a new folder and a vanished one. C is packed and listed, while B's
  // archive goes like that of any removed plug-in.
  QTest::newRow("renamed folder")
      << QStringList{"plugins>A=single,B=pair", "build>", "mv>{P}/B>{P}/C"} << "--prune"
      << QStringList{"depotBuild: removed \"{D}/B/{A}\": no plugin folder of this run produced it",
                     "depotBuild: removed \"{D}/B/{A}.sha256\": no plugin folder of this run produced it",
                     "depotBuild: removed folder \"{D}/B\": nothing is left in it"}
      << QStringList{"{D}/C/{A}", "{D}/C/{A}.sha256", "{D}/A/{A}"} << QStringList{"{D}/B"}
      << QStringList{"Single Plugin@A", "Pair First@C", "Pair Second@C"};
  // B is built for lnx/amd64 and for the build's own platform, and only the latter is pruned. No
  // "removed folder" line is expected, since the lnx/amd64 archive still lies in B. For the same
  // reason the catalogue keeps B's entries.
  QTest::newRow("other platform's archive kept")
      << QStringList{"plugins>A=single,B=pair", "build>" + platformA, "build>", "plugins>A=single"} << "--prune"
      << QStringList{"depotBuild: removed \"{D}/B/{A}\": no plugin folder of this run produced it",
                     "depotBuild: removed \"{D}/B/{A}.sha256\": no plugin folder of this run produced it"}
      << QStringList{"{D}/B/data-lnxamd64.zip", "{D}/B/data-lnxamd64.zip.sha256", "{D}/A/data-lnxamd64.zip",
                     "{D}/A/{A}"}
      << QStringList{"{D}/B/{A}", "{D}/B/{A}.sha256"}
      << QStringList{"Single Plugin@A", "Pair First@B", "Pair Second@B"};
  // The archive and its checksum go and the plug-in leaves the catalogue, but README keeps the
  // folder from being empty, so there is no line about the folder.
  QTest::newRow("a folder with other files is kept")
      << QStringList{"plugins>A=single,B=pair", "build>", "plugins>A=single", "write>{D}/B/README"} << "--prune"
      << QStringList{"depotBuild: removed \"{D}/B/{A}\": no plugin folder of this run produced it",
                     "depotBuild: removed \"{D}/B/{A}.sha256\": no plugin folder of this run produced it"}
      << QStringList{"{D}/B/README"} << QStringList{"{D}/B/{A}"} << QStringList{"Single Plugin@A"};
  // The outside folder gets copies of a real archive and its checksum, named as a prune would look
  // for them. Had the run entered the link, both would count as stale and be deleted.
  QTest::newRow("link to a folder outside is not followed")
      << QStringList{"plugins>A=single", "build>", "cp>{D}/A/{A}>{W}/outside/{A}",
                     "cp>{D}/A/{A}.sha256>{W}/outside/{A}.sha256", "symlink>{D}/Out>{W}/outside"}
      << "--prune" << QStringList{"depotBuild: \"{D}/Out\" is a symbolic link: not entered, not removed"}
      << QStringList{"{W}/outside/{A}", "{W}/outside/{A}.sha256", "{D}/Out"} << QStringList()
      << QStringList{"Single Plugin@A"};
  // Here the link is the archive itself, so removing it must delete the link and not the file
  // behind it. It never had a checksum file, hence no line for one. With the link gone, L is empty
  // and goes too.
  QTest::newRow("a linked archive goes, what it points to stays")
      << QStringList{"plugins>A=single", "build>", "write>{W}/outside.zip", "symlink>{D}/L/{A}>{W}/outside.zip"}
      << "--prune"
      << QStringList{"depotBuild: removed \"{D}/L/{A}\": no plugin folder of this run produced it",
                     "depotBuild: removed folder \"{D}/L\": nothing is left in it"}
      << QStringList{"{W}/outside.zip", "{D}/A/{A}"} << QStringList{"{D}/L"} << QStringList{"Single Plugin@A"};
  // The two extra files bear this platform's archive name, so the name alone would make them
  // stale. Their place protects them: one lies in the root, the other in a folder whose name
  // starts with a dot. B is there to show that pruning did take place.
  QTest::newRow("the root and hidden folders are never touched")
      << QStringList{"plugins>A=single,B=pair", "build>", "plugins>A=single", "write>{D}/{A}", "write>{D}/.hidden/{A}"}
      << "--prune"
      << QStringList{"depotBuild: removed \"{D}/B/{A}\": no plugin folder of this run produced it",
                     "depotBuild: removed \"{D}/B/{A}.sha256\": no plugin folder of this run produced it",
                     "depotBuild: removed folder \"{D}/B\": nothing is left in it"}
      << QStringList{"{D}/{A}",      "{D}/.hidden/{A}", "{D}/server.xml",      "{D}/SHA256SUMS",
                     "{D}/list.php", "{D}/fetch.php",   "{D}/pluginserver.php"}
      << QStringList{"{D}/B"} << QStringList{"Single Plugin@A"};
  // Without --prune the stale archive stays, is named, and SHA256SUMS still lists it.
  QTest::newRow("without --prune")
      << QStringList{"plugins>A=single,B=pair", "build>", "plugins>A=single"} << ""
      << QStringList{"depotBuild: \"{D}/B/{A}\" kept: no plugin folder of this run produced it (--prune removes it)"}
      << QStringList{"{D}/B/{A}", "{D}/B/{A}.sha256"} << QStringList() << QStringList{"Single Plugin@A"};
}

void TestPlatforms::prune() {
  QFETCH(QStringList, steps);
  QFETCH(QString, lastRun);
  QFETCH(QStringList, errorLines);
  QFETCH(QStringList, present);
  QFETCH(QStringList, absent);
  QFETCH(QStringList, catalogue);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(applySteps(places, steps, &error), qPrintable(error));
  // The row without --prune has an empty lastRun. SkipEmptyParts turns it into no argument, where
  // a plain split would pass an empty one as the first positional argument.
  const DepotBuildResult result =
      harness::run(lastRun.split(' ', Qt::SkipEmptyParts) + QStringList{places.plugins(), places.repository()});
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  const QString lines = compareLines("stderr", places.expand(errorLines), withoutClosingLine(result.errorLines()));
  QVERIFY2(lines.isEmpty(), qPrintable(lines));
  // exists() follows a link and is false when its target is missing. Asking isSymLink() as well
  // lets a dangling link count as present here, and as not yet gone in the check below.
  for (const QString &path : places.expand(present))
    QVERIFY2(QFileInfo(path).exists() || QFileInfo(path).isSymLink(), qPrintable(path + " is gone"));
  for (const QString &path : places.expand(absent))
    QVERIFY2(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink(), qPrintable(path + " is still there"));
  // The order counts here, unlike in the archive checks: the rows name the entries in the order
  // they have in server.xml.
  QCOMPARE(harness::catalogueEntries(harness::readFile(places.repository() + "/server.xml")), catalogue);
  // SHA256SUMS lists exactly what is left.
  const orvtest::ProcessResult sums = sha256sumCheck(places.repository());
  QVERIFY2(sums.succeeded(), qPrintable(sums.describe()));
  const DepotBuildResult verified = harness::run({"--verify", places.repository()});
  QVERIFY2(verified.succeeded(), qPrintable(verified.describe()));
}

// A row with 0 and 1 describes something a run reports but tolerates unless --strict is given. A
// row with 1 and 1 fails either way. A failing status does not mean nothing was written, which is
// why writes is a column of its own.
void TestPlatforms::mistakes_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QStringList>("arguments"); // {P} and {D} included
  QTest::addColumn<int>("status");            // without --strict
  QTest::addColumn<int>("strictStatus");
  QTest::addColumn<QStringList>("outputLines"); // standard output
  QTest::addColumn<QStringList>("errorLines");  // standard error, closing line aside
  QTest::addColumn<bool>("writes");             // the run writes a repository

  const QStringList run{"{P}", "{D}"};
  QTest::newRow("a clean run") << QStringList{"plugins>A=single"} << run << 0 << 0 << QStringList() << QStringList()
                               << true;
  // This message is expected on standard output, unlike the other rows' complaints. {ANY} covers
  // the reason given by the system's loader, whose wording differs between systems.
  QTest::newRow("library that fails to load")
      << QStringList{"plugins>A=single,Bad=unresolved"} << run << 0 << 1
      << QStringList{"failed to load plugin {P}/Bad/lib/orvia/libunresolved.so: {ANY}"} << QStringList() << true;
  // "Empty=" names no fixture, so the folder is made without a library. A beside it is still
  // published, and the repository is written.
  QTest::newRow("folder with no library")
      << QStringList{"plugins>A=single,Empty="} << run << 0 << 1 << QStringList()
      << QStringList{"depotBuild: plugin folder \"{P}/Empty\" lists no plug-in: no library in \"{P}/Empty\""} << true;
  // "Deep=" makes a bare folder and copylib then adds the library. As lib/orvia exists, it is the
  // folder that is read, and x86 below it is not searched.
  QTest::newRow("library one folder too deep in lib/orvia")
      << QStringList{"plugins>A=single,Deep=", "copylib>{P}/Deep/lib/orvia/x86/libsingle.so>single"} << run << 0 << 1
      << QStringList()
      << QStringList{"depotBuild: plugin folder \"{P}/Deep\" lists no plug-in: library "
                     "\"{P}/Deep/lib/orvia/x86/libsingle.so\" is one folder too deep: libraries are read from "
                     "\"{P}/Deep/lib/orvia\""}
      << true;
  // Without lib/orvia the plug-in folder itself is read, so a library in its "plugins" subfolder
  // is missed. No other plug-in exists in this row, and a repository is still written.
  QTest::newRow("library one folder too deep without lib")
      << QStringList{"plugins>Deep=", "copylib>{P}/Deep/plugins/libsingle.so>single"} << run << 0 << 1 << QStringList()
      << QStringList{"depotBuild: plugin folder \"{P}/Deep\" lists no plug-in: library "
                     "\"{P}/Deep/plugins/libsingle.so\" is one folder too deep: libraries are read from \"{P}/Deep\""}
      << true;
  // The folder is named Back\slash, with one backslash. The message escapes it, so the expected
  // line shows two, written as four in the literal.
  QTest::newRow("refused folder name") << QStringList{"plugins>A=single,Back\\slash=single"} << run << 1 << 1
                                       << QStringList()
                                       << QStringList{"depotBuild: plugin folder \"{P}/Back\\\\slash\" skipped: {ANY}"}
                                       << true;
  // The control character in the plug-in's name is expected as the four visible characters \x07,
  // not as the raw byte. Only the plug-in is left out: server.xml is still written, although the
  // run fails.
  QTest::newRow("refused plug-in name")
      << QStringList{"plugins>A=single,N=controlname"} << run << 1 << 1 << QStringList()
      << QStringList{"depotBuild: plugin \"Bell\\x07Name\" loaded from \"N\" left out of server.xml: {ANY}"} << true;
  // The other platform's entries cannot be carried over from a damaged catalogue: said, and the run fails.
  QTest::newRow("unreadable catalogue of another platform")
      << QStringList{"plugins>{W}/a>Only=pair", "build>{W}/a>" + platformA, "write>{D}/server.xml", "plugins>A=single"}
      << run << 1 << 1 << QStringList()
      << QStringList{"depotBuild: cannot read \"{D}/server.xml\": line 1: {ANY}: the other platforms' entries are "
                     "left out"}
      << true;
  // Shared by the building and the verifying row, which must refuse an empty destination in the
  // same words.
  const QStringList emptyLine{"depotBuild: destinationDir is empty (\"\"): name the repository folder, \".\" for the "
                              "current folder"};
  QTest::newRow("empty destination") << QStringList{"plugins>A=single"} << QStringList{"{P}", ""} << 1 << 1
                                     << QStringList() << emptyLine << false;
  QTest::newRow("empty destination to verify") << QStringList{"plugins>A=single"} << QStringList{"--verify", ""} << 1
                                               << 1 << QStringList() << emptyLine << false;
  // This value holds both a separator and "..", and the separator is the reason reported. The row
  // with "win.." covers the other rule by itself.
  QTest::newRow("--os with a slash")
      << QStringList{"plugins>A=single"} << QStringList{"--os", "../x", "{P}", "{D}"} << 1 << 1 << QStringList()
      << QStringList{"depotBuild: --os \"../x\" refused: it holds a path separator; a platform tag is one piece of "
                     "the archive name data-<os><arch>.zip"}
      << false;
  // The argument is x\86 with a single backslash; the message doubles it as an escape.
  QTest::newRow("--arch with a backslash")
      << QStringList{"plugins>A=single"} << QStringList{"--arch", "x\\86", "{P}", "{D}"} << 1 << 1 << QStringList()
      << QStringList{"depotBuild: --arch \"x\\\\86\" refused: it holds a path separator; {ANY}"} << false;
  QTest::newRow("--os with ..") << QStringList{"plugins>A=single"} << QStringList{"--os", "win..", "{P}", "{D}"} << 1
                                << 1 << QStringList()
                                << QStringList{"depotBuild: --os \"win..\" refused: it holds \"..\"; {ANY}"} << false;
  // The form with '=' passes the empty value within the same argument, so the option is present
  // but blank.
  QTest::newRow("empty --arch") << QStringList{"plugins>A=single"} << QStringList{"--arch=", "{P}", "{D}"} << 1 << 1
                                << QStringList() << QStringList{"depotBuild: --arch \"\" refused: it is empty; {ANY}"}
                                << false;
  // The argument holds a real tab, while the expected message holds a backslash and a 't'.
  QTest::newRow("--os with a control character")
      << QStringList{"plugins>A=single"} << QStringList{"--os", "w\tin", "{P}", "{D}"} << 1 << 1 << QStringList()
      << QStringList{"depotBuild: --os \"w\\tin\" refused: it holds a control character; {ANY}"} << false;
}

void TestPlatforms::mistakes() {
  QFETCH(QStringList, steps);
  QFETCH(QStringList, arguments);
  QFETCH(int, status);
  QFETCH(int, strictStatus);
  QFETCH(QStringList, outputLines);
  QFETCH(QStringList, errorLines);
  QFETCH(bool, writes);

  // The set-up is repeated in a new folder for each mode. Otherwise the strict run would start
  // from the repository the first one wrote and might find other things to report.
  for (const bool strict : {false, true}) {
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const Places places{work.path()};
    QString error;
    QVERIFY2(applySteps(places, steps, &error), qPrintable(error));
    // Taken after the set-up and before the run, over the whole work folder and not just the
    // repository, so that files dropped beside it are noticed too.
    const QStringList before = treeOf(places.work);
    QStringList args = places.expand(arguments);
    if (strict)
      args.prepend("--strict");
    // In the work folder, where an empty destination would land.
    const DepotBuildResult result = harness::run(args, places.work);
    const QString mode = strict ? QStringLiteral("with --strict: ") : QStringLiteral("without --strict: ");
    // A crashed process may also leave a non-zero code, so a normal exit is required before the
    // code is compared.
    QVERIFY2(result.exitedNormally() && result.exitCode == (strict ? strictStatus : status),
             qPrintable(mode + result.describe()));
    const QString out = compareLines("stdout", places.expand(outputLines), result.outputLines());
    QVERIFY2(out.isEmpty(), qPrintable(mode + out));
    const QString err = compareLines("stderr", places.expand(errorLines), withoutClosingLine(result.errorLines()));
    QVERIFY2(err.isEmpty(), qPrintable(mode + err));
    // A run that was refused must leave every path as it was; even creating an empty repository
    // folder would fail the comparison.
    if (writes)
      QVERIFY2(QFileInfo::exists(places.repository() + "/server.xml"), qPrintable(mode + result.describe()));
    else
      QCOMPARE(treeOf(places.work), before);
  }
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc file has to
// be included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestPlatforms)
#include "tst_depotbuild_platforms.moc"
