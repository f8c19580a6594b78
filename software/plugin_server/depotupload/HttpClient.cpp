/*
 * Runs HTTP transfers through libcurl's multi interface, driven by the Qt event loop instead of
 * threads. start() sets up a handle and adds it; libcurl then names the sockets and the timeout it
 * waits for, and notifiers and a timer turn these into calls of act(). That lets libcurl move data
 * through the static callbacks and afterwards collects what has ended. Every ending, a stall
 * included, goes through finish(), which fills the reply, recycles the handle and calls the
 * request's callback. Transfers progress only while an event loop runs.
 */
#include "HttpClient.h"

#include <QEventLoop>
#include <QFileDevice>
#include <QIODevice>
#include <QSocketNotifier>

#include <algorithm>
#include <cstring>
#include <mutex>

// State of one transfer, from start() to finish(). libcurl keeps raw pointers to it, so it lives
// on the heap and stays put while _active grows or shrinks.
struct HttpClient::Transfer {
  HttpClient *client = nullptr;
  CURL *easy = nullptr;
  curl_slist *headers = nullptr;
  HttpRequest request;
  HttpReply reply;
  Done done;
  qint64 lastActivity = 0;
  // Starts at -1 so that the first progress call counts as a change even with 0 bytes moved.
  curl_off_t movedBytes = -1;
  bool bodyTooLarge = false;
  // The request's sink refused bytes.
  bool sinkFailed = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

namespace {

// 1 MiB pieces: a large body moves in few reads and large TLS writes.
const long UploadBufferSize = 1024 * 1024;

// Our own words for what went wrong: libcurl's texts are terse, and its error
// buffer may quote what a server sent.
QString describeFailure(CURLcode code) {
  switch (code) {
  case CURLE_COULDNT_RESOLVE_HOST:
    return QStringLiteral("the host name could not be found");
  case CURLE_COULDNT_CONNECT:
    return QStringLiteral("the connection was refused");
  case CURLE_PEER_FAILED_VERIFICATION:
#if LIBCURL_VERSION_NUM < 0x073e00
  // From that libcurl version on this name has the same value as the one above, and a duplicate
  // case label would not compile.
  case CURLE_SSL_CACERT:
#endif
    return QStringLiteral("the server's SSL/TLS certificate was refused");
  case CURLE_SSL_CONNECT_ERROR:
    return QStringLiteral("the SSL/TLS handshake failed");
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_PARTIAL_FILE:
    return QStringLiteral("the connection broke off");
  case CURLE_GOT_NOTHING:
    return QStringLiteral("the server closed the connection without answering");
  case CURLE_URL_MALFORMAT:
    return QStringLiteral("the URL is not valid");
  case CURLE_READ_ERROR:
  // The progress callback always returns 0, so an abort can only come from readCallback(), when
  // reading the body fails.
  case CURLE_ABORTED_BY_CALLBACK:
    return QStringLiteral("the local file could not be read");
  case CURLE_OPERATION_TIMEDOUT:
    return QStringLiteral("the request timed out");
  default:
    return QStringLiteral("the transfer failed (libcurl error %1)").arg(int(code));
  }
}

// HTTP/2 answers carry no reason phrase.
QByteArray standardReason(int status) {
  switch (status) {
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 409:
    return "Conflict";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Payload Too Large";
  case 415:
    return "Unsupported Media Type";
  case 423:
    return "Locked";
  case 500:
    return "Internal Server Error";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 507:
    return "Insufficient Storage";
  default:
    return QByteArray();
  }
}

// Empties a sink for a body that starts over or is not kept.
bool cutBack(QFileDevice *sink) { return sink->seek(0) && sink->resize(0); }

} // namespace

QByteArray wireUrl(const QUrl &url) {
  if (!url.isValid())
    return QByteArray();
  // The URL is built from two halves. This one is scheme, host and port, without user name and
  // password.
  const QByteArray origin = url.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                          QUrl::RemoveUserInfo | QUrl::FullyEncoded);
  // An empty path is sent as "/". Otherwise dot segments are resolved and the fragment is dropped:
  // "/a/../b?q=1#top" becomes "/b?q=1".
  QByteArray target = url.path().isEmpty()
                          ? QByteArray("/")
                          : url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment |
                                          QUrl::FullyEncoded | QUrl::NormalizePathSegments);
  return origin + target;
}

