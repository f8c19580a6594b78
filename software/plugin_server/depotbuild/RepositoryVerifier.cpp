/*
 * Hashes and unpacks the archives of a repository folder and collects every disagreement as a
 * message instead of stopping at the first. verify() loads SHA256SUMS into a map, and each archive
 * found on disk takes its own line out of it, so the lines left at the end name files that are not
 * there. An archive whose hash disagrees still has its entries checked; one that cannot be hashed
 * does not. Results are cleared at the start of each verify().
 */
#include "RepositoryVerifier.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include "ParallelPacker.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include "Checksums.h"

RepositoryVerifier::RepositoryVerifier(const QString &repositoryFolder) : _folder(repositoryFolder) {}

void RepositoryVerifier::checkEntries(const QString &archivePath) {
  // An archive of an empty folder is the bare end record, which QuaZip does not open.
  QFile raw(archivePath);
  // The bare end record is a four-byte signature and 18 zero bytes, 22 in all. The size is
  // compared first, so a larger archive is not loaded into memory here.
  if (raw.open(QIODevice::ReadOnly) && raw.size() == 22 &&
      raw.readAll() == QByteArray("PK\x05\x06") + QByteArray(18, '\0'))
    return;
  raw.close();
  QuaZip zip(archivePath);
  zip.setFileNameCodec("UTF-8");
  if (!zip.open(QuaZip::mdUnzip)) {
    _mismatches
        << QStringLiteral("%1: not a readable zip archive (zip error %2)").arg(archivePath).arg(zip.getZipError());
    return;
  }
  QByteArray buffer(1024 * 1024, Qt::Uninitialized);
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    const QString name = zip.getCurrentFileName();
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly)) {
      _mismatches << QStringLiteral("%1: entry %2 cannot be opened (zip error %3)")
                         .arg(archivePath, name)
                         .arg(entry.getZipError());
      continue;
    }
    qint64 n = 0;
    // The data itself is dropped. Reading to the end makes QuaZip inflate the whole entry and
    // compute its checksum.
    while ((n = entry.read(buffer.data(), buffer.size())) > 0) {
    }
    // Kept apart from the zip error, so that a failed read is reported even if the code after
    // close() is UNZ_OK.
    const bool readFailed = n < 0;
    // QuaZip compares the CRC-32 when the entry is closed after its last byte.
    entry.close();
    const int error = entry.getZipError();
    if (error == UNZ_CRCERROR)
      _mismatches << QStringLiteral("%1: entry %2 does not match its CRC-32").arg(archivePath, name);
    else if (readFailed || error != UNZ_OK)
      _mismatches << QStringLiteral("%1: entry %2 cannot be read (zip error %3)").arg(archivePath, name).arg(error);
  }
  // The loop above ends in the same way after the last entry and on a broken entry list; only the
  // error code tells the two apart.
  if (zip.getZipError() != UNZ_OK)
    _mismatches
        << QStringLiteral("%1: the entry list cannot be read (zip error %2)").arg(archivePath).arg(zip.getZipError());
}

bool RepositoryVerifier::verify() {
  _mismatches.clear();
  _archives = 0;
  const QDir repository(_folder);
  const QString sumsPath = repository.absoluteFilePath(QStringLiteral("SHA256SUMS"));
  QMap<QString, QByteArray> listed;
  const bool sumsRead = readSums(sumsPath, &listed);
  for (const QString &folder : repository.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QDir dir(repository.filePath(folder));
    for (const QString &file : Checksums::archiveNamesIn(dir, QDir::Files)) {
      ++_archives;
      // Without a readable SHA256SUMS the null pointer skips that comparison, so its absence is
      // reported once and not again for each archive.
      checkArchive(dir.absoluteFilePath(file), folder + '/' + file, sumsRead ? &listed : nullptr, sumsPath);
    }
  }
  for (auto it = listed.constBegin(); it != listed.constEnd(); ++it)
    _mismatches << QStringLiteral("%1: lists %2, which is not in the repository").arg(sumsPath, it.key());
  return _mismatches.isEmpty();
}

bool RepositoryVerifier::readSums(const QString &sumsPath, QMap<QString, QByteArray> *listed) {
  QFile sums(sumsPath);
  if (!sums.open(QIODevice::ReadOnly)) {
    _mismatches << QStringLiteral("%1: %2").arg(sumsPath, sums.errorString());
    return false;
  }
  int number = 0;
  while (!sums.atEnd()) {
    QByteArray line = sums.readLine();
    ++number;
    // Only the newline goes. A line that ends in \r\n keeps the \r in its name, which then differs
    // from the archive's.
    if (line.endsWith('\n'))
      line.chop(1);
    // The hash fills bytes 0 to 63, two spaces fill 64 and 65, and the name starts at 66.
    const QByteArray hash = line.left(64);
    const QString name = QString::fromUtf8(line.mid(66));
    // A repeated name is refused even with the same hash, and the first line's hash stays in the
    // map.
    if (!Checksums::isSha256Hex(hash) || line.mid(64, 2) != "  " || name.isEmpty() || listed->contains(name))
      _mismatches << QStringLiteral("%1: line %2 is not a valid line of its own").arg(sumsPath).arg(number);
    else
      listed->insert(name, hash);
  }
  return true;
}

// listed: SHA256SUMS's lines not yet matched, or null when it could not be read.
void RepositoryVerifier::checkArchive(const QString &path, const QString &relative, QMap<QString, QByteArray> *listed,
                                      const QString &sumsPath) {
  QString error;
  const QByteArray actual = orv::ParallelPacker::sha256OfFile(path, &error);
  if (actual.isEmpty()) {
    _mismatches << error;
    return;
  }
  // Both recorded hashes are compared with the actual one and not with each other, so the messages
  // show which record is wrong.
  const QByteArray recorded = Checksums::recordedChecksum(path);
  if (recorded.isEmpty())
    _mismatches << QStringLiteral("%1: no valid %2").arg(path, Checksums::checksumPath(path));
  else if (recorded != actual)
    _mismatches << QStringLiteral("%1: its SHA-256 is %2, %3 says %4")
                       .arg(path, QString::fromLatin1(actual), Checksums::checksumPath(path),
                            QString::fromLatin1(recorded));
  if (listed) {
    // take() also removes the line, which is what lets verify() report the leftovers. readSums()
    // stores only hashes that passed its check, so an empty result means that the archive has no
    // line.
    const QByteArray inSums = listed->take(relative);
    if (inSums.isEmpty())
      _mismatches << QStringLiteral("%1: not listed in %2").arg(path, sumsPath);
    else if (inSums != actual)
      _mismatches << QStringLiteral("%1: its SHA-256 is %2, %3 says %4")
                         .arg(path, QString::fromLatin1(actual), sumsPath, QString::fromLatin1(inSums));
  }
  checkEntries(path);
}
