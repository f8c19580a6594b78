// What depotBuild publishes is what the folder holds, and its checksums tell the truth:
// links that lead out of a plug-in folder, two runs on one repository, runs killed at
// any moment, and --verify, which checks what --incremental trusts.
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "DepotBuildHarness.h"

namespace {

using harness::compareLines;
using harness::Places;

// The last line on standard error of a build that went through to the end, including builds that
// refused a link and exit with 1. The placeholder is filled in by Places::expand, and the space
// after the closing quote is part of the expected text.
const QString done = QStringLiteral("Output stored in \"{D}\" ");

// Entry name -> content of every file entry of an archive.
QMap<QString, QByteArray> archiveEntries(const QString &path) {
  // An archive that cannot be opened gives an empty map, and an entry that cannot be opened is
  // left out. A caller that checks for the absence of an entry must therefore also check that an
  // expected one is present.
  QMap<QString, QByteArray> entries;
  QuaZip zip(path);
  if (!zip.open(QuaZip::mdUnzip))
    return entries;
  // The QuaZipFile reads whichever entry the archive is currently on. It is created and destroyed
  // within one round of the loop, so it is closed before goToNextFile moves on.
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    const QString name = zip.getCurrentFileName();
    // Names that end in a slash are folders and have no content to compare.
    if (name.endsWith('/'))
      continue;
    QuaZipFile file(&zip);
    if (file.open(QIODevice::ReadOnly))
      entries.insert(name, file.readAll());
  }
  return entries;
}

// Text that deflates, from a seed, so that each run can change every archive.
QByteArray wordText(quint32 seed, int size) {
  // The same seed gives the same text. Words have 2 to 8 letters, since the upper bound of
  // bounded() is excluded, and about one separator in twelve is a line break.
  QRandomGenerator generator(seed);
  QByteArray text;
  text.reserve(size);
  while (text.size() < size) {
    const int length = int(generator.bounded(2, 9));
    for (int i = 0; i < length; ++i)
      text += char('a' + generator.bounded(26));
    text += generator.bounded(12) == 0 ? '\n' : ' ';
  }
  // The last word and its separator can go past the wanted size, so the text is cut to exactly
  // that many bytes.
  text.truncate(size);
  return text;
}

// sha256sum -c in folder on one checksum file: exit 0 when every line holds.
bool sha256sumAgrees(const QString &folder, const QString &sumsFile, QString *output) {
  // The names in a checksum file are relative, so sha256sum has to run in the folder they start
  // from: the repository for SHA256SUMS, the plug-in's own folder for a .sha256. With --strict a
  // malformed line also makes it fail, where it would otherwise only warn.
  QProcess check;
  check.setWorkingDirectory(folder);
  check.start("sha256sum", {"--check", "--strict", sumsFile});
  check.waitForFinished(60000);
  *output = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
  return check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0;
}

// Every archive has a .sha256 and a line in SHA256SUMS, and all of them hold.
QString disagreement(const QString &repository) {
  // Returns an empty string when everything agrees, otherwise a description of the first
  // disagreement. sha256sum checks only the files that are listed, so the loop below goes the
  // other way, from the archives that exist to their lines in SHA256SUMS.
  QString output;
  if (!sha256sumAgrees(repository, "SHA256SUMS", &output))
    return "SHA256SUMS: " + output;
  const QStringList listed = QString::fromUtf8(harness::readFile(repository + "/SHA256SUMS")).split('\n');
  const QDir root(repository);
  for (const QString &folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString archive = folder + '/' + harness::archiveName();
    // A folder without an archive is passed over and does not count as a disagreement.
    if (!QFileInfo::exists(root.filePath(archive)))
      continue;
    if (!sha256sumAgrees(root.filePath(folder), harness::archiveName() + ".sha256", &output))
      return archive + ".sha256: " + output;
    bool found = false;
    // A line consists of the hash, two spaces and the path. With the two spaces in the comparison,
    // the line of a folder "XA" cannot be taken for that of "A".
    for (const QString &line : listed)
      found = found || line.endsWith("  " + archive);
    if (!found)
      return archive + ": not in SHA256SUMS";
  }
  return QString();
}

// Hidden files whose names begin with ".depotbuild" are the program's own lasting files, such as
// the lock and the mark, and do not count. A temporary file of the manifest is still found,
// because its name begins with two dots.
QStringList temporaryLeftovers(const QString &repository) {
  QStringList found;
  QDirIterator it(repository, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    if (it.fileName().startsWith('.') && !it.fileName().startsWith(QLatin1String(".depotbuild")))
      found << it.filePath();
  }
  return found;
}

