#include "RemoteDescription.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "ConsoleOutput.h"

QUrl remoteDescriptionUrl(const QString &serverURL, const QString &destinationPath) {
  // A relative destination path is a path on the site, as it is on the WebDAV host:
  // run on from the host name it would name another host.
  const QString separator = destinationPath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setPath(separator + destinationPath + QStringLiteral("/serverDescription.xml"), QUrl::DecodedMode);
  url.setHost(QStringLiteral("www.") + serverURL);
  return url;
}

RemoteFetch fetchRemoteDescription(const QUrl &url, int transferTimeout) {
  QNetworkAccessManager manager;
  QNetworkRequest request(url);
  request.setTransferTimeout(transferTimeout);
  QNetworkReply *reply = manager.get(request);
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  if (!reply->isFinished())
    wait.exec();

  RemoteFetch fetch;
  fetch.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  fetch.timedOut = reply->error() == QNetworkReply::OperationCanceledError;
  if (fetch.timedOut)
    fetch.error = QStringLiteral("no data moved for %1 s, the request timed out (%2) fetching %3")
                      .arg(transferTimeout / 1000.0)
                      .arg(reply->errorString(), url.toString());
  else if (fetch.status == 0)
    fetch.error = reply->errorString() + QStringLiteral(" fetching ") + url.toString();
  else if (fetch.status != 404 && (fetch.status < 200 || fetch.status >= 300))
    fetch.error = QStringLiteral("server replied %1 %2 fetching %3")
                      .arg(fetch.status)
                      .arg(QString::fromLatin1(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray()),
                           url.toString());
  else if (fetch.status != 404 && reply->error() != QNetworkReply::NoError)
    // A 2xx head whose body broke off.
    fetch.error = reply->errorString() + QStringLiteral(" fetching ") + url.toString();
  fetch.body = reply->isOpen() ? reply->readAll() : QByteArray();
  delete reply;
  return fetch;
}
