// depotBuild loses nothing and does not crash: a full disk, a library whose
// initialisation throws, names that are not UTF-8. Each case starts from a good
// repository folder made by a first run and checks what the second run leaves.
#include <QDirIterator>
#include <QDomDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DepotBuildHarness.h"
#include "SmallDisk.h"

namespace {

using harness::catalogueEntries;
using harness::compareLines;
using harness::Places;

// Every file below folder by raw path, with its bytes; the disk's filler left out.
QMap<QByteArray, QByteArray> snapshot(const QString &folder) {
  QMap<QByteArray, QByteArray> files;
  // QDirIterator would not see names that are not UTF-8; find(1) does.
  QProcess find;
  find.start("find", {folder, "-type", "f", "-print0"});
  find.waitForFinished(60000);
  for (const QByteArray &path : find.readAllStandardOutput().split('\0')) {
    if (path.isEmpty() || path.endsWith("/.smalldisk-filler"))
      continue;
    const int fd = ::open(path.constData(), O_RDONLY);
    QByteArray content;
    if (fd >= 0) {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, int(n));
      ::close(fd);
    }
    files.insert(path, content);
  }
  return files;
}

QByteArray randomBytes(int size) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(11);
  for (int i = 0; i < size; ++i)
    bytes[i] = char(generator.bounded(256));
  return bytes;
}

bool writeRaw(const QByteArray &path, const QByteArray &content) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
  return ::close(fd) == 0 && written;
}

bool makeFolder(const QByteArray &path) { return ::mkdir(path.constData(), 0755) == 0 || errno == EEXIST; }

// Changes made between the two runs:
//   rm:PATH            delete a file          edit:PATH         overwrite a file by hand
//   clear:PATH         empty a folder         random:PATH:BYTES a file of random bytes
//   rawfile:PATH       an empty file          rawlib:FOLDER:FIXTURE FOLDER/lib/orvia/lib<FIXTURE>.so
// Paths go through Places::bytes, so %E9 makes a Latin-1 byte.
bool applyChange(const Places &places, const QString &change, QString *error) {
  const int colon = change.indexOf(':');
  const QString what = change.left(colon);
  QString argument = change.mid(colon + 1);
  QString extra;
  if (what == "random" || what == "rawlib") {
    extra = argument.section(':', -1);
    argument = argument.section(':', 0, -2);
  }
  const QByteArray path = places.bytes(argument);
  bool ok = false;
  if (what == "rm") {
    ok = ::unlink(path.constData()) == 0;
  } else if (what == "edit") {
    ok = writeRaw(path, "edited by hand\n");
  } else if (what == "clear") {
    ok = QDir(QFile::decodeName(path)).removeRecursively() && QDir().mkpath(QFile::decodeName(path));
  } else if (what == "random") {
    ok = writeRaw(path, randomBytes(extra.toInt()));
  } else if (what == "rawfile") {
    ok = writeRaw(path, QByteArray());
  } else if (what == "rawlib") {
    const QByteArray lib = path + "/lib";
    const QByteArray orvia = lib + "/orvia";
    ok = makeFolder(path) && makeFolder(lib) && makeFolder(orvia) &&
         writeRaw(orvia + "/lib" + extra.toUtf8() + ".so", harness::readFile(harness::fixtureLibrary(extra)));
  }
  if (!ok && error)
    *error = QStringLiteral("%1: %2").arg(change, QString::fromLocal8Bit(strerror(errno)));
  return ok;
}

QString describeFiles(const QMap<QByteArray, QByteArray> &files) {
  QStringList lines;
  for (auto it = files.constBegin(); it != files.constEnd(); ++it)
    lines << QString::fromLatin1(it.key()) + QStringLiteral(" (%1 bytes)").arg(it.value().size());
  return lines.join("\n  ");
}

} // namespace

class TestNothingLost : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void secondRunKeepsWhatItCannotReplace_data();
  void secondRunKeepsWhatItCannotReplace();
};

