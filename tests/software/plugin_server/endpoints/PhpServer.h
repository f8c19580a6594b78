#ifndef ORVIA_TESTS_PHPSERVER_H
#define ORVIA_TESTS_PHPSERVER_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

// PHP's built-in web server on a free port of 127.0.0.1, serving one folder.
// Warnings and notices are displayed in the answers so that tests see any leak.
// The server stops when the object goes, on every path out of a test.
class PhpServer {
public:
  explicit PhpServer(const QString &documentRoot);
  ~PhpServer();
  PhpServer(const PhpServer &) = delete;
  PhpServer &operator=(const PhpServer &) = delete;

  // The PHP command line interpreter the build found.
  static QString executable();

  // Starts the server and waits until it accepts connections.
  bool start();
  void stop();

  // Why start() failed, with PHP's own output.
  QString errorString() const { return _error; }
  // pathAndQuery is already percent-encoded, e.g. "/sub/list.php?os=win%00".
  QUrl url(const QByteArray &pathAndQuery) const;
  // "http://127.0.0.1:port"
  QByteArray origin() const;

private:
  bool startOnPort(quint16 port);

  QString _documentRoot;
  // PHP's temporary folder (the scripts' checksum memo lands there): gone with the server.
  QTemporaryDir _temporary;
  QProcess _process;
  quint16 _port = 0;
  QString _error;
};

#endif
