/*
 * Packs one folder into a zip archive from pieces that PackScheduler hands over, writing them
 * strictly in entry order. write() lists the folder, opens the output, writes each entry and
 * finishes; the bytes pass from QuaZip through ArchiveOutput, which hashes them, into a
 * ReplacingFile that takes the archive's place only on commit. Every way out tells the scheduler
 * how the archive ended, through resolved() or abandon(), because the commits of several archives
 * are made in turn.
 */
#include "ArchiveWriter.h"

#include <orv/PluginProgress.h>
#include <orv/ReplacingFile.h>

#include "ArchiveOutput.h"
#include "ChunkDeflater.h"
#include "Failure.h"
#include "Sha256.h"

#include <QDateTime>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

namespace orv {
namespace packer {

ArchiveWriter::ArchiveWriter(PackScheduler &scheduler, Archive &archive) : _scheduler(scheduler), _archive(archive) {}

ArchiveWriter::~ArchiveWriter() = default;

bool ArchiveWriter::write(QByteArray *sha256, QString *errorString, QStringList *linksOutside) {
  if (!walkFolder(_archive.root, _archive.path, *_archive.excluded, _entries, &_walked, errorString, linksOutside)) {
    _scheduler.resolved(_archive, false);
    return false;
  }
  if (!open(errorString))
    return false;
  // Only a single worker gets a deflater here; otherwise topUp receives null.
  if (_scheduler.workers() == 1)
    _inlineDeflater.reset(new ChunkDeflater);
  for (Entry &entry : _entries) {
    if (!(entry.folder ? writeFolder(entry, errorString) : writeFile(entry, errorString)))
      return false;
    // Progress counts in places of the folder walk, not in entries written: walkIndex 4 of 10
    // walked reports 5 of 10.
    if (_archive.progress)
      _archive.progress->progress(entry.walkIndex + 1, _walked);
  }
  return finish(sha256, errorString);
}

bool ArchiveWriter::open(QString *errorString) {
  // Written beside the archive and renamed over it only when complete: a failed run
  // keeps the previous archive. QuaZip opening the path itself would commit a truncated one.
  _file.reset(new ReplacingFile(_archive.path));
  if (!_file->open())
    return refuse(QStringLiteral("%1: cannot create archive: %2").arg(_archive.path, _file->errorString()),
                  errorString);
  // Each layer writes into the one made before it, so the order of creation is fixed.
  _device.reset(new ArchiveOutput(_file->device()));
  _device->open(QIODevice::WriteOnly);
  _zip.reset(new QuaZip(_device.get()));
  // Closing the zip must leave the device open, as finish() still has to flush its buffer
  // afterwards.
  _zip->setAutoClose(false);
  // Names as UTF-8 whatever the locale.
  _zip->setFileNameCodec("UTF-8");
  if (!_zip->open(QuaZip::mdCreate))
    return refuse(QStringLiteral("%1: cannot create archive: %2").arg(_archive.path, reason(_zip->getZipError())),
                  errorString);
  return true;
}

// A folder is an entry without data, stored with method and level 0; the slash at the end of its
// name marks it as a folder.
bool ArchiveWriter::writeFolder(const Entry &entry, QString *errorString) {
  // Empty folders survive too.
  QuaZipNewInfo newInfo(entry.name + '/', entry.path);
  newInfo.setFileNTFSmTime(QDateTime::fromMSecsSinceEpoch(entry.time.msecs, Qt::UTC), entry.time.ticks);
  setEntryFlags(*_zip, entry.name, false);
  QuaZipFile folder(_zip.get());
  if (folder.open(QIODevice::WriteOnly, newInfo, nullptr, 0, 0, 0)) {
    folder.close();
    // Closing completes the entry and can fail too, so a successful open is not enough.
    if (folder.getZipError() == ZIP_OK)
      return true;
  }
  return stop(
      QStringLiteral("%1: cannot add folder to %2: %3").arg(entry.path, _archive.path, reason(folder.getZipError())),
      errorString);
}

// Takes the entry's pieces from the front of _pieces, which topUp refills. The queue and the issue
// positions are members, so they carry over from one entry to the next.
bool ArchiveWriter::writeFile(Entry &entry, QString *errorString) {
  QuaZipFile out(_zip.get());
  // Closes the open entry before stop() closes the zip around it. Callers build the message first,
  // so it holds the error of the failed step and not that of the close.
  const auto stopEntry = [&](const QString &message) {
    if (out.isOpen())
      out.close();
    return stop(message, errorString);
  };
  const QString stopped = QStringLiteral("%1: stopped").arg(_archive.path);
  for (int k = 0; k < entry.pieces; ++k) {
    _scheduler.topUp(_archive, _entries, _pieces, _issueEntry, _issuePiece, _pieces.empty(), _inlineDeflater.get());
    // Still empty after topUp means that no more pieces will come, so the entry cannot be
    // completed.
    if (_pieces.empty())
      return stopEntry(stopped);
    Piece &piece = _pieces.front();
    if (!_scheduler.awaitPiece(piece))
      return stopEntry(stopped);
    if (!piece.error.isEmpty())
      return stopEntry(piece.error);
    QString openError;
    if (k == 0 && !openFile(out, entry, piece, &openError))
      return stopEntry(openError);
    if (out.write(piece.data) != piece.data.size())
      return stopEntry(
          QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, _archive.path, reason(out.getZipError())));
    // Ends the life of piece, a reference into the queue; nothing may use it from here on. Its
    // data is freed before the scheduler hears of the release.
    _pieces.pop_front();
    _scheduler.releasePiece(_archive, entry);
  }
  out.close();
  if (out.getZipError() != ZIP_OK)
    return stop(QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, _archive.path, reason(out.getZipError())),
                errorString);
  return true;
}

