// WebDavManager against the real Apache of the test namespace and against
// small misbehaving servers on other loopback addresses of that namespace.
#include <QDomDocument>
#include <QDomElement>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <ctime>
#include <memory>

#include "TlsTestServer.h"
#include "OutputCapture.h"
#include "TestCertificates.h"
#include "UploadReport.h"
#include "WebDavManager.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// What one client operation returned and printed.
struct Outcome {
  // Stays false when run() cannot open the local file for "putFile" or gets an operation name it
  // does not know, so a mistyped name looks like a failed operation with no lines.
  bool result = false;
  // What reached standard output while the operation ran, one entry per line. The rows compare it
  // with the exact text that the report prints.
  QStringList lines;
  qint64 elapsedMs = 0;
  // Processor time of the whole process, not of the client alone. Set against elapsedMs it tells a
  // blocking wait from a busy loop.
  double cpuSeconds = 0;
};

// One scripted answer of a fault server, chosen by the request's method.
struct Answer {
  // Compared byte for byte with the request's method. The first Answer that matches wins, so a
  // second one for the same method would not be used.
  QByteArray method;
  int status;
  QByteArray reason;
  QByteArray body;
  QList<QByteArray> headerLines;
};
using Answers = QVector<Answer>;

QByteArray methodOf(const QByteArray &head) { return head.left(head.indexOf(' ')); }

// The target as sent, with its percent escapes. In "PUT /b/p HTTP/1.1" start is 4 and the next
// space is at 8, so mid(4, 4) gives "/b/p".
QByteArray targetOf(const QByteArray &head) {
  const int start = head.indexOf(' ') + 1;
  return head.mid(start, head.indexOf(' ', start) - start);
}

// The value of one header of a raw request head, bytes as sent (the line's
// trailing CR LF removed, nothing else).
QByteArray headerOf(const QByteArray &head, const QByteArray &name) {
  // The loop takes each line by value because chop() changes it. The first header with the wanted
  // name is returned, so a repeated header would go unnoticed here.
  for (QByteArray line : head.split('\n')) {
    // One carriage return is removed, not all of them. A value that itself ends in one arrives as
    // "...\r\r\n" and keeps its own, which the PUT row of headersSent() relies on.
    if (line.endsWith('\r'))
      line.chop(1);
    // The first colon separates name and value, so colons inside a value survive. The request line
    // takes part in the search too, but what precedes a colon in it is no header name.
    const int colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).toLower() == name.toLower())
      return line.mid(colon + 1).startsWith(' ') ? line.mid(colon + 2) : line.mid(colon + 1);
  }
  // A marker instead of an empty array, so that a missing header and a header with an empty value
  // can be told apart.
  return QByteArray("<absent>");
}

} // namespace

// Lets a test table have a column of type Answers, which addColumn() and QFETCH need. It has to
// stand at global scope, outside the unnamed namespace, and before the first use.
Q_DECLARE_METATYPE(Answers)

class WebDavClientTest : public QObject {
  Q_OBJECT

private:
  QString apacheHost() const { return QStringLiteral("webdav.") + domain(); }
  // A base path of its own for every row, so that rows never see each other's files.
  QString freshBase();
  QString localFile(const QByteArray &content);
  // Performs one named operation ("folderExists", "mkdir" or "putFile") and measures it. The file
  // matters for "putFile" only.
  Outcome run(WebDavManager &manager, const QString &operation, const QString &path, const QString &file = QString());
  void startFaultServer(TlsTestServer &server, const QString &address, quint16 port = 443);

  // Holds the certificates, the keys and the local upload files. The directory goes away with the
  // test object, so paths into it must not outlive the object.
  QTemporaryDir _scratch;
  // Shared by freshBase() and localFile(), and only ever counted up. The numbers of either one
  // therefore have gaps, but no name comes twice within a run.
  int _rows = 0;
  // The tool's own printing of the client's events, whose lines the rows compare.
  UploadReport _report;
  TlsIdentity _scriptedIdentity;
  TlsIdentity _otherIdentity;
  TlsIdentity _resetIdentity;
  TlsIdentity _muteIdentity;
  TlsIdentity _wrongNameIdentity;
  TlsIdentity _unknownCaIdentity;
  // Certificate of the CA that signed _unknownCaIdentity. refusedCertificate() leaves it
  // untrusted, while addedCaCertificates() hands it to the client.
  QString _strangerCaPath;

private slots:
  // Qt Test calls this once before the other slots and runs none of them if it fails, so the tests
  // can count on valid identities.
  void initTestCase();

  void requestUrl_data();
  void requestUrl();
  void credentialsReachApache_data();
  void credentialsReachApache();
  void apacheAnswers_data();
  void apacheAnswers();

  void headersSent_data();
  void headersSent();
  void statusDecidesSuccess_data();
  void statusDecidesSuccess();
  void redirects_data();
  void redirects();

  void timeOut_data();
  void timeOut();
  void slowAnswerIsNoTimeOut();
  void resetDuringUpload();
  void refusedCertificate_data();
  void refusedCertificate();
  void addedCaCertificates_data();
  void addedCaCertificates();

  void smallUploadsDoNotWaitForDelayedAcks();
  void invalidUrl();
  void clientNeverPrints();

  void remoteDescription_data();
  void remoteDescription();
  void finishOnIdleClient();
};

// Creates the folder on the server and returns its name without slashes, for example "client-1".
// Tests add the separators themselves, both for URLs and for remotePath().
QString WebDavClientTest::freshBase() {
  const QString base = QStringLiteral("client-%1").arg(++_rows);
  prepareRemoteFolder(base);
  return base;
}

// Writes the content to a new file and returns its path. If the file cannot be created the path is
// returned all the same, and run() then reports a failed "putFile".
QString WebDavClientTest::localFile(const QByteArray &content) {
  const QString path = _scratch.filePath(QStringLiteral("local-%1.bin").arg(++_rows));
  QFile file(path);
  // The QFile is closed when the function returns, so the content has been flushed before a caller
  // opens the path for reading.
  if (file.open(QIODevice::WriteOnly))
    file.write(content);
  return path;
}

// The local file is opened before the clocks and the capture start, so the figures cover the
// operation and not the preparation. The manager is the caller's, which lets a test set time-outs
// before the call and read the tally after it.
Outcome WebDavClientTest::run(WebDavManager &manager, const QString &operation, const QString &path,
                              const QString &file) {
  Outcome outcome;
  QFile data(file);
  // Returns the default Outcome: false, no lines, no time. Tests that expect a failure also check
  // the printed lines, so this case does not pass for a refused upload.
  if (operation == QLatin1String("putFile") && !data.open(QIODevice::ReadOnly))
    return outcome;
  QElapsedTimer clock;
  const std::clock_t cpuStart = std::clock();
  clock.start();
  // Captures the descriptor itself, so the report's printing is caught however it is written. The
  // capture lives until the function returns, and the lines are read from it before that.
  orvtest::OutputCapture capture(STDOUT_FILENO);
  if (operation == QLatin1String("folderExists"))
    outcome.result = manager.folderExists(path);
  else if (operation == QLatin1String("mkdir"))
    outcome.result = manager.mkdir(path);
  else if (operation == QLatin1String("putFile"))
    outcome.result = manager.putFile(path, &data);
  outcome.lines = capture.lines();
  outcome.elapsedMs = clock.elapsed();
  outcome.cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  return outcome;
}

// Port 443 is the default because the client's URLs carry ":443". The other ports serve only to
// notice connections that should not be made. The address has to be the one to which the tested
// host name resolves in the test namespace.
void WebDavClientTest::startFaultServer(TlsTestServer &server, const QString &address, quint16 port) {
  QVERIFY2(server.listen(QHostAddress(address), port),
           qPrintable(address + QLatin1String(": ") + server.errorString()));
}