QString printableUrl(const QUrl &url) {
  const QByteArray wire = wireUrl(url);
  if (wire.isEmpty())
    return url.toString();
  // Runs of slashes in the path as one, as the server reads them.
  QUrl normalised = QUrl::fromEncoded(wire);
  // One pass is not enough for longer runs: "a////b" becomes "a//b" and then "a/b".
  QString path = normalised.path(QUrl::FullyEncoded);
  while (path.contains(QLatin1String("//")))
    path.replace(QLatin1String("//"), QLatin1String("/"));
  // The path is still percent-encoded; tolerant mode reads it that way, where the default mode
  // would take each "%" literally.
  normalised.setPath(path, QUrl::TolerantMode);
  return normalised.toString();
}

QString httpStatusText(int status, const QByteArray &reason) {
  // The server's own phrase wins; the table only fills in for an empty one.
  const QByteArray phrase = reason.isEmpty() ? standardReason(status) : reason;
  QString text =
      QStringLiteral("server replied ") + QString::number(status) + QLatin1Char(' ') + QString::fromLatin1(phrase);
  if (status == 401)
    text += QStringLiteral(" (the host requires authentication)");
  return text;
}

HttpClient::HttpClient(int connectionsPerHost, QObject *parent) : QObject(parent) {
  static std::once_flag initialised;
  // libcurl's global setup is meant to run once per process, however many clients are created.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // No lock functions are set on the share, so all its handles have to be used from one thread.
  _share = curl_share_init();
  curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  _multi = curl_multi_init();
  // Set before any handle is added, since adding one already makes libcurl ask for a timer.
  curl_multi_setopt(_multi, CURLMOPT_SOCKETFUNCTION, &HttpClient::socketCallback);
  curl_multi_setopt(_multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(_multi, CURLMOPT_TIMERFUNCTION, &HttpClient::timerCallback);
  curl_multi_setopt(_multi, CURLMOPT_TIMERDATA, this);
  setConnectionsPerHost(connectionsPerHost);
  // libcurl asks anew for each timeout it wants, so a repeating timer would fire without need.
  _curlTimer.setSingleShot(true);
  connect(&_curlTimer, SIGNAL(timeout()), this, SLOT(timerExpired()));
  connect(&_stallCheck, SIGNAL(timeout()), this, SLOT(checkStalls()));
  _clock.start();
}

HttpClient::~HttpClient() {
  // Transfers still running are dropped without calling their callbacks. Each handle leaves the
  // multi handle before it is freed, and its header list is freed after it.
  for (const std::unique_ptr<Transfer> &transfer : _active) {
    curl_multi_remove_handle(_multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
    curl_slist_free_all(transfer->headers);
  }
  for (CURL *easy : _idle)
    curl_easy_cleanup(easy);
  // Closing the pooled connections may still call watch(), so the notifiers are deleted only after
  // this. The share goes once no handle uses it.
  curl_multi_cleanup(_multi);
  curl_share_cleanup(_share);
  for (const Watch &watch : qAsConst(_watches)) {
    delete watch.read;
    delete watch.write;
  }
}

void HttpClient::setConnectionsPerHost(int connections) {
  // At least 1, because libcurl takes 0 as no limit. A value of 4 allows 4 connections per host
  // and keeps up to 6 in the pool.
  connections = std::max(1, connections);
  curl_multi_setopt(_multi, CURLMOPT_MAX_HOST_CONNECTIONS, long(connections));
  curl_multi_setopt(_multi, CURLMOPT_MAXCONNECTS, long(connections + 2));
}

CURL *HttpClient::takeHandle() {
  if (_idle.empty())
    return curl_easy_init();
  CURL *easy = _idle.back();
  _idle.pop_back();
  // Clears the options of the previous transfer; an upload flag or a custom method would otherwise
  // carry over to the next request.
  curl_easy_reset(easy);
  return easy;
}

// What every transfer sets, whatever its method.
void HttpClient::setCommonOptions(Transfer *t) {
  CURL *easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_URL, t->request.url.constData());
  // collectFinished() gets the transfer back from the handle through this pointer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorBuffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // No proxy from the environment: the tool reads no configuration, and the
  // credentials go nowhere but to the host named.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are judged by the caller (same origin only).
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Paths are sent exactly as built, "/./" and "//" included.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(_transferTimeout));
  // The stall check below measures "no byte moved" to the millisecond; curl's
  // low-speed check (a rate averaged over seconds) stays as a backstop.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounded up to whole seconds plus 5, so it fires after the stall check: 1500 ms gives 2 + 5 = 7
  // seconds.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long((_transferTimeout + 999) / 1000 + 5));
  // Without this libcurl never calls the progress function, the only place where uploaded bytes
  // count as activity.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpClient::progressCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpClient::headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  // The system's CA folder, looked up by hashed name (as Qt did), and a CA file
  // given for the run besides it; never the system's bundle, which OpenSSL
  // would parse whole for every connection.
  curl_easy_setopt(easy, CURLOPT_CAINFO, _caFile.isEmpty() ? nullptr : _caFile.constData());
  if (!_netrcFile.isEmpty()) {
    // Optional means that a host without an entry in the file is still asked, just without
    // credentials from it.
    curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_OPTIONAL));
    curl_easy_setopt(easy, CURLOPT_NETRC_FILE, _netrcFile.constData());
  }
  // New connections resume the TLS session of the first one.
  curl_easy_setopt(easy, CURLOPT_SHARE, _share);
}

