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

#include <deque>
#include <memory>

namespace orv {
namespace packer {

ArchiveWriter::ArchiveWriter(PackScheduler &scheduler, Archive &archive) : _scheduler(scheduler), _archive(archive) {}

bool ArchiveWriter::write(QByteArray *sha256, QString *errorString, QStringList *linksOutside) {
  Archive &archive = _archive;
  std::deque<Entry> entries;
  int walked = 0;
  if (!walkFolder(archive.root, archive.path, *archive.excluded, entries, &walked, errorString, linksOutside)) {
    _scheduler.resolved(archive, false);
    return false;
  }

  // Written beside the archive and renamed over it only when complete: a failed run
  // keeps the previous archive. QuaZip opening the path itself would commit a truncated one.
  ReplacingFile file(archive.path);
  if (!file.open()) {
    _scheduler.resolved(archive, false);
    return fail(errorString, QStringLiteral("%1: cannot create archive: %2").arg(archive.path, file.errorString()));
  }
  ArchiveOutput device(file.device());
  device.open(QIODevice::WriteOnly);
  QuaZip zip(&device);
  zip.setAutoClose(false);
  // Names as UTF-8 whatever the locale.
  zip.setFileNameCodec("UTF-8");
  const auto reason = [&](int zipError) {
    if (!file.errorString().isEmpty())
      return file.errorString();
    return QStringLiteral("zip error %1").arg(zipError);
  };
  if (!zip.open(QuaZip::mdCreate)) {
    _scheduler.resolved(archive, false);
    return fail(errorString,
                QStringLiteral("%1: cannot create archive: %2").arg(archive.path, reason(zip.getZipError())));
  }

  std::unique_ptr<ChunkDeflater> inlineDeflater;
  if (_scheduler.workers() == 1)
    inlineDeflater.reset(new ChunkDeflater);
  std::deque<Piece> pieces;
  std::size_t issueEntry = 0;
  int issuePiece = 0;
  const auto stop = [&](const QString &message) {
    _scheduler.abandon(archive);
    zip.close();
    return fail(errorString, message);
  };

  for (Entry &entry : entries) {
    if (entry.folder) {
      // Empty folders survive too.
      QuaZipNewInfo newInfo(entry.name + '/', entry.path);
      newInfo.setFileNTFSmTime(QDateTime::fromMSecsSinceEpoch(entry.time.msecs, Qt::UTC), entry.time.ticks);
      setEntryFlags(zip, entry.name, false);
      QuaZipFile folder(&zip);
      if (!folder.open(QIODevice::WriteOnly, newInfo, nullptr, 0, 0, 0))
        return stop(QStringLiteral("%1: cannot add folder to %2: %3")
                        .arg(entry.path, archive.path, reason(folder.getZipError())));
      folder.close();
      if (folder.getZipError() != ZIP_OK)
        return stop(QStringLiteral("%1: cannot add folder to %2: %3")
                        .arg(entry.path, archive.path, reason(folder.getZipError())));
    } else {
      QuaZipFile out(&zip);
      const auto stopEntry = [&](const QString &message) {
        if (out.isOpen())
          out.close();
        return stop(message);
      };
      for (int k = 0; k < entry.pieces; ++k) {
        _scheduler.topUp(archive, entries, pieces, issueEntry, issuePiece, pieces.empty(), inlineDeflater.get());
        if (pieces.empty())
          return stopEntry(QStringLiteral("%1: stopped").arg(archive.path));
        Piece &piece = pieces.front();
        if (!_scheduler.awaitPiece(piece))
          return stopEntry(QStringLiteral("%1: stopped").arg(archive.path));
        if (!piece.error.isEmpty())
          return stopEntry(piece.error);
        if (k == 0) {
          quint32 crc = piece.crc;
          if (entry.large()) {
            if (!_scheduler.awaitChecksums(entry))
              return stopEntry(QStringLiteral("%1: stopped").arg(archive.path));
            if (!entry.crcError.isEmpty())
              return stopEntry(entry.crcError);
            uLong sum = entry.crcParts[0];
            for (std::size_t part = 1; part < entry.crcParts.size(); ++part) {
              const qint64 length = qMin(crcSpan, entry.size - qint64(part) * crcSpan);
              sum = crc32_combine(sum, entry.crcParts[part], z_off_t(length));
            }
            crc = quint32(sum);
          }
          QuaZipNewInfo newInfo(entry.name);
          newInfo.dateTime = QDateTime::fromMSecsSinceEpoch(entry.time.msecs);
          newInfo.setPermissions(entry.permissions);
          newInfo.uncompressedSize = ulong(entry.size);
          newInfo.setFileNTFSmTime(QDateTime::fromMSecsSinceEpoch(entry.time.msecs, Qt::UTC), entry.time.ticks);
          setEntryFlags(zip, entry.name, entry.size >= zip64Threshold);
          const bool deflated = piece.deflated;
          if (!out.open(QIODevice::WriteOnly, newInfo, nullptr, crc, deflated ? Z_DEFLATED : 0,
                        deflated ? Z_DEFAULT_COMPRESSION : 0, true))
            return stop(
                QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, archive.path, reason(out.getZipError())));
        }
        if (out.write(piece.data) != piece.data.size())
          return stopEntry(
              QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, archive.path, reason(out.getZipError())));
        pieces.pop_front();
        _scheduler.releasePiece(archive, entry);
      }
      out.close();
      if (out.getZipError() != ZIP_OK)
        return stop(
            QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, archive.path, reason(out.getZipError())));
    }
    if (archive.progress)
      archive.progress->progress(entry.walkIndex + 1, walked);
  }
  zip.close();
  if (archive.progress)
    archive.progress->progress(walked, walked);
  if (zip.getZipError() != ZIP_OK) {
    _scheduler.resolved(archive, false);
    return fail(errorString,
                QStringLiteral("%1: cannot finish archive: %2").arg(archive.path, reason(zip.getZipError())));
  }
  if (!device.finish()) {
    _scheduler.resolved(archive, false);
    return fail(errorString, QStringLiteral("%1: cannot write archive: %2").arg(archive.path, reason(ZIP_ERRNO)));
  }
  if (!_scheduler.awaitTurn(archive)) {
    _scheduler.resolved(archive, false);
    return fail(errorString, QStringLiteral("%1: left as it was, as an earlier archive failed").arg(archive.path));
  }
  if (!file.commit()) {
    _scheduler.resolved(archive, false);
    return fail(errorString, QStringLiteral("%1: cannot write archive: %2").arg(archive.path, file.errorString()));
  }
  *sha256 = device.hexDigest();
  _scheduler.resolved(archive, true);
  if (sha256->isEmpty())
    return fail(errorString, QStringLiteral("%1: written, but its SHA-256 failed").arg(archive.path));
  return true;
}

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
