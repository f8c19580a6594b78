#ifndef ORVIA_TESTS_HTTPGETTER_H
#define ORVIA_TESTS_HTTPGETTER_H

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

// One finished HTTP exchange as the client saw it.
struct HttpAnswer {
  int status = 0;
  QByteArray body;
  QList<QNetworkReply::RawHeaderPair> headers;
  // Empty unless the exchange itself failed (timeout, connection refused).
  QString transportError;

  bool hasHeader(const QByteArray &name) const;
  QByteArray header(const QByteArray &name) const;
};

// Blocking GET that never follows redirects, bounded in time.
class HttpGetter {
public:
  HttpGetter();
  HttpAnswer get(const QUrl &url, int timeoutMs = 15000);
  // The same with request headers, e.g. If-None-Match.
  HttpAnswer get(const QUrl &url, const QList<QPair<QByteArray, QByteArray>> &headers, int timeoutMs = 15000);

private:
  QNetworkAccessManager _manager;
};

#endif