void WebDavClientTest::initTestCase() {
  const QString missing = missingEnvironment();
  // Without the test namespace's settings no row can mean anything, so the whole run stops here
  // with the name of what is missing.
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
  QVERIFY(_scratch.isValid());
  const QString folder = _scratch.path();
  // The host name in the certificate must equal the one the tests give to WebDavManager. Otherwise
  // the handshake fails and the scripted answers are never reached.
  _scriptedIdentity = issueServerCertificate(folder, QStringLiteral("scripted"),
                                             QStringLiteral("scripted.example.test"), caCertificatePath(), caKeyPath());
  // A valid certificate for the host of the forbidden redirect. With a bad one a client that
  // followed the redirect would fail in the handshake, and the test could not tell that from a
  // refusal to follow.
  _otherIdentity = issueServerCertificate(folder, QStringLiteral("other"), QStringLiteral("other.example.test"),
                                          caCertificatePath(), caKeyPath());
  _resetIdentity = issueServerCertificate(folder, QStringLiteral("reset"), QStringLiteral("reset.example.test"),
                                          caCertificatePath(), caKeyPath());
  _muteIdentity = issueServerCertificate(folder, QStringLiteral("tlsmute"), QStringLiteral("tlsmute.example.test"),
                                         caCertificatePath(), caKeyPath());
  // Trusted CA, but issued for another name than the one the client asks for.
  _wrongNameIdentity =
      issueServerCertificate(folder, QStringLiteral("wrongname"), QStringLiteral("someone-else.example.test"),
                             caCertificatePath(), caKeyPath());
  // The right name, from a CA that nobody trusts.
  const TlsIdentity strangerCa = makeCertificateAuthority(folder, QStringLiteral("stranger-ca"));
  // Checked at once, because the next certificate is signed with this CA's key.
  QVERIFY(strangerCa.isValid());
  _strangerCaPath = strangerCa.certificatePath;
  _unknownCaIdentity =
      issueServerCertificate(folder, QStringLiteral("unknownca"), QStringLiteral("unknownca.example.test"),
                             strangerCa.certificatePath, strangerCa.keyPath);
  // Issuing reports failure through isValid(), so all identities are checked here instead of
  // turning up later as puzzling handshake errors.
  for (const TlsIdentity *identity :
       {&_scriptedIdentity, &_otherIdentity, &_resetIdentity, &_muteIdentity, &_wrongNameIdentity, &_unknownCaIdentity})
    QVERIFY(identity->isValid());
}

// ---------------------------------------------------------------------------
// The request URL: "https://" host ":443/" base "/" path, nothing trimmed; it
// prints with runs of slashes as one.

void WebDavClientTest::requestUrl_data() {
  // In the first three columns "@" is replaced by the row's folder. The last two are relative to
  // that folder and are used unchanged.
  QTest::addColumn<QString>("base");
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("urlAfterAuthority"); // of the URL the client prints, normalised
  QTest::addColumn<QString>("targetAfterBase");   // of the request line Apache logs
  QTest::addColumn<QString>("storedBelowBase");   // the file Apache wrote

  QTest::newRow("plain") << "@"
                         << "f.txt"
                         << "/@/f.txt"
                         << "/f.txt"
                         << "f.txt";
  // Joined as described above, the URL path begins with two slashes, "//client-1/f.txt". The
  // expected log entry nevertheless has a single one, "/client-1/f.txt". The slash-led base
  // expects the same.
  QTest::newRow("empty base") << ""
                              << "@/f.txt"
                              << "/@/f.txt"
                              << "/f.txt"
                              << "f.txt";
  QTest::newRow("slash-led base") << "/@"
                                  << "f.txt"
                                  << "/@/f.txt"
                                  << "/f.txt"
                                  << "f.txt";
  // Here the doubled slash lies inside the path. The log is expected to keep it, as
  // "/client-1//f.txt", while the printed URL shows one slash and the file lands directly in the
  // folder.
  QTest::newRow("slash-led path") << "@"
                                  << "/f.txt"
                                  << "/@/f.txt"
                                  << "//f.txt"
                                  << "f.txt";
  // The request carries the UTF-8 bytes of the name, so "é" becomes %C3%A9 and a space %20. The
  // printed URL shows both in readable form.
  QTest::newRow("space and non-ASCII") << "@" << QString::fromUtf8("a b é.txt") << QString::fromUtf8("/@/a b é.txt")
                                       << "/a%20b%20%C3%A9.txt" << QString::fromUtf8("a b é.txt");
  // A bare "#" would begin a fragment and a bare "?" a query, which would cut the name short. The
  // "%" becomes %25, so "%41" is sent as "%2541" and the stored name does not turn into "A".
  QTest::newRow("hash, question mark, percent stay in the name") << "@"
                                                                 << "x#1?2%41.txt"
                                                                 << "/@/x%231%3F2%2541.txt"
                                                                 << "/x%231%3F2%2541.txt"
                                                                 << "x#1?2%41.txt";
}

void WebDavClientTest::requestUrl() {
  QFETCH(QString, base);
  QFETCH(QString, path);
  QFETCH(QString, urlAfterAuthority);
  QFETCH(QString, targetAfterBase);
  QFETCH(QString, storedBelowBase);
  // "@" stands for this row's own folder on the server.
  const QString folder = freshBase();
  // The folder is known only now, because it is numbered when the row runs. With folder "client-1"
  // the base "/@" becomes "/client-1".
  base.replace(QLatin1Char('@'), folder);
  path.replace(QLatin1Char('@'), folder);
  urlAfterAuthority.replace(QLatin1Char('@'), folder);
  // The path makes the content differ between rows, so a file from elsewhere would be noticed. The
  // zero byte shows that the upload goes by length and does not stop at a terminator.
  const QByteArray content = "content of " + path.toUtf8() + '\0' + "after a zero byte";
  const QString file = localFile(content);

  // A refused request prints the URL it was sent to.
  WebDavManager stranger(apacheHost(), base, QStringLiteral("bm6oe2Z7Oo0yfUcjmie="), &_report);
  // Runs before the accepted upload and has to fail, because the URL is among the details of a
  // failed request only. A successful one prints just its "uploading" line.
  const Outcome refused = run(stranger, QStringLiteral("putFile"), path, file);
  QVERIFY(!refused.result);
  QVERIFY2(!refused.lines.isEmpty(), "no lines printed");
  QCOMPARE(refused.lines.last(),
           QStringLiteral("request: https://") + apacheHost() + QStringLiteral(":443") + urlAfterAuthority);

  // Created after the refused upload, so that only the accepted one counts. The comparison below
  // expects exactly one entry.
  AccessLog log;
  WebDavManager manager(apacheHost(), base, credentials(), &_report);
  const Outcome stored = run(manager, QStringLiteral("putFile"), path, file);
  QVERIFY(stored.result);
  // The line shows the path as the caller gave it, not escaped and without the base.
  QCOMPARE(stored.lines, QStringList{QStringLiteral("uploading ") + path});
  const QVector<LoggedRequest> requests = log.since(1);
  QCOMPARE(AccessLog::summaries(requests),
           QStringList{QStringLiteral("PUT /") + folder + targetAfterBase + QStringLiteral(" 201")});
  // Reads the stored file directly, not through the client, so a mistake in the client's URLs
  // cannot hide itself by being made twice.
  QFile remote(remotePath(folder + QLatin1Char('/') + storedBelowBase));
  QVERIFY2(remote.open(QIODevice::ReadOnly), qPrintable(remote.fileName()));
  QCOMPARE(remote.readAll(), content);
}

// ---------------------------------------------------------------------------
// Credentials: line feeds are removed, whatever the encoder wrapped.

void WebDavClientTest::credentialsReachApache_data() {
  QTest::addColumn<QString>("insertLineFeedsEvery"); // "0": none
  QTest::addColumn<bool>("trailingLineFeed");
  QTest::addColumn<bool>("correctPassword");
  QTest::addColumn<int>("status");

  QTest::newRow("as given") << "0" << false << true << 201;
  QTest::newRow("trailing line feed") << "0" << true << true << 201;
  QTest::newRow("wrapped every 4 characters") << "4" << false << true << 201;
  QTest::newRow("wrapped every character, trailing line feed") << "1" << true << true << 201;
  // The user name is right and only the password is wrong, so Apache can log the name although it
  // answers 401.
  QTest::newRow("wrong password, wrapped") << "4" << true << false << 401;
}

