// Faults around one run of depotUpload: a full disk under the repository, a
// published site that cannot be read, a WebDAV server that does not answer the
// folder test. Whatever happens, nothing already written is lost, the run ends
// by itself, and its exit status says that something failed.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "TlsTestServer.h"
#include "SmallDisk.h"
#include "TestCertificates.h"
#include "UploaderProcess.h"
#include "ScriptedSiteTest.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// Every element carries at most one attribute, so the rewrite gives these bytes back.
const QByteArray LocalDescription = "<server>\n <plugins>\n  <plugin name=\"A\"/>\n </plugins>\n</server>\n";
const QByteArray DataArchive = "PK\x05\x06 stands for an archive";

QByteArray publishedDescription(int entries) {
  QByteArray text = "<server>\n <plugins>\n";
  for (int i = 0; i < entries; ++i)
    text += "  <plugin name=\"R" + QByteArray::number(i) + "\" desc=\"" + QByteArray(200, 'd') + "\"/>\n";
  return text + " </plugins>\n</server>\n";
}

QByteArray contentOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class UploadFaultsTest : public ScriptedSiteTest {
  Q_OBJECT

private slots:
  void initTestCase();
  void nothingLost_data();
  void nothingLost();
};

void UploadFaultsTest::initTestCase() {
  const QString problem = prepareScriptedSite({QStringLiteral("getfault"), QStringLiteral("dav")});
  if (!problem.isEmpty())
    QFAIL(qPrintable(problem));
}

void UploadFaultsTest::nothingLost_data() {
  // fault: "disk" (a small tmpfs under the repository, diskLeft bytes left free),
  // "get" (the published site at www.getfault.example.test), "dav" (the WebDAV
  // host webdav.davfault.example.test); server: "silent", "reset" or a status.
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("server");
  QTest::addColumn<int>("diskLeft");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("problem"); // a pattern one line must match; "" for none
  QTest::addColumn<QString>("summary");
  QTest::addColumn<bool>("uploaded"); // the walk ran and published the folder

  const QString fetch =
      QStringLiteral(" fetching http://www\\.getfault\\.example\\.test/getfault/serverDescription\\.xml$");
  const QString noSpace =
      "^depotUpload: could not write repo/serverDescription\\.xml: No space left on device; the file is left as it is";
  const QString nothingDone = "summary: 0 files uploaded, 0 folders created, 1 failures";

  QTest::newRow("disk full") << "disk"
                             << "" << 0 << 1 << noSpace << nothingDone << false;
  QTest::newRow("disk full after one page") << "disk"
                                            << "" << 4096 << 1 << noSpace << nothingDone << false;

  QTest::newRow("published site silent") << "get"
                                         << "silent" << 0 << 1
                                         << "^depotUpload: no data moved for 1.5 s, the request timed out .*" + fetch
                                         << nothingDone << false;
  QTest::newRow("published site resets") << "get"
                                         << "reset" << 0 << 1 << "^depotUpload: .+" + fetch << nothingDone << false;
  QTest::newRow("published site 500") << "get"
                                      << "500" << 0 << 1 << "^depotUpload: server replied 500 Failing" + fetch
                                      << nothingDone << false;
  QTest::newRow("published site 503") << "get"
                                      << "503" << 0 << 1 << "^depotUpload: server replied 503 Failing" + fetch
                                      << nothingDone << false;
  QTest::newRow("nothing published: 404 goes on") << "get"
                                                  << "404" << 0 << 0 << ""
                                                  << "summary: 2 files uploaded, 2 folders created, 0 failures" << true;

  const QString untested = "^folder repo could not be tested$";
  QTest::newRow("folder test silent") << "dav"
                                      << "silent" << 0 << 1 << untested << nothingDone << false;
  QTest::newRow("folder test reset") << "dav"
                                     << "reset" << 0 << 1 << untested << nothingDone << false;
  QTest::newRow("folder test 500") << "dav"
                                   << "500" << 0 << 1 << untested << nothingDone << false;
}

