#include "FileReplacement.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace FileReplacement {

namespace {

// Writes everything or fails with errno set; a write that makes no progress is a full disk.
bool writeAll(int fd, const QByteArray &bytes) {
  const char *data = bytes.constData();
  qint64 left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, size_t(left));
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      if (written == 0)
        errno = ENOSPC;
      return false;
    }
    data += written;
    left -= written;
  }
  return true;
}

bool fail(int code, QString *reason) {
  if (reason)
    *reason = QString::fromLocal8Bit(std::strerror(code));
  return false;
}

} // namespace

mode_t permissionsOf(const QString &path, mode_t fallback) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : fallback;
}

bool replace(const QString &target, const QByteArray &bytes, mode_t mode, QString *reason) {
  const QFileInfo targetInfo(target);
  const QByteArray targetPath = QFile::encodeName(target);
  QByteArray temporary =
      QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName()) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return fail(errno, reason);
  const auto abandon = [&](int code, bool open) {
    if (open)
      ::close(fd);
    ::unlink(temporary.constData());
    return fail(code, reason);
  };
  // mkstemp makes the file private; it takes the target's permissions instead.
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0)
    return abandon(errno, true);
  if (::close(fd) != 0)
    return abandon(errno, false);
  if (::rename(temporary.constData(), targetPath.constData()) != 0)
    return abandon(errno, false);
  // The rename itself reaches the disk with the folder. The target is replaced by now, but
  // a rename that may not outlast a crash is still a failure to report.
  const int folder =
      ::open(QFile::encodeName(targetInfo.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return fail(errno, reason);
  if (::fsync(folder) != 0) {
    const int code = errno;
    ::close(folder);
    return fail(code, reason);
  }
  ::close(folder);
  return true;
}

} // namespace FileReplacement
