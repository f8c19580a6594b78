#ifndef WEBDAVTESTSERVER_H
#define WEBDAVTESTSERVER_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include "TestCertificates.h"

// The Apache that scripts/webdav-test-server started around this test process:
// webdav.<domain> (TLS, WebDAV, Basic auth) and www.<domain> (PHP) over one
// document root, reached inside the private namespace only.
namespace WebDavTestServer {

// Empty when every variable the script exports is there, else what is missing.
QString missingEnvironment();

QString domain();
QString docroot();
QString accessLogPath();
QString caCertificatePath();
QString caKeyPath();
QString user();
QString password();
QString credentials();

// The certificate of the scripted WebDAV host webdav.davfault.example.test (a
// TlsTestServer the test starts itself), issued by the test CA into folder.
TlsIdentity issueDavFaultIdentity(const QString &folder);

// What a plain GET brought; status 0 when no answer came.
struct HttpAnswer {
  int status = 0;
  QByteArray location;
  QByteArray body;
};
// A GET without credentials that follows no redirect, at most 10 s without data.
HttpAnswer plainGet(const QUrl &url);

// Creates docroot/relativePath (and its parents) writable by Apache's user.
bool prepareRemoteFolder(const QString &relativePath);
// Writes a file into the document root, readable and replaceable by Apache.
bool writeRemoteFile(const QString &relativePath, const QByteArray &content);
QString remotePath(const QString &relativePath);

// One line of the access log.
struct LoggedRequest {
  QString vhost;
  QString method;
  QString target;
  int status = 0;
  QString host;
  QString contentType;
  QString contentLength;
  QString depth;
  QString user;
  QString authorization;

  // "METHOD target status", the form the tests compare.
  QString summary() const;
};

// Reads the requests logged after mark(). Apache logs a request just after it
// has answered it, so reading waits for the expected number of lines and then
// a little longer for any line that should not be there.
class AccessLog {
public:
  AccessLog();
  void mark();
  QVector<LoggedRequest> since(int expectedCount = 0, int timeoutMs = 5000) const;
  static QStringList summaries(const QVector<LoggedRequest> &requests);

private:
  QVector<LoggedRequest> readFrom(qint64 offset) const;
  qint64 _offset = 0;
};

} // namespace WebDavTestServer

#endif