// The inner call with a null buffer returns zlib's starting value for a CRC, and the outer call
// runs it over the bytes.
quint32 crcOf(const QByteArray &bytes) {
  return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

// Makes both checksum files match an archive that was changed afterwards. Only the line for this
// folder gets the new hash, while the others are copied as they are and in the same order. If
// SHA256SUMS has no line for the folder, none is added.
bool rewriteChecksums(const Places &places, const QString &folder) {
  const QString archive = places.repository() + '/' + folder + '/' + harness::archiveName();
  const QByteArray hash = QCryptographicHash::hash(harness::readFile(archive), QCryptographicHash::Sha256).toHex();
  const QByteArray relative = (folder + '/' + harness::archiveName()).toUtf8();
  QByteArray sums;
  // Splitting a text that ends in a line break gives an empty last piece, which would otherwise
  // become a blank line in the new file.
  for (const QByteArray &line : harness::readFile(places.repository() + "/SHA256SUMS").split('\n'))
    if (!line.isEmpty())
      sums += (line.endsWith("  " + relative) ? hash + "  " + relative : line) + '\n';
  return harness::writeFile(archive + ".sha256", hash + "  " + harness::archiveName().toUtf8() + '\n') &&
         harness::writeFile(places.repository() + "/SHA256SUMS", sums);
}

// Damage done to a good repository before --verify:
//   flip:F            one byte of the stored entry blob.bin in F's archive
//   fliprehash:F      the same, with F's .sha256 and SHA256SUMS line made to match the damage
//   stale:F           F's .sha256 names another hash      rmsum:F   F's .sha256 removed
//   dropline:F        F's line removed from SHA256SUMS    extraline:F  a line for an archive F/ lacks
//   mark              the mark of an unfinished run
bool damage(const Places &places, const QString &what, QString *error) {
  // "flip:B" is split into the kind "flip" and the folder "B". "mark" has no colon, so its folder
  // is empty and the archive path built from it is not used. An unknown kind leaves ok false and
  // is reported like a failed write.
  const QString kind = what.section(':', 0, 0);
  const QString folder = what.section(':', 1);
  const QString archive = places.repository() + '/' + folder + '/' + harness::archiveName();
  const QString sumsPath = places.repository() + "/SHA256SUMS";
  bool ok = false;
  if (kind == "flip" || kind == "fliprehash") {
    QByteArray bytes = harness::readFile(archive);
    const QByteArray blob = harness::readFile(places.plugins() + '/' + folder + "/blob.bin");
    // The first 64 bytes of blob.bin are searched for in the archive, which works only while the
    // entry is stored uncompressed. If they are not found, the damage is reported as not applied,
    // so the row cannot pass without it.
    const int at = bytes.indexOf(blob.left(64));
    if (at >= 0) {
      // Offset 1000 is well inside the 256 KiB entry, and flipping one bit always changes the
      // byte. The archive keeps its length and its headers, so it can still be opened and only its
      // checksums stop matching.
      bytes[at + 1000] = char(bytes[at + 1000] ^ 0x20);
      ok = harness::writeFile(archive, bytes) && (kind == "flip" || rewriteChecksums(places, folder));
    }
  } else if (kind == "stale") {
    // Sixty-four digits keep the line well formed, so --verify has to report a hash that differs
    // and not a file that is invalid.
    ok = harness::writeFile(archive + ".sha256", QByteArray(64, '0') + "  " + harness::archiveName().toUtf8() + '\n');
  } else if (kind == "rmsum") {
    ok = QFile::remove(archive + ".sha256");
  } else if (kind == "dropline" || kind == "extraline") {
    // Both kinds first drop the folder's present line. "extraline" then adds a new one, so the
    // archive is listed once even if it had a line before.
    const QByteArray relative = (folder + '/' + harness::archiveName()).toUtf8();
    QByteArray sums;
    for (const QByteArray &line : harness::readFile(sumsPath).split('\n'))
      if (!line.isEmpty() && !line.endsWith("  " + relative))
        sums += line + '\n';
    if (kind == "extraline")
      sums += QByteArray(64, 'a') + "  " + relative + '\n';
    ok = harness::writeFile(sumsPath, sums);
  } else if (kind == "mark") {
    // The mark is written as an empty file; the tests look only at whether it exists.
    ok = harness::writeFile(places.repository() + "/.depotbuild-incomplete", QByteArray());
  }
  if (!ok && error)
    *error = "cannot apply " + what;
  return ok;
}

} // namespace

