/*
 * Decides whether an archive can stay as it is by walking the folder afresh and comparing the
 * result, entry by entry, with the archive's own listing. The checks run from cheap to costly and
 * stop at the first difference, whose text goes into reason. No entry is decompressed, so damaged
 * contents can pass here; PackScheduler::pack() covers that with a hash unless told to trust the
 * recorded one.
 */
#include "IncrementalCheck.h"

#include "BlockReadDevice.h"
#include "Failure.h"
#include "FolderWalk.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>

#include <deque>

namespace orv {
namespace packer {

bool archiveIsCurrent(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                      QString *reason, QStringList *linksOutside) {
  if (!QFileInfo(archivePath).isFile())
    return fail(reason, QStringLiteral("%1: no archive yet").arg(archivePath));
  std::deque<Entry> entries;
  int walked = 0;
  // linksOutside may already be filled when a later check returns false, so pack() clears it
  // before the writer fills it again.
  if (!walkFolder(rootPath, archivePath, excludedCanonical, entries, &walked, reason, linksOutside))
    return false;
  if (entries.empty()) {
    // QuaZip opens no archive without entries; the writer's is the bare end record.
    QFile file(archivePath);
    // Signature plus 18 zero bytes makes 22, the whole file; comparing the size first avoids
    // reading a large archive.
    const QByteArray endRecord = QByteArray("PK\x05\x06") + QByteArray(18, '\0');
    if (file.open(QIODevice::ReadOnly) && file.size() == endRecord.size() && file.readAll() == endRecord)
      return true;
    return fail(reason, QStringLiteral("%1: not the archive of an empty folder").arg(archivePath));
  }
  // Declared before zip and so destroyed after it, because zip uses the device until it closes.
  BlockReadDevice device(archivePath);
  QuaZip zip(&device);
  zip.setFileNameCodec("UTF-8");
  if (!zip.open(QuaZip::mdUnzip))
    return fail(reason,
                QStringLiteral("%1: cannot open archive (zip error %2)").arg(archivePath).arg(zip.getZipError()));
  const QList<QuaZipFileInfo64> infos = zip.getFileInfoList64();
  if (zip.getZipError() != UNZ_OK)
    return fail(reason,
                QStringLiteral("%1: cannot read the entries (zip error %2)").arg(archivePath).arg(zip.getZipError()));
  // Equal counts also keep the index into entries below in range.
  if (infos.size() != int(entries.size()))
    return fail(
        reason,
        QStringLiteral("%1: %2 entries, the folder has %3").arg(archivePath).arg(infos.size()).arg(entries.size()));
  for (int i = 0; i < infos.size(); ++i) {
    const QuaZipFileInfo64 &info = infos.at(i);
    const Entry &entry = entries[std::size_t(i)];
    // Names are compared by position, so the same entries in another order fail; a folder "icons"
    // must be listed as "icons/".
    if (info.name != (entry.folder ? entry.name + '/' : entry.name))
      return fail(reason,
                  QStringLiteral("%1: entry %2 where the folder has %3").arg(archivePath, info.name, entry.name));
    if (!entry.folder && qint64(info.uncompressedSize) != entry.size)
      return fail(reason, QStringLiteral("%1: %2 changed size").arg(archivePath, entry.name));
    // The archive keeps the owner, group and other bits; a chmod changes neither size nor time.
    const QFile::Permissions stored = QFile::Permissions(int(entry.permissions) & 0x7077);
    if (!entry.folder && info.getPermissions() != stored)
      return fail(reason, QStringLiteral("%1: %2 changed its permissions").arg(archivePath, entry.name));
    // Ticks are the 100 ns units below the millisecond: 1.2345678 s gives 1234 ms and 5678 ticks.
    // An entry without the NTFS field yields an invalid time and fails.
    int ticks = 0;
    const QDateTime time = info.getNTFSmTime(&ticks);
    if (!time.isValid() || time.toMSecsSinceEpoch() != entry.time.msecs || ticks != entry.time.ticks)
      return fail(reason, QStringLiteral("%1: %2 changed since it was packed").arg(archivePath, entry.name));
  }
  return true;
}

} // namespace packer
} // namespace orv
