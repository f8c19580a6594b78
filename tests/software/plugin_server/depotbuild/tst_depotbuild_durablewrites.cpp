// Every file depotBuild replaces goes through a temporary file, fsync and rename. With the
// fault-injection library one of those calls fails on one named file: the run must say
// which path and why, end with a non-zero status, and leave the previous file as it was.
#include <QDir>
#include <QDirIterator>
#include <QtTest>

#include "DepotBuildHarness.h"

namespace {

using harness::Places;

// Hidden temporary files (".NAME.XXXXXX") left anywhere below folder.
QStringList leftovers(const QString &folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = it.fileName();
    if (name.startsWith('.') && name.count('.') >= 2 && !name.startsWith(QLatin1String(".depotbuild")))
      found << path;
  }
  return found;
}

} // namespace

class TestDurableWrites : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void failedCallKeepsThePreviousFile_data();
  void failedCallKeepsThePreviousFile();
};

void TestDurableWrites::failedCallKeepsThePreviousFile_data() {
  QTest::addColumn<QString>("call");
  QTest::addColumn<QString>("target");    // path of the file below {D}
  QTest::addColumn<bool>("absentBefore"); // removed before the second run (a script is copied only when missing)
  QTest::addColumn<QString>("message");   // a line of stderr naming the path; the reason follows

  struct Target {
    const char *name;
    const char *path;
    bool absent;
    const char *message;
  };
  const Target targets[] = {
      {"archive", "{D}/A/{A}", false, "depotBuild: {...}{D}/A/{A}{...}: "},
      {".sha256", "{D}/A/{A}.sha256", false, "depotBuild: cannot write \"{D}/A/{A}.sha256\": "},
      {"SHA256SUMS", "{D}/SHA256SUMS", false, "depotBuild: cannot write \"{D}/SHA256SUMS\": "},
      {"server.xml", "{D}/server.xml", false, "depotBuild: cannot write \"{D}/server.xml\": "},
      {"index", "{D}/server.xml.index.sqlite", false,
       "depotBuild: cannot write the catalogue index {D}/server.xml.index.sqlite: "},
      {"script", "{D}/list.php", true, "depotBuild: cannot copy list.php to \"{D}/list.php\": "},
  };
  for (const char *call : {"write", "fsync", "rename"})
    for (const Target &target : targets)
      QTest::newRow(qPrintable(QStringLiteral("%1 of the %2 fails").arg(call, target.name)))
          << call << target.path << target.absent << target.message;
}

void TestDurableWrites::failedCallKeepsThePreviousFile() {
  QFETCH(QString, call);
  QFETCH(QString, target);
  QFETCH(bool, absentBefore);
  QFETCH(QString, message);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(harness::makePluginFolders(places.plugins(), {"A=single"}, &error), qPrintable(error));
  const DepotBuildResult first = harness::run({places.plugins(), places.repository()});
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));

  // The second run has something new for every file: a changed archive, a new plug-in.
  QVERIFY(harness::writeFile(places.plugins() + "/A/notes.txt", "added after the first run\n"));
  QVERIFY(harness::makePluginFolders(places.plugins(), {"B=pair"}, &error));
  const QString path = places.expand(target);
  if (absentBefore)
    QVERIFY(QFile::remove(path));
  const QByteArray before = harness::readFile(path);

  QProcessEnvironment environment = harness::environment();
  environment.insert("LD_PRELOAD", QStringLiteral(ORVIA_FAULT_INJECTION_LIBRARY));
  // Under AddressSanitizer the preloaded library comes before its runtime.
  environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
  environment.insert("ORVIA_FAULT_CALL", call);
  environment.insert("ORVIA_FAULT_FILE", path);
  const QString log = places.work + "/faults.log";
  environment.insert("ORVIA_FAULT_LOG", log);
  const DepotBuildResult second = harness::run({places.plugins(), places.repository()}, QString(), environment);

  // The call did fail: else the row tests nothing.
  QVERIFY2(harness::readFile(log).startsWith(call.toUtf8() + ' '), qPrintable(second.describe()));
  QVERIFY2(second.failedCleanly(), qPrintable(second.describe()));
  // SQLite writes the index's pages and says so in its own words.
  const bool sqliteWrite = call == QLatin1String("write") && target.endsWith(QLatin1String(".sqlite"));
  const QString pattern =
      places.expand(message) + (sqliteWrite ? QStringLiteral("disk I/O error") : QStringLiteral("Input/output error"));
  bool named = false;
  for (const QString &line : second.errorLines())
    named = named || harness::lineMatches(pattern, line);
  QVERIFY2(named, qPrintable("no line \"" + pattern + "\"\n" + second.describe()));
  QCOMPARE(QFileInfo::exists(path), !absentBefore);
  QVERIFY2(harness::readFile(path) == before, qPrintable(path + " changed"));
  QCOMPARE(leftovers(places.repository()), QStringList());
  // What the run could not finish, it leaves marked for the next one.
  QVERIFY(QFileInfo::exists(places.repository() + "/.depotbuild-incomplete"));
}

QTEST_GUILESS_MAIN(TestDurableWrites)
#include "tst_depotbuild_durablewrites.moc"
