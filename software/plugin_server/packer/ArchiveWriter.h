#ifndef ORV_PACKER_ARCHIVEWRITER_H
#define ORV_PACKER_ARCHIVEWRITER_H

#include <QByteArray>
#include <QString>

#include "PackScheduler.h"

class QuaZip;

namespace orv {
namespace packer {

// Writes one archive: walks its folder, takes the entries' pieces from the scheduler in
// the walk's order and writes them through QuaZip's raw mode into a file that replaces
// the archive only when complete and when the archive's turn has come.
class ArchiveWriter {
public:
  ArchiveWriter(PackScheduler &scheduler, Archive &archive);

  // SHA-256 of the bytes written; on failure the old archive stays and the error names the path.
  bool write(QByteArray *sha256, QString *errorString, QStringList *linksOutside);

private:
  static void setEntryFlags(QuaZip &zip, const QString &name, bool zip64);

  PackScheduler &_scheduler;
  Archive &_archive;
};

} // namespace packer
} // namespace orv

#endif
