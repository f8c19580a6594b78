#ifndef ORVIA_FILEREPLACEMENT_H
#define ORVIA_FILEREPLACEMENT_H

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Both tools replace their catalogues the same way: the bytes go to a hidden
// temporary file beside the target (a copy left by a crash is never published),
// every write is checked, the file is fsynced, renamed over the target, and the
// folder is synced. QSaveFile is not enough in Qt 5.15: it drops the error of its
// last flush and of fsync, and then renames a truncated file over a good one.
namespace FileReplacement {

// The permission bits of path, or fallback when it does not exist.
mode_t permissionsOf(const QString &path, mode_t fallback);

// On failure the target stays as it was, no temporary file is left, and reason
// (when given) holds the system's text ("No space left on device"). Only a failed
// sync of the folder comes after the rename: the target is replaced then.
bool replace(const QString &target, const QByteArray &bytes, mode_t mode, QString *reason);

} // namespace FileReplacement

#endif