// There are no fields, and each test builds its own repository in a temporary folder, so damage
// done in one row cannot reach another.
class TestIntegrity : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void linksLeavingTheFolderAreNotPacked_data();
  void linksLeavingTheFolderAreNotPacked();
  void secondRunOnOneRepositoryIsRefused();
  void killedRunsLeaveTheFolderMarkedOrAgreeing();
  void runIntoAMarkedFolderTrustsNoChecksumFile();
  void leftoversOfAKilledRunAreRemoved_data();
  void leftoversOfAKilledRunAreRemoved();
  void verifyNamesEveryMismatch_data();
  void verifyNamesEveryMismatch();
};

void TestIntegrity::linksLeavingTheFolderAreNotPacked_data() {
  QTest::addColumn<QStringList>("links");      // LINK->TARGET, LINK below {P}/A
  QTest::addColumn<bool>("incrementalTwice");  // a second run with --incremental, which keeps the archive
  QTest::addColumn<bool>("linkedBetweenRuns"); // the links made only after the first of those runs
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QStringList>("stderrLines");
  QTest::addColumn<QStringList>("packed"); // entries of A's archive, with their files' bytes
  QTest::addColumn<QStringList>("notPacked");

  // The first placeholder is the link's path below the plug-in folder, the second its final target
  // as an absolute path. The names in braces stay in the text until the test expands them for its
  // own work folder.
  const QString outside =
      QStringLiteral("depotBuild: {P}/A/%1: not packed: a symbolic link to \"%2\", outside the plug-in folder");
  QTest::newRow("link to a private file elsewhere") << QStringList{"secret->{W}/private.txt"} << false << false << 1
                                                    << QStringList{outside.arg("secret", "{W}/private.txt"), done}
                                                    << QStringList{"docs/readme.txt"} << QStringList{"secret"};
  // The target is resolved from the folder that holds the link. From {P}/A/docs, one step up is A,
  // two are the plug-ins folder and three the work folder, where private.txt lies. The message has
  // to show that resolved path and not the relative text.
  QTest::newRow("relative link that climbs out") << QStringList{"docs/up->../../../private.txt"} << false << false << 1
                                                 << QStringList{outside.arg("docs/up", "{W}/private.txt"), done}
                                                 << QStringList{"docs/readme.txt"} << QStringList{"docs/up"};
  // The target is still below the plug-ins folder, yet it is refused: the border is the single
  // plug-in folder, not the folder that holds them all.
  QTest::newRow("link into another plug-in folder") << QStringList{"shared->../B/shared.txt"} << false << false << 1
                                                    << QStringList{outside.arg("shared", "{P}/B/shared.txt"), done}
                                                    << QStringList{"docs/readme.txt"} << QStringList{"shared"};
  // Each link of the chain gets its own line. The line for "first" names the private file at the
  // end of the chain and not "second", which lies inside the folder.
  QTest::newRow("link to a link that leads out")
      << QStringList{"first->second", "second->{W}/private.txt"} << false << false << 1
      << QStringList{outside.arg("first", "{W}/private.txt"), outside.arg("second", "{W}/private.txt"), done}
      << QStringList{"docs/readme.txt"} << QStringList{"first", "second"};
  // The second run has no need to pack A again, but it must not be quieter than the first: the
  // refused link is named once more and the exit code stays 1.
  QTest::newRow("link kept by --incremental still named")
      << QStringList{"secret->{W}/private.txt"} << true << false << 1
      << QStringList{outside.arg("secret", "{W}/private.txt"), done} << QStringList{"docs/readme.txt"}
      << QStringList{"secret"};
  // Its folder looked unchanged to the manifest but for the link, which the manifest must not hide.
  QTest::newRow("link made after an --incremental run still named")
      << QStringList{"secret->{W}/private.txt"} << true << true << 1
      << QStringList{outside.arg("secret", "{W}/private.txt"), done} << QStringList{"docs/readme.txt"}
      << QStringList{"secret"};
  // A link that stays inside the folder is packed under its own name with the content of its
  // target, so "alias" holds the same bytes as docs/readme.txt and the run succeeds.
  QTest::newRow("relative link within the folder")
      << QStringList{"alias->docs/readme.txt"} << false << false << 0 << QStringList{done}
      << QStringList{"alias", "docs/readme.txt"} << QStringList();
  QTest::newRow("absolute link within the folder")
      << QStringList{"docs/abs->{P}/A/docs/readme.txt"} << false << false << 0 << QStringList{done}
      << QStringList{"docs/abs", "docs/readme.txt"} << QStringList();
}

