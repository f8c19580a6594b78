/*
 * Guards a folder with a non-blocking flock on one hidden file inside it. acquire() opens the
 * file, takes the lock and, in exclusive mode, writes a line about its process; a refused run
 * reads that line back through holder() for its message. The open descriptor in _fd carries the
 * lock, so it stays open until the destructor closes it.
 */
#include "DestinationLock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

DestinationLock::DestinationLock(const QString &folder) : _path(QDir(folder).absoluteFilePath(fileName())) {}

DestinationLock::~DestinationLock() {
  if (_fd >= 0)
    ::close(_fd);
}

QString DestinationLock::fileName() { return QStringLiteral(".depotbuild.lock"); }

// What the holder wrote, as one printable line.
QString DestinationLock::holder() const {
  char buffer[256];
  // Reading at offset 0 needs no lock, so the refused run can do it while the holder keeps the
  // file. A failed or empty read ends in the fallback text below.
  const ssize_t n = ::pread(_fd, buffer, sizeof buffer, 0);
  QString text;
  for (const QChar c : QString::fromUtf8(buffer, n > 0 ? int(n) : 0).trimmed())
    text += c.isPrint() ? c : QChar('?');
  return text.isEmpty() ? QStringLiteral("a run that has not yet named itself") : text;
}

bool DestinationLock::acquire(Mode mode) {
  const QByteArray path = QFile::encodeName(_path);
  _fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock works on a read-only descriptor, so a reader without write access can still share the
  // lock. If this open fails too, its errno decides below: ENOENT means there is no lock file and
  // the call succeeds with _fd at -1.
  if (_fd < 0 && mode == Shared && (errno == EACCES || errno == EROFS || errno == ENOENT))
    _fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (_fd < 0) {
    if (mode == Shared && errno == ENOENT)
      return true;
    _error = QStringLiteral("cannot lock \"%1\": %2").arg(_path, qt_error_string(errno));
    return false;
  }
  if (::flock(_fd, (mode == Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      _error = QStringLiteral("\"%1\" is in use by another depotBuild run: %2")
                   .arg(QFileInfo(_path).absolutePath(), holder());
    else
      _error = QStringLiteral("cannot lock \"%1\": %2").arg(_path, qt_error_string(errno));
    ::close(_fd);
    _fd = -1;
    return false;
  }
  if (mode == Exclusive) {
    // Best effort: a full disk must not stop a run that may have nothing to write.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
      host[0] = '\0';
    const QByteArray line = QStringLiteral("pid %1 on %2, started %3\n")
                                .arg(::getpid())
                                .arg(QString::fromLocal8Bit(host), QDateTime::currentDateTime().toString(Qt::ISODate))
                                .toUtf8();
    // Write first, then cut: a 50-byte line over an older 60-byte one would otherwise keep 10
    // stale bytes at its end.
    if (::pwrite(_fd, line.constData(), std::size_t(line.size()), 0) == line.size())
      (void)::ftruncate(_fd, line.size());
  }
  return true;
}
