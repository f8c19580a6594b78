/*
 * Connects the tests with the shared Apache: its settings come from environment variables, and
 * files are prepared directly in its document root. AccessLog tells what requests reached it by
 * reading the log from a remembered offset. Since Apache writes that log on its own schedule, both
 * marking and reading wait until it stops growing.
 */
#include "WebDavTestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace WebDavTestServer {

namespace {

const char *const Variables[] = {"WEBDAV_TEST_DOMAIN",   "WEBDAV_TEST_DOCROOT",    "WEBDAV_TEST_ACCESS_LOG",
                                 "WEBDAV_TEST_CA_CERT",  "WEBDAV_TEST_CA_KEY",     "WEBDAV_TEST_USER",
                                 "WEBDAV_TEST_PASSWORD", "WEBDAV_TEST_CREDENTIALS"};

QString variable(const char *name) { return QString::fromLocal8Bit(qgetenv(name)); }

// Apache's children run as www-data and must be able to write what the test prepares.
void handOverToApache(const QString &path) {
  // Without such an account the path keeps its owner. A failed chown is ignored as well, so
  // callers do not learn of it.
  const passwd *account = getpwnam("www-data");
  if (account)
    (void)::chown(QFile::encodeName(path).constData(), account->pw_uid, account->pw_gid);
}

} // namespace

// Names all unset or empty variables at once; an empty result means that the functions below have
// values to return.
QString missingEnvironment() {
  QStringList missing;
  for (const char *name : Variables)
    if (qEnvironmentVariableIsEmpty(name))
      missing << QString::fromLatin1(name);
  if (missing.isEmpty())
    return QString();
  return QStringLiteral("run through scripts/webdav-test-server; not set: ") + missing.join(QLatin1Char(' '));
}

QString domain() { return variable("WEBDAV_TEST_DOMAIN"); }
QString docroot() { return variable("WEBDAV_TEST_DOCROOT"); }
QString accessLogPath() { return variable("WEBDAV_TEST_ACCESS_LOG"); }
QString caCertificatePath() { return variable("WEBDAV_TEST_CA_CERT"); }
QString caKeyPath() { return variable("WEBDAV_TEST_CA_KEY"); }
QString user() { return variable("WEBDAV_TEST_USER"); }
QString password() { return variable("WEBDAV_TEST_PASSWORD"); }
QString credentials() { return variable("WEBDAV_TEST_CREDENTIALS"); }

QString remotePath(const QString &relativePath) { return docroot() + QLatin1Char('/') + relativePath; }

// mkpath() may create several levels, so each one is handed over: "a/b" covers "a" and then "a/b".
// Handing over just the last would leave Apache unable to write in the levels above. The root
// itself is not touched.
bool prepareRemoteFolder(const QString &relativePath) {
  const QString root = docroot();
  if (!QDir(root).mkpath(relativePath))
    return false;
  QString path = root;
  for (const QString &piece : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    path += QLatin1Char('/') + piece;
    handOverToApache(path);
  }
  return true;
}

bool writeRemoteFile(const QString &relativePath, const QByteArray &content) {
  // A bare file name gives ".", which needs no folder; "a/b.txt" gives "a".
  const QString folder = QFileInfo(relativePath).path();
  if (folder != QLatin1String(".") && !prepareRemoteFolder(folder))
    return false;
  QFile file(remotePath(relativePath));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
    return false;
  // Closed first so that the content is on disk under its final size before the caller goes on.
  file.close();
  handOverToApache(file.fileName());
  return true;
}

QString LoggedRequest::summary() const {
  return method + QLatin1Char(' ') + target + QLatin1Char(' ') + QString::number(status);
}

// Marks at once, so a new object reports only requests logged after its construction.
AccessLog::AccessLog() { mark(); }