void TestIntegrity::linksLeavingTheFolderAreNotPacked() {
  QFETCH(QStringList, links);
  QFETCH(bool, incrementalTwice);
  QFETCH(bool, linkedBetweenRuns);
  QFETCH(int, exitCode);
  QFETCH(QStringList, stderrLines);
  QFETCH(QStringList, packed);
  QFETCH(QStringList, notPacked);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), {"A=single", "B=pair"}, &error), qPrintable(error));
  const QByteArray secret = "private: never to be published\n";
  QVERIFY(harness::writeFile(places.work + "/private.txt", secret));
  // The owner can still read the file, and depotBuild runs as the same user. File permissions
  // therefore would not keep it out of the archive; only the check of the link does.
  QVERIFY(::chmod(QFile::encodeName(places.work + "/private.txt").constData(), 0600) == 0);
  QVERIFY(harness::writeFile(places.plugins() + "/A/docs/readme.txt", "read me\n"));
  QVERIFY(harness::writeFile(places.plugins() + "/B/shared.txt", "B's own file\n"));
  // "docs/up->../../../private.txt" is split at the arrow into the link's path and its target. A
  // link may be made before its target exists, as with "first->second", where "second" follows in
  // the next round.
  const auto makeLinks = [&] {
    for (const QString &link : links) {
      const QString path = places.plugins() + "/A/" + link.section("->", 0, 0);
      const QString target = places.expand(link.section("->", 1));
      if (!QFile::link(target, path))
        return false;
    }
    return true;
  };
  // Links made here are present for every run of the row. Otherwise they are made further down,
  // after the first --incremental run has recorded the folder without them.
  if (!linkedBetweenRuns)
    QVERIFY(makeLinks());

  QStringList arguments{places.plugins(), places.repository()};
  if (incrementalTwice) {
    // The result of this first run is not checked, since it already exits with 1 when the link
    // exists. The row is about the second run, which uses the same arguments.
    arguments.prepend("--incremental");
    harness::run(arguments);
  }
  if (linkedBetweenRuns)
    QVERIFY(makeLinks());
  const DepotBuildResult result = harness::run(arguments);
  QVERIFY2(result.exitedNormally() && result.exitCode == exitCode, qPrintable(result.describe()));
  const QString err = compareLines("stderr", places.expand(stderrLines), result.errorLines());
  QVERIFY2(err.isEmpty(), qPrintable(err));

  const QString archive = places.repository() + "/A/" + harness::archiveName();
  // This finds the private text when it was stored uncompressed, under whatever name. A compressed
  // copy would not show up here and is caught by the check of the entry names below.
  QVERIFY2(!harness::readFile(archive).contains(secret.left(20)), "the private file's bytes are in the archive");
  const QMap<QString, QByteArray> entries = archiveEntries(archive);
  // These checks also give the later ones their meaning: each row expects docs/readme.txt, so an
  // unreadable archive with its empty map fails here and cannot pass as one without the refused
  // link. Reading the file on disk follows links, which gives the bytes an alias should hold.
  for (const QString &name : packed) {
    QVERIFY2(entries.contains(name), qPrintable(name + " missing; entries: " + entries.keys().join(", ")));
    QCOMPARE(entries.value(name), harness::readFile(places.plugins() + "/A/" + name));
  }
  for (const QString &name : notPacked)
    QVERIFY2(!entries.contains(name), qPrintable(name + " was packed"));
  // The folder itself is consistent: only the link was refused.
  QVERIFY(!QFileInfo::exists(places.repository() + "/.depotbuild-incomplete"));
}

