/*
 * Builds the uploader's WebDAV requests, sends them through one HttpClient and turns the replies
 * into results, events and counts. A path becomes a request in initUrl and initRequest, and judge
 * decides whether the reply is a success or describes the failure. Blocking operations handle the
 * reply themselves; the started ones do it in a callback that uses this object, so their counts
 * are complete only after finish. Operations that would change the server ask skippedInDryRun
 * before they send anything.
 */
#include "WebDavManager.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QXmlStreamReader>

#include "DescriptionMerge.h"

namespace {

// Sent as the Content-Type of every request built here, with or without a body.
const char ContentType[] = "binary/octet-stream";
// Apache answers a folder path without its trailing slash with one redirect;
// a few more hops are tolerated, a loop is not.
const int MaxRedirects = 5;
// Error pages are shown; nothing larger is kept of them.
const qint64 KeptReplyBytes = 1024 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

QString timeoutText(int milliseconds, const QString &networkText) {
  // Dividing by 1000.0 keeps the fraction: 60000 ms print as 60, 1500 ms as 1.5.
  return QStringLiteral("no data moved for %1 s, the request timed out (%2)")
      .arg(milliseconds / 1000.0)
      .arg(networkText);
}

// The getcontentlength of a Depth 0 multistatus; -1 when it names none.
qint64 contentLengthOf(const QByteArray &multistatus) {
  QXmlStreamReader reader(multistatus);
  while (!reader.atEnd()) {
    reader.readNext();
    // Compared by namespace and local name, because each server chooses its own prefix for DAV:.
    if (reader.isStartElement() && reader.namespaceUri() == QLatin1String("DAV:") &&
        reader.name() == QLatin1String("getcontentlength")) {
      bool ok = false;
      const qint64 size = reader.readElementText().trimmed().toLongLong(&ok);
      // A value that is empty or no number ends the search with -1, the same answer as a missing
      // element.
      return ok ? size : -1;
    }
  }
  // Malformed XML ends up here too, since atEnd also turns true on a parser error.
  return -1;
}

} // namespace

// Without an events object the reports go to the silent member, so the methods call _events
// without a null check. An object that is passed in is not copied and has to outlive this client.
WebDavManager::WebDavManager(const QString &host, const QString &url, const QString &base64credentials,
                             UploadEvents *events)
    : _redaction(base64credentials), _host(host), _url(url), _credentials(QStringLiteral("Basic ") + base64credentials),
      _client(1), _events(events ? events : &_silence) {
  // Base64 encoders that wrap lines leave line feeds behind; they would break the header.
  _credentials.replace(QStringLiteral("\n"), QString());
  _client.setTransferTimeout(_transferTimeout);
}

// The time is kept twice: the client gets it for its transfers, and the member supplies the
// seconds for the time-out message. Both must change together.
void WebDavManager::setTransferTimeout(int milliseconds) {
  _transferTimeout = milliseconds;
  _client.setTransferTimeout(milliseconds);
}

void WebDavManager::setJobs(int jobs) {
  // Zero and negative numbers become 1, so the limit of _jobs - 1 in startPutFile cannot fall
  // below zero.
  _jobs = std::max(1, jobs);
  _client.setConnectionsPerHost(_jobs);
}

void WebDavManager::setProgressLines(bool on, qint64 minimumSize) {
  _progressLines = on;
  _progressMinimum = minimumSize;
}

void WebDavManager::setServer(const QUrl &server) {
  _scheme = server.scheme();
  _host = server.host();
  // Needs _scheme from above: a URL without a port gets 80 for http and 443 for anything else.
  _port = server.port(_scheme == QLatin1String("http") ? 80 : 443);
  // Kept decoded because initUrl sets the path in decoded mode; a percent sign from an encoded
  // path would be encoded once more. Trailing slashes go, since initUrl adds its own: "/dav/"
  // becomes "/dav", and "/" becomes empty, which counts as no server path.
  _serverPath = server.path(QUrl::FullyDecoded);
  while (_serverPath.endsWith(QLatin1Char('/')))
    _serverPath.chop(1);
}

QUrl WebDavManager::initUrl(const QString &destination) {
  // Below a server path the base path's own leading slashes would make an empty segment.
  QString base = _url;
  while (!_serverPath.isEmpty() && base.startsWith(QLatin1Char('/')))
    base.remove(0, 1);
  // With the server path "/dav", the base "/depot" and the destination "a/b.zip" this gives
  // "/dav/depot/a/b.zip".
  const QString path = _serverPath + QStringLiteral("/") + base + QStringLiteral("/") + destination;
  // Built from its parts so that "#", "?" or "%" in a file name stay part of the
  // path instead of starting a fragment or a query; nothing else is changed.
  QUrl url;
  url.setScheme(_scheme);
  url.setPort(_port);
  url.setPath(path, QUrl::DecodedMode);
  // Last: a later setter would clear the error of a host name that makes no URL.
  url.setHost(_host);
  if (!url.isValid())
    _events->invalidUrl(_scheme + QStringLiteral("://") + _host + QLatin1Char(':') + QString::number(_port) + path);
  return url;
}