void AccessLog::mark() {
  // Apache logs a request after answering it: let the lines of earlier requests land first.
  _offset = QFileInfo(accessLogPath()).size();
  // At most ten rounds of 60 ms, so a log that keeps growing delays the caller by little more than
  // 600 ms.
  for (int round = 0; round < 10; ++round) {
    QThread::msleep(60);
    const qint64 size = QFileInfo(accessLogPath()).size();
    if (size == _offset)
      break;
    _offset = size;
  }
}

// Parses the log from offset to its end. Groups 2 and 6, the client and the byte count, are
// matched but not stored. An unreadable log gives an empty list, just as a log without new lines
// does.
QVector<LoggedRequest> AccessLog::readFrom(qint64 offset) const {
  // %v %h "%r" %>s %b "Host" "Content-Type" "Content-Length" "Depth" "%u" "Authorization"
  static const QRegularExpression format(QStringLiteral(
      R"re(^(\S+) (\S+) "(\S+) (\S+)[^"]*" (\d{3}) (\S+) "([^"]*)" "([^"]*)" "([^"]*)" "([^"]*)" "([^"]*)" "([^"]*)"$)re"));
  QVector<LoggedRequest> requests;
  QFile file(accessLogPath());
  if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
    return requests;
  const QList<QByteArray> lines = file.readAll().split('\n');
  for (const QByteArray &line : lines) {
    // The text after the last line feed is an empty piece and no request.
    if (line.isEmpty())
      continue;
    const QRegularExpressionMatch match = format.match(QString::fromUtf8(line));
    LoggedRequest request;
    if (match.hasMatch()) {
      request.vhost = match.captured(1);
      request.method = match.captured(3);
      request.target = match.captured(4);
      request.status = match.captured(5).toInt();
      request.host = match.captured(7);
      request.contentType = match.captured(8);
      request.contentLength = match.captured(9);
      request.depth = match.captured(10);
      request.user = match.captured(11);
      request.authorization = match.captured(12);
    } else {
      // A line that does not match is kept with its full text, so it still counts and shows up in
      // a failed comparison.
      request.method = QStringLiteral("UNPARSED");
      request.target = QString::fromUtf8(line);
    }
    requests.append(request);
  }
  return requests;
}

// Waits in two phases: first until expectedCount requests are there or the time is up, then until
// the number stays the same for 60 ms. The second phase catches requests beyond the expected ones.
// The offset does not move, so a later call returns the same requests again, until mark() is
// called.
QVector<LoggedRequest> AccessLog::since(int expectedCount, int timeoutMs) const {
  QElapsedTimer clock;
  clock.start();
  QVector<LoggedRequest> requests = readFrom(_offset);
  while (requests.size() < expectedCount && clock.elapsed() < timeoutMs) {
    QThread::msleep(20);
    requests = readFrom(_offset);
  }
  // Settle: nothing more may arrive.
  for (int round = 0; round < 10; ++round) {
    QThread::msleep(60);
    const QVector<LoggedRequest> again = readFrom(_offset);
    if (again.size() == requests.size())
      break;
    requests = again;
  }
  return requests;
}

QStringList AccessLog::summaries(const QVector<LoggedRequest> &requests) {
  QStringList lines;
  for (const LoggedRequest &request : requests)
    lines << request.summary();
  return lines;
}

TlsIdentity issueDavFaultIdentity(const QString &folder) {
  return issueServerCertificate(folder, QStringLiteral("davfault"), QStringLiteral("webdav.davfault.example.test"),
                                caCertificatePath(), caKeyPath());
}

// Blocks the caller but runs an event loop meanwhile, so servers in the test's own thread can
// answer.
HttpAnswer plainGet(const QUrl &url) {
  QNetworkAccessManager manager;
  QNetworkRequest request(url);
  // Bounds the wait below when a server accepts the request and then stays silent.
  request.setTransferTimeout(10000);
  QNetworkReply *reply = manager.get(request);
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  wait.exec();
  HttpAnswer answer;
  // Without an HTTP response the attribute is empty and the status becomes 0.
  answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  answer.location = reply->rawHeader("Location");
  answer.body = reply->readAll();
  delete reply;
  return answer;
}

} // namespace WebDavTestServer