void TestIntegrity::secondRunOnOneRepositoryIsRefused() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), {"A=single", "B=pair"}, &error), qPrintable(error));

  // The process is started directly because the test has to act while it is running, whereas
  // harness::run returns the result of a finished run.
  QProcess first;
  first.setProcessEnvironment(harness::environment());
  first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  first.start(harness::depotBuildExecutable(), {places.plugins(), places.repository()});
  QVERIFY(first.waitForStarted());
  const QString holder = QStringLiteral("pid %1 on ").arg(first.processId());
  // Stopped as soon as it names itself in the lock file: it holds the lock from then on.
  QElapsedTimer waited;
  waited.start();
  // The loop ends when the lock file begins with this process's number, when the process has
  // ended, or after 20 seconds. The pause is only 200 microseconds because a build of two small
  // folders is short and has to be caught before it is over.
  while (!harness::readFile(places.repository() + "/.depotbuild.lock").startsWith(holder.toUtf8()) &&
         first.state() == QProcess::Running && waited.elapsed() < 20000)
    QThread::usleep(200);
  QVERIFY2(first.state() == QProcess::Running, "the first run never named itself in .depotbuild.lock");
  // SIGSTOP cannot be caught or ignored. The frozen process keeps its lock for as long as the next
  // two runs take, so the outcome does not depend on the speed of the machine.
  QVERIFY(::kill(pid_t(first.processId()), SIGSTOP) == 0);

  // The buffer starts out as zeros and its last byte is never offered to gethostname, so the text
  // is terminated even if a long name is cut off.
  char host[256] = {};
  QVERIFY(::gethostname(host, sizeof host - 1) == 0);
  // The holder text already ends in "on ", so the host name follows it directly. The start time is
  // not known here and is left open.
  const QString busy = QStringLiteral("depotBuild: \"{D}\" is in use by another depotBuild run: %1%2, started {ANY}")
                           .arg(holder, QString::fromLocal8Bit(host));
  // Both results are collected while the first run is frozen but checked only after it has been
  // continued. A failing QVERIFY returns from the function at once, and would otherwise leave the
  // process stopped.
  const DepotBuildResult second = harness::run({places.plugins(), places.repository()});
  const DepotBuildResult verify = harness::run({"--verify", places.repository()});
  ::kill(pid_t(first.processId()), SIGCONT);
  QVERIFY(first.waitForFinished(60000));

  QVERIFY2(second.failedCleanly() && second.exitCode == 1, qPrintable(second.describe()));
  QString err = compareLines("stderr", {places.expand(busy)}, second.errorLines());
  QVERIFY2(err.isEmpty(), qPrintable(err));
  QVERIFY2(verify.failedCleanly() && verify.exitCode == 1, qPrintable(verify.describe()));
  err = compareLines("stderr", {places.expand(busy)}, verify.errorLines());
  QVERIFY2(err.isEmpty(), qPrintable(err));

  // The first run, undisturbed, finishes a repository whose checksums hold.
  QCOMPARE(first.exitStatus(), QProcess::NormalExit);
  // The two refused runs must not have disturbed the first one: it ends with 0, its checksums
  // agree and no mark is left.
  QCOMPARE(first.exitCode(), 0);
  QCOMPARE(disagreement(places.repository()), QString());
  QVERIFY(!QFileInfo::exists(places.repository() + "/.depotbuild-incomplete"));
}

