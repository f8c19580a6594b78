#ifndef ORV_PACKER_INCREMENTALCHECK_H
#define ORV_PACKER_INCREMENTALCHECK_H

#include <QSet>
#include <QString>
#include <QStringList>

namespace orv {
namespace packer {

// True when archivePath opens and holds exactly the entries the walk finds for rootPath,
// with the same sizes and modification times (to 100 ns); else false and the reason. Only
// the central directory is read, through a few block reads.
// Links to files outside the folder are named in linksOutside, as the walk names them.
bool archiveIsCurrent(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                      QString *reason, QStringList *linksOutside = nullptr);

} // namespace packer
} // namespace orv

#endif
