// What an interrupted publication leaves on the real Apache: the client is
// killed while the body of a changed archive is on its way (mod_dav_fs's
// temporary file for it exists and grows), the published archive stays as it
// was, and the next run completes it.
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "ProcessRunner.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

constexpr int ArchiveBytes = 64 * 1024 * 1024;

QByteArray randomBytes(int size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(seed);
  generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
  return bytes;
}

bool writeFile(const QString &path, const QByteArray &content) {
  QFile file(path);
  return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
         file.write(content) == content.size();
}

QByteArray hashOf(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return "<unreadable>";
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return hash.result().toHex();
}

// The size of mod_dav_fs's temporary file in folder, -1 while there is none.
qint64 temporaryFileSize(const QString &folder) {
  const QFileInfoList entries =
      QDir(folder).entryInfoList({QStringLiteral(".davfs.tmp*")}, QDir::Files | QDir::Hidden | QDir::System);
  return entries.isEmpty() ? -1 : entries.first().size();
}

} // namespace

class InterruptedPutTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void killedDuringPut();
};

void InterruptedPutTest::initTestCase() {
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
}

void InterruptedPutTest::killedDuringPut() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString base = QStringLiteral("interrupted-%1").arg(QCoreApplication::applicationPid());
  QVERIFY(prepareRemoteFolder(base));
  const QString archive = QStringLiteral("repo/P/data-x.zip");
  QVERIFY(writeFile(work.filePath("repo/serverDescription.xml"), "<server><plugins/></server>\n"));
  QVERIFY(writeFile(work.filePath(archive), randomBytes(ArchiveBytes, 1)));
  const QStringList arguments{"repo", domain(), credentials(), "/" + base};
  orvtest::RunOptions options;
  options.workingDirectory = work.path();
  options.timeoutMs = 120000;
  const orvtest::ProcessResult first = orvtest::runProcess(QStringLiteral(DEPOTUPLOAD_EXECUTABLE), arguments, options);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  const QString published = remotePath(base + QLatin1Char('/') + archive);
  const QByteArray before = hashOf(published);
  QCOMPARE(before, hashOf(work.filePath(archive)));

  // The changed archive; the client dies with part of its body at the server.
  QVERIFY(writeFile(work.filePath(archive), randomBytes(ArchiveBytes, 2)));
  QProcess client;
  client.setWorkingDirectory(work.path());
  client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  client.start(QStringLiteral(DEPOTUPLOAD_EXECUTABLE), arguments);
  QVERIFY(client.waitForStarted());
  QElapsedTimer clock;
  clock.start();
  qint64 partial = -1;
  while (clock.elapsed() < 60000 && client.state() == QProcess::Running) {
    partial = temporaryFileSize(QFileInfo(published).path());
    if (partial > 0)
      break;
    QThread::usleep(200);
  }
  client.kill();
  QVERIFY(client.waitForFinished(10000));
  QVERIFY2(partial > 0 && partial < ArchiveBytes,
           qPrintable(QStringLiteral("no partial body was seen at the server (%1 bytes)").arg(partial)));
  // Apache notices the closed connection and drops its temporary file.
  for (int i = 0; i < 100 && temporaryFileSize(QFileInfo(published).path()) >= 0; ++i)
    QThread::msleep(50);
  QCOMPARE(temporaryFileSize(QFileInfo(published).path()), qint64(-1));
  QCOMPARE(hashOf(published), before);

  const orvtest::ProcessResult again = orvtest::runProcess(QStringLiteral(DEPOTUPLOAD_EXECUTABLE), arguments, options);
  QVERIFY2(again.succeeded(), qPrintable(again.describe()));
  QCOMPARE(hashOf(published), hashOf(work.filePath(archive)));
  QVERIFY(hashOf(published) != before);
}

QTEST_GUILESS_MAIN(InterruptedPutTest)
#include "tst_interruptedput.moc"