void UploadFaultsTest::nothingLost() {
  QFETCH(QString, fault);
  QFETCH(QString, server);
  QFETCH(int, diskLeft);
  QFETCH(int, exitCode);
  QFETCH(QString, problem);
  QFETCH(QString, summary);
  QFETCH(bool, uploaded);

  const QString working = _scratch.filePath(QStringLiteral("row-%1").arg(++_rows));
  const QString repository = working + QStringLiteral("/repo");
  SmallDisk disk;
  if (fault == QLatin1String("disk"))
    QVERIFY2(disk.mount(repository, 256 * 1024), qPrintable(disk.errorString()));
  QVERIFY(QDir().mkpath(repository + QStringLiteral("/sub")));
  const QString localPath = repository + QStringLiteral("/serverDescription.xml");
  QVERIFY(writeFile(localPath, LocalDescription));
  QVERIFY(writeFile(repository + QStringLiteral("/sub/data-winx86.zip"), DataArchive));

  // Where the run publishes, and a server that misbehaves in the row's way.
  QString serverURL = domain();
  QString destination;
  QString remoteFolder;
  const bool tls = fault == QLatin1String("dav");
  TlsTestServer::Behaviour behaviour = TlsTestServer::Behaviour::Respond;
  if (server == QLatin1String("silent"))
    behaviour = tls ? TlsTestServer::Behaviour::SilentAfterHandshake : TlsTestServer::Behaviour::Silent;
  else if (server == QLatin1String("reset"))
    behaviour = TlsTestServer::Behaviour::ResetDuringBody;
  TlsTestServer faulty(behaviour, _davFaultIdentity);
  faulty.setPlainText(!tls);
  faulty.setResetAfterBodyBytes(0);
  const int status = server.toInt();
  faulty.setResponder([status](const QByteArray &head, const QByteArray &) {
    // Were anything but the first request answered badly, the run might go on: let it succeed.
    if (head.startsWith("GET ") || head.startsWith("PROPFIND "))
      return TlsTestServer::httpResponse(status, "Failing", "<html>failing</html>");
    return TlsTestServer::httpResponse(201, "Created", QByteArray());
  });
  // Ends every connection late: a run without time-outs still comes back, too late.
  faulty.dropConnectionsAfter(25000);
  if (fault == QLatin1String("disk")) {
    destination = QStringLiteral("/disk-%1").arg(_rows);
    QVERIFY(writeRemoteFile(destination.mid(1) + QStringLiteral("/serverDescription.xml"), publishedDescription(400)));
    remoteFolder = destination + QStringLiteral("/repo");
    QVERIFY2(disk.fillLeaving(diskLeft), qPrintable(disk.errorString()));
  } else if (fault == QLatin1String("get")) {
    serverURL = QStringLiteral("getfault.example.test");
    destination = QStringLiteral("/getfault");
    remoteFolder = QStringLiteral("/getfault/repo");
    QVERIFY(faulty.listen(QHostAddress(QStringLiteral("127.0.0.10")), 80));
  } else {
    serverURL = QStringLiteral("davfault.example.test");
    destination = QStringLiteral("/dav");
    remoteFolder = QStringLiteral("/dav/repo");
    QVERIFY(faulty.listen(QHostAddress(QStringLiteral("127.0.0.9")), 443));
  }
  const QByteArray remoteBefore = contentOf(remotePath(remoteFolder.mid(1) + QStringLiteral("/serverDescription.xml")));

  AccessLog log;
  const UploaderRun run = runUploader({QStringLiteral("repo"), serverURL, credentials(), destination}, working,
                                      FilePermissions::Overridden, 40000, fault == QLatin1String("disk") ? 0 : 1500);
  QVERIFY2(run.exitedNormally(), qPrintable(QStringLiteral("depotUpload did not end by itself within 40 s:\n") +
                                            QString::fromUtf8(run.standardOutput)));
  QVERIFY2(run.elapsedMs < 20000, qPrintable(QStringLiteral("took %1 ms: a time-out did not act").arg(run.elapsedMs)));
  const QStringList lines = run.outputLines();
  const QString output = lines.join(QLatin1Char('\n'));
  QVERIFY2(run.exitCode == exitCode, qPrintable(output));
  QCOMPARE(lines.last(), summary);
  // The tool's own lines go to standard error, and nothing else does.
  if (!problem.isEmpty())
    QVERIFY2(!(lines + run.errorLines()).filter(QRegularExpression(problem)).isEmpty(), qPrintable(output));
  for (const QString &line : run.errorLines())
    QVERIFY2(line.startsWith(QLatin1String("depotUpload: ")), qPrintable(line));

  // Nothing written before is lost: the local files are as they were, and no
  // temporary copy is left beside them.
  QCOMPARE(contentOf(localPath), LocalDescription);
  QCOMPARE(contentOf(repository + QStringLiteral("/sub/data-winx86.zip")), DataArchive);
  QCOMPARE(QDir(repository).entryList({QStringLiteral("*serverDescription*")}, QDir::Files | QDir::Hidden),
           QStringList{QStringLiteral("serverDescription.xml")});

  // What reached the servers.
  const QVector<LoggedRequest> requests = log.since(uploaded ? 6 : 1);
  QStringList changes;
  for (const LoggedRequest &request : requests)
    if (request.method != QLatin1String("GET") && request.method != QLatin1String("PROPFIND"))
      changes << request.summary();
  for (const QByteArray &head : faulty.requestHeads())
    if (!head.startsWith("GET ") && !head.startsWith("PROPFIND "))
      changes << QString::fromLatin1(head.left(head.indexOf('\r')));
  if (uploaded) {
    QVERIFY2(changes.contains(QStringLiteral("PUT ") + remoteFolder + QStringLiteral("/serverDescription.xml 201")),
             qPrintable(changes.join(QLatin1Char('\n'))));
    QCOMPARE(contentOf(remotePath(remoteFolder.mid(1) + QStringLiteral("/sub/data-winx86.zip"))), DataArchive);
  } else {
    QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    QCOMPARE(contentOf(remotePath(remoteFolder.mid(1) + QStringLiteral("/serverDescription.xml"))), remoteBefore);
  }
  if (fault == QLatin1String("dav"))
    QVERIFY2(faulty.connections() >= 1, "the folder test never reached the fault server");
}

QTEST_GUILESS_MAIN(UploadFaultsTest)
#include "tst_uploadfaults.moc"
