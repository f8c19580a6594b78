#include <orv/PluginProgress.h>
#include <orv/QuaZIPFacade.h>

#include "PackerInternal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <zlib.h>

namespace {

constexpr qint64 chunkSize = 1024 * 1024;

bool fail(QString *errorString, const QString &message) {
  if (errorString)
    *errorString = message;
  return false;
}

} // namespace

// The packer's sequential path: the same bytes as any number of workers.
bool QuaZIPFacade::zipDir(const QString &rootPath, const QString &archivePath, orv::PluginProgress *progress,
                          const QStringList &excludedFiles, QString *errorString) {
  return orv::detail::zipFolder(rootPath, archivePath, progress, excludedFiles, errorString);
}

bool QuaZIPFacade::unzip(const QString &targetPath, const QString &archivePath, orv::PluginProgress *progress,
                         QString *errorString) {
  QuaZip zip(archivePath);
  if (!zip.open(QuaZip::mdUnzip))
    return fail(errorString,
                QStringLiteral("%1: cannot open archive (zip error %2)").arg(archivePath).arg(zip.getZipError()));
  const QDir target(targetPath);
  const QString targetRoot = QDir::cleanPath(target.absolutePath()) + '/';
  const int total = zip.getEntriesCount();
  int done = 0;
  QByteArray buffer(int(chunkSize), Qt::Uninitialized);
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    const QString name = zip.getCurrentFileName();
    const QString destination = QDir::cleanPath(target.absoluteFilePath(name));
    if (!(destination + '/').startsWith(targetRoot) || QDir::isAbsolutePath(name))
      return fail(errorString, QStringLiteral("%1: entry %2 leaves the target folder").arg(archivePath, name));
    if (name.endsWith('/')) {
      if (!QDir().mkpath(destination))
        return fail(errorString, QStringLiteral("%1: cannot create folder").arg(destination));
      if (progress)
        progress->progress(++done, total);
      continue;
    }
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QuaZipFile entry(&zip);
    QFile out(destination);
    if (!entry.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
      return fail(errorString, QStringLiteral("%1: cannot extract %2").arg(archivePath, name));
    for (;;) {
      const qint64 n = entry.read(buffer.data(), chunkSize);
      if (n < 0)
        return fail(errorString, QStringLiteral("%1: cannot read %2").arg(archivePath, name));
      if (n == 0)
        break;
      if (out.write(buffer.constData(), n) != n)
        return fail(errorString, QStringLiteral("%1: %2").arg(destination, out.errorString()));
    }
    entry.close();
    // Closing checks the CRC: damaged data must not pass for the file.
    if (entry.getZipError() != UNZ_OK)
      return fail(
          errorString,
          QStringLiteral("%1: entry %2 is damaged (zip error %3)").arg(archivePath, name).arg(entry.getZipError()));
    if (progress)
      progress->progress(++done, total);
  }
  return true;
}