void WebDavClientTest::credentialsReachApache() {
  QFETCH(QString, insertLineFeedsEvery);
  QFETCH(bool, trailingLineFeed);
  QFETCH(bool, correctPassword);
  QFETCH(int, status);

  // The reference value without any line feed. The header that Apache logs is compared with it,
  // whatever wrapping is added below.
  const QString encoded =
      correctPassword ? credentials() : QString::fromLatin1((user() + QStringLiteral(":wrong")).toUtf8().toBase64());
  QString given;
  const int every = insertLineFeedsEvery.toInt();
  // With 4, a line feed follows characters 4, 8, 12 and so on. Base64 text is padded to a multiple
  // of four, so one also follows the last character, and the trailing line feed then makes two in
  // a row.
  for (int i = 0; i < encoded.size(); ++i) {
    given += encoded.at(i);
    if (every > 0 && (i + 1) % every == 0)
      given += QLatin1Char('\n');
  }
  if (trailingLineFeed)
    given += QLatin1Char('\n');

  const QString base = freshBase();
  AccessLog log;
  WebDavManager manager(apacheHost(), base, given, &_report);
  const Outcome outcome = run(manager, QStringLiteral("putFile"), QStringLiteral("f.txt"), localFile("x"));
  // Integer division keeps the class of the status: 201 / 100 is 2 and counts as success, 401 /
  // 100 is 4.
  QCOMPARE(outcome.result, status / 100 == 2);
  const QVector<LoggedRequest> requests = log.since(1);
  // Exactly one request, also in the row with the wrong password: the client must not answer a 401
  // by sending the upload again.
  QCOMPARE(requests.size(), 1);
  QCOMPARE(requests.first().status, status);
  QCOMPARE(requests.first().authorization, QStringLiteral("Basic ") + encoded);
  QCOMPARE(requests.first().user, user());
  // Also checks the refused case on disk: a 401 must leave no file behind.
  QCOMPARE(QFile::exists(remotePath(base + QStringLiteral("/f.txt"))), correctPassword);
}

// ---------------------------------------------------------------------------
// What Apache's mod_dav answers, and what each operation makes of it.

void WebDavClientTest::apacheAnswers_data() {
  QTest::addColumn<QString>("operation");
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("existingOnServer"); // "dir:NAME" or "file:NAME", "" for nothing
  QTest::addColumn<bool>("correctCredentials");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QStringList>("firstLines"); // exact; "@" is the base
  QTest::addColumn<QString>("errorMentions");  // in the "error: " line; "" when none is printed
  QTest::addColumn<QStringList>("requests");   // "@" is "/" + base

  // Two requests for one call. Apache redirects "d" to "d/", and the 207 for the second target
  // decides. The caller sees a single line and no error.
  QTest::newRow("PROPFIND existing folder: 301 from DirectorySlash, followed, 207")
      << "folderExists"
      << "d"
      << "dir:d" << true << true << QStringList{"folder dexists"} << ""
      << QStringList{"PROPFIND @/d 301", "PROPFIND @/d/ 207"};
  // A 404 is a valid answer to the question, so no error details are printed and the request does
  // not count as failed.
  QTest::newRow("PROPFIND missing folder: 404")
      << "folderExists"
      << "m"
      << "" << true << false << QStringList{"folder mdoes not exists"} << "" << QStringList{"PROPFIND @/m 404"};
  // A refused folder test says nothing about the folder.
  QTest::newRow("PROPFIND without valid credentials: 401, a failed test")
      << "folderExists"
      << "d"
      << "dir:d" << false << false << QStringList{} << "authentication" << QStringList{"PROPFIND @/d 401"};
  QTest::newRow("mkdir on an existing folder sends no MKCOL")
      << "mkdir"
      << "d"
      << "dir:d" << true << true << QStringList{"folder dexists"} << ""
      << QStringList{"PROPFIND @/d 301", "PROPFIND @/d/ 207"};
  QTest::newRow("mkdir on a missing folder: MKCOL 201")
      << "mkdir"
      << "m"
      << "" << true << true << QStringList{"folder mdoes not exists", "creating fodler m"} << ""
      << QStringList{"PROPFIND @/m 404", "MKCOL @/m 201"};
  // The folder test gives 404 for "no/m" just as for a folder that is merely absent. Only the
  // MKCOL shows, by its 409, that the parent is missing, for mkdir() does not create parents.
  QTest::newRow("mkdir below a missing folder: MKCOL 409")
      << "mkdir"
      << "no/m"
      << "" << true << false << QStringList{"folder no/mdoes not exists", "creating fodler no/m"} << "Conflict"
      << QStringList{"PROPFIND @/no/m 404", "MKCOL @/no/m 409"};
  QTest::newRow("mkdir without valid credentials: 401, no MKCOL")
      << "mkdir"
      << "m"
      << "" << false << false << QStringList{} << "authentication" << QStringList{"PROPFIND @/m 401"};
  QTest::newRow("PUT new file: 201") << "putFile"
                                     << "f.bin"
                                     << "" << true << true << QStringList{"uploading f.bin"} << ""
                                     << QStringList{"PUT @/f.bin 201"};
  QTest::newRow("PUT over an existing file: 204")
      << "putFile"
      << "f.bin"
      << "file:f.bin" << true << true << QStringList{"uploading f.bin"} << "" << QStringList{"PUT @/f.bin 204"};
  QTest::newRow("PUT into a missing folder: 409")
      << "putFile"
      << "no/f.bin"
      << "" << true << false << QStringList{"uploading no/f.bin"} << "Conflict" << QStringList{"PUT @/no/f.bin 409"};
  QTest::newRow("PUT of a name the server refuses: 403")
      << "putFile"
      << ".htsecret"
      << "" << true << false << QStringList{"uploading .htsecret"} << "Forbidden" << QStringList{"PUT @/.htsecret 403"};
  QTest::newRow("PUT without valid credentials: 401")
      << "putFile"
      << "f.bin"
      << "" << false << false << QStringList{"uploading f.bin"} << "authentication" << QStringList{"PUT @/f.bin 401"};
}

