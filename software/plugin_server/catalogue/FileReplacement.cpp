#include "FileReplacement.h"

#include <orv/ReplacingFile.h>

#include <QFile>

#include <sys/stat.h>

namespace FileReplacement {

mode_t permissionsOf(const QString &path, mode_t fallback) {
  struct stat info {};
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

} // namespace FileReplacement