void TestNothingLost::secondRunKeepsWhatItCannotReplace_data() {
  QTest::addColumn<QStringList>("folders"); // plug-in folders of the first, good run
  QTest::addColumn<QStringList>("changes"); // applied after it
  QTest::addColumn<qint64>("leaveFree");    // -1: no small disk; else {D} is a full tmpfs with this much left
  QTest::addColumn<QString>("locale");      // LC_ALL of the second run; empty: no locale variable at all
  QTest::addColumn<bool>("succeeds");
  QTest::addColumn<QStringList>("stdoutLines");
  QTest::addColumn<QStringList>("stderrLines");
  QTest::addColumn<QStringList>("replaced");  // files of {D} the second run may rewrite; all others stay byte for byte
  QTest::addColumn<QStringList>("catalogue"); // expected entries after the run; empty: not checked
  QTest::addColumn<bool>("marked");           // the run leaves {D} marked incomplete

  const QString done = QStringLiteral("Output stored in \"{D}\" ");
  // A cleared plug-ins folder leaves A's archive stale, named but kept.
  const QString staleA =
      QStringLiteral("depotBuild: \"{D}/A/{A}\" kept: no plugin folder of this run produced it (--prune removes it)");
  const QStringList noLines;

  // Old catalogue with an entry; the second run has nothing to pack and only the catalogue to write.
  QTest::newRow("disk full writing server.xml")
      << QStringList{"A=single"} << QStringList{"clear:{P}"} << qint64(0) << "C.UTF-8" << false << noLines
      << QStringList{staleA, "depotBuild: cannot write \"{D}/server.xml\": No space left on device", done}
      << QStringList() << QStringList{"Single Plugin@A"} << true;
  // The new archive no longer fits beside the old one.
  QTest::newRow("disk full writing an archive")
      << QStringList{"A=single"} << QStringList{"random:{P}/A/big.bin:1500000"} << qint64(256 * 1024) << "C.UTF-8"
      << false << noLines
      << QStringList{"Failed to zip archive", "depotBuild: {...}{D}/A/{A}{...}: No space left on device"}
      << QStringList() << QStringList{"Single Plugin@A"} << true;
  // Eight pages left, the old index gone: the short catalogue and its index fit,
  // pluginserver.php (seven pages) does not.
  QTest::newRow("disk full deploying a script")
      << QStringList{"A=single"}
      << QStringList{"clear:{P}", "rm:{D}/pluginserver.php", "rm:{D}/server.xml.index.sqlite"} << qint64(32768)
      << "C.UTF-8" << false << noLines
      << QStringList{staleA,
                     "depotBuild: cannot copy pluginserver.php to \"{D}/pluginserver.php\": No space left on device",
                     done}
      << QStringList{"{D}/server.xml", "{D}/server.xml.index.sqlite"} << QStringList() << true;

  QTest::newRow("plug-in whose registration throws")
      << QStringList{"A=single", "B=single", "C=pair"}
      << QStringList{"clear:{P}/B", "edit:{D}/list.php", "rawlib:{P}/B:throwing"} << qint64(-1) << "C.UTF-8" << true
      << QStringList{"failed to load plugin {P}/B/lib/orvia/libthrowing.so: fixture registration throws on purpose"}
      << QStringList{"depotBuild: keeping edited \"{D}/list.php\": it is out of date", done}
      << QStringList{"{D}/server.xml", "{D}/server.xml.index.sqlite",
                     "{D}/A/{A}",      "{D}/B/{A}",
                     "{D}/C/{A}",      "{D}/B/{A}.sha256",
                     "{D}/SHA256SUMS"}
      << QStringList{"Single Plugin@A", "Pair First@C", "Pair Second@C"} << false;
  QTest::newRow("plug-in whose registration throws an int")
      << QStringList{"A=single", "B=single", "C=pair"} << QStringList{"clear:{P}/B", "rawlib:{P}/B:throwingint"}
      << qint64(-1) << "C.UTF-8" << true
      << QStringList{"failed to load plugin {P}/B/lib/orvia/libthrowingint.so: the library's initialisation threw "
                     "an exception that is not a std::exception"}
      << QStringList{done} << QStringList{"{D}/server.xml", "{D}/server.xml.index.sqlite",
                                          "{D}/A/{A}",      "{D}/B/{A}",
                                          "{D}/C/{A}",      "{D}/B/{A}.sha256",
                                          "{D}/SHA256SUMS"}
      << QStringList{"Single Plugin@A", "Pair First@C", "Pair Second@C"} << false;

  for (const QString &locale : {QString(), QStringLiteral("C.UTF-8"), QStringLiteral("C")}) {
    const QString suffix = locale.isEmpty() ? QStringLiteral(", no locale set") : ", LC_ALL=" + locale;
    QTest::newRow(qPrintable("Latin-1 plug-in folder name" + suffix))
        << QStringList{"A=single"} << QStringList{"rawlib:{P}/Caf%E9:pair"} << qint64(-1) << locale << false << noLines
        << QStringList{"depotBuild: plugin folder \"{P}/Caf\\xe9\" skipped: its name is not valid UTF-8", done}
        << QStringList{"{D}/server.xml", "{D}/server.xml.index.sqlite", "{D}/A/{A}"} << QStringList{"Single Plugin@A"}
        << false;
    QTest::newRow(qPrintable("Latin-1 file name in a plug-in folder" + suffix))
        << QStringList{"A=single"} << QStringList{"rawfile:{P}/A/lib/notes-%E9.txt"} << qint64(-1) << locale << false
        << noLines
        << QStringList{"Failed to zip archive", "depotBuild: {P}/A/lib/notes-\\xe9.txt: the name is not valid UTF-8, "
                                                "so no archive can hold it as it is"}
        << QStringList() << QStringList{"Single Plugin@A"} << true;
    QTest::newRow(qPrintable("Latin-1 folder name inside a plug-in folder" + suffix))
        << QStringList{"A=single", "B=pair"} << QStringList{"rawlib:{P}/B/%FCber:single"} << qint64(-1) << locale
        << false << noLines
        << QStringList{"Failed to zip archive",
                       "depotBuild: {P}/B/\\xfcber: the name is not valid UTF-8, so no archive can hold it as it is"}
        << QStringList{"{D}/A/{A}"} << QStringList{"Single Plugin@A", "Pair First@B", "Pair Second@B"} << true;
  }
}

