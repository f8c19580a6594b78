#ifndef WEBDAVMANAGER_H
#define WEBDAVMANAGER_H

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

#include "ConsoleOutput.h"
#include "HttpClient.h"
#include "UploadTally.h"

class QDomDocument;
class QIODevice;

// The uploader's WebDAV client. Every operation turns a path below the base path
// into one HTTPS request on port 443 of the host (PROPFIND, MKCOL, PUT), sends
// the Basic credentials with it and blocks until its reply has been handled
// (only startPutFile and startSizeCheck return earlier).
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
  // Starts the PUT and returns once it is under way, after waiting for one of
  // the jobs to be free; data is kept until the PUT has ended. done gets the
  // outcome (already counted) and may start further requests.
  void startPutFile(const QString &filename, std::unique_ptr<QIODevice> data,
                    std::function<void(bool uploaded)> done = {});
  // The size PROPFIND (Depth 0) reports for a file: -1 when absent (404),
  // -2 when the test failed (printed, not counted).
  qint64 remoteFileSize(const QString &filename);
  // Asynchronous: after a PUT, whether the server holds expectedSize bytes; a
  // mismatch or a failed test is printed and counted.
  void startSizeCheck(const QString &filename, qint64 expectedSize, std::function<void(bool)> done = {});
  // Fetches "archive/serverDescription.xml" below the base path; the caller owns the result.
  QDomDocument *getRemoteDescription();
  void finish();

  // Only the tests shorten this; the tool itself keeps the default.
  void setTransferTimeout(int milliseconds);
  int transferTimeout() const { return _transferTimeout; }
  // Transfers at once (connections to the host); 1 keeps every request in turn.
  void setJobs(int jobs);
  int jobs() const { return _jobs; }
  // A line with bytes and rate, about once a second, for files of at least minimumSize.
  void setProgressLines(bool on, qint64 minimumSize);
  HttpClient &client() { return _client; }
  void countFailure() { ++_tally.failedRequests; }

  const UploadTally &tally() const { return _tally; }
  // A local file that the walk could not open counts among the failures.
  void countUnreadableFile() { ++_tally.unreadableFiles; }

private:
  // A failed request, as printed in three lines.
  struct Failure {
    QString errorText;
    QByteArray body;
    QString requestUrl;
  };

  QUrl initUrl(const QString &destination);
  HttpRequest initRequest(const QUrl &url, const QByteArray &verb, QIODevice *data, const QVariant &mimetype);
  bool sendAndAwait(const HttpRequest &request, const QUrl &url);
  // Success is the status; a failure is described in failure.
  bool judge(const HttpReply &reply, const QUrl &url, Failure *failure) const;
  // The three lines of a reply that came with a status but failed a test of ours.
  static Failure answerFailure(const HttpReply &reply, const QUrl &url);
  bool mayFollowRedirect(const QUrl &from, const QUrl &to) const;
  static void printFailure(const Failure &failure);
  void printLastFailure() const;
  std::function<void(qint64, qint64)> progressLine(const QString &filename, qint64 size);

  // First: no line of this client, nor of its run, shows the credentials.
  RedactedCredentials _redaction;
  QString _host;
  QString _url;
  QString _credentials;
  HttpClient _client;
  quint32 _ongoingRequests;
  bool _requestSucessFull;
  bool _displayErrors;

  int _transferTimeout = DefaultTransferTimeout;
  int _jobs = 1;
  bool _progressLines = false;
  qint64 _progressMinimum = 0;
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
