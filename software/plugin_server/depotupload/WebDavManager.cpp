#include "WebDavManager.h"

#include <QDomDocument>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "ConsoleOutput.h"
#include "DescriptionMerge.h"
#include "LowDelaySockets.h"

namespace {

const char ContentType[] = "binary/octet-stream";
// Apache answers a folder path without its trailing slash with one redirect;
// a few more hops are tolerated, a loop is not.
const int MaxRedirects = 5;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString timeoutText(int milliseconds, const QString &networkText) {
  return QStringLiteral("no data moved for %1 s, the request timed out (%2)")
      .arg(milliseconds / 1000.0)
      .arg(networkText);
}

} // namespace

WebDavManager::WebDavManager(const QString &host, const QString &url, const QString &base64credentials)
    : _host(host), _url(url), _credentials(QStringLiteral("Basic ") + base64credentials), _manager(),
      _ongoingRequests(0), _requestSucessFull(false), _displayErrors(true) {
  // Base64 encoders that wrap lines leave line feeds behind; they would break the header.
  _credentials.replace(QStringLiteral("\n"), QString());
  connect(&_manager, SIGNAL(finished(QNetworkReply *)), this, SLOT(requestFinished(QNetworkReply *)));
}

void WebDavManager::setTransferTimeout(int milliseconds) {
  _transferTimeout = milliseconds;
}

QUrl WebDavManager::initUrl(const QString &destination) {
  const QString path = QStringLiteral("/") + _url + QStringLiteral("/") + destination;
  // Built from its parts so that "#", "?" or "%" in a file name stay part of the
  // path instead of starting a fragment or a query; nothing else is changed.
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setPort(443);
  url.setPath(path, QUrl::DecodedMode);
  // Last: a later setter would clear the error of a host name that makes no URL.
  url.setHost(_host);
  if (!url.isValid())
    printLine(QStringLiteral("URL not valid: https://") + _host + QStringLiteral(":443") + path);
  return url;
}

QNetworkRequest WebDavManager::initRequest(const QString &destination, QIODevice *data, const QVariant &mimetype) {
  QNetworkRequest request(initUrl(destination));
  request.setRawHeader("Authorization", _credentials.toLatin1());
  request.setRawHeader("Host", _host.toUtf8());
  if (data)
    request.setHeader(QNetworkRequest::ContentLengthHeader, data->size());
  request.setHeader(QNetworkRequest::ContentTypeHeader, mimetype);
  return request;
}

bool WebDavManager::sendAndAwait(QNetworkRequest request, const QByteArray &verb, QIODevice *body) {
  _requestSucessFull = true;
  ++_ongoingRequests;
  request.setTransferTimeout(_transferTimeout);
  QNetworkReply *reply = _manager.sendCustomRequest(request, verb, body);
  // Emitted once per new connection, before this request's body is asked for.
  connect(reply, &QNetworkReply::encrypted, reply, &setLowDelayOnTcpSockets);
  finish();
  return _requestSucessFull;
}

void WebDavManager::finish() {
  while (_ongoingRequests != 0)
    _replyWait.exec();
}

