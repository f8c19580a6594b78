#ifndef ORVIA_FILEREPLACEMENT_H
#define ORVIA_FILEREPLACEMENT_H

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>

#include <sys/types.h>

// Both tools replace their catalogues the same way: the bytes go to a hidden
// temporary file beside the target (a copy left by a crash is never published),
// every write is checked, the file is fsynced, renamed over the target, and the
// folder is synced. QSaveFile is not enough in Qt 5.15: it drops the error of its
// last flush and of fsync, and then renames a truncated file over a good one.
// A thin layer over orv::ReplacingFile, which the packer and depotBuild use too.
namespace FileReplacement {

// The permission bits of path, or fallback when it does not exist.
mode_t permissionsOf(const QString &path, mode_t fallback);

// On failure the target stays as it was, no temporary file is left, and reason
// (when given) holds the system's text ("No space left on device"). Only a failed
// sync of the folder comes after the rename: the target is replaced then.
bool replace(const QString &target, const QByteArray &bytes, mode_t mode, QString *reason);

// The same for bytes too many to hold: produce writes them to the device (the
// temporary file, buffered) and returns false with reason set when it cannot
// go on; a write that fails fails the replacement.
using Producer = std::function<bool(QIODevice &device, QString *reason)>;
bool replace(const QString &target, const Producer &produce, mode_t mode, QString *reason);

// For files that another library writes by path (a database): an empty hidden
// temporary file beside target, and its replacement of target (synced, given
// mode, renamed, the folder synced) or its removal.
bool makeTemporary(const QString &target, QByteArray *temporary, QString *reason);
bool commitTemporary(const QByteArray &temporary, const QString &target, mode_t mode, QString *reason);
void discardTemporary(const QByteArray &temporary);

} // namespace FileReplacement

#endif
