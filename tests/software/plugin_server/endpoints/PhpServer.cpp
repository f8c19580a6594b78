/*
 * Runs PHP's built-in server as a child process and reports success only once the port takes a
 * connection and the child is still alive. start() picks a port and hands it to startOnPort(), up
 * to five times. The port is stored only on success and goes back to 0 when stop() ends the
 * process, so origin() and url() are meaningful only in between. errorString() tells of the last
 * failed attempt.
 */
#include "PhpServer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#ifndef ORVIA_PHP_EXECUTABLE
#define ORVIA_PHP_EXECUTABLE "php"
#endif

namespace {

const int startAttempts = 5;
const int readyTimeoutMs = 10000;

// A port that was free a moment ago; PHP may still lose it to another process,
// which start() notices and answers with another port.
quint16 freeLoopbackPort() {
  // Port 0 lets the system choose. The number must be read before close(), after which
  // serverPort() gives 0.
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0))
    return 0;
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

} // namespace

QString PhpServer::executable() { return QStringLiteral(ORVIA_PHP_EXECUTABLE); }

PhpServer::PhpServer(const QString &documentRoot) : _documentRoot(documentRoot) {
  // PHP's standard error joins its standard output, so the readAll() in startOnPort() picks up
  // both.
  _process.setProcessChannelMode(QProcess::MergedChannels);
  _process.setWorkingDirectory(documentRoot);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("TMPDIR"), _temporary.path());
  _process.setProcessEnvironment(environment);
}

PhpServer::~PhpServer() { stop(); }

bool PhpServer::start() {
  for (int attempt = 0; attempt < startAttempts; ++attempt) {
    const quint16 port = freeLoopbackPort();
    if (port == 0) {
      _error = QStringLiteral("no free port on 127.0.0.1");
      continue;
    }
    if (startOnPort(port))
      return true;
  }
  return false;
}

bool PhpServer::startOnPort(quint16 port) {
  const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
  // With -n PHP reads no php.ini, so extensions, memory limit and error display come from these
  // options and not from the machine's configuration.
  _process.start(executable(), {QStringLiteral("-n"),
                                QStringLiteral("-d"),
                                QStringLiteral("extension=simplexml"),
                                QStringLiteral("-d"),
                                QStringLiteral("memory_limit=128M"),
                                QStringLiteral("-d"),
                                QStringLiteral("extension=sqlite3"),
                                QStringLiteral("-d"),
                                QStringLiteral("extension=dom"),
                                QStringLiteral("-d"),
                                QStringLiteral("extension=xmlreader"),
                                QStringLiteral("-d"),
                                QStringLiteral("display_errors=1"),
                                QStringLiteral("-d"),
                                QStringLiteral("error_reporting=-1"),
                                QStringLiteral("-d"),
                                QStringLiteral("html_errors=0"),
                                QStringLiteral("-S"),
                                address,
                                QStringLiteral("-t"),
                                _documentRoot});
  if (!_process.waitForStarted(readyTimeoutMs)) {
    _error = QStringLiteral("cannot start %1: %2").arg(executable(), _process.errorString());
    return false;
  }
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < readyTimeoutMs) {
    // A PHP that exits early, for instance because the port is taken, ends the wait at once
    // instead of using up the ten seconds.
    if (_process.state() != QProcess::Running)
      break;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (socket.waitForConnected(200)) {
      socket.disconnectFromHost();
      // Connected to someone; make sure it was our PHP and not a port thief.
      if (!_process.waitForFinished(50) && _process.state() == QProcess::Running) {
        // waitForFinished() also returns false for a process that has already gone, which is why
        // the state is checked as well.
        _port = port;
        return true;
      }
      break;
    }
    // Paces the tries and lets QProcess notice an exit, as no event loop runs here.
    _process.waitForFinished(50);
  }
  _error = QStringLiteral("php -S %1 -t %2 did not come up: %3")
               .arg(address, _documentRoot, QString::fromLocal8Bit(_process.readAll()));
  // A PHP still running would keep the next attempt from starting _process again.
  stop();
  return false;
}

void PhpServer::stop() {
  if (_process.state() == QProcess::NotRunning)
    return;
  _process.terminate();
  if (!_process.waitForFinished(3000)) {
    _process.kill();
    _process.waitForFinished(3000);
  }
  _port = 0;
}

QByteArray PhpServer::origin() const { return "http://127.0.0.1:" + QByteArray::number(_port); }

QUrl PhpServer::url(const QByteArray &pathAndQuery) const {
  // Strict mode takes the percent-encoding as given; malformed input yields an invalid QUrl
  // instead of a repaired one.
  return QUrl::fromEncoded(origin() + pathAndQuery, QUrl::StrictMode);
}