void WebDavManager::requestFinished(QNetworkReply *reply) {
  --_ongoingRequests;
  _lastStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  _lastRedirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();

  // Success is the HTTP status: WebDAV servers answer MKCOL and PUT with 201 or
  // 204 and bodies that need not hold any particular text.
  const bool succeeded = reply->error() == QNetworkReply::NoError && _lastStatus >= 200 && _lastStatus < 300;
  if (!succeeded) {
    if (reply->error() == QNetworkReply::OperationCanceledError)
      _lastErrorText = timeoutText(_transferTimeout, reply->errorString());
    else if (reply->error() != QNetworkReply::NoError)
      _lastErrorText = reply->errorString();
    else
      _lastErrorText = QStringLiteral("server replied ") + QString::number(_lastStatus) + QLatin1Char(' ') +
                       QString::fromLatin1(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    // An aborted reply (the time-out) is closed: it has no body to read.
    _lastBody = reply->isOpen() ? upToFirstZero(reply->readAll()) : QByteArray();
    _lastRequestUrl = reply->request().url().toString();
    if (_displayErrors)
      printLastFailure();
    _requestSucessFull = false;
  }
  if (reply->isOpen())
    reply->readAll();
  reply->deleteLater();
  if (_ongoingRequests == 0)
    _replyWait.quit();
}

void WebDavManager::printLastFailure() const {
  printLine(QStringLiteral("error: ") + _lastErrorText);
  printLine(QByteArray("reply: ") + _lastBody);
  printLine(QStringLiteral("request: ") + _lastRequestUrl);
}

bool WebDavManager::mayFollowRedirect(const QUrl &from, const QUrl &to) const {
  // The credentials go with every request: never to another host, port or scheme.
  return to.isValid() && to.scheme() == from.scheme() && to.host() == from.host() &&
         to.port(443) == from.port(443);
}

WebDavManager::FolderTest WebDavManager::testFolder(const QString &folder) {
  _displayErrors = false;
  QNetworkRequest request = initRequest(folder, nullptr, QString::fromLatin1(ContentType));
  // Without a Depth header PROPFIND means the whole subtree (RFC 4918).
  request.setRawHeader("Depth", "0");
  FolderTest result = FolderTest::Failed;
  for (int hop = 0;; ++hop) {
    sendAndAwait(request, "PROPFIND");
    if (isRedirect(_lastStatus) && hop < MaxRedirects) {
      const QUrl target = request.url().resolved(_lastRedirect);
      if (mayFollowRedirect(request.url(), target)) {
        request.setUrl(target);
        continue;
      }
      printLine(QStringLiteral("redirect to ") + target.toString() + QStringLiteral(" not followed"));
    }
    if (_requestSucessFull && (_lastStatus == 207 || _lastStatus == 200))
      result = FolderTest::Exists;
    else if (_lastStatus == 404 || (_requestSucessFull && _lastStatus >= 200 && _lastStatus < 300))
      result = FolderTest::Absent;
    break;
  }
  _displayErrors = true;
  _lastFolderTest = result;
  if (result == FolderTest::Failed) {
    // A time-out, a reset or a refusal says nothing about the folder.
    ++_tally.failedRequests;
    printLastFailure();
    printLine(QStringLiteral("folder ") + folder + QStringLiteral(" could not be tested"));
  } else {
    printLine(QStringLiteral("folder ") + folder +
              (result == FolderTest::Exists ? QStringLiteral("exists") : QStringLiteral("does not exists")));
  }
  return result;
}

bool WebDavManager::mkdir(const QString &folder) {
  const FolderTest test = testFolder(folder);
  if (test != FolderTest::Absent)
    return test == FolderTest::Exists;
  printLine(QStringLiteral("creating fodler ") + folder);
  const bool created = sendAndAwait(initRequest(folder, nullptr, QString::fromLatin1(ContentType)), "MKCOL");
  if (created)
    ++_tally.foldersCreated;
  else
    ++_tally.failedRequests;
  return created;
}

bool WebDavManager::putFile(const QString &filename, QIODevice *data) {
  printLine(QStringLiteral("uploading ") + filename);
  const bool uploaded = sendAndAwait(initRequest(filename, nullptr, QString::fromLatin1(ContentType)), "PUT", data);
  if (uploaded)
    ++_tally.filesUploaded;
  else
    ++_tally.failedRequests;
  return uploaded;
}

QDomDocument *WebDavManager::getRemoteDescription() {
  QNetworkRequest request =
      initRequest(QStringLiteral("archive/serverDescription.xml"), nullptr, QString::fromLatin1(ContentType));
  request.setTransferTimeout(_transferTimeout);
  QNetworkAccessManager fetcher;
  QNetworkReply *reply = fetcher.get(request);
  QEventLoop wait;
  connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  if (!reply->isFinished())
    wait.exec();
  if (reply->error() == QNetworkReply::OperationCanceledError)
    printLine(QStringLiteral("error: ") + timeoutText(_transferTimeout, reply->errorString()));

  auto *document = new QDomDocument;
  QString errorMessage;
  const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
  const bool parsed = parseUntrustedDescription(body, *document, &errorMessage) == DescriptionParse::Parsed;
  printLine(QString::number(parsed ? 1 : 0) + QLatin1Char(':') + (parsed ? QString() : errorMessage));
  delete reply;
  return document;
}