HttpRequest WebDavManager::initRequest(const QUrl &url, const QByteArray &verb, QIODevice *data,
                                       const QVariant &mimetype) {
  HttpRequest request;
  request.method = verb;
  // An invalid URL still goes to the transport, which refuses it with an error.
  request.url = wireUrl(url);
  // No credentials of our own: a netrc file gives them.
  if (_credentials != QLatin1String("Basic "))
    request.headers << QByteArray("Authorization: ") + _credentials.toLatin1();
  // The Host header names the port only when it is not the scheme's default: https on 443 sends
  // the bare host, https on 8443 adds ":8443".
  const bool defaultPort = _port == (_scheme == QLatin1String("http") ? 80 : 443);
  request.headers << QByteArray("Host: ") + _host.toUtf8() +
                         (defaultPort ? QByteArray() : ':' + QByteArray::number(_port))
                  << QByteArray("Content-Type: ") + mimetype.toString().toLatin1();
  if (data) {
    // The request takes the pointer, not the data, so the device has to stay alive until the
    // transfer has ended. Its size is read once, here.
    request.body = data;
    request.bodySize = data->size();
  }
  request.keepBodyBytes = KeptReplyBytes;
  return request;
}

// On success failure stays untouched. Callers with stricter tests rely on that: an empty errorText
// tells them that the status was a success and only their own condition failed.
bool WebDavManager::judge(const HttpReply &reply, const QUrl &url, Failure *failure) const {
  // Success is the HTTP status: WebDAV servers answer MKCOL and PUT with 201 or
  // 204 and bodies that need not hold any particular text.
  const bool succeeded = reply.error.isEmpty() && reply.status >= 200 && reply.status < 300;
  if (succeeded)
    return true;
  if (reply.timedOut)
    failure->errorText = timeoutText(_transferTimeout, reply.error);
  else if (!reply.error.isEmpty())
    failure->errorText = reply.error + QStringLiteral(": ") + printableUrl(url);
  else
    failure->errorText = httpStatusText(reply.status, reply.reason);
  failure->body = firstLineOfText(upToFirstZero(reply.body), reply.reason);
  failure->wholeBody = upToFirstZero(reply.body);
  failure->requestUrl = printableUrl(url);
  return false;
}

WebDavManager::Failure WebDavManager::answerFailure(const HttpReply &reply, const QUrl &url) {
  return Failure{httpStatusText(reply.status, reply.reason), firstLineOfText(upToFirstZero(reply.body), reply.reason),
                 upToFirstZero(reply.body), printableUrl(url)};
}

HttpReply WebDavManager::sendAndAwait(const HttpRequest &request, const QUrl &url, Failure *failure, bool *succeeded) {
  const HttpReply reply = _client.run(request);
  *succeeded = judge(reply, url, failure);
  return reply;
}

// An allowance of 0 waits for every started transfer, where startPutFile leaves room for _jobs -
// 1.
void WebDavManager::finish() { _client.waitUntilAtMost(0); }

bool WebDavManager::mayFollowRedirect(const QUrl &from, const QUrl &to) const {
  // The credentials go with every request: never to another host, port or scheme.
  return to.isValid() && to.scheme() == from.scheme() && to.host() == from.host() && to.port(_port) == from.port(_port);
}

// The result doubles as the outcome: callers take true as done and go on as if the server had
// agreed, counting uploads and new folders as usual.
bool WebDavManager::skippedInDryRun(const QByteArray &method, const QUrl &url) {
  if (_dryRun)
    _events->notSent(method, printableUrl(url));
  return _dryRun;
}

