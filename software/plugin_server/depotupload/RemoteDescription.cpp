/*
 * Builds the URLs of files on a published site and fetches them with a GET through HttpClient,
 * into memory or into a file. The fetch overloads all end in fetchInto, which turns the HttpReply
 * into a RemoteFetch. An empty error there means a whole 2xx answer or a 404, and the status tells
 * the two apart.
 */
#include "RemoteDescription.h"

#include <QFileDevice>

#include "ConsoleOutput.h"
#include "HttpClient.h"

QUrl remoteDescriptionUrl(const QString &serverURL, const QString &destinationPath) {
  return remoteFileUrl(serverURL, destinationPath, QStringLiteral("serverDescription.xml"));
}

QUrl remoteFileUrl(const QString &serverURL, const QString &destinationPath, const QString &name) {
  // A relative destination path is a path on the site, as it is on the WebDAV host:
  // run on from the host name it would name another host.
  const QString separator = destinationPath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  // The destination "a/b" gives "/a/b/" and the name. An empty one gives a leading "//", which
  // wireUrl reduces to "/".
  url.setPath(separator + destinationPath + QLatin1Char('/') + name, QUrl::DecodedMode);
  url.setHost(QStringLiteral("www.") + serverURL);
  return url;
}

QUrl remoteFileUrl(const QUrl &site, const QString &destinationPath, const QString &name) {
  const QString separator = destinationPath.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
  // Decoded here and set again in DecodedMode, so that a "%" is not encoded twice. With its end
  // slashes cut, "/pub/" and the destination "a" give "/pub/a/" and the name, and a bare "/" gives
  // no prefix.
  QString prefix = site.path(QUrl::FullyDecoded);
  while (prefix.endsWith(QLatin1Char('/')))
    prefix.chop(1);
  QUrl url = site;
  url.setPath(prefix + separator + destinationPath + QLatin1Char('/') + name, QUrl::DecodedMode);
  return url;
}

namespace {

RemoteFetch fetchInto(HttpClient &client, const QUrl &url, QFileDevice *file, qint64 maximumBytes) {
  HttpRequest request;
  request.url = wireUrl(url);
  request.maximumBodyBytes = maximumBytes;
  request.sink = file;
  // Waits in a nested event loop, so other events of the application run meanwhile; file has to
  // stay open until it returns.
  const HttpReply reply = client.run(request);

  RemoteFetch fetch;
  fetch.status = reply.status;
  fetch.timedOut = reply.timedOut;
  fetch.tooLarge = reply.bodyTooLarge;
  // Tested before the status: a reply that has a 200 and also timedOut is reported as a time-out.
  if (fetch.tooLarge)
    fetch.error = QStringLiteral("%1 is larger than %2 bytes").arg(printableUrl(url)).arg(maximumBytes);
  else if (fetch.timedOut)
    fetch.error = QStringLiteral("no data moved for %1 s, the request timed out (%2) fetching %3")
                      .arg(client.transferTimeout() / 1000.0)
                      .arg(reply.error, printableUrl(url));
  else if (fetch.status == 0)
    fetch.error = (reply.error.isEmpty() ? QStringLiteral("no answer") : reply.error) + QStringLiteral(" fetching ") +
                  printableUrl(url);
  else if (fetch.status != 404 && (fetch.status < 200 || fetch.status >= 300))
    fetch.error = httpStatusText(fetch.status, reply.reason) + QStringLiteral(" fetching ") + printableUrl(url);
  else if (fetch.status != 404 && !reply.error.isEmpty())
    // A 2xx head whose body broke off.
    fetch.error = reply.error + QStringLiteral(" fetching ") + printableUrl(url);
  // In memory, the body of a 500 or the received part of a broken 2xx is kept beside the error; in
  // a file it is erased below.
  const bool taken = !(fetch.timedOut || fetch.tooLarge || fetch.status == 0);
  fetch.body = taken ? reply.body : QByteArray();
  if (file) {
    // Writes to the file are buffered, so a full disk may show only at this flush.
    if (taken && fetch.error.isEmpty() && !file->flush())
      fetch.error = QStringLiteral("the answer could not be written to %1: %2 fetching %3")
                        .arg(file->fileName(), file->errorString(), printableUrl(url));
    // A body that is not taken leaves nothing behind.
    if (!taken || !fetch.error.isEmpty()) {
      // Moved back first, as resize alone would leave the position beyond the new end and a later
      // write would leave a gap.
      file->seek(0);
      file->resize(0);
    }
  }
  return fetch;
}

} // namespace

RemoteFetch fetchRemoteDescription(HttpClient &client, const QUrl &url, qint64 maximumBytes) {
  return fetchInto(client, url, nullptr, maximumBytes);
}

RemoteFetch fetchRemoteDescription(HttpClient &client, const QUrl &url, QFileDevice &file, qint64 maximumBytes) {
  return fetchInto(client, url, &file, maximumBytes);
}

RemoteFetch fetchRemoteDescription(const QUrl &url, int transferTimeout) {
  // Lives for this one call, so its connection is not kept for another fetch. The body has no
  // bound, as maximumBytes stays at -1.
  HttpClient client;
  client.setTransferTimeout(transferTimeout);
  return fetchRemoteDescription(client, url);
}