void HttpClient::start(const HttpRequest &request, Done done) {
  auto transfer = std::make_unique<Transfer>();
  Transfer *t = transfer.get();
  t->client = this;
  t->request = request;
  t->done = std::move(done);
  t->easy = takeHandle();
  // Counted from now; left at 0, the next stall check could end a transfer that has just begun.
  t->lastActivity = _clock.elapsed();
  CURL *easy = t->easy;
  setCommonOptions(t);

  QList<QByteArray> headers = t->request.headers;
  if (t->request.method == "PUT") {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // The announced length of the body, which has to match what the body device delivers.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(t->request.bodySize));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &HttpClient::readCallback);
    curl_easy_setopt(easy, CURLOPT_READDATA, t);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferSize);
    // The body follows the head at once: no round trip for "100 Continue".
    headers << QByteArray("Expect:");
  } else if (t->request.method != "GET") {
    // Only the method word changes. The read callback is set for PUT alone, so a body given with
    // another method is not sent.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->request.method.constData());
  }
  for (const QByteArray &header : qAsConst(headers))
    t->headers = curl_slist_append(t->headers, header.constData());
  // libcurl does not copy the list, so it has to live until finish() has removed the handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);

  // Stored before the handle is added, because finish() looks the transfer up in _active if adding
  // fails.
  _active.push_back(std::move(transfer));
  // A tenth of the timeout, held between 10 and 500 ms: 2000 gives 200, 30000 gives 500. A stall
  // is noticed up to one such interval late.
  if (!_stallCheck.isActive())
    _stallCheck.start(std::clamp(_transferTimeout / 10, 10, 500));
  const CURLMcode added = curl_multi_add_handle(_multi, easy);
  if (added != CURLM_OK) {
    // Here the callback runs before start() returns, so callers must be ready for that.
    finish(t, CURLE_FAILED_INIT, false);
  }
}

HttpReply HttpClient::run(const HttpRequest &request) {
  HttpReply result;
  bool ended = false;
  QEventLoop wait;
  start(request, [&](HttpReply &reply) {
    result = std::move(reply);
    ended = true;
    wait.quit();
  });
  // quit() has no effect on a loop that is not running yet, so waiting after an immediate failure
  // would never end. While it waits, the nested loop also serves other transfers and events.
  if (!ended)
    wait.exec();
  return result;
}

void HttpClient::waitUntilAtMost(int count) {
  // Tested again after each ending, since a callback may have started another transfer meanwhile.
  while (activeTransfers() > count) {
    QEventLoop wait;
    connect(this, &HttpClient::transferEnded, &wait, &QEventLoop::quit);
    wait.exec();
  }
}

