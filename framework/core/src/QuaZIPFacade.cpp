#include <orv/PluginProgress.h>
#include <orv/QuaZIPFacade.h>

#include <orv/FolderListing.h>
#include <orv/ReplacingFile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

namespace {

constexpr qint64 chunkSize = 1024 * 1024;
// Enough of a file to tell text and code from data that is already compressed.
constexpr qint64 trialSize = 128 * 1024;
// Entries of this size need the Zip64 fields; others are spared their bytes (QuaZip
// adds the fields on its own to entries that start past 4 GiB).
constexpr qint64 zip64Threshold = Q_INT64_C(0xF0000000);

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

// Deflates a sample of a file into a scratch buffer to see whether deflating the
// file is worth it. Like zip, data that does not shrink (archives, images,
// compressed libraries) is stored: deflating it would cost time and add bytes.
class CompressionTrial {
public:
  CompressionTrial() : _output(int(deflateBound(nullptr, uLong(trialSize))), Qt::Uninitialized) {
    _stream.zalloc = Z_NULL;
    _stream.zfree = Z_NULL;
    _stream.opaque = Z_NULL;
    _ready = deflateInit2(&_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~CompressionTrial() {
    if (_ready)
      deflateEnd(&_stream);
  }
  CompressionTrial(const CompressionTrial &) = delete;
  CompressionTrial &operator=(const CompressionTrial &) = delete;

  bool worthDeflating(const char *data, qint64 size) {
    if (size <= 0)
      return false; // deflating nothing only adds bytes
    if (!_ready)
      return true;
    const qint64 sample = qMin(size, trialSize);
    deflateReset(&_stream);
    _stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    _stream.avail_in = uInt(sample);
    _stream.next_out = reinterpret_cast<Bytef *>(_output.data());
    _stream.avail_out = uInt(_output.size());
    if (deflate(&_stream, Z_FINISH) != Z_STREAM_END)
      return true;
    // Under one percent saved is not worth the time.
    return qint64(_stream.total_out) < sample - sample / 100;
  }

private:
  z_stream _stream;
  QByteArray _output;
  bool _ready = false;
};

// Every entry below root, sorted; links to folders are not followed, so the
// archive never holds anything from outside the folder.
bool collectEntries(const QString &root, QStringList &entries, QString *errorString) {
  std::vector<orv::listing::ListedPath> listed;
  if (!orv::listing::listFolder(root, &listed, errorString))
    return false;
  for (const orv::listing::ListedPath &entry : listed)
    entries << entry.path;
  return true;
}

class ArchiveWriter {
public:
  ArchiveWriter(QuaZip &zip, const orv::ReplacingFile &file, const QString &archivePath)
      : _zip(zip), _file(file), _archivePath(archivePath), _buffer(int(chunkSize), Qt::Uninitialized) {}

  // The system's reason when the archive's file failed, else QuaZip's code.
  QString reason(int zipError) const {
    if (!_file.errorString().isEmpty())
      return _file.errorString();
    return QStringLiteral("zip error %1").arg(zipError);
  }

  bool addFolder(const QString &path, const QString &name, QString *errorString) {
    QuaZipNewInfo newInfo(name + '/', path);
    setEntryFlags(name, false);
    QuaZipFile entry(&_zip);
    if (!entry.open(QIODevice::WriteOnly, newInfo, nullptr, 0, 0, 0))
      return fail(
          errorString,
          QStringLiteral("%1: cannot add folder to %2: %3").arg(path, _archivePath, reason(entry.getZipError())));
    entry.close();
    return entry.getZipError() == ZIP_OK ||
           fail(errorString,
                QStringLiteral("%1: cannot add folder to %2: %3").arg(path, _archivePath, reason(entry.getZipError())));
  }

  // Streams the file in chunks, so memory stays flat whatever its size.
  bool addFile(const QFileInfo &info, const QString &name, QString *errorString) {
    const QString path = info.filePath();
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
      return fail(errorString, QStringLiteral("%1: %2").arg(path, source.errorString()));
    qint64 n = source.read(_buffer.data(), chunkSize);
    if (n < 0)
      return fail(errorString, QStringLiteral("%1: %2").arg(path, source.errorString()));

    // A link is stored as the file it names: type and permissions of the target,
    // since QuaZip would otherwise mark the entry as a link holding file data.
    QuaZipNewInfo newInfo(name);
    newInfo.setFileDateTime(path);
    newInfo.setPermissions(info.permissions());
    const bool deflated = _trial.worthDeflating(_buffer.constData(), n);
    setEntryFlags(name, info.size() >= zip64Threshold);
    QuaZipFile entry(&_zip);
    if (!entry.open(QIODevice::WriteOnly, newInfo, nullptr, 0, deflated ? Z_DEFLATED : 0,
                    deflated ? Z_DEFAULT_COMPRESSION : 0))
      return fail(errorString,
                  QStringLiteral("%1: cannot add to %2: %3").arg(path, _archivePath, reason(entry.getZipError())));
    while (n > 0) {
      if (entry.write(_buffer.constData(), n) != n) {
        entry.close();
        return fail(errorString,
                    QStringLiteral("%1: cannot add to %2: %3").arg(path, _archivePath, reason(entry.getZipError())));
      }
      n = source.read(_buffer.data(), chunkSize);
    }
    if (n < 0) {
      entry.close();
      return fail(errorString, QStringLiteral("%1: %2").arg(path, source.errorString()));
    }
    entry.close();
    return entry.getZipError() == ZIP_OK ||
           fail(errorString,
                QStringLiteral("%1: cannot add to %2: %3").arg(path, _archivePath, reason(entry.getZipError())));
  }

private:
  void setEntryFlags(const QString &name, bool zip64) {
    _zip.setZip64Enabled(zip64);
    // Non-ASCII names are flagged as UTF-8 so that unzip tools read them so; but not
    // on a Zip64 entry, which the flag would mark as needing a newer unzip than most have.
    bool ascii = true;
    for (const QChar c : name)
      ascii = ascii && c.unicode() < 0x80;
    _zip.setUtf8Enabled(!ascii && !zip64);
  }

  QuaZip &_zip;
  const orv::ReplacingFile &_file;
  QString _archivePath;
  QByteArray _buffer;
  CompressionTrial _trial;
};

} // namespace

// Plain and sequential, on QuaZip alone: depotBuild packs with its own parallel packer.
bool QuaZIPFacade::zipDir(const QString &rootPath, const QString &archivePath, orv::PluginProgress *progress,
                          const QStringList &excludedFiles, QString *errorString) {
  const QFileInfo rootInfo(rootPath);
  if (!rootInfo.exists())
    return fail(errorString, QStringLiteral("%1: no such folder").arg(rootPath));
  if (!rootInfo.isDir())
    return fail(errorString, QStringLiteral("%1: not a folder").arg(rootPath));
  if (!orv::listing::readableFolder(rootInfo))
    return fail(errorString, QStringLiteral("%1: cannot read folder").arg(rootPath));
  const QDir root(rootInfo.absoluteFilePath());

  QSet<QString> excluded;
  excluded.insert(canonicalOrAbsolute(archivePath));
  for (const QString &file : excludedFiles)
    excluded.insert(canonicalOrAbsolute(file));

  // Collect first: the archive may be created inside the folder being zipped.
  QStringList entries;
  if (!collectEntries(root.absolutePath(), entries, errorString))
    return false;

  // Written beside the archive and renamed over it only when complete: a failed run
  // keeps the previous archive. QuaZip opening the path itself would commit a truncated one.
  orv::ReplacingFile file(archivePath);
  if (!file.open())
    return fail(errorString, QStringLiteral("%1: cannot create archive: %2").arg(archivePath, file.errorString()));
  QuaZip zip(file.device());
  zip.setAutoClose(false);
  // Names as UTF-8 whatever the locale.
  zip.setFileNameCodec("UTF-8");
  ArchiveWriter writer(zip, file, archivePath);
  if (!zip.open(QuaZip::mdCreate))
    return fail(errorString,
                QStringLiteral("%1: cannot create archive: %2").arg(archivePath, writer.reason(zip.getZipError())));

  int done = 0;
  const int total = entries.size();
  for (const QString &path : entries) {
    const QFileInfo info(path);
    const QString relative = root.relativeFilePath(path);
    bool ok = true;
    if (info.isDir() && !info.isSymLink())
      ok = writer.addFolder(path, relative, errorString); // empty folders survive too
    else if (info.isFile() && !excluded.contains(canonicalOrAbsolute(path)))
      ok = writer.addFile(info, relative, errorString);
    // Dangling links, links to folders, sockets and pipes have no content to store.
    if (!ok) {
      zip.close();
      return false;
    }
    if (progress)
      progress->progress(++done, total);
  }
  zip.close();
  if (zip.getZipError() != ZIP_OK)
    return fail(errorString,
                QStringLiteral("%1: cannot finish archive: %2").arg(archivePath, writer.reason(zip.getZipError())));
  if (!file.commit())
    return fail(errorString, QStringLiteral("%1: cannot write archive: %2").arg(archivePath, file.errorString()));
  return true;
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