void TestNothingLost::secondRunKeepsWhatItCannotReplace() {
  QFETCH(QStringList, folders);
  QFETCH(QStringList, changes);
  QFETCH(qint64, leaveFree);
  QFETCH(QString, locale);
  QFETCH(bool, succeeds);
  QFETCH(QStringList, stdoutLines);
  QFETCH(QStringList, stderrLines);
  QFETCH(QStringList, replaced);
  QFETCH(QStringList, catalogue);
  QFETCH(bool, marked);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  SmallDisk disk;
  if (leaveFree >= 0) {
    if (!SmallDisk::inPrivateMountNamespace())
      QSKIP("needs a private mount namespace (run through private-mount-namespace)");
    QVERIFY2(disk.mount(places.repository(), 4 * 1024 * 1024), qPrintable(disk.errorString()));
  }

  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), folders, &error), qPrintable(error));
  const DepotBuildResult first = harness::run({places.plugins(), places.repository()});
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  for (const QString &change : changes)
    QVERIFY2(applyChange(places, change, &error), qPrintable(error));
  const QMap<QByteArray, QByteArray> before = snapshot(places.repository());
  if (leaveFree >= 0)
    QVERIFY2(disk.fillLeaving(leaveFree), qPrintable(disk.errorString()));

  QProcessEnvironment environment = harness::environment();
  for (const char *name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"})
    environment.remove(QString::fromLatin1(name));
  if (!locale.isEmpty())
    environment.insert("LC_ALL", locale);
  const DepotBuildResult second = harness::run({places.plugins(), places.repository()}, QString(), environment);

  QVERIFY2(second.finished && second.exitStatus == QProcess::NormalExit, qPrintable(second.describe()));
  QVERIFY2(succeeds ? second.exitCode == 0 : second.exitCode != 0, qPrintable(second.describe()));
  const QString out = compareLines("stdout", places.expand(stdoutLines), second.outputLines());
  QVERIFY2(out.isEmpty(), qPrintable(out));
  const QString err = compareLines("stderr", places.expand(stderrLines), second.errorLines());
  QVERIFY2(err.isEmpty(), qPrintable(err));

  // The same files as before (no temporary file left, nothing lost), and each one that
  // the run may not replace byte for byte as it was.
  QMap<QByteArray, QByteArray> after = snapshot(places.repository());
  // A failed write leaves the mark that makes the next run repair the folder; nothing else is new.
  QCOMPARE(after.remove(QFile::encodeName(places.repository() + "/.depotbuild-incomplete")) == 1, marked);
  // A file the run may replace that a change removed before it may be there again.
  for (const QString &path : replaced)
    if (!before.contains(places.bytes(path)))
      after.remove(places.bytes(path));
  QVERIFY2(after.keys() == before.keys(),
           qPrintable("before:\n  " + describeFiles(before) + "\nafter:\n  " + describeFiles(after)));
  QSet<QByteArray> mayChange;
  for (const QString &path : replaced)
    mayChange.insert(places.bytes(path));
  // Each run writes its own pid and start time into the lock file.
  mayChange.insert(QFile::encodeName(places.repository() + "/.depotbuild.lock"));
  // The manifest describes the archives and the catalogue as the run left them; it is no part of the repository.
  mayChange.insert(places.bytes("{D}/.depotbuild-manifest"));
  for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
    if (!mayChange.contains(it.key()))
      QVERIFY2(after.value(it.key()) == it.value(), it.key().constData());
  }
  if (!catalogue.isEmpty())
    QCOMPARE(catalogueEntries(harness::readFile(places.repository() + "/server.xml")), catalogue);
}

QTEST_GUILESS_MAIN(TestNothingLost)
#include "tst_depotbuild_nothinglost.moc"
