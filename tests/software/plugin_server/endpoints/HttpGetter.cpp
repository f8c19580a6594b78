/*
 * Runs each GET to its end in a local event loop, which stops when the reply finishes or the timer
 * fires, then copies status, headers and body into an HttpAnswer. An error status such as 404 is
 * an ordinary answer; transportError is set only when time runs out or no status code arrived.
 */
#include "HttpGetter.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTimer>

bool HttpAnswer::hasHeader(const QByteArray &name) const {
  for (const auto &pair : headers) {
    if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}

// The first match wins when a header is repeated. Empty means absent or present without a value;
// hasHeader() tells the two apart.
QByteArray HttpAnswer::header(const QByteArray &name) const {
  for (const auto &pair : headers) {
    if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
      return pair.second;
  }
  return QByteArray();
}

HttpGetter::HttpGetter() {
  // Tests talk to 127.0.0.1 only, never through a proxy from the environment.
  _manager.setProxy(QNetworkProxy::NoProxy);
}

HttpAnswer HttpGetter::get(const QUrl &url, int timeoutMs) { return get(url, {}, timeoutMs); }

HttpAnswer HttpGetter::get(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs) {
  QNetworkRequest request(url);
  for (const auto &header : headers)
    request.setRawHeader(header.first, header.second);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply *reply = _manager.get(request);

  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  timer.start(timeoutMs);
  // A reply that has already finished may not signal again, so entering the loop could wait out
  // the whole timeout.
  if (!reply->isFinished())
    loop.exec();

  HttpAnswer answer;
  if (!reply->isFinished()) {
    reply->abort();
    answer.transportError = QStringLiteral("no answer from %1 within %2 ms").arg(url.toString()).arg(timeoutMs);
  } else {
    // Checked instead of the reply's error, which Qt also sets for a 404 or 500.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
      answer.status = status.toInt();
      answer.body = reply->readAll();
      answer.headers = reply->rawHeaderPairs();
    } else {
      answer.transportError = QStringLiteral("%1: %2").arg(url.toString(), reply->errorString());
    }
  }
  delete reply;
  return answer;
}
