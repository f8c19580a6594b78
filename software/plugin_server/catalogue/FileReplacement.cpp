/*
 * Puts new content in place of a file through a temporary file in the same folder, so a reader of
 * the target sees the old bytes or the new ones. Content comes as one byte array, from a producer
 * that streams it, or from a library that writes the temporary file by path between makeTemporary
 * and commitTemporary. The last two ways end in commit, which renames the file and syncs the
 * folder.
 */
#include "FileReplacement.h"

#include <orv/ReplacingFile.h>

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileReplacement {

namespace {

// Takes the error code as an argument because close and unlink may overwrite errno: callers that
// clean up first save it beforehand.
bool fail(int code, QString *reason) {
  if (reason)
    *reason = QString::fromLocal8Bit(std::strerror(code));
  return false;
}

bool commit(const QByteArray &temporary, const QByteArray &targetPath, const QFileInfo &targetInfo, QString *reason);

} // namespace

mode_t permissionsOf(const QString &path, mode_t fallback) {
  struct stat info {};
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : fallback;
}

bool replace(const QString &target, const QByteArray &bytes, mode_t mode, QString *reason) {
  orv::ReplacingFile file(target);
  if (file.open(mode) && file.write(bytes) && file.commit())
    return true;
  if (reason)
    *reason = file.errorString();
  return false;
}

bool replace(const QString &target, const Producer &produce, mode_t mode, QString *reason) {
  const QFileInfo targetInfo(target);
  const QByteArray targetPath = QFile::encodeName(target);
  // Staying in the target's folder keeps the later rename within one file system. mkostemp
  // overwrites the XXXXXX in this buffer with the name it chose.
  QByteArray temporary =
      QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName()) + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    return fail(errno, reason);
  // Callers pass the error text as an argument, so it is built before close and unlink can change
  // errno. open is false once close has been called, as a descriptor must not be closed twice.
  const auto abandon = [&](const QString &why, bool open) {
    if (open)
      ::close(fd);
    ::unlink(temporary.constData());
    if (reason)
      *reason = why;
    return false;
  };
  // mkostemp creates the file for its owner alone; fchmod sets the wanted mode exactly, without
  // the umask.
  if (::fchmod(fd, mode) != 0)
    return abandon(QString::fromLocal8Bit(std::strerror(errno)), true);
  {
    QFile file;
    // DontCloseHandle leaves the descriptor open when the QFile goes, since fsync still needs it.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
      return abandon(file.errorString(), true);
    QString why;
    // An error of the device is the root cause, so it takes precedence over the producer's own
    // reason.
    if (!produce(file, &why))
      return abandon(file.error() != QFileDevice::NoError ? file.errorString() : why, true);
    // Moves Qt's buffer to the system first; fsync can't reach bytes still held in the process.
    if (!file.flush() || file.error() != QFileDevice::NoError)
      return abandon(file.errorString(), true);
  }
  if (::fsync(fd) != 0)
    return abandon(QString::fromLocal8Bit(std::strerror(errno)), true);
  if (::close(fd) != 0)
    return abandon(QString::fromLocal8Bit(std::strerror(errno)), false);
  return commit(temporary, targetPath, targetInfo, reason);
}

bool makeTemporary(const QString &target, QByteArray *temporary, QString *reason) {
  const QFileInfo targetInfo(target);
  *temporary = QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName()) + ".XXXXXX";
  const int fd = ::mkostemp(temporary->data(), O_CLOEXEC);
  if (fd < 0)
    return fail(errno, reason);
  ::close(fd);
  return true;
}

void discardTemporary(const QByteArray &temporary) { ::unlink(temporary.constData()); }

bool commitTemporary(const QByteArray &temporary, const QString &target, mode_t mode, QString *reason) {
  // The writer used its own descriptor, so the file is opened again by path; fsync on this one
  // covers the data written through the other.
  const int fd = ::open(temporary.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    const int code = errno;
    if (fd >= 0)
      ::close(fd);
    ::unlink(temporary.constData());
    return fail(code, reason);
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.constData());
    return fail(code, reason);
  }
  return commit(temporary, QFile::encodeName(target), QFileInfo(target), reason);
}

namespace {

bool commit(const QByteArray &temporary, const QByteArray &targetPath, const QFileInfo &targetInfo, QString *reason) {
  if (::rename(temporary.constData(), targetPath.constData()) != 0) {
    const int code = errno;
    ::unlink(temporary.constData());
    return fail(code, reason);
  }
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

} // namespace

} // namespace FileReplacement
