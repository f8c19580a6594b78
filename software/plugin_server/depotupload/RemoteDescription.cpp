#include "RemoteDescription.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "ConsoleOutput.h"

QUrl remoteDescriptionUrl(const QString &serverURL, const QString &destinationPath) {
  const int slash = destinationPath.indexOf(QLatin1Char('/'));
  const QString hostTail = slash < 0 ? destinationPath : destinationPath.left(slash);
  const QString path = (slash < 0 ? QString() : destinationPath.mid(slash)) + QStringLiteral("/serverDescription.xml");
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setPath(path, QUrl::DecodedMode);
  url.setHost(QStringLiteral("www.") + serverURL + hostTail);
  return url;
}

QByteArray fetchRemoteDescription(const QUrl &url, int transferTimeout, bool *timedOut) {
  QNetworkAccessManager manager;
  QNetworkRequest request(url);
  request.setTransferTimeout(transferTimeout);
  QNetworkReply *reply = manager.get(request);
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  if (!reply->isFinished())
    wait.exec();

  *timedOut = reply->error() == QNetworkReply::OperationCanceledError;
  if (*timedOut)
    printLine(QStringLiteral("error: no data moved for %1 s, the request timed out (%2) fetching %3")
                  .arg(transferTimeout / 1000.0)
                  .arg(reply->errorString(), url.toString()));
  const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
  delete reply;
  return body;
}