// The entry's header goes out with its first piece: raw mode needs the CRC and sizes up front.
bool ArchiveWriter::openFile(QuaZipFile &out, Entry &entry, const Piece &first, QString *errorString) {
  quint32 crc = 0;
  if (!entryCrc(entry, first, &crc, errorString))
    return false;
  QuaZipNewInfo newInfo(entry.name);
  // Two forms of one time: dateTime is in local time for the zip's coarse DOS field, the NTFS
  // field below is in UTC with the ticks under a millisecond.
  newInfo.dateTime = QDateTime::fromMSecsSinceEpoch(entry.time.msecs);
  newInfo.setPermissions(entry.permissions);
  // QuaZip sees only finished deflate data in raw mode and cannot count the original bytes itself.
  newInfo.uncompressedSize = ulong(entry.size);
  newInfo.setFileNTFSmTime(QDateTime::fromMSecsSinceEpoch(entry.time.msecs, Qt::UTC), entry.time.ticks);
  setEntryFlags(*_zip, entry.name, entry.size >= zip64Threshold);
  // The first piece decides the method for the whole entry, as the header has room for just one.
  const bool deflated = first.deflated;
  if (out.open(QIODevice::WriteOnly, newInfo, nullptr, crc, deflated ? Z_DEFLATED : 0,
               deflated ? Z_DEFAULT_COMPRESSION : 0, true))
    return true;
  return fail(errorString,
              QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, _archive.path, reason(out.getZipError())));
}

// A small entry has its CRC in its first piece. A large one has a CRC for each span of crcSpan
// bytes, and these must all be ready before the header can be written.
bool ArchiveWriter::entryCrc(Entry &entry, const Piece &first, quint32 *crc, QString *errorString) {
  if (!entry.large()) {
    *crc = first.crc;
    return true;
  }
  if (!_scheduler.awaitChecksums(entry))
    return fail(errorString, QStringLiteral("%1: stopped").arg(_archive.path));
  if (!entry.crcError.isEmpty())
    return fail(errorString, entry.crcError);
  uLong sum = entry.crcParts[0];
  for (std::size_t part = 1; part < entry.crcParts.size(); ++part) {
    // crc32_combine needs the length of the part being appended, and the last may be short: for a
    // size of 2.5 spans, part 2 gets min(1, 2.5 - 2) = 0.5 span.
    const qint64 length = qMin(crcSpan, entry.size - qint64(part) * crcSpan);
    sum = crc32_combine(sum, entry.crcParts[part], z_off_t(length));
  }
  *crc = quint32(sum);
  return true;
}

// The order is fixed: closing the zip writes its directory, the device then flushes its buffer,
// and only a complete file may wait for its turn and be committed.
bool ArchiveWriter::finish(QByteArray *sha256, QString *errorString) {
  _zip->close();
  // Brings progress to its end even when there were no entries to report any.
  if (_archive.progress)
    _archive.progress->progress(_walked, _walked);
  if (_zip->getZipError() != ZIP_OK)
    return refuse(QStringLiteral("%1: cannot finish archive: %2").arg(_archive.path, reason(_zip->getZipError())),
                  errorString);
  if (!_device->finish())
    return refuse(QStringLiteral("%1: cannot write archive: %2").arg(_archive.path, reason(ZIP_ERRNO)), errorString);
  if (!_scheduler.awaitTurn(_archive))
    return refuse(QStringLiteral("%1: left as it was, as an earlier archive failed").arg(_archive.path), errorString);
  if (!_file->commit())
    return refuse(QStringLiteral("%1: cannot write archive: %2").arg(_archive.path, _file->errorString()), errorString);
  *sha256 = _device->hexDigest();
  // The archive is in place by now, so it counts as a success for the others even if the missing
  // digest makes this call fail.
  _scheduler.resolved(_archive, true);
  if (sha256->isEmpty())
    return fail(errorString, QStringLiteral("%1: written, but its SHA-256 failed").arg(_archive.path));
  return true;
}

// For failures among the entries, when pieces may still be under way: the scheduler has to abandon
// them. The file is never committed, so the previous archive stays.
bool ArchiveWriter::stop(const QString &message, QString *errorString) {
  _scheduler.abandon(_archive);
  _zip->close();
  return fail(errorString, message);
}

// For failures before the first piece is asked for or after the last is written, when there is
// nothing to abandon.
bool ArchiveWriter::refuse(const QString &message, QString *errorString) {
  _scheduler.resolved(_archive, false);
  return fail(errorString, message);
}

// Prefers the file's own error text, as the zip layer gives just a number. Needs _file, which
// open() sets before anything can fail there.
QString ArchiveWriter::reason(int zipError) const {
  if (!_file->errorString().isEmpty())
    return _file->errorString();
  return QStringLiteral("zip error %1").arg(zipError);
}

// The flags belong to the zip and stay set, so this must run before each entry is opened, or the
// entry would inherit those of the one before.
void ArchiveWriter::setEntryFlags(QuaZip &zip, const QString &name, bool zip64) {
  zip.setZip64Enabled(zip64);
  // Non-ASCII names are flagged as UTF-8 so that unzip tools read them so; but not
  // on a Zip64 entry, which the flag would mark as needing a newer unzip than most have.
  bool ascii = true;
  for (const QChar c : name)
    ascii = ascii && c.unicode() < 0x80;
  zip.setUtf8Enabled(!ascii && !zip64);
}

} // namespace packer
} // namespace orv