// The rule under test is that a kill leaves the repository either marked as incomplete or with
// checksums that agree. Disagreeing without the mark is the one state that must not occur, since
// the next --incremental run would trust it.
void TestIntegrity::killedRunsLeaveTheFolderMarkedOrAgreeing() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  const int folders = 6;
  QStringList descriptions;
  for (int i = 0; i < folders; ++i)
    descriptions << QStringLiteral("F%1=single").arg(i);
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), descriptions, &error), qPrintable(error));
  quint32 seed = 1;
  // Each call raises the seed, and each folder adds its own number: the first call uses seeds 200
  // to 205, the next 300 to 305. No text is ever repeated, so every run has all six archives to
  // pack again, each from 2 MiB of text.
  const auto changeEveryFolder = [&] {
    ++seed;
    for (int i = 0; i < folders; ++i)
      if (!harness::writeFile(places.plugins() + QStringLiteral("/F%1/text.txt").arg(i),
                              wordText(seed * 100 + i, 2 << 20)))
        return false;
    return true;
  };
  QVERIFY(changeEveryFolder());
  // --incremental: the mode that trusts the checksum files a killed run may leave.
  const QStringList arguments{"--incremental", "--jobs", "2", places.plugins(), places.repository()};
  const DepotBuildResult first = harness::run(arguments);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // The measured time sets the moments of the kills, with at least 50 ms assumed. For a run of 800
  // ms the ten delays go from 5 ms to 725 ms in steps of 80 ms.
  const qint64 runTime = qMax<qint64>(first.elapsedMs, 50);

  int marked = 0;
  const int kills = 10;
  for (int k = 0; k < kills; ++k) {
    QVERIFY(changeEveryFolder());
    // From the start of the run to near its end.
    const qint64 delay = 5 + runTime * k / kills;
    QProcess run;
    run.setProcessEnvironment(harness::environment());
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Nobody reads this output while the test sleeps, so it is discarded and the run cannot block
    // on a full pipe.
    run.setStandardOutputFile(QProcess::nullDevice());
    run.start(harness::depotBuildExecutable(), arguments);
    QVERIFY(run.waitForStarted());
    QThread::msleep(quint64(delay));
    ::kill(pid_t(run.processId()), SIGKILL);
    // The process has to be gone before the folder is examined, or it could still change under the
    // checks. SIGKILL leaves the run no chance to clean up after itself.
    QVERIFY(run.waitForFinished(60000));

    const bool isMarked = QFileInfo::exists(places.repository() + "/.depotbuild-incomplete");
    marked += isMarked ? 1 : 0;
    // A marked folder may disagree, because the mark tells the next run to distrust it. Without
    // the mark the checksums have to hold as they are.
    if (!isMarked) {
      const QString disagrees = disagreement(places.repository());
      QVERIFY2(disagrees.isEmpty(),
               qPrintable(QStringLiteral("killed after %1 ms, not marked: %2").arg(delay).arg(disagrees)));
    }

    // The next run repairs: everything agrees, nothing is marked, every archive holds today's files.
    const DepotBuildResult repair = harness::run(arguments);
    QVERIFY2(repair.succeeded(), qPrintable(repair.describe()));
    QVERIFY(!QFileInfo::exists(places.repository() + "/.depotbuild-incomplete"));
    QCOMPARE(disagreement(places.repository()), QString());
    // This is checked only after the repair: a killed run may leave temporary files, but the next
    // run has to remove them.
    const QStringList leftovers = temporaryLeftovers(places.repository());
    QVERIFY2(leftovers.isEmpty(),
             qPrintable(QStringLiteral("killed after %1 ms, left: %2").arg(delay).arg(leftovers.join(", "))));
    for (int i = 0; i < folders; ++i) {
      const QString folder = QStringLiteral("F%1").arg(i);
      // The checksums would agree for an outdated archive too, so the packed text itself is
      // compared with the file on disk. A missing archive or entry gives empty bytes, which do not
      // match either.
      const QByteArray packed =
          archiveEntries(places.repository() + '/' + folder + '/' + harness::archiveName()).value("text.txt");
      QVERIFY2(crcOf(packed) == crcOf(harness::readFile(places.plugins() + '/' + folder + "/text.txt")),
               qPrintable(folder + ": the archive holds an old text.txt"));
    }
    // The program's own check has to come to the same result as sha256sum did above.
    const DepotBuildResult verify = harness::run({"--verify", places.repository()});
    QVERIFY2(verify.succeeded(), qPrintable(verify.describe()));
  }
  // The number of marked folders depends on the machine's speed. It is printed so that a slow
  // drift towards zero can be noticed before the check below fails.
  qInfo("a run takes %lld ms; %d of %d kills left the folder marked", runTime, marked, kills);
  // Most kills land while the run changes the folder.
  QVERIFY2(marked > 0, "no kill found the folder marked: the fixture is too small to be caught mid-run");
}

// A .sha256 newer than its archive is trusted by --incremental; in a marked folder it may be
// one that a killed run left, so the repair hashes every archive.
void TestIntegrity::runIntoAMarkedFolderTrustsNoChecksumFile() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), {"A=single", "B=pair"}, &error), qPrintable(error));
  const QStringList arguments{"--incremental", places.plugins(), places.repository()};
  const DepotBuildResult first = harness::run(arguments);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // The hash is replaced after the build, which makes the .sha256 newer than its archive, just
  // what --incremental would accept. The mark added next is the only sign that it must not.
  QVERIFY(damage(places, "stale:A", &error));
  QVERIFY(damage(places, "mark", &error));

  const DepotBuildResult repair = harness::run(arguments);
  QVERIFY2(repair.succeeded(), qPrintable(repair.describe()));
  // The plug-in folder did not change between the runs, so this can hold only if the archive of A
  // was hashed again and its .sha256 replaced.
  QCOMPARE(disagreement(places.repository()), QString());
  QVERIFY(!QFileInfo::exists(places.repository() + "/.depotbuild-incomplete"));
}