void HttpClient::finish(Transfer *transfer, CURLcode result, bool stalled) {
  // The pointer is only compared, not followed, so a transfer that has already ended is simply not
  // found.
  auto found = std::find_if(_active.begin(), _active.end(),
                            [transfer](const std::unique_ptr<Transfer> &t) { return t.get() == transfer; });
  if (found == _active.end())
    return;
  std::unique_ptr<Transfer> owned = std::move(*found);
  // Taken out before the callback runs, so the callback no longer finds this transfer among the
  // active ones and may start new ones.
  _active.erase(found);
  curl_multi_remove_handle(_multi, owned->easy);

  HttpReply &reply = owned->reply;
  // Stays 0 when no answer arrived.
  long status = 0;
  curl_easy_getinfo(owned->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t sent = 0;
  curl_easy_getinfo(owned->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
  reply.bytesSent = qint64(sent);
  const char *redirect = nullptr;
  // Filled in although redirects are not followed, so the caller can decide about them.
  if (curl_easy_getinfo(owned->easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    reply.redirectUrl = redirect;
  // What went to the sink is all or nothing, as the body is.
  if (owned->request.sink && (stalled || result == CURLE_OPERATION_TIMEDOUT || owned->bodyTooLarge))
    cutBack(owned->request.sink);
  // The order of the branches matters. A refused write and an oversized body both end the transfer
  // by returning 0 to libcurl, which reports a general write error; the flags give the real cause
  // and so are tested before the result code.
  if (owned->sinkFailed) {
    reply.error = QStringLiteral("the answer could not be written to %1: %2")
                      .arg(owned->request.sink->fileName(), owned->request.sink->errorString());
    reply.status = int(status);
  } else if (stalled || result == CURLE_OPERATION_TIMEDOUT) {
    reply.timedOut = true;
    // A timeout gives status 0 even if a status line had come in, so half an answer does not pass
    // for one.
    reply.status = 0;
    reply.body.clear();
    reply.error = stalled ? QStringLiteral("no byte moved for %1 ms").arg(_transferTimeout) : describeFailure(result);
  } else if (owned->bodyTooLarge) {
    reply.bodyTooLarge = true;
    reply.body.clear();
    reply.error = QStringLiteral("the answer is larger than %1 bytes").arg(owned->request.maximumBodyBytes);
    reply.status = int(status);
  } else if (result != CURLE_OK) {
    reply.error = describeFailure(result);
    reply.status = int(status);
  } else {
    reply.status = int(status);
  }

  curl_slist_free_all(owned->headers);
  owned->headers = nullptr;
  // Returned before the callback runs, so a request started there can use the handle again.
  _idle.push_back(owned->easy);
  owned->easy = nullptr;
  if (_active.empty())
    _stallCheck.stop();
  // The reply is handed over by reference and may be moved from. The callback must not delete the
  // client, because the signal is emitted after it.
  if (owned->done)
    owned->done(reply);
  emit transferEnded();
}

void HttpClient::checkStalls() {
  const qint64 now = _clock.elapsed();
  // Collected first, because finish() erases from _active and its callback may add to it, which
  // would break the loop over it.
  std::vector<Transfer *> stalled;
  for (const std::unique_ptr<Transfer> &t : _active)
    if (now - t->lastActivity >= _transferTimeout)
      stalled.push_back(t.get());
  for (Transfer *t : stalled)
    finish(t, CURLE_OPERATION_TIMEDOUT, true);
}

void HttpClient::collectFinished() {
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(_multi, &left)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    Transfer *transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    // Read before finish() is called: removing the handle there makes the message invalid.
    const CURLcode result = message->data.result;
    if (transfer)
      finish(transfer, result, false);
  }
}

void HttpClient::act(curl_socket_t socket, int events) {
  int running = 0;
  // libcurl's callbacks run inside this call, where handles must not be removed. They only record
  // what happened, and the finishing is left to the next line.
  curl_multi_socket_action(_multi, socket, events, &running);
  collectFinished();
}

void HttpClient::readable(int socket) { act(socket, CURL_CSELECT_IN); }

void HttpClient::writable(int socket) { act(socket, CURL_CSELECT_OUT); }

void HttpClient::timerExpired() { act(CURL_SOCKET_TIMEOUT, 0); }

void HttpClient::watch(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto found = _watches.find(socket);
    if (found == _watches.end())
      return;
    // Possibly called from inside the notifier's own signal.
    for (QSocketNotifier *notifier : {found->read, found->write}) {
      // Disabled at once, since the socket may be closed and its number reused before
      // deleteLater() takes effect.
      if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
      }
    }
    _watches.erase(found);
    return;
  }
  // A socket seen for the first time gets an empty entry here. Its two notifiers are created once
  // and then only switched on and off until the socket is removed.
  Watch &w = _watches[socket];
  if (!w.read) {
    w.read = new QSocketNotifier(socket, QSocketNotifier::Read);
    connect(w.read, SIGNAL(activated(int)), this, SLOT(readable(int)));
  }
  if (!w.write) {
    w.write = new QSocketNotifier(socket, QSocketNotifier::Write);
    connect(w.write, SIGNAL(activated(int)), this, SLOT(writable(int)));
  }
  // A new notifier starts enabled, so both are set right away. A write notifier left on would fire
  // constantly while the socket accepts data.
  w.read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
  w.write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

int HttpClient::socketCallback(CURL *, curl_socket_t socket, int what, void *client, void *) {
  static_cast<HttpClient *>(client)->watch(socket, what);
  return 0;
}

int HttpClient::timerCallback(CURLM *, long milliseconds, void *client) {
  auto *self = static_cast<HttpClient *>(client);
  // A negative value asks for no timer at all. 0 makes it fire on the next pass of the event loop
  // rather than here, where calling back into libcurl is not allowed.
  if (milliseconds < 0)
    self->_curlTimer.stop();
  else
    self->_curlTimer.start(int(milliseconds));
  return 0;
}

size_t HttpClient::readCallback(char *buffer, size_t size, size_t count, void *transfer) {
  auto *t = static_cast<Transfer *>(transfer);
  // 0 tells libcurl that the body has ended, so the device must not return 0 merely because its
  // data is not ready yet.
  const qint64 read = t->request.body ? t->request.body->read(buffer, qint64(size * count)) : 0;
  if (read < 0)
    return CURL_READFUNC_ABORT;
  return size_t(read);
}

size_t HttpClient::writeCallback(char *data, size_t size, size_t count, void *transfer) {
  auto *t = static_cast<Transfer *>(transfer);
  const size_t bytes = size * count;
  const qint64 keep = t->request.keepBodyBytes;
  const qint64 maximum = t->request.maximumBodyBytes;
  const qint64 had = t->request.sink ? t->reply.bodyBytes : t->reply.body.size();
  // Reaching the bound exactly is allowed: with a maximum of 100 and 90 bytes held, a piece of 10
  // passes and one of 20 ends the transfer.
  if (maximum >= 0 && had + qint64(bytes) > maximum) {
    // Ends the transfer: nothing more is read, and nothing is kept.
    t->bodyTooLarge = true;
    return 0;
  }
  // Counts the bytes received, including those that are not kept in the reply.
  t->reply.bodyBytes += qint64(bytes);
  t->lastActivity = t->client->_clock.elapsed();
  if (t->request.sink) {
    if (t->request.sink->write(data, qint64(bytes)) != qint64(bytes)) {
      t->sinkFailed = true;
      return 0;
    }
    return bytes;
  }
  // A negative limit keeps the whole body. With a limit of 10 and 8 bytes held, a piece of 5 adds
  // 2; the full size is still returned, as anything less would end the transfer.
  if (keep < 0)
    t->reply.body.append(data, int(bytes));
  else if (t->reply.body.size() < keep)
    t->reply.body.append(data, int(std::min<qint64>(qint64(bytes), keep - t->reply.body.size())));
  return bytes;
}

size_t HttpClient::headerCallback(char *data, size_t size, size_t count, void *transfer) {
  auto *t = static_cast<Transfer *>(transfer);
  const size_t bytes = size * count;
  t->lastActivity = t->client->_clock.elapsed();
  const QByteArray line = QByteArray(data, int(bytes)).trimmed();
  // A status line starts each answer (a "100 Continue" or a redirect included).
  if (line.startsWith("HTTP/")) {
    // The reason follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8 and 12,
    // so it starts at 13. Without a second space it stays empty.
    const int reasonStart = line.indexOf(' ', line.indexOf(' ') + 1);
    t->reply.reason = reasonStart > 0 ? line.mid(reasonStart + 1) : QByteArray();
    // Only the last answer counts, so whatever an earlier one left in the body, the count or the
    // sink is thrown away.
    t->reply.body.clear();
    t->reply.bodyBytes = 0;
    if (t->request.sink && !cutBack(t->request.sink)) {
      t->sinkFailed = true;
      return 0;
    }
  } else if (t->request.maximumBodyBytes >= 0 && line.size() > 15 &&
             qstrnicmp(line.constData(), "Content-Length:", 15) == 0) {
    // An announced size past the bound ends the transfer before any byte of the body.
    bool number = false;
    // A value that is no number or does not fit is ignored here; writeCallback() still counts the
    // bytes that really arrive.
    const qint64 announced = line.mid(15).trimmed().toLongLong(&number);
    if (number && announced > t->request.maximumBodyBytes) {
      t->bodyTooLarge = true;
      return 0;
    }
  }
  return bytes;
}

int HttpClient::progressCallback(void *transfer, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto *t = static_cast<Transfer *>(transfer);
  const curl_off_t moved = downloaded + uploaded;
  // libcurl also calls this while nothing moves, so only a changed total counts as activity. The
  // test is for any difference, as the counts may start over at a lower value.
  if (moved != t->movedBytes) {
    t->movedBytes = moved;
    t->lastActivity = t->client->_clock.elapsed();
    if (t->request.progress && t->request.body)
      t->request.progress(qint64(uploaded), t->request.bodySize);
  }
  // Any other value could make libcurl abort the transfer.
  return 0;
}
