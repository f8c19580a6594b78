#ifndef ORV_PACKER_ARCHIVEWRITER_H
#define ORV_PACKER_ARCHIVEWRITER_H

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>

#include "PackScheduler.h"

class QuaZip;
class QuaZipFile;

namespace orv {
class ReplacingFile;

namespace packer {
class ArchiveOutput;

// Writes one archive: walks its folder, takes the entries' pieces from the scheduler in
// the walk's order and writes them through QuaZip's raw mode into a file that replaces
// the archive only when complete and when the archive's turn has come.
class ArchiveWriter {
public:
  ArchiveWriter(PackScheduler &scheduler, Archive &archive);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter &) = delete;
  ArchiveWriter &operator=(const ArchiveWriter &) = delete;

  // SHA-256 of the bytes written; on failure the old archive stays and the error names the path.
  bool write(QByteArray *sha256, QString *errorString, QStringList *linksOutside);

private:
  bool open(QString *errorString);
  bool writeFolder(const Entry &entry, QString *errorString);
  bool writeFile(Entry &entry, QString *errorString);
  bool openFile(QuaZipFile &out, Entry &entry, const Piece &first, QString *errorString);
  // The CRC of the whole entry: a large one's spans combined, a small one's from its piece.
  bool entryCrc(Entry &entry, const Piece &first, quint32 *crc, QString *errorString);
  bool finish(QByteArray *sha256, QString *errorString);
  // Ends a write that has pieces in flight; the old archive stays.
  bool stop(const QString &message, QString *errorString);
  // Ends a write before or after the entries; the old archive stays.
  bool refuse(const QString &message, QString *errorString);
  QString reason(int zipError) const;
  static void setEntryFlags(QuaZip &zip, const QString &name, bool zip64);

  PackScheduler &_scheduler;
  Archive &_archive;
  std::deque<Entry> _entries;
  int _walked = 0;
  // Declared in the order they are made, so that each goes before what it writes to.
  std::unique_ptr<ReplacingFile> _file;
  std::unique_ptr<ArchiveOutput> _device;
  std::unique_ptr<QuaZip> _zip;
  std::unique_ptr<ChunkDeflater> _inlineDeflater;
  std::deque<Piece> _pieces;
  std::size_t _issueEntry = 0;
  int _issuePiece = 0;
};

} // namespace packer
} // namespace orv

#endif
