#ifndef ORV_QUAZIPFACADE_H
#define ORV_QUAZIPFACADE_H

#include <QString>
#include <QStringList>

#include <orv/OrviaExport.h>

namespace orv {
class PluginProgress;
}

class ORV_EXPORT QuaZIPFacade {
public:
  // Zips every entry below rootPath (hidden files and empty folders included,
  // links to files stored as the files they name; links to folders and dangling
  // links left out) into archivePath, with paths relative to rootPath. Files are
  // streamed, never read whole; data that does not shrink is stored. The archive
  // itself and any path in excludedFiles are left out. On failure, errorString
  // names the path and the reason.
  static bool zipDir(const QString &rootPath, const QString &archivePath, orv::PluginProgress *progress = nullptr,
                     const QStringList &excludedFiles = QStringList(), QString *errorString = nullptr);

  // Extracts archivePath into targetPath; entries that would leave targetPath are refused.
  static bool unzip(const QString &targetPath, const QString &archivePath, orv::PluginProgress *progress = nullptr,
                    QString *errorString = nullptr);
};

#endif
