#ifndef ORV_PACKER_INCREMENTALCHECK_H
#define ORV_PACKER_INCREMENTALCHECK_H

#include <QSet>
#include <QString>

namespace orv {
namespace packer {

// True when archivePath opens and holds exactly the entries the walk finds for rootPath,
// with the same sizes and modification times (to 100 ns); else false and the reason. Only
// the central directory is read, through a few block reads.
bool archiveIsCurrent(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                      QString *reason);

} // namespace packer
} // namespace orv

#endif
