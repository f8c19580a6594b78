/*
 * Builds the new contents of a file in a hidden temporary file in the target's folder and renames
 * it over the target, so that the target's name leads to either the old contents or the finished
 * new ones. open() creates the temporary file, write() or the device fills it through writeAt(),
 * and commit() flushes, closes and renames it. cancel() drops it, and so do the destructor and a
 * failed write(). The first error of a device write stays in _error, which blocks further device
 * writes and makes commit() fail until open() starts afresh.
 */
#include <orv/ReplacingFile.h>

#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orv {

namespace {

QString systemReason(int code) { return qt_error_string(code); }

} // namespace

// Positions and writes go to the temporary file; a write either writes everything or
// fails with the system's reason.
class ReplacingFile::Device : public QIODevice {
public:
  explicit Device(ReplacingFile &owner) : _owner(owner) {}
  qint64 size() const override { return _owner._size; }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 size) override {
    if (!_owner._error.isEmpty() || !_owner.writeAt(pos(), data, size)) {
      setErrorString(_owner._error);
      return -1;
    }
    return size;
  }

private:
  ReplacingFile &_owner;
};

ReplacingFile::ReplacingFile(const QString &targetPath) : _targetPath(targetPath) {}

ReplacingFile::~ReplacingFile() { cancel(); }

// Checks only the shape: a dot, the target's name, a dot and six more characters, hence the 8. For
// "a.txt" (5) a name such as ".a.txt.Ab3dE9" (13) matches; the last six characters are not looked
// at.
bool ReplacingFile::isTemporaryFileOf(const QString &fileName, const QString &targetName) {
  return fileName.size() == targetName.size() + 8 && fileName.startsWith('.') &&
         fileName.midRef(1, targetName.size()) == targetName && fileName.at(targetName.size() + 1) == '.';
}

bool ReplacingFile::writeAt(qint64 position, const char *data, qint64 size) {
  if (::lseek(_fd, off_t(position), SEEK_SET) < 0) {
    _error = systemReason(errno);
    return false;
  }
  qint64 at = position;
  // The system may take only part of the data, so the loop goes on with the rest; an interrupted
  // call is repeated with nothing lost.
  while (size > 0) {
    const ssize_t written = ::write(_fd, data, std::size_t(size));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      // A write that makes no progress is a full disk.
      _error = systemReason(written == 0 ? ENOSPC : errno);
      return false;
    }
    data += written;
    size -= written;
    at += written;
  }
  // The furthest end reached, not the last one: after 100 bytes, rewriting 4 at position 0 leaves
  // 100.
  _size = qMax(_size, at);
  return true;
}

bool ReplacingFile::fail(const QString &reason) {
  _error = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
  cancel();
  return false;
}

bool ReplacingFile::open() {
  cancel();
  _error.clear();
  _size = 0;
  const QFileInfo target(_targetPath);
  const QString folder = target.absolutePath();
  // Hidden, so that a copy left by a kill is never taken for a file of the folder.
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // O_EXCL refuses a name already in use, and only that failure is worth another random suffix.
  for (int attempt = 0; attempt < 100 && _fd < 0; ++attempt) {
    QString suffix;
    for (int i = 0; i < 6; ++i)
      suffix += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)]);
    _temporaryPath = folder + QStringLiteral("/.") + target.fileName() + '.' + suffix;
    // 0666 less the umask, as a new file gets; an existing target's own bits below.
    _fd = ::open(QFile::encodeName(_temporaryPath).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (_fd < 0 && errno != EEXIST)
      break;
  }
  if (_fd < 0) {
    _error = systemReason(errno);
    _temporaryPath.clear();
    return false;
  }
  struct stat existing {};
  // Without an existing target stat() fails and the mode from the creation stays.
  if (::stat(QFile::encodeName(_targetPath).constData(), &existing) == 0 &&
      ::fchmod(_fd, existing.st_mode & 07777) != 0)
    return fail(systemReason(errno));
  _device.reset(new Device(*this));
  _device->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  return true;
}

QIODevice *ReplacingFile::device() { return _device.get(); }

bool ReplacingFile::write(const QByteArray &bytes) {
  if (_fd < 0)
    return fail(_error.isEmpty() ? QStringLiteral("file not open") : _error);
  // Appends at the furthest end written so far, wherever the device's position is.
  if (!writeAt(_size, bytes.constData(), bytes.size()))
    return fail(_error);
  return true;
}

bool ReplacingFile::commit() {
  if (_fd < 0)
    return fail(_error.isEmpty() ? QStringLiteral("file not open") : _error);
  if (!_error.isEmpty())
    return fail(_error);
  if (_device)
    _device->close();
  if (::fsync(_fd) != 0)
    return fail(systemReason(errno));
  const int fd = _fd;
  // Forgotten before closing, since fail() runs cancel(), which would otherwise close the same
  // number twice.
  _fd = -1;
  if (::close(fd) != 0) {
    return fail(systemReason(errno));
  }
  const QByteArray temporary = QFile::encodeName(_temporaryPath);
  if (::rename(temporary.constData(), QFile::encodeName(_targetPath).constData()) != 0) {
    // Saved first because unlink() may overwrite errno.
    const int code = errno;
    ::unlink(temporary.constData());
    _temporaryPath.clear();
    return fail(systemReason(code));
  }
  _temporaryPath.clear();
  // The rename itself reaches the disk with the folder.
  const int folder =
      ::open(QFile::encodeName(QFileInfo(_targetPath).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || ::fsync(folder) != 0) {
    // The target already has its new contents here; false only tells that the rename may not be on
    // disk yet.
    _error = systemReason(errno);
    if (folder >= 0)
      ::close(folder);
    return false;
  }
  ::close(folder);
  return true;
}

// May be repeated, as each part acts only when something is left to undo; after a successful
// commit() nothing is. _error is left alone so that the reason outlives the clean-up in fail().
void ReplacingFile::cancel() {
  if (_device)
    _device->close();
  if (_fd >= 0)
    ::close(_fd);
  _fd = -1;
  if (!_temporaryPath.isEmpty())
    ::unlink(QFile::encodeName(_temporaryPath).constData());
  _temporaryPath.clear();
}

} // namespace orv