void TestIntegrity::leftoversOfAKilledRunAreRemoved_data() {
  QTest::addColumn<bool>("marked");
  QTest::addColumn<QStringList>("leftovers");
  QTest::addColumn<QStringList>("kept");
  // Each name is a dot, the name of a file that depotBuild writes, another dot and six letters or
  // digits. The names to be kept each miss one part: .htaccess has no such ending, "toolong1" has
  // eight characters, and notes.txt is not a file depotBuild writes.
  const QStringList ours{"..depotbuild-manifest.q7Zx2a",
                         ".server.xml.Ab12Cd",
                         ".SHA256SUMS.minisig.x0x0x0",
                         ".list.php.kK3mN0",
                         "A/.{A}.Pq9rS8",
                         "A/.{A}.sha256.Tu7vW6"};
  // Not ours: a site's own hidden files, and names only like a temporary file.
  const QStringList others{".htaccess", ".server.xml.toolong1", "A/.notes.txt.Ab12Cd"};
  // The manifest is written after the mark is cleared: a kill there leaves an unmarked folder.
  QTest::newRow("unmarked folder") << false << ours << others;
  // The same files are expected to go in both cases, so the cleaning must not depend on the mark.
  QTest::newRow("marked folder") << true << ours << others;
}

void TestIntegrity::leftoversOfAKilledRunAreRemoved() {
  QFETCH(bool, marked);
  QFETCH(QStringList, leftovers);
  QFETCH(QStringList, kept);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), {"A=single"}, &error), qPrintable(error));
  const QStringList arguments{"--incremental", places.plugins(), places.repository()};
  const DepotBuildResult first = harness::run(arguments);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // The name is taken by value because replace() changes it in place, and the loops use the
  // original name in their messages.
  const auto pathOf = [&](QString name) {
    return places.repository() + '/' + name.replace(QLatin1String("{A}"), harness::archiveName());
  };
  // The files are placed after a complete first run. The second run then has no changed plug-in to
  // pack, and still has to find and remove them.
  for (const QString &name : leftovers + kept)
    QVERIFY(harness::writeFile(pathOf(name), "partial"));
  if (marked)
    QVERIFY(damage(places, "mark", &error));

  const DepotBuildResult next = harness::run(arguments);
  QVERIFY2(next.succeeded(), qPrintable(next.describe()));
  for (const QString &name : leftovers)
    QVERIFY2(!QFileInfo::exists(pathOf(name)), qPrintable(name + " is still there"));
  for (const QString &name : kept)
    QVERIFY2(QFileInfo::exists(pathOf(name)), qPrintable(name + " was removed"));
  // Removing the temporary files must not have touched the archives or their checksum files.
  QCOMPARE(disagreement(places.repository()), QString());
}

void TestIntegrity::verifyNamesEveryMismatch_data() {
  QTest::addColumn<QStringList>("damages");
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("workingFolder");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QStringList>("stdoutLines");
  QTest::addColumn<QStringList>("stderrLines");

  const QStringList atD{"--verify", "{D}"};
  // The same number stands in both places, so a single arg("B") fills in the archive's path and
  // that of its .sha256. The hashes are left open because they depend on the archive's bytes.
  const QString shaDiffers =
      QStringLiteral("depotBuild: {D}/%1/{A}: its SHA-256 is {ANY}, {D}/%1/{A}.sha256 says {ANY}");
  const QString sumsDiffers = QStringLiteral("depotBuild: {D}/%1/{A}: its SHA-256 is {ANY}, {D}/SHA256SUMS says {ANY}");
  const QString crc = QStringLiteral("depotBuild: {D}/%1/{A}: entry blob.bin does not match its CRC-32");
  QTest::newRow("all agree") << QStringList() << atD << QString() << 0
                             << QStringList{"verified 2 archives in \"{D}\": all agree"} << QStringList();
  // Without a folder argument the working folder is checked, and the summary still names it by its
  // full path.
  QTest::newRow("without a folder: the working folder")
      << QStringList() << QStringList{"--verify"} << "{D}" << 0
      << QStringList{"verified 2 archives in \"{D}\": all agree"} << QStringList();
  // One changed byte counts as three mismatches, because the .sha256, the line in SHA256SUMS and
  // the CRC inside the archive are each compared on their own.
  QTest::newRow("a byte of an archive changed")
      << QStringList{"flip:B"} << atD << QString() << 1 << QStringList{"verified 2 archives in \"{D}\": 3 mismatches"}
      << QStringList{shaDiffers.arg("B"), sumsDiffers.arg("B"), crc.arg("B")};
  // The checksum files cannot see this; only the entry's CRC can.
  QTest::newRow("a damaged archive with checksums that match it")
      << QStringList{"fliprehash:A"} << atD << QString() << 1
      << QStringList{"verified 2 archives in \"{D}\": 1 mismatches"} << QStringList{crc.arg("A")};
  // Only the .sha256 is wrong here. The line in SHA256SUMS and the CRC still hold, so there is one
  // mismatch, and the message names the file that disagrees.
  QTest::newRow("a stale .sha256") << QStringList{"stale:A"} << atD << QString() << 1
                                   << QStringList{"verified 2 archives in \"{D}\": 1 mismatches"}
                                   << QStringList{shaDiffers.arg("A")};
  QTest::newRow("a missing .sha256") << QStringList{"rmsum:B"} << atD << QString() << 1
                                     << QStringList{"verified 2 archives in \"{D}\": 1 mismatches"}
                                     << QStringList{"depotBuild: {D}/B/{A}: no valid {D}/B/{A}.sha256"};
  QTest::newRow("an archive SHA256SUMS does not list")
      << QStringList{"dropline:A"} << atD << QString() << 1
      << QStringList{"verified 2 archives in \"{D}\": 1 mismatches"}
      << QStringList{"depotBuild: {D}/A/{A}: not listed in {D}/SHA256SUMS"};
  // The summary still says 2 archives: it counts those present in the repository, not the lines in
  // SHA256SUMS.
  QTest::newRow("SHA256SUMS lists an archive that is not there")
      << QStringList{"extraline:Gone"} << atD << QString() << 1
      << QStringList{"verified 2 archives in \"{D}\": 1 mismatches"}
      << QStringList{"depotBuild: {D}/SHA256SUMS: lists Gone/{A}, which is not in the repository"};
  // The mark is not counted as a mismatch, yet it makes the exit code 1: the checksums agree, but
  // the run that should have finished the folder did not.
  QTest::newRow("a folder marked incomplete")
      << QStringList{"mark"} << atD << QString() << 1 << QStringList{"verified 2 archives in \"{D}\": 0 mismatches"}
      << QStringList{"depotBuild: \"{D}\" is marked incomplete: a depotBuild run on it did not finish; run "
                     "depotBuild again"};
  // This is a wrong command line and not a failed check, so the exit code is 2, nothing goes to
  // standard output, and the usage line is the one for --verify.
  QTest::newRow("two folders") << QStringList() << QStringList{"--verify", "{D}", "{P}"} << QString() << 2
                               << QStringList()
                               << QStringList{"depotBuild: --verify takes one folder, the repository, not 2 arguments",
                                              "depotBuild --verify [destinationDir]"};
}

