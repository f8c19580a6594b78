#ifndef HTTPCLIENT_H
#define HTTPCLIENT_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <vector>

class QFileDevice;
class QIODevice;
class QSocketNotifier;

// One request as libcurl sends it.
struct HttpRequest {
  QByteArray method = "GET";
  // Percent-encoded.
  QByteArray url;
  QList<QByteArray> headers;
  // The body of a PUT: read as curl asks for it, never whole; not owned.
  QIODevice *body = nullptr;
  qint64 bodySize = 0;
  // Reply bodies beyond this are drained but not kept (error pages are small).
  qint64 keepBodyBytes = -1;
  // A body (announced or received) past this ends the transfer with bodyTooLarge; -1: no bound.
  qint64 maximumBodyBytes = -1;
  // Called with the bytes sent so far while the body moves.
  std::function<void(qint64 sent, qint64 total)> progress;
  // The reply's body goes into this file as it comes, from its start, instead of
  // into HttpReply::body: a large body never sits in memory. Not owned; it is cut
  // back to nothing when a new answer starts and when no body is kept.
  QFileDevice *sink = nullptr;
};

struct HttpReply {
  // 0 when no answer came (time-out, reset, refusal, TLS, DNS).
  int status = 0;
  QByteArray reason;
  QByteArray body;
  // Where a 3xx points, resolved against the request.
  QByteArray redirectUrl;
  bool timedOut = false;
  // The body passed the request's maximumBodyBytes: nothing of it is kept.
  bool bodyTooLarge = false;
  // Bytes of the body received (also those that went to the request's sink).
  qint64 bodyBytes = 0;
  // Why the transfer itself failed; empty when an answer came, whatever its status.
  QString error;
  qint64 bytesSent = 0;
};

// The URL as it goes on the wire: percent-encoded, the path's segments
// normalised as Qt's network layer did it before (a leading "//" becomes "/",
// "." and ".." are resolved), so that servers see the very same request targets.
QByteArray wireUrl(const QUrl &url);

// The URL as it is printed: the wire form (".", ".." resolved), runs of
// slashes in the path as one, decoded where that is readable.
QString printableUrl(const QUrl &url);

// "server replied 404 Not Found", the reason phrase filled in for HTTP/2 answers.
QString httpStatusText(int status, const QByteArray &reason);

// HTTP over libcurl's multi interface, driven by the Qt event loop (socket
// notifiers and a timer), so that waiting never blocks the application and
// several transfers share kept-alive connections. Single-threaded.
class HttpClient : public QObject {
  Q_OBJECT

public:
  using Done = std::function<void(HttpReply &reply)>;

  explicit HttpClient(int connectionsPerHost = 1, QObject *parent = nullptr);
  ~HttpClient() override;
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // ms without any byte moving (connecting included) after which a transfer gives up.
  void setTransferTimeout(int milliseconds) { _transferTimeout = milliseconds; }
  int transferTimeout() const { return _transferTimeout; }
  void setConnectionsPerHost(int connections);
  // A PEM file of CA certificates trusted besides the system's folder.
  void setCaFile(const QString &path) { _caFile = QFile::encodeName(path); }
  // Credentials from this netrc file for the hosts it names (a request's own
  // Authorization header still wins).
  void setNetrcFile(const QString &path) { _netrcFile = QFile::encodeName(path); }

  // Starts the transfer; done runs from the event loop when it has ended. done
  // must not wait for other transfers itself.
  void start(const HttpRequest &request, Done done);
  // Starts the transfer and waits in an event loop until it has ended.
  HttpReply run(const HttpRequest &request);
  int activeTransfers() const { return int(_active.size()); }
  // Waits in an event loop until at most count transfers are active.
  void waitUntilAtMost(int count);

signals:
  // After each transfer has ended and its done has run.
  void transferEnded();

private slots:
  void readable(int socket);
  void writable(int socket);
  void timerExpired();
  void checkStalls();

private:
  struct Transfer;
  struct Watch {
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
  };

  static int socketCallback(CURL *easy, curl_socket_t socket, int what, void *client, void *);
  static int timerCallback(CURLM *multi, long milliseconds, void *client);
  static size_t readCallback(char *buffer, size_t size, size_t count, void *transfer);
  static size_t writeCallback(char *data, size_t size, size_t count, void *transfer);
  static size_t headerCallback(char *data, size_t size, size_t count, void *transfer);
  static int progressCallback(void *transfer, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);

  void setCommonOptions(Transfer *transfer);
  void watch(curl_socket_t socket, int what);
  void act(curl_socket_t socket, int events);
  void collectFinished();
  void finish(Transfer *transfer, CURLcode result, bool stalled);
  CURL *takeHandle();

  CURLM *_multi = nullptr;
  CURLSH *_share = nullptr;
  std::vector<CURL *> _idle;
  std::vector<std::unique_ptr<Transfer>> _active;
  QMap<curl_socket_t, Watch> _watches;
  QTimer _curlTimer;
  QTimer _stallCheck;
  QElapsedTimer _clock;
  int _transferTimeout = 60000;
  QByteArray _caFile;
  QByteArray _netrcFile;
};

#endif