void WebDavClientTest::apacheAnswers() {
  QFETCH(QString, operation);
  QFETCH(QString, path);
  QFETCH(QString, existingOnServer);
  QFETCH(bool, correctCredentials);
  QFETCH(bool, result);
  QFETCH(QStringList, firstLines);
  QFETCH(QString, errorMentions);
  QFETCH(QStringList, requests);

  const QString base = freshBase();
  const QByteArray oldContent = "old content";
  // The prefixes are cut off by length, 4 for "dir:" and 5 for "file:", so "dir:d" prepares a
  // folder "d" below the row's base.
  if (existingOnServer.startsWith(QLatin1String("dir:")))
    QVERIFY(prepareRemoteFolder(base + QLatin1Char('/') + existingOnServer.mid(4)));
  if (existingOnServer.startsWith(QLatin1String("file:")))
    QVERIFY(writeRemoteFile(base + QLatin1Char('/') + existingOnServer.mid(5), oldContent));
  // 200005 bytes with a zero byte before the last four, so a body that is cut short or ended at
  // the zero would differ from the stored file.
  const QByteArray newContent = QByteArray(200000, 'n') + '\0' + "tail";

  AccessLog log;
  WebDavManager manager(apacheHost(), base, correctCredentials ? credentials() : QStringLiteral("bm6oe2Z7Oo0yfUcjmie="),
                        &_report);
  const Outcome outcome = run(manager, operation, path, localFile(newContent));
  QCOMPARE(outcome.result, result);

  // The size is checked first so that a failure shows the whole output. The comparison after it
  // would only show a shorter list.
  QVERIFY2(outcome.lines.size() >= firstLines.size(), qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  QCOMPARE(outcome.lines.mid(0, firstLines.size()), firstLines);
  if (errorMentions.isEmpty()) {
    QCOMPARE(outcome.lines.size(), firstLines.size());
  } else {
    // "error: ", "reply: " with the body (an HTML page spans lines), "request: " with the URL,
    // and after a failed folder test the line that says so.
    QStringList details = outcome.lines.mid(firstLines.size());
    // An empty firstLines marks a folder test that failed, since a test with a clear result prints
    // "exists" or "does not exists" first. In the 409 row of mkdir the test itself succeeded and
    // the MKCOL failed, so no such line follows.
    const bool folderTestFailed = operation != QLatin1String("putFile") && firstLines.isEmpty();
    if (folderTestFailed) {
      // takeLast() also removes the line, which leaves the "request: " line as the last one for
      // the check further down.
      QCOMPARE(details.takeLast(), QStringLiteral("folder ") + path + QStringLiteral(" could not be tested"));
    }
    // Error, reply and request make at least three lines. An HTML body can add more, so the
    // request is looked up from the end and not at index 2.
    QVERIFY2(details.size() >= 3, qPrintable(details.join(QLatin1Char('\n'))));
    QVERIFY(details.at(0).startsWith(QLatin1String("error: ")));
    QVERIFY2(details.at(0).contains(errorMentions, Qt::CaseInsensitive), qPrintable(details.at(0)));
    QVERIFY(details.at(1).startsWith(QLatin1String("reply: ")));
    QCOMPARE(details.last(), QStringLiteral("request: https://") + apacheHost() + QStringLiteral(":443/") + base +
                                 QLatin1Char('/') + path);
  }
  // Counts requests that failed, not operations that returned false. A folder found missing gives
  // 0, and mkdir() below a missing folder gives 1 although it got both a 404 and a 409.
  QCOMPARE(manager.tally().failedRequests, errorMentions.isEmpty() ? 0 : 1);

  // Turns the row's short form into what the log summary holds. With base "client-7", "PUT @/f.bin
  // 201" becomes "PUT /client-7/f.bin 201".
  for (QString &request : requests)
    request.replace(QLatin1Char('@'), QLatin1Char('/') + base);
  const QVector<LoggedRequest> logged = log.since(requests.size());
  // Compares order as well as content, so an extra MKCOL or a repeated request fails the row even
  // when the result is right.
  QCOMPARE(AccessLog::summaries(logged), requests);

  // What is on the server afterwards.
  const QString target = remotePath(base + QLatin1Char('/') + path);
  if (operation == QLatin1String("putFile")) {
    QFile stored(target);
    if (result) {
      QVERIFY(stored.open(QIODevice::ReadOnly));
      QCOMPARE(stored.readAll(), newContent);
    } else if (existingOnServer.isEmpty()) {
      QVERIFY(!stored.exists());
    }
  } else {
    // A folder must be there afterwards if the row prepared it or if mkdir() succeeded, and in no
    // other case. A folder test must not create one.
    QCOMPARE(QFileInfo(target).isDir(),
             existingOnServer.startsWith(QLatin1String("dir:")) || (operation == QLatin1String("mkdir") && result));
  }
}

// ---------------------------------------------------------------------------
// Headers as the client puts them on the wire, read by a server of our own.

void WebDavClientTest::headersSent_data() {
  QTest::addColumn<QString>("operation");
  QTest::addColumn<QString>("givenCredentials");
  QTest::addColumn<QByteArray>("authorization");

  QTest::newRow("PROPFIND") << "folderExists"
                            << "dXNlcjpwYXNz" << QByteArray("Basic dXNlcjpwYXNz");
  // The same credentials as in the row above, broken up by line feeds. The expected header is
  // identical, which shows that they are removed and not replaced by something else.
  QTest::newRow("MKCOL, line feeds inside and after") << "mkdir"
                                                      << "dXNl\ncjpw\nYXNz\n"
                                                      << QByteArray("Basic dXNlcjpwYXNz");
  // Only line feeds are removed. The carriage return stays at the end of the value, and headerOf()
  // leaves it there because it takes off just the one that belongs to the line end.
  QTest::newRow("PUT, a carriage return is not removed") << "putFile"
                                                         << "dXNlcjpwYXNz\r\n"
                                                         << QByteArray("Basic dXNlcjpwYXNz\r");
}

void WebDavClientTest::headersSent() {
  QFETCH(QString, operation);
  QFETCH(QString, givenCredentials);
  QFETCH(QByteArray, authorization);

  TlsTestServer server(TlsTestServer::Behaviour::Respond, _scriptedIdentity);
  server.setResponder([](const QByteArray &head, const QByteArray &) {
    // The 404 makes mkdir() go on to its MKCOL, so that request's headers can be seen as well. For
    // the same reason folderExists() is expected to return false below.
    if (methodOf(head) == "PROPFIND")
      return TlsTestServer::httpResponse(404, "Not Found", QByteArray());
    return TlsTestServer::httpResponse(201, "Created", QByteArray());
  });
  startFaultServer(server, QStringLiteral("127.0.0.2"));

  const QByteArray content(12345, 'h');
  WebDavManager manager(QStringLiteral("scripted.example.test"), QStringLiteral("base"), givenCredentials, &_report);
  const Outcome outcome = run(manager, operation, QStringLiteral("p"), localFile(content));
  QCOMPARE(outcome.result, operation != QLatin1String("folderExists"));

  const QList<QByteArray> heads = server.requestHeads();
  // The order in which the requests must arrive. mkdir() has two, because it tests for the folder
  // before it creates it.
  const QList<QByteArray> expectedMethods = operation == QLatin1String("folderExists") ? QList<QByteArray>{"PROPFIND"}
                                            : operation == QLatin1String("mkdir")
                                                ? QList<QByteArray>{"PROPFIND", "MKCOL"}
                                                : QList<QByteArray>{"PUT"};
  QCOMPARE(heads.size(), expectedMethods.size());
  for (int i = 0; i < heads.size(); ++i) {
    const QByteArray &head = heads.at(i);
    QCOMPARE(methodOf(head), expectedMethods.at(i));
    QCOMPARE(targetOf(head), QByteArray("/base/p"));
    QCOMPARE(headerOf(head, "Authorization"), authorization);
    // The URL names port 443, but as the default port of https it does not appear in the Host
    // header.
    QCOMPARE(headerOf(head, "Host"), QByteArray("scripted.example.test"));
    QCOMPARE(headerOf(head, "Content-Type"), QByteArray("binary/octet-stream"));
    // Depth 0 asks about the folder itself and not about its contents. The other methods must not
    // carry the header.
    QCOMPARE(headerOf(head, "Depth"), methodOf(head) == "PROPFIND" ? QByteArray("0") : QByteArray("<absent>"));
    if (methodOf(head) == "PUT")
      QCOMPARE(headerOf(head, "Content-Length"), QByteArray::number(content.size()));
  }
  // Counts the bytes that really arrived, since a correct Content-Length alone does not prove that
  // the whole body was sent.
  if (operation == QLatin1String("putFile"))
    QCOMPARE(server.bodyBytes(), qint64(content.size()));
}

// ---------------------------------------------------------------------------
// Success is the status (2xx, for PROPFIND 207 or 200), never the body's text.

void WebDavClientTest::statusDecidesSuccess_data() {
  QTest::addColumn<QString>("operation");
  QTest::addColumn<Answers>("answers");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QString>("errorMentions"); // "" when no details are printed

  // A multistatus body that speaks of 200 OK. It is sent with a 404 to show that the text inside
  // is not what decides.
  const QByteArray goneInside = "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:status>HTTP/1.1 200 OK</D:status>"
                                "</D:response></D:multistatus>";
  QTest::newRow("PUT 201, empty body") << "putFile" << Answers{{"PUT", 201, "Created", "", {}}} << true << "";
  QTest::newRow("PUT 204") << "putFile" << Answers{{"PUT", 204, "No Content", "", {}}} << true << "";
  QTest::newRow("PUT 200 without 200 in the body")
      << "putFile" << Answers{{"PUT", 200, "OK", "stored", {}}} << true << "";
  QTest::newRow("PUT 500 with 200 in the body")
      << "putFile" << Answers{{"PUT", 500, "Internal Server Error", "HTTP/1.1 200 OK", {}}} << false << "Internal";
  // If the client followed the Location, a second PUT would reach the same server, and the count
  // of requests would no longer equal the one scripted answer.
  QTest::newRow("PUT 302 is not followed")
      << "putFile" << Answers{{"PUT", 302, "Found", "", {"Location: https://scripted.example.test/elsewhere"}}} << false
      << "302";
  QTest::newRow("MKCOL 201, empty body") << "mkdir"
                                         << Answers{{"PROPFIND", 404, "Not Found", "", {}},
                                                    {"MKCOL", 201, "Created", "", {}}}
                                         << true << "";
  QTest::newRow("MKCOL 405") << "mkdir"
                             << Answers{{"PROPFIND", 404, "Not Found", "", {}},
                                        {"MKCOL", 405, "Method Not Allowed", "200", {}}}
                             << false << "Method Not Allowed";
  QTest::newRow("PROPFIND 207 whatever the body")
      << "folderExists" << Answers{{"PROPFIND", 207, "Multi-Status", "<D:multistatus xmlns:D=\"DAV:\"/>", {}}} << true
      << "";
  QTest::newRow("PROPFIND 200") << "folderExists" << Answers{{"PROPFIND", 200, "OK", "", {}}} << true << "";
  // A 2xx status, so the request is no failure and prints no error, yet it is neither 200 nor 207.
  // The folder is reported as not existing.
  QTest::newRow("PROPFIND 204 is no folder")
      << "folderExists" << Answers{{"PROPFIND", 204, "No Content", "", {}}} << false << "";
  QTest::newRow("PROPFIND 404 with 200 in the body")
      << "folderExists" << Answers{{"PROPFIND", 404, "Not Found", goneInside, {}}} << false << "";
  // Only 404 says "absent": any other refusal leaves the folder's state unknown.
  QTest::newRow("PROPFIND 500 is a failed test")
      << "folderExists" << Answers{{"PROPFIND", 500, "Internal Server Error", "", {}}} << false
      << "Internal Server Error";
  QTest::newRow("PROPFIND 403: mkdir sends no MKCOL")
      << "mkdir" << Answers{{"PROPFIND", 403, "Forbidden", "", {}}} << false << "Forbidden";
}

void WebDavClientTest::statusDecidesSuccess() {
  QFETCH(QString, operation);
  QFETCH(Answers, answers);
  QFETCH(bool, result);
  QFETCH(QString, errorMentions);

  TlsTestServer server(TlsTestServer::Behaviour::Respond, _scriptedIdentity);
  // The answers are captured by value, so the responder does not depend on the fetched variable.
  server.setResponder([answers](const QByteArray &head, const QByteArray &) {
    for (const Answer &answer : answers)
      if (answer.method == methodOf(head))
        return TlsTestServer::httpResponse(answer.status, answer.reason, answer.body, answer.headerLines);
    // A method without a scripted answer gets a 400, so an unplanned request cannot pass for a
    // success.
    return TlsTestServer::httpResponse(400, "Bad Request", QByteArray());
  });
  startFaultServer(server, QStringLiteral("127.0.0.2"));

  WebDavManager manager(QStringLiteral("scripted.example.test"), QStringLiteral("b"), QStringLiteral("dXNlcjpwYXNz"),
                        &_report);
  const Outcome outcome = run(manager, operation, QStringLiteral("p"), localFile("body"));
  QCOMPARE(outcome.result, result);
  // Each scripted answer must have been used once. This catches a MKCOL sent after a refused
  // folder test, which the result alone would not show.
  QCOMPARE(server.requestHeads().size(), answers.size());

  // Anchored to the start of the line, so a reply body that mentions an error does not count.
  const QStringList errorLines = outcome.lines.filter(QRegularExpression(QStringLiteral("^error: ")));
  if (errorMentions.isEmpty()) {
    QVERIFY2(errorLines.isEmpty(), qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  } else {
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines.first().contains(errorMentions), qPrintable(errorLines.first()));
    QVERIFY2(outcome.lines.contains(QStringLiteral("request: https://scripted.example.test:443/b/p")),
             qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  }
  // True when the first scripted answer to a PROPFIND is neither 404 nor 2xx. 500 and 403 give
  // true, and 204 and 404 give false because they settle the question.
  const bool testFailed = answers.first().method == "PROPFIND" && answers.first().status != 404 &&
                          (answers.first().status < 200 || answers.first().status >= 300);
  if (testFailed) {
    QCOMPARE(outcome.lines.last(), QStringLiteral("folder p could not be tested"));
    QCOMPARE(manager.tally().failedRequests, 1);
  } else if (operation == QLatin1String("folderExists")) {
    // The whole output is compared, so a settled folder test prints this one line and nothing
    // else.
    QCOMPARE(outcome.lines,
             QStringList{result ? QStringLiteral("folder pexists") : QStringLiteral("folder pdoes not exists")});
  }
}

// ---------------------------------------------------------------------------
// PROPFIND follows a redirect to the same host and scheme only.

void WebDavClientTest::redirects_data() {
  QTest::addColumn<QByteArray>("location");
  QTest::addColumn<bool>("followed");

  QTest::newRow("same host, absolute") << QByteArray("https://scripted.example.test/b/p/") << true;
  // Port 443 is the default of https, so naming it does not make this another server.
  QTest::newRow("same host, explicit port 443") << QByteArray("https://scripted.example.test:443/b/p/") << true;
  QTest::newRow("same host, relative") << QByteArray("/b/p/") << true;
  QTest::newRow("plain HTTP on the same host") << QByteArray("http://scripted.example.test/b/p/") << false;
  QTest::newRow("another host") << QByteArray("https://other.example.test/b/p/") << false;
  QTest::newRow("another port") << QByteArray("https://scripted.example.test:8443/b/p/") << false;
  // The location is the very URL that was asked for. Its target does not end in a slash, so the
  // responder below sends the same redirect each time.
  QTest::newRow("a loop") << QByteArray("https://scripted.example.test/b/p") << false;
}

void WebDavClientTest::redirects() {
  QFETCH(QByteArray, location);
  QFETCH(bool, followed);

  TlsTestServer scripted(TlsTestServer::Behaviour::Respond, _scriptedIdentity);
  scripted.setResponder([location](const QByteArray &head, const QByteArray &) {
    // Decides by the target alone: with a trailing slash the redirect has been followed and 207
    // ends it, without one the client is sent to the row's location.
    if (targetOf(head).endsWith('/'))
      return TlsTestServer::httpResponse(207, "Multi-Status", "<D:multistatus xmlns:D=\"DAV:\"/>");
    return TlsTestServer::httpResponse(301, "Moved Permanently", QByteArray(), {"Location: " + location});
  });
  startFaultServer(scripted, QStringLiteral("127.0.0.2"));
  // Where a wrongly followed redirect would land: they answer as if all was well.
  TlsTestServer plainHttp(TlsTestServer::Behaviour::Silent);
  // Needs no certificate and no answer. The connection count is checked below, so merely
  // connecting to port 80 is enough to fail the row.
  startFaultServer(plainHttp, QStringLiteral("127.0.0.2"), 80);
  TlsTestServer otherPort(TlsTestServer::Behaviour::Silent);
  startFaultServer(otherPort, QStringLiteral("127.0.0.2"), 8443);
  TlsTestServer otherHost(TlsTestServer::Behaviour::Respond, _otherIdentity);
  otherHost.setResponder([](const QByteArray &, const QByteArray &) {
    return TlsTestServer::httpResponse(207, "Multi-Status", "<D:multistatus xmlns:D=\"DAV:\"/>");
  });
  startFaultServer(otherHost, QStringLiteral("127.0.0.4"));

  WebDavManager manager(QStringLiteral("scripted.example.test"), QStringLiteral("b"), QStringLiteral("dXNlcjpwYXNz"),
                        &_report);
  const Outcome outcome = run(manager, QStringLiteral("folderExists"), QStringLiteral("p"));
  QCOMPARE(outcome.result, followed);
  QCOMPARE(outcome.lines.last(),
           followed ? QStringLiteral("folder pexists") : QStringLiteral("folder p could not be tested"));
  QCOMPARE(manager.tally().failedRequests, followed ? 0 : 1);
  // Not even a connection may be opened to the other places. A client that connected and then
  // thought better of it would fail here.
  QCOMPARE(plainHttp.connections() + otherPort.connections() + otherHost.connections(), 0);

  const QList<QByteArray> heads = scripted.requestHeads();
  if (followed) {
    QCOMPARE(heads.size(), 2);
    QCOMPARE(targetOf(heads.at(1)), QByteArray("/b/p/"));
    // The second request must carry the credentials and the Depth again, or a real server would
    // refuse it or answer a different question.
    QCOMPARE(headerOf(heads.at(1), "Authorization"), QByteArray("Basic dXNlcjpwYXNz"));
    QCOMPARE(headerOf(heads.at(1), "Depth"), QByteArray("0"));
    QCOMPARE(outcome.lines.size(), 1);
  } else if (location.endsWith("/b/p")) {
    // Followed a few times, then given up.
    QVERIFY2(heads.size() > 1 && heads.size() <= 10, qPrintable(QString::number(heads.size())));
  } else {
    QCOMPARE(heads.size(), 1);
    // The usual three details and the closing "could not be tested" make four lines. The fifth
    // comes first and names the place to which the client would not go.
    QCOMPARE(outcome.lines.size(), 5);
    QVERIFY2(outcome.lines.first().contains(QString::fromLatin1(location.left(location.indexOf("/b/p")))),
             qPrintable(outcome.lines.first()));
    QCOMPARE(outcome.lines.at(1), QStringLiteral("error: server replied 301 Moved Permanently"));
  }
}

// ---------------------------------------------------------------------------
// No wait lasts forever.

void WebDavClientTest::timeOut_data() {
  QTest::addColumn<QString>("host");
  QTest::addColumn<QString>("operation");
  // The limits in timeOut() grow with this number. mkdir() has 1 and not 2, because a folder test
  // that timed out is not followed by a MKCOL.
  QTest::addColumn<int>("requestsSent");
  QTest::addColumn<int>("detailedFailures"); // "error: " lines

  QTest::newRow("no TLS handshake, PUT") << "silent.example.test"
                                         << "putFile" << 1 << 1;
  QTest::newRow("no TLS handshake, PROPFIND") << "silent.example.test"
                                              << "folderExists" << 1 << 1;
  QTest::newRow("no TLS handshake, mkdir") << "silent.example.test"
                                           << "mkdir" << 1 << 1;
  QTest::newRow("TLS, then no answer, PUT") << "tlsmute.example.test"
                                            << "putFile" << 1 << 1;
  QTest::newRow("TLS, then no answer, mkdir") << "tlsmute.example.test"
                                              << "mkdir" << 1 << 1;
}

void WebDavClientTest::timeOut() {
  QFETCH(QString, host);
  QFETCH(QString, operation);
  QFETCH(int, requestsSent);
  QFETCH(int, detailedFailures);

  // This server accepts the connection and stays silent, so the client waits in the handshake. The
  // next one completes the handshake and then stays silent, so the wait is for the answer.
  TlsTestServer silent(TlsTestServer::Behaviour::Silent);
  startFaultServer(silent, QStringLiteral("127.0.0.3"));
  TlsTestServer mute(TlsTestServer::Behaviour::SilentAfterHandshake, _muteIdentity);
  startFaultServer(mute, QStringLiteral("127.0.0.8"));

  const int timeout = 800;
  // Were the client's own time-out gone, only this would end the wait.
  const int watchdog = requestsSent * timeout + 6000;
  // For one request the watchdog fires at 6800 ms, after the 5800 ms allowed below. A client that
  // is freed only by the dropped connection is therefore too late and fails the test.
  silent.dropConnectionsAfter(watchdog);
  mute.dropConnectionsAfter(watchdog);
  WebDavManager manager(host, QStringLiteral("b"), QStringLiteral("dXNlcjpwYXNz"), &_report);
  // Pins the default of 60 seconds before it is replaced by a value short enough for a test.
  QCOMPARE(manager.transferTimeout(), 60000);
  manager.setTransferTimeout(timeout);
  const Outcome outcome = run(manager, operation, QStringLiteral("p"), localFile(QByteArray(300000, 'x')));
  QVERIFY(!outcome.result);
  QVERIFY2(outcome.elapsedMs < requestsSent * timeout + 5000,
           qPrintable(QStringLiteral("no time-out of its own: came back after %1 ms").arg(outcome.elapsedMs)));
  // Also guards the lower end: a client that gives up at once has not waited for its time-out. The
  // 100 ms allow for coarse timers, so 700 ms is the least accepted here.
  QVERIFY2(outcome.elapsedMs >= requestsSent * timeout - 100, qPrintable(QString::number(outcome.elapsedMs)));
  // The wait blocks in an event loop: a busy loop would burn the whole time.
  QVERIFY2(outcome.cpuSeconds < 0.5 * outcome.elapsedMs / 1000.0, qPrintable(QString::number(outcome.cpuSeconds)));

  const QStringList errors = outcome.lines.filter(QRegularExpression(QStringLiteral("^error: ")));
  QCOMPARE(errors.size(), detailedFailures);
  // The message gives the time-out in seconds, so the 800 ms set above must appear as "0.8 s" and
  // not as the default.
  for (const QString &error : errors)
    QVERIFY2(error.contains(QLatin1String("timed out")) && error.contains(QLatin1String("0.8 s")), qPrintable(error));
  const QString request = QStringLiteral("request: https://") + host + QStringLiteral(":443/b/p");
  if (operation == QLatin1String("putFile")) {
    QCOMPARE(outcome.lines.last(), request);
  } else {
    // A test that timed out says nothing about the folder: no MKCOL follows it.
    QCOMPARE(outcome.lines.mid(outcome.lines.size() - 2),
             (QStringList{request, QStringLiteral("folder p could not be tested")}));
    QCOMPARE(manager.tally().failedRequests, 1);
  }
  // Only the server that belongs to the row's host is asked. Without a connection the failure
  // could have come from name resolution, and the time-out would not have been tested.
  const int connections = host.startsWith(QLatin1String("silent")) ? silent.connections() : mute.connections();
  QVERIFY2(connections >= 1, "the client never connected");
}

void WebDavClientTest::slowAnswerIsNoTimeOut() {
  // Bytes keep moving, a little at a time, for longer than the time-out.
  TlsTestServer slow(TlsTestServer::Behaviour::Respond, _scriptedIdentity);
  // The answer goes out in small pieces with 40 ms between them, so no single pause comes near the
  // 700 ms time-out although the whole answer takes longer.
  slow.setTrickleInterval(40);
  slow.setResponder([](const QByteArray &, const QByteArray &) {
    return TlsTestServer::httpResponse(201, "Created", QByteArray(40, '.'));
  });
  startFaultServer(slow, QStringLiteral("127.0.0.2"));

  WebDavManager manager(QStringLiteral("scripted.example.test"), QStringLiteral("b"), QStringLiteral("dXNlcjpwYXNz"),
                        &_report);
  manager.setTransferTimeout(700);
  const Outcome outcome = run(manager, QStringLiteral("putFile"), QStringLiteral("p"), localFile("slow"));
  // Makes sure that the test tests something: the answer must have taken more than twice the
  // time-out. A faster answer would prove nothing about slow ones.
  QVERIFY2(outcome.elapsedMs > 1400,
           qPrintable(QString::number(outcome.elapsedMs) + outcome.lines.join(QLatin1Char(10))));
  QVERIFY2(outcome.result, qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  QCOMPARE(outcome.lines, QStringList{QStringLiteral("uploading p")});
}

void WebDavClientTest::resetDuringUpload() {
  TlsTestServer reset(TlsTestServer::Behaviour::ResetDuringBody, _resetIdentity);
  // The break comes after 262144 of 8388608 bytes, far from the end, so that the client still has
  // most of the body to send.
  reset.setResetAfterBodyBytes(256 * 1024);
  startFaultServer(reset, QStringLiteral("127.0.0.7"));
  // Keep the order of the limits: under 9000 ms for a client that notices the reset, 9500 ms for
  // this safety net, 10000 ms for the client's own time-out. Only the first passes.
  reset.dropConnectionsAfter(9500);

  const qint64 size = 8 * 1024 * 1024;
  WebDavManager manager(QStringLiteral("reset.example.test"), QStringLiteral("b"), QStringLiteral("dXNlcjpwYXNz"),
                        &_report);
  manager.setTransferTimeout(10000);
  const Outcome outcome =
      run(manager, QStringLiteral("putFile"), QStringLiteral("big.bin"), localFile(QByteArray(size, 'r')));
  QVERIFY(!outcome.result);
  QVERIFY2(outcome.lines.size() >= 4, qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  QCOMPARE(outcome.lines.first(), QStringLiteral("uploading big.bin"));
  QVERIFY(outcome.lines.at(1).startsWith(QLatin1String("error: ")));
  // The broken connection must be reported as such. A time-out message would mean that the client
  // missed the reset and waited.
  QVERIFY2(!outcome.lines.at(1).contains(QLatin1String("timed out")), qPrintable(outcome.lines.at(1)));
  QCOMPARE(outcome.lines.last(), QStringLiteral("request: https://reset.example.test:443/b/big.bin"));
  QVERIFY(reset.connections() >= 1);
  QVERIFY(reset.bodyBytes() >= 256 * 1024);
  // Together with the line above this proves that the connection broke within the body, neither
  // before it nor after it.
  QVERIFY(reset.bodyBytes() < size);
  QVERIFY2(outcome.elapsedMs < 9000, qPrintable(QString::number(outcome.elapsedMs)));
}

// ---------------------------------------------------------------------------
// Certificates the client must refuse: nothing is sent through them.

void WebDavClientTest::refusedCertificate_data() {
  // Host and address belong together: the name must resolve to that address in the namespace, and
  // its beginning selects the certificate in refusedCertificate().
  QTest::addColumn<QString>("host");
  QTest::addColumn<QString>("address");
  QTest::addColumn<QString>("operation");

  QTest::newRow("wrong name, PUT") << "wrongname.example.test"
                                   << "127.0.0.5"
                                   << "putFile";
  QTest::newRow("wrong name, mkdir") << "wrongname.example.test"
                                     << "127.0.0.5"
                                     << "mkdir";
  QTest::newRow("unknown CA, PUT") << "unknownca.example.test"
                                   << "127.0.0.6"
                                   << "putFile";
  QTest::newRow("unknown CA, PROPFIND") << "unknownca.example.test"
                                        << "127.0.0.6"
                                        << "folderExists";
}

void WebDavClientTest::refusedCertificate() {
  QFETCH(QString, host);
  QFETCH(QString, address);
  QFETCH(QString, operation);

  TlsTestServer server(TlsTestServer::Behaviour::Respond,
                       host.startsWith(QLatin1String("wrongname")) ? _wrongNameIdentity : _unknownCaIdentity);
  // Were the certificate accepted, every request would succeed.
  server.setResponder([](const QByteArray &head, const QByteArray &) {
    if (methodOf(head) == "PROPFIND")
      return TlsTestServer::httpResponse(207, "Multi-Status", "<D:multistatus xmlns:D=\"DAV:\"/>");
    return TlsTestServer::httpResponse(201, "Created", QByteArray());
  });
  startFaultServer(server, address);
  // A refusal takes one handshake; only this would end a client that hangs instead.
  server.dropConnectionsAfter(6000);

  WebDavManager manager(host, QStringLiteral("b"), QStringLiteral("dXNlcjpwYXNz"), &_report);
  // Longer than the 6000 ms after which the server drops the connection, and both exceed the 5000
  // ms allowed below. Neither a time-out nor a drop can pass for a refusal.
  manager.setTransferTimeout(10000);
  const Outcome outcome = run(manager, operation, QStringLiteral("p"), localFile("secret"));
  QVERIFY2(outcome.elapsedMs < 5000,
           qPrintable(QStringLiteral("refusing the certificate took %1 ms").arg(outcome.elapsedMs)));
  QVERIFY(!outcome.result);
  // The client must have reached the server. Otherwise the zero requests and zero bytes below
  // would hold for a client that never tried.
  QVERIFY(server.connections() >= 1);
  QCOMPARE(server.requestHeads().size(), 0);
  QCOMPARE(server.bodyBytes(), qint64(0));
  const QStringList errors = outcome.lines.filter(QRegularExpression(QStringLiteral("^error: ")));
  QCOMPARE(errors.size(), 1);
  // The reason must be the TLS check and not some other network error that also leaves nothing
  // sent.
  QVERIFY2(errors.first().contains(QLatin1String("SSL")), qPrintable(errors.first()));
  QCOMPARE(manager.tally().failedRequests, 1);
  if (operation != QLatin1String("putFile"))
    QCOMPARE(outcome.lines.last(), QStringLiteral("folder p could not be tested"));
}

// A CA file is trusted besides the system's CAs, not instead of them.
void WebDavClientTest::addedCaCertificates_data() {
  QTest::addColumn<bool>("strangerServer");
  QTest::newRow("a server of the added CA") << true;
  QTest::newRow("a server of a system CA") << false;
}

void WebDavClientTest::addedCaCertificates() {
  QFETCH(bool, strangerServer);
  // Built in both rows but set to listen only in the first. The second row talks to Apache, and
  // this object stays idle.
  TlsTestServer server(TlsTestServer::Behaviour::Respond, _unknownCaIdentity);
  server.setResponder(
      [](const QByteArray &, const QByteArray &) { return TlsTestServer::httpResponse(201, "Created", QByteArray()); });
  if (strangerServer)
    startFaultServer(server, QStringLiteral("127.0.0.6"));
  const QString base = freshBase();
  WebDavManager manager(strangerServer ? QStringLiteral("unknownca.example.test") : apacheHost(),
                        strangerServer ? QStringLiteral("b") : base,
                        strangerServer ? QStringLiteral("dXNlcjpwYXNz") : credentials(), &_report);
  manager.setTransferTimeout(10000);
  // Set before the first request, so that the first handshake already uses it. The second row sets
  // it too and must still reach Apache, whose certificate does not come from this CA.
  manager.client().setCaFile(_strangerCaPath);
  const Outcome outcome = run(manager, QStringLiteral("putFile"), QStringLiteral("p"), localFile("trusted"));
  QVERIFY2(outcome.result, qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  QCOMPARE(manager.tally().failedRequests, 0);
  // "trusted" has 7 bytes. The body is counted where it arrived, by the scripted server or as the
  // file that Apache wrote.
  if (strangerServer)
    QCOMPARE(server.bodyBytes(), qint64(7));
  else
    QCOMPARE(QFileInfo(remotePath(base + QStringLiteral("/p"))).size(), qint64(7));
}

// ---------------------------------------------------------------------------
// A PUT's body must not wait for the server to acknowledge its head: with
// Nagle's algorithm on, every small upload costs a delayed ACK (40 ms here).

void WebDavClientTest::smallUploadsDoNotWaitForDelayedAcks() {
  const QString base = freshBase();
  const QString file = localFile(QByteArray(3000, 's'));
  // One manager for all uploads, as in a real run, so the measurement includes what it keeps
  // between requests.
  WebDavManager manager(apacheHost(), base, credentials(), &_report);
  const int uploads = 40;
  QVector<qint64> durations;
  // One capture around the whole loop instead of run() for each upload, so that setting it up is
  // not part of the durations.
  orvtest::OutputCapture capture(STDOUT_FILENO);
  for (int i = 0; i < uploads; ++i) {
    // Opened anew each time, because an upload reads the file to its end and the next one has to
    // start at the beginning.
    QFile data(file);
    QElapsedTimer clock;
    clock.start();
    // A failed upload adds no duration, so the size check after the loop notices it. Its short or
    // long time cannot distort the median.
    if (data.open(QIODevice::ReadOnly) && manager.putFile(QStringLiteral("f%1").arg(i), &data))
      durations << clock.elapsed();
  }
  const QStringList lines = capture.lines();
  QCOMPARE(durations.size(), uploads);
  QCOMPARE(lines.size(), uploads);
  QCOMPARE(manager.tally().filesUploaded, uploads);
  // The median stands up to a loaded machine: with the wait every upload takes 40 ms or more.
  std::sort(durations.begin(), durations.end());
  // Index 20 of 40 sorted values, so at least 21 uploads must be below the limit. The limit of 20
  // ms is half the delay it has to detect.
  const qint64 median = durations.at(uploads / 2);
  QVERIFY2(median < 20, qPrintable(QStringLiteral("median upload %1 ms").arg(median)));
}

// A host name that makes no URL: reported, sent anyway, failed by the network layer.
void WebDavClientTest::invalidUrl() {
  // The space is not allowed in a host name, so the URL cannot be valid and no server is involved.
  WebDavManager manager(QStringLiteral("webdav.bad host"), QStringLiteral("b"), credentials(), &_report);
  const Outcome outcome = run(manager, QStringLiteral("putFile"), QStringLiteral("p"), localFile("x"));
  QVERIFY(!outcome.result);
  QVERIFY2(outcome.lines.size() >= 4, qPrintable(outcome.lines.join(QLatin1Char('\n'))));
  QCOMPARE(outcome.lines.at(0), QStringLiteral("uploading p"));
  // Shows the text from which the URL was to be built, space included, so the user can see what is
  // wrong with it.
  QCOMPARE(outcome.lines.at(1), QStringLiteral("URL not valid: https://webdav.bad host:443/b/p"));
  QVERIFY(outcome.lines.at(2).startsWith(QLatin1String("error: ")));
  // One failed request, although two lines speak of the problem: the note about the URL does not
  // count by itself.
  QCOMPARE(manager.tally().failedRequests, 1);
}

// The client reports to the run's events and writes nothing itself, whatever
// fails: without events nothing reaches standard output or standard error.
void WebDavClientTest::clientNeverPrints() {
  const QString base = freshBase();
  // The last argument is left out in both managers, so they have nowhere to report to. Any output
  // would have to come from the client itself.
  WebDavManager manager(apacheHost(), base, credentials());
  WebDavManager invalid(QStringLiteral("webdav.bad host"), QStringLiteral("b"), credentials());
  QFile data(localFile("x"));
  QVERIFY(data.open(QIODevice::ReadOnly));
  orvtest::OutputCapture output(STDOUT_FILENO);
  orvtest::OutputCapture errors(STDERR_FILENO);
  QVERIFY(!manager.mkdir(QStringLiteral("no/m")));
  QVERIFY(!manager.putFile(QStringLiteral("no/f.bin"), &data));
  // A missing file is an answer here and not a failure, so this call does not add to the tally
  // checked at the end.
  QCOMPARE(int(manager.remoteFileSize(QStringLiteral("no/f.bin")).state),
           int(WebDavManager::RemoteSize::State::Absent));
  QVERIFY(!invalid.putFile(QStringLiteral("p"), &data));
  // The caller owns the returned document, so the unique_ptr deletes it. No description has been
  // stored for this base, and that adds nothing to the tally either.
  std::unique_ptr<QDomDocument> document(manager.getRemoteDescription());
  const QByteArray printed = output.bytes() + errors.bytes();
  QVERIFY2(printed.isEmpty(), printed.constData());
  // The refused MKCOL and the refused PUT. The 404 answers on the way, to the folder test, the
  // size and the description, are not failures.
  QCOMPARE(manager.tally().failedRequests, 2);
  QCOMPARE(invalid.tally().failedRequests, 1);
}

// ---------------------------------------------------------------------------
// getRemoteDescription: "archive/serverDescription.xml" below the base path.

void WebDavClientTest::remoteDescription_data() {
  // The marker is needed because an empty array would mean a file that exists and is empty.
  QTest::addColumn<QByteArray>("stored"); // "<none>": no file
  QTest::addColumn<QString>("line");      // the printed line, or its start
  QTest::addColumn<QString>("rootElement");

  // "1:" is the whole line for a description that was read. "0:" alone in this column stands for
  // the beginning of a line that goes on with a reason.
  QTest::newRow("a description") << QByteArray("<server><plugins><plugin name=\"A\"/></plugins></server>") << "1:"
                                 << "server";
  QTest::newRow("no file") << QByteArray("<none>") << "0:"
                           << "";
  QTest::newRow("not XML") << QByteArray("<server><plugins>") << "0:"
                           << "";
  // The document is well formed, so only its document type is a reason to reject it. The entity in
  // the attribute must not be expanded into a plugin name.
  QTest::newRow("document type refused")
      << QByteArray("<!DOCTYPE server [<!ENTITY a \"A\">]><server><plugin name=\"&a;\"/></server>")
      << "0:document type declarations are refused"
      << "";
}

void WebDavClientTest::remoteDescription() {
  QFETCH(QByteArray, stored);
  QFETCH(QString, line);
  QFETCH(QString, rootElement);

  const QString base = freshBase();
  if (stored != "<none>")
    QVERIFY(writeRemoteFile(base + QStringLiteral("/archive/serverDescription.xml"), stored));
  AccessLog log;
  WebDavManager manager(apacheHost(), base, credentials(), &_report);
  orvtest::OutputCapture capture(STDOUT_FILENO);
  std::unique_ptr<QDomDocument> document(manager.getRemoteDescription());
  const QStringList lines = capture.lines();
  // A document comes back in the failure rows too. It is then empty, and its root element has an
  // empty tag name, which the comparison below expects.
  QVERIFY(document);
  QCOMPARE(lines.size(), 1);
  // Either the line is exactly the expected one, or the row expects just "0:" and the line must
  // have more than these two characters, so that a failure without a reason is not accepted.
  QVERIFY2(lines.first() == line ||
               (line == QLatin1String("0:") && lines.first().startsWith(line) && lines.first().size() > 2),
           qPrintable(lines.first()));
  QCOMPARE(document->documentElement().tagName(), rootElement);
  const QVector<LoggedRequest> requests = log.since(1);
  // One GET and nothing before it: the client does not first ask whether the file exists.
  QCOMPARE(requests.size(), 1);
  QCOMPARE(requests.first().method, QStringLiteral("GET"));
  QCOMPARE(requests.first().target, QLatin1Char('/') + base + QStringLiteral("/archive/serverDescription.xml"));
  QCOMPARE(requests.first().user, user());
}

// finish() with nothing under way must return at once, print nothing and send nothing. The base
// folder is not created, because no request should ask for it.
void WebDavClientTest::finishOnIdleClient() {
  WebDavManager manager(apacheHost(), QStringLiteral("b"), credentials(), &_report);
  AccessLog log;
  QElapsedTimer clock;
  clock.start();
  orvtest::OutputCapture capture(STDOUT_FILENO);
  manager.finish();
  QCOMPARE(capture.lines(), QStringList());
  QVERIFY(clock.elapsed() < 1000);
  QCOMPARE(log.since(0).size(), 0);
}

// Provides the application object that the network classes' event loop needs, but without a
// display. The moc file is included below because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(WebDavClientTest)
#include "tst_webdavclient.moc"
