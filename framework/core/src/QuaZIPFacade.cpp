#include <orv/PluginProgress.h>
#include <orv/QuaZIPFacade.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <memory>

namespace {

constexpr qint64 chunkSize = 256 * 1024;

bool fail(QString *errorString, const QString &message) {
  if (errorString)
    *errorString = message;
  return false;
}

// Comparable form of a path, also for a file that does not exist yet.
QString canonicalOrAbsolute(const QString &path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  if (!canonical.isEmpty())
    return canonical;
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? info.absoluteFilePath() : folder + '/' + info.fileName();
}

// Copies source into the open entry in chunks, so memory stays flat whatever the file size.
bool streamInto(QFile &source, QuaZipFile &entry, QByteArray &buffer) {
  for (;;) {
    const qint64 n = source.read(buffer.data(), chunkSize);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (entry.write(buffer.constData(), n) != n)
      return false;
  }
}

} // namespace

bool QuaZIPFacade::zipDir(const QString &rootPath, const QString &archivePath,
                          orv::PluginProgress *progress, const QStringList &excludedFiles,
                          QString *errorString) {
  const QFileInfo rootInfo(rootPath);
  if (!rootInfo.isDir())
    return fail(errorString, QStringLiteral("%1: not a folder").arg(rootPath));
  const QDir root(rootInfo.absoluteFilePath());

  QSet<QString> excluded;
  excluded.insert(canonicalOrAbsolute(archivePath));
  for (const QString &file : excludedFiles)
    excluded.insert(canonicalOrAbsolute(file));

  // Collect first: the archive may be created inside the folder being zipped.
  QStringList entries;
  QDirIterator it(root.absolutePath(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    entries << it.filePath();
  }
  entries.sort();

  QuaZip zip(archivePath);
  zip.setZip64Enabled(true);
  if (!zip.open(QuaZip::mdCreate))
    return fail(errorString, QStringLiteral("%1: cannot create archive (zip error %2)")
                                 .arg(archivePath)
                                 .arg(zip.getZipError()));

  QByteArray buffer(int(chunkSize), Qt::Uninitialized);
  int done = 0;
  const int total = entries.size();
  for (const QString &path : entries) {
    const QFileInfo info(path);
    const QString relative = root.relativeFilePath(path);
    if (info.isDir() && !info.isSymLink()) {
      // Folders get an entry of their own so that empty ones survive.
      QuaZipFile entry(&zip);
      QuaZipNewInfo newInfo(relative + '/', path);
      if (!entry.open(QIODevice::WriteOnly, newInfo)) {
        zip.close();
        return fail(errorString, QStringLiteral("%1: cannot add folder to %2").arg(path, archivePath));
      }
      entry.close();
    } else if (info.isFile()) {
      if (excluded.contains(canonicalOrAbsolute(path)))
        continue;
      QFile source(path);
      if (!source.open(QIODevice::ReadOnly)) {
        zip.close();
        return fail(errorString, QStringLiteral("%1: %2").arg(path, source.errorString()));
      }
      QuaZipFile entry(&zip);
      QuaZipNewInfo newInfo(relative, path);
      if (!entry.open(QIODevice::WriteOnly, newInfo, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION) ||
          !streamInto(source, entry, buffer)) {
        const QString reason = source.error() != QFile::NoError ? source.errorString()
                                                                : QStringLiteral("write failed");
        entry.close();
        zip.close();
        return fail(errorString, QStringLiteral("%1: cannot add to %2: %3").arg(path, archivePath, reason));
      }
      entry.close();
      if (entry.getZipError() != ZIP_OK) {
        zip.close();
        return fail(errorString, QStringLiteral("%1: cannot add to %2 (zip error %3)")
                                     .arg(path, archivePath)
                                     .arg(entry.getZipError()));
      }
    }
    // Dangling links and other special entries have no content to store.
    if (progress)
      progress->progress(++done, total);
  }
  zip.close();
  if (zip.getZipError() != ZIP_OK)
    return fail(errorString, QStringLiteral("%1: cannot finish archive (zip error %2)")
                                 .arg(archivePath)
                                 .arg(zip.getZipError()));
  return true;
}

bool QuaZIPFacade::unzip(const QString &targetPath, const QString &archivePath,
                         orv::PluginProgress *progress, QString *errorString) {
  QuaZip zip(archivePath);
  if (!zip.open(QuaZip::mdUnzip))
    return fail(errorString, QStringLiteral("%1: cannot open archive (zip error %2)")
                                 .arg(archivePath)
                                 .arg(zip.getZipError()));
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
    if (progress)
      progress->progress(++done, total);
  }
  return true;
}