void TestIntegrity::verifyNamesEveryMismatch() {
  QFETCH(QStringList, damages);
  QFETCH(QStringList, arguments);
  QFETCH(QString, workingFolder);
  QFETCH(int, exitCode);
  QFETCH(QStringList, stdoutLines);
  QFETCH(QStringList, stderrLines);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), {"A=single", "B=pair"}, &error), qPrintable(error));
  // Random bytes are stored, not deflated: a byte of them can be found and changed in the archive.
  for (const QString folder : {"A", "B"}) {
    QByteArray blob(256 * 1024, Qt::Uninitialized);
    // Fixed seeds make the bytes the same on every run, and the different ones give A and B
    // different contents.
    QRandomGenerator generator(folder == "A" ? 3 : 4);
    for (char &c : blob)
      c = char(generator.bounded(256));
    QVERIFY(harness::writeFile(places.plugins() + '/' + folder + "/blob.bin", blob));
  }
  // The build must succeed before any damage is done, so that each mismatch reported later comes
  // from the row's own damage.
  const DepotBuildResult build = harness::run({places.plugins(), places.repository()});
  QVERIFY2(build.succeeded(), qPrintable(build.describe()));
  for (const QString &what : damages)
    QVERIFY2(damage(places, what, &error), qPrintable(error));
  // Read after the damage, so the comparison at the end shows only what --verify itself may have
  // changed.
  const QByteArray sumsBefore = harness::readFile(places.repository() + "/SHA256SUMS");

  const DepotBuildResult result = harness::run(places.expand(arguments), places.expand(workingFolder));
  QVERIFY2(result.exitedNormally() && result.exitCode == exitCode, qPrintable(result.describe()));
  // compareLines returns a description of the difference, or an empty string when the lines fit
  // the expected ones.
  const QString out = compareLines("stdout", places.expand(stdoutLines), result.outputLines());
  QVERIFY2(out.isEmpty(), qPrintable(out + "\n" + result.describe()));
  const QString err = compareLines("stderr", places.expand(stderrLines), result.errorLines());
  QVERIFY2(err.isEmpty(), qPrintable(err));
  // Checking writes nothing.
  QCOMPARE(harness::readFile(places.repository() + "/SHA256SUMS"), sumsBefore);
}

QTEST_GUILESS_MAIN(TestIntegrity)
#include "tst_depotbuild_integrity.moc"