WebDavManager::FolderTest WebDavManager::testFolder(const QString &folder) {
  QUrl url = initUrl(folder);
  FolderTest result = FolderTest::Failed;
  Failure failure;
  // hop counts the redirects followed so far. Hops 0 to 4 may follow another one; a redirect in
  // answer to the sixth request, hop 5, is judged as it stands and ends as Failed.
  for (int hop = 0;; ++hop) {
    HttpRequest request = initRequest(url, "PROPFIND", nullptr, QString::fromLatin1(ContentType));
    // Without a Depth header PROPFIND means the whole subtree (RFC 4918).
    request.headers << QByteArray("Depth: 0");
    // Cleared for each request, because judge has described the redirect just followed as a
    // failure.
    failure = Failure();
    bool succeeded = false;
    const HttpReply reply = sendAndAwait(request, url, &failure, &succeeded);
    if (isRedirect(reply.status) && hop < MaxRedirects) {
      // A relative target is completed from the address just asked; an absolute one stays as it
      // is.
      const QUrl target = url.resolved(QUrl::fromEncoded(reply.redirectUrl));
      if (mayFollowRedirect(url, target)) {
        url = target;
        continue;
      }
      _events->redirectNotFollowed(printableUrl(target));
    }
    // 207 and 200 mean a folder, 404 or another 2xx such as 204 means none. Anything else, like
    // 401, 500 or a redirect that was not followed, leaves result at Failed.
    if (succeeded && (reply.status == 207 || reply.status == 200))
      result = FolderTest::Exists;
    else if (reply.status == 404 || (succeeded && reply.status >= 200 && reply.status < 300))
      result = FolderTest::Absent;
    break;
  }
  if (result == FolderTest::Failed) {
    // A time-out, a reset or a refusal says nothing about the folder.
    ++_tally.failedRequests;
    _events->folderTestFailed(folder, failure);
  } else {
    _events->folderTested(folder, result);
  }
  return result;
}

WebDavManager::Creation WebDavManager::createFolder(const QString &folder) {
  const FolderTest test = testFolder(folder);
  if (test != FolderTest::Absent)
    return test == FolderTest::Exists ? Creation::Existed : Creation::Untested;
  _events->creatingFolder(folder);
  const QUrl url = initUrl(folder);
  Failure failure;
  // created starts as the dry run's answer: true counts the folder without a request, false leaves
  // the verdict to sendAndAwait.
  bool created = skippedInDryRun("MKCOL", url);
  if (!created)
    sendAndAwait(initRequest(url, "MKCOL", nullptr, QString::fromLatin1(ContentType)), url, &failure, &created);
  if (created) {
    ++_tally.foldersCreated;
    return Creation::Created;
  }
  ++_tally.failedRequests;
  _events->requestFailed(failure);
  return Creation::Refused;
}

// Returns an empty function when progress lines are off or the file is smaller than the minimum.
std::function<void(qint64, qint64)> WebDavManager::progressLine(const QString &filename, qint64 size) {
  if (!_progressLines || size < _progressMinimum)
    return {};
  // Clock and last time are shared pointers because a std::function may be copied, and all its
  // copies have to work on the same state.
  auto clock = std::make_shared<QElapsedTimer>();
  auto lastLine = std::make_shared<qint64>(0);
  clock->start();
  UploadEvents *events = _events;
  return [events, filename, clock, lastLine](qint64 sent, qint64 total) {
    const qint64 now = clock->elapsed();
    // Before the end a line needs a second since the last one: calls at 400, 1100 and 1900 ms
    // print only at 1100. The final call is exempt.
    if (now - *lastLine < 1000 && sent < total)
      return;
    // -1 marks that the final line is out, so further calls with sent equal to total do not repeat
    // it.
    if (sent >= total && *lastLine < 0)
      return;
    *lastLine = sent >= total ? -1 : now;
    events->progress(filename, sent, total, now);
  };
}

bool WebDavManager::putFile(const QString &filename, QIODevice *data) {
  _events->uploading(filename);
  const QUrl url = initUrl(filename);
  HttpRequest request = initRequest(url, "PUT", data, QString::fromLatin1(ContentType));
  request.progress = progressLine(filename, request.bodySize);
  Failure failure;
  bool uploaded = skippedInDryRun("PUT", url);
  if (!uploaded)
    sendAndAwait(request, url, &failure, &uploaded);
  if (uploaded) {
    ++_tally.filesUploaded;
  } else {
    ++_tally.failedRequests;
    _events->requestFailed(failure);
  }
  return uploaded;
}

void WebDavManager::startPutFile(const QString &filename, std::unique_ptr<QIODevice> data,
                                 std::function<void(bool)> done) {
  // Waiting down to _jobs - 1 makes room for this transfer: with 4 jobs it starts once at most 3
  // are left.
  _client.waitUntilAtMost(_jobs - 1);
  _events->uploading(filename);
  const QUrl url = initUrl(filename);
  if (skippedInDryRun("PUT", url)) {
    ++_tally.filesUploaded;
    // In a dry run done runs before this method returns, while a real PUT calls it from the reply
    // callback. Callers have to cope with both orders.
    if (done)
      done(true);
    return;
  }
  // The callback below is stored as a copyable function, which a captured unique_ptr would
  // prevent. The captured shared pointer keeps the device alive until the reply is handled.
  std::shared_ptr<QIODevice> body(data.release());
  HttpRequest request = initRequest(url, "PUT", body.get(), QString::fromLatin1(ContentType));
  request.progress = progressLine(filename, request.bodySize);
  _client.start(request, [this, url, body, done](HttpReply &reply) {
    Failure failure;
    const bool uploaded = judge(reply, url, &failure);
    if (uploaded) {
      ++_tally.filesUploaded;
    } else {
      ++_tally.failedRequests;
      _events->requestFailed(failure);
    }
    // Closed before done runs, because the callback's copy of the pointer still keeps the device
    // in existence at that point.
    body->close();
    if (done)
      done(uploaded);
  });
}

