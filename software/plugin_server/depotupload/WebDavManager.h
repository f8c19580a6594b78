#ifndef WEBDAVMANAGER_H
#define WEBDAVMANAGER_H

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "UploadTally.h"

class QDomDocument;
class QIODevice;
class QNetworkReply;
class QNetworkRequest;

// The uploader's WebDAV client. Every operation turns a path below the base path
// into one HTTPS request on port 443 of the host (PROPFIND, MKCOL, PUT), sends
// the Basic credentials with it and blocks until its reply has been handled.
class WebDavManager : public QObject {
  Q_OBJECT

public:
  // The time after which a request without any byte moving gives up.
  static constexpr int DefaultTransferTimeout = 60000;

  WebDavManager(const QString &host, const QString &url, const QString &base64credentials);

  // What a PROPFIND found. Only 404 says "absent" (as does a 2xx that is no
  // folder); no status at all, or any other one, is a failed test: counted, its
  // error lines printed, and nothing may be created or uploaded on its word.
  enum class FolderTest { Exists, Absent, Failed };
  FolderTest testFolder(const QString &folder);
  bool folderExists(const QString &folder) { return testFolder(folder) == FolderTest::Exists; }
  // False, without a MKCOL, when the folder test failed.
  bool mkdir(const QString &folder);
  bool lastFolderTestFailed() const { return _lastFolderTest == FolderTest::Failed; }
  // data stays owned by the caller and is streamed, never read whole.
  bool putFile(const QString &filename, QIODevice *data);
  // Fetches "archive/serverDescription.xml" below the base path; the caller owns the result.
  QDomDocument *getRemoteDescription();
  void finish();

  // Only the tests shorten this; the tool itself keeps the default.
  void setTransferTimeout(int milliseconds);
  int transferTimeout() const { return _transferTimeout; }

  const UploadTally &tally() const { return _tally; }
  // A local file that the walk could not open counts among the failures.
  void countUnreadableFile() { ++_tally.unreadableFiles; }

public slots:
  void requestFinished(QNetworkReply *reply);

private:
  QUrl initUrl(const QString &destination);
  QNetworkRequest initRequest(const QString &destination, QIODevice *data, const QVariant &mimetype);
  bool sendAndAwait(QNetworkRequest request, const QByteArray &verb, QIODevice *body = nullptr);
  bool mayFollowRedirect(const QUrl &from, const QUrl &to) const;
  void printLastFailure() const;

  QString _host;
  QString _url;
  QString _credentials;
  QNetworkAccessManager _manager;
  quint32 _ongoingRequests;
  bool _requestSucessFull;
  bool _displayErrors;

  QEventLoop _replyWait;
  int _transferTimeout = DefaultTransferTimeout;
  int _lastStatus = 0;
  QUrl _lastRedirect;
  // The last failed reply, kept for a caller that prints it later.
  QString _lastErrorText;
  QByteArray _lastBody;
  QString _lastRequestUrl;
  FolderTest _lastFolderTest = FolderTest::Absent;
  UploadTally _tally;
};

#endif
