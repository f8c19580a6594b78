#ifndef REMOTEDESCRIPTION_H
#define REMOTEDESCRIPTION_H

#include <QByteArray>
#include <QString>
#include <QUrl>

class QFileDevice;

// Where the published site keeps its server description: "http://www." +
// serverURL + destinationPath + "/serverDescription.xml", with a "/" before a
// destination path that lacks one. The path part keeps "#", "?" and "%" as characters.
QUrl remoteDescriptionUrl(const QString &serverURL, const QString &destinationPath);
// The same place for another file of the published folder (a catalogue by
// another name, SHA256SUMS).
QUrl remoteFileUrl(const QString &serverURL, const QString &destinationPath, const QString &name);

// The same below a site given as a URL: its scheme, host, port and path come
// before destinationPath.
QUrl remoteFileUrl(const QUrl &site, const QString &destinationPath, const QString &name);

class HttpClient;

// What the GET of the published description brought.
struct RemoteFetch {
  QByteArray body;
  // The HTTP status; 0 when the request ended without one (time-out, reset, TLS, DNS).
  int status = 0;
  // No byte moved for the time-out.
  bool timedOut = false;
  // The body passed the bound of the fetch; nothing of it is kept.
  bool tooLarge = false;
  // Why the fetch failed, for the run to show; empty when it did not.
  QString error;

  // Only 404 says that nothing has been published yet.
  bool nothingPublished() const { return status == 404; }
  bool fetched() const { return status >= 200 && status < 300 && error.isEmpty(); }
  bool failed() const { return !fetched() && !nothingPublished(); }
};

// A plain HTTP GET without credentials, giving up after transferTimeout ms
// without any byte moving. The body is taken whatever the outcome.
RemoteFetch fetchRemoteDescription(const QUrl &url, int transferTimeout);
// The same through a client of the run (its time-out, its connections);
// maximumBytes >= 0 ends the fetch of a larger body (tooLarge).
RemoteFetch fetchRemoteDescription(HttpClient &client, const QUrl &url, qint64 maximumBytes = -1);
// The same with the body written into file as it comes (body stays empty):
// file holds exactly the body taken, and nothing when none is taken.
RemoteFetch fetchRemoteDescription(HttpClient &client, const QUrl &url, QFileDevice &file, qint64 maximumBytes = -1);

#endif
