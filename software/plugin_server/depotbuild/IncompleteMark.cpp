/*
 * Keeps a marker file in a folder as a durable sign of unfinished work, and deletes temporary
 * files left by an interrupted run. set() and clear() change the marker and then sync the folder,
 * reporting success only when both steps worked; isPresent() merely looks for the file.
 */
#include "IncompleteMark.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <orv/ReplacingFile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace IncompleteMark {

namespace {

// Syncing a file does not secure its directory entry, so a created or removed name may be lost in
// a crash until the folder itself is synced.
bool syncFolder(const QString &folder) {
  const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool synced = ::fsync(fd) == 0;
  // close() may change errno, and the callers build their message from it, so the fsync's value is
  // kept and put back.
  const int code = errno;
  ::close(fd);
  errno = code;
  return synced;
}

QString markPath(const QString &folder) { return QDir(folder).absoluteFilePath(fileName()); }

void removeTemporaryFiles(const QDir &dir, const QStringList &targets) {
  // Hidden and System widen the listing, since a plain one would pass over names that begin with a
  // dot.
  for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    for (const QString &target : targets) {
      if (orv::ReplacingFile::isTemporaryFileOf(name, target)) {
        QFile::remove(dir.absoluteFilePath(name));
        break;
      }
    }
  }
}

} // namespace

QString fileName() { return QStringLiteral(".depotbuild-incomplete"); }

bool isPresent(const QString &folder) { return QFileInfo::exists(markPath(folder)); }

bool set(const QString &folder, QString *errorString) {
  const QString path = markPath(folder);
  // Empty: it must be made also on a disk that has no block left.
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bool made = fd >= 0 && ::fsync(fd) == 0;
  const int code = errno;
  // close() stands first in the condition so that the descriptor is released even after a failed
  // fsync.
  if (fd >= 0)
    made = ::close(fd) == 0 && made;
  if (!made)
    errno = code;
  if (!made || !syncFolder(folder)) {
    *errorString = QStringLiteral("cannot mark \"%1\": %2").arg(path, qt_error_string(errno));
    return false;
  }
  return true;
}

bool clear(const QString &folder, QString *errorString) {
  const QString path = markPath(folder);
  // A mark that is already gone counts as removed, but the folder is still synced. When unlink
  // fails for another reason the sync is skipped, which leaves errno as unlink set it.
  if ((::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) || !syncFolder(folder)) {
    *errorString = QStringLiteral("cannot remove \"%1\": %2").arg(path, qt_error_string(errno));
    return false;
  }
  return true;
}

void removeLeftovers(const QString &folder, const QStringList &rootTargets, const QStringList &folderTargets) {
  const QDir root(folder);
  removeTemporaryFiles(root, rootTargets);
  // Goes one level down only; folders inside the sub-folders are not visited.
  for (const QString &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    removeTemporaryFiles(QDir(root.absoluteFilePath(sub)), folderTargets);
}

} // namespace IncompleteMark