bool WebDavManager::deleteFolder(const QString &folder) {
  _events->deleting(folder);
  // The trailing slash names the collection itself (RFC 4918, 9.6.1).
  const QUrl url = initUrl(folder + QLatin1Char('/'));
  if (skippedInDryRun("DELETE", url))
    return true;
  Failure failure;
  bool deleted = false;
  const HttpReply reply =
      sendAndAwait(initRequest(url, "DELETE", nullptr, QString::fromLatin1(ContentType)), url, &failure, &deleted);
  // judge has described a 404 as a failure too, but here that text is dropped without being
  // reported or counted.
  if (deleted || (reply.error.isEmpty() && reply.status == 404))
    return true;
  ++_tally.failedRequests;
  _events->requestFailed(failure);
  return false;
}

WebDavManager::RemoteSize WebDavManager::remoteFileSize(const QString &filename) {
  const QUrl url = initUrl(filename);
  HttpRequest request = initRequest(url, "PROPFIND", nullptr, QString::fromLatin1(ContentType));
  request.headers << QByteArray("Depth: 0");
  const HttpReply reply = _client.run(request);
  RemoteSize size;
  // Taken out before judge, which would turn a missing file into a failure.
  if (reply.error.isEmpty() && reply.status == 404) {
    size.state = RemoteSize::State::Absent;
    return size;
  }
  if (judge(reply, url, &size.failure) && reply.status == 207) {
    size.state = RemoteSize::State::Known;
    // Any negative length a server might send becomes -1, the mark for no size.
    size.bytes = std::max<qint64>(-1, contentLengthOf(reply.body));
    return size;
  }
  // Empty means that judge accepted the status but it was not 207, for instance a plain 200, so
  // the text is made from the status line.
  if (size.failure.errorText.isEmpty())
    size.failure = answerFailure(reply, url);
  _events->requestFailed(size.failure);
  return size;
}

void WebDavManager::startSizeCheck(const QString &filename, qint64 expectedSize, std::function<void(bool)> done) {
  const QUrl url = initUrl(filename);
  // A dry run sent nothing to measure.
  if (_dryRun) {
    if (done)
      done(true);
    return;
  }
  HttpRequest request = initRequest(url, "PROPFIND", nullptr, QString::fromLatin1(ContentType));
  request.headers << QByteArray("Depth: 0");
  _client.start(request, [this, url, filename, expectedSize, done](HttpReply &reply) {
    Failure failure;
    const bool answered = judge(reply, url, &failure) && reply.status == 207;
    const qint64 stored = answered ? contentLengthOf(reply.body) : -1;
    const bool confirmed = answered && stored == expectedSize;
    if (!confirmed) {
      ++_tally.failedRequests;
      // With 1000 bytes expected, a stored size of 980 is a mismatch, a 207 without a usable
      // length is unreadable, and a 200 or 503 is a failed request. Each case adds one failure to
      // the tally.
      if (answered && stored >= 0)
        _events->sizeMismatch(filename, stored, expectedSize);
      else if (answered)
        _events->sizeUnreadable(filename, expectedSize);
      else
        _events->requestFailed(failure.errorText.isEmpty() ? answerFailure(reply, url) : failure);
    }
    if (done)
      done(confirmed);
  });
}

QDomDocument *WebDavManager::getRemoteDescription() {
  const QUrl url = initUrl(QStringLiteral("archive/serverDescription.xml"));
  HttpRequest request = initRequest(url, "GET", nullptr, QString::fromLatin1(ContentType));
  // Replaces the limit from initRequest, since a description cut off at 1 MiB would no longer be
  // well-formed XML.
  request.keepBodyBytes = -1;
  const HttpReply reply = _client.run(request);
  if (reply.timedOut)
    _events->requestTimedOut(timeoutText(_transferTimeout, reply.error));

  // Returned whether or not parsing succeeds, so the caller has a document to delete in both
  // cases.
  auto *document = new QDomDocument;
  QString errorMessage;
  const bool parsed = parseUntrustedDescription(reply.body, *document, &errorMessage) == DescriptionParse::Parsed;
  _events->remoteDescriptionRead(parsed, parsed ? QString() : errorMessage);
  return document;
}
