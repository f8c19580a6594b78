/*
 * Reads and writes the .sha256 files beside archives and the repository-wide SHA256SUMS. Each hash
 * for the list comes from the cheapest source that has one: the caller's map, then a .sha256 no
 * older than its archive, then the archive's own bytes. A .sha256 that cannot be read, is
 * malformed or names another archive gives an empty hash, which writeRepositorySums answers by
 * hashing the archive. Both kinds of file go out through orv::ReplacingFile.
 */
#include "Checksums.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "ParallelPacker.h"
#include <orv/ReplacingFile.h>

#include <sys/stat.h>

namespace {

bool fail(QString *errorString, const QString &message) {
  if (errorString)
    *errorString = message;
  return false;
}

bool writeAtomically(const QString &path, const QByteArray &content, QString *errorString) {
  orv::ReplacingFile file(path);
  if (!file.open() || !file.write(content) || !file.commit())
    return fail(errorString, QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString()));
  return true;
}

} // namespace

namespace Checksums {

QString checksumPath(const QString &archivePath) { return archivePath + QStringLiteral(".sha256"); }

QByteArray freshChecksum(const QString &archivePath) {
  // stat, not QFileInfo: its times are local QDateTimes, converted at each comparison.
  struct stat archive {};
  struct stat checksum {};
  if (::stat(QFile::encodeName(archivePath).constData(), &archive) != 0 || !S_ISREG(archive.st_mode) ||
      ::stat(QFile::encodeName(checksumPath(archivePath)).constData(), &checksum) != 0 || !S_ISREG(checksum.st_mode))
    return QByteArray();
  const auto older = [](const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  };
  // Equal times count as fresh. The nanoseconds matter when archive and checksum were written
  // within one second: without them an older checksum would pass for a current one.
  if (older(checksum.st_mtim, archive.st_mtim))
    return QByteArray();
  return recordedChecksum(archivePath);
}

bool isSha256Hex(const QByteArray &text) {
  if (text.size() != 64)
    return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

QByteArray recordedChecksum(const QString &archivePath) {
  const QFileInfo archive(archivePath);
  QFile file(checksumPath(archivePath));
  if (!file.open(QIODevice::ReadOnly))
    return QByteArray();
  const QByteArray expected = "  " + QFile::encodeName(archive.fileName()) + '\n';
  // One byte more than a correct line is asked for, so that anything after it makes the size
  // differ and the file is refused. For data-x.zip the line has 64 + 2 + 10 + 1 = 77 bytes, and up
  // to 78 are read.
  const QByteArray line = file.read(64 + expected.size() + 1);
  if (line.size() != 64 + expected.size() || !line.endsWith(expected) || !isSha256Hex(line.left(64)))
    return QByteArray();
  return line.left(64);
}

bool writeChecksum(const QString &archivePath, const QByteArray &sha256, QString *errorString) {
  return writeAtomically(checksumPath(archivePath),
                         sha256 + "  " + QFile::encodeName(QFileInfo(archivePath).fileName()) + '\n', errorString);
}

QStringList archiveNamesIn(const QDir &dir, QDir::Filters filters, bool withChecksumFiles) {
  static const QLatin1String prefix("data-"), archiveSuffix(".zip"), checksumSuffix(".zip.sha256");
  const auto matches = [](const QString &name, QLatin1String suffix) {
    return name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix, Qt::CaseInsensitive) &&
           name.endsWith(suffix, Qt::CaseInsensitive);
  };
  QStringList names;
  for (const QString &name : dir.entryList(filters, QDir::Name))
    if (matches(name, archiveSuffix) || (withChecksumFiles && matches(name, checksumSuffix)))
      names << name;
  return names;
}

bool writeRepositorySums(const QString &root, const QMap<QString, QByteArray> &known, QString *errorString,
                         bool trustChecksumFiles) {
  const QDir repository(root);
  QByteArray sums;
  // Folders and archives are both walked in name order, so an unchanged repository gives the same
  // bytes and the comparison at the end can match.
  const QStringList folders = repository.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString &folder : folders) {
    const QDir dir(repository.filePath(folder));
    const QStringList archives = archiveNamesIn(dir, QDir::Files);
    for (const QString &name : archives) {
      const QString path = QDir::cleanPath(dir.absoluteFilePath(name));
      // The keys of known must be absolute, cleaned paths like this one; an archive stored under
      // another spelling is not found and falls through to the slower sources.
      QByteArray sha256 = known.value(path);
      if (sha256.isEmpty() && trustChecksumFiles)
        sha256 = freshChecksum(path);
      if (sha256.isEmpty())
        sha256 = orv::ParallelPacker::sha256OfFile(path, errorString);
      // One archive that cannot be hashed ends the call before anything is written, so the
      // previous SHA256SUMS stays in place.
      if (sha256.isEmpty())
        return false;
      sums += sha256 + "  " + QFile::encodeName(folder + '/' + name) + '\n';
    }
  }
  // Left alone when it already says this: a full disk does not fail a run that changed no archive.
  const QString path = repository.filePath(QStringLiteral("SHA256SUMS"));
  QFile existing(path);
  if (existing.open(QIODevice::ReadOnly) && existing.size() == sums.size() && existing.readAll() == sums)
    return true;
  return writeAtomically(path, sums, errorString);
}

} // namespace Checksums
