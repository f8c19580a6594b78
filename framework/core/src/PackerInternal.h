#ifndef ORV_PACKERINTERNAL_H
#define ORV_PACKERINTERNAL_H

#include <QString>
#include <QStringList>

namespace orv {
class PluginProgress;

namespace detail {

// The zip facade's packing: one worker, on the caller's thread.
bool zipFolder(const QString &rootPath, const QString &archivePath, PluginProgress *progress,
               const QStringList &excludedFiles, QString *errorString);

} // namespace detail
} // namespace orv

#endif
