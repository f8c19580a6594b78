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
#include "UploadEvents.h"
#include "UploadTally.h"

class QDomDocument;
class QIODevice;

// The uploader's WebDAV client. Every operation turns a path below the base path
// into one HTTPS request on port 443 of the host (PROPFIND, MKCOL, PUT), sends
// the Basic credentials with it and blocks until its reply has been handled
// (only startPutFile and startSizeCheck return earlier). It prints nothing:
// what happens goes to the run's UploadEvents, outcomes come back as values.
class WebDavManager : public QObject {
  Q_OBJECT

public:
  // The time after which a request without any byte moving gives up.
  static constexpr int DefaultTransferTimeout = 60000;

  // events stays owned by the caller; without it nothing is reported.
  WebDavManager(const QString &host, const QString &url, const QString &base64credentials,
                UploadEvents *events = nullptr);

  using FolderTest = ::FolderTest;
  // A failed test is counted and reported, and nothing may be created or
  // uploaded on its word.
  FolderTest testFolder(const QString &folder);
  bool folderExists(const QString &folder) { return testFolder(folder) == FolderTest::Exists; }
  // What mkdir did: the folder was there, was made, the MKCOL was refused, or
  // the folder test failed (then no MKCOL was sent).
  enum class Creation { Existed, Created, Refused, Untested };
  Creation createFolder(const QString &folder);
  bool mkdir(const QString &folder) {
    const Creation done = createFolder(folder);
    return done == Creation::Existed || done == Creation::Created;
  }
  // data stays owned by the caller and is streamed, never read whole.
  bool putFile(const QString &filename, QIODevice *data);
  // Starts the PUT and returns once it is under way, after waiting for one of
  // the jobs to be free; data is kept until the PUT has ended. done gets the
  // outcome (already counted) and may start further requests.
  void startPutFile(const QString &filename, std::unique_ptr<QIODevice> data,
                    std::function<void(bool uploaded)> done = {});
  // DELETE of a folder and everything in it; one that is already gone counts as deleted.
  bool deleteFolder(const QString &folder);
  // The size PROPFIND (Depth 0) reports for a file. A failed test is
  // reported, not counted.
  struct RemoteSize {
    enum class State { Known, Absent, Failed } state = State::Failed;
    // Known: the size, or -1 when the answer names none.
    qint64 bytes = -1;
    RequestFailure failure;
  };
  RemoteSize remoteFileSize(const QString &filename);
  // Asynchronous: after a PUT, whether the server holds expectedSize bytes; a
  // mismatch or a failed test is reported and counted.
  void startSizeCheck(const QString &filename, qint64 expectedSize, std::function<void(bool)> done = {});
  // Fetches "archive/serverDescription.xml" below the base path; the caller owns the result.
  QDomDocument *getRemoteDescription();
  void finish();

  // Where the requests go instead of https://host:443: scheme, host, port and
  // a path that comes before the base path.
  void setServer(const QUrl &server);
  // Requests that would change the server (MKCOL, PUT) are reported, not sent,
  // and taken as done.
  void setDryRun(bool on) { _dryRun = on; }
  bool dryRun() const { return _dryRun; }

  // Only the tests shorten this; the tool itself keeps the default.
  void setTransferTimeout(int milliseconds);
  int transferTimeout() const { return _transferTimeout; }
  // Transfers at once (connections to the host); 1 keeps every request in turn.
  void setJobs(int jobs);
  int jobs() const { return _jobs; }
  // A line with bytes and rate, about once a second, for files of at least minimumSize.
  void setProgressLines(bool on, qint64 minimumSize);
  HttpClient &client() { return _client; }
  // Where the walks report, too; never null.
  UploadEvents &events() { return *_events; }
  void countFailure() { ++_tally.failedRequests; }

  const UploadTally &tally() const { return _tally; }
  // A local file that the walk could not open counts among the failures.
  void countUnreadableFile() { ++_tally.unreadableFiles; }

private:
  using Failure = RequestFailure;

  QUrl initUrl(const QString &destination);
  HttpRequest initRequest(const QUrl &url, const QByteArray &verb, QIODevice *data, const QVariant &mimetype);
  // The reply, and whether its status says success; a failure is described in failure.
  HttpReply sendAndAwait(const HttpRequest &request, const QUrl &url, Failure *failure, bool *succeeded);
  // Success is the status; a failure is described in failure.
  bool judge(const HttpReply &reply, const QUrl &url, Failure *failure) const;
  // The three lines of a reply that came with a status but failed a test of ours.
  static Failure answerFailure(const HttpReply &reply, const QUrl &url);
  bool mayFollowRedirect(const QUrl &from, const QUrl &to) const;
  // Reports a request that a dry run does not send.
  bool skippedInDryRun(const QByteArray &method, const QUrl &url);
  std::function<void(qint64, qint64)> progressLine(const QString &filename, qint64 size);

  // First: no line of this client, nor of its run, shows the credentials.
  RedactedCredentials _redaction;
  QString _scheme = QStringLiteral("https");
  QString _host;
  int _port = 443;
  QString _serverPath;
  bool _dryRun = false;
  QString _url;
  QString _credentials;
  HttpClient _client;
  UploadEvents _silence;
  UploadEvents *_events;

  int _transferTimeout = DefaultTransferTimeout;
  int _jobs = 1;
  bool _progressLines = false;
  qint64 _progressMinimum = 0;
  UploadTally _tally;
};

#endif
