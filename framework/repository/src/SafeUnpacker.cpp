/*
 * Unpacks a zip archive into a folder and records the SHA-256 of the files it writes. unpack()
 * walks the archive twice: the first pass checks names, links, encryption, duplicates and claimed
 * sizes from the central directory, and the second inflates, writes and hashes while holding the
 * data to those claims. Refusals go through fail(), which stores the archive path with the reason.
 * A failure in the second pass leaves earlier files on disk, so the folder is complete only when
 * unpack() returns true.
 */
#include <orv/SafeUnpacker.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <sodium.h>

namespace orv {

namespace {
// Masks the file type out of a Unix mode, which unpack() takes from the upper 16 bits of the
// external attributes. A link with mode 0120777 gives 0120000 after masking.
constexpr quint32 FileTypeMask = 0170000;
constexpr quint32 SymbolicLink = 0120000;
constexpr quint16 EncryptedFlag = 0x1;
constexpr quint8 UnixHost = 3;
} // namespace

bool SafeUnpacker::fail(const QString &message) {
  _error = QStringLiteral("%1: %2").arg(_archive, message);
  return false;
}

// Returns an empty string for an acceptable name, otherwise the reason for refusing it. The second
// pass builds paths from the same names without testing them again.
QString SafeUnpacker::unsafeNameReason(const QString &name) {
  if (name.isEmpty())
    return QStringLiteral("an entry without a name");
  // Windows takes a backslash as a separator, so "..\x" would climb out of the folder although the
  // split on '/' below sees one harmless part.
  if (name.contains(QLatin1Char('\\')))
    return QStringLiteral("entry \"%1\" contains a backslash").arg(name);
  if (name.startsWith(QLatin1Char('/')))
    return QStringLiteral("entry \"%1\" is an absolute path").arg(name);
  // "C:x" has no leading slash, yet on Windows it refers to another place than the target folder.
  if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
    return QStringLiteral("entry \"%1\" starts with a drive letter").arg(name);
  if (name.contains(QChar(0)))
    return QStringLiteral("entry \"%1\" contains a NUL character").arg(name);
  const QStringList parts = name.split(QLatin1Char('/'));
  for (int i = 0; i < parts.size(); ++i) {
    if (parts.at(i) == QLatin1String(".."))
      return QStringLiteral("entry \"%1\" leaves the plug-in folder (..)").arg(name);
    // Only the last part may be empty, because a trailing slash marks a folder: "a/" splits into
    // "a" and "" and passes, while "a//b" is refused.
    if ((parts.at(i).isEmpty() && i != parts.size() - 1) || parts.at(i) == QLatin1String("."))
      return QStringLiteral("entry \"%1\" has an empty or '.' path component").arg(name);
  }
  return QString();
}

bool SafeUnpacker::unpack(const QString &archivePath, const QString &folder, QMap<QString, QByteArray> *fileHashes) {
  _archive = archivePath;
  // sodium_init() returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0)
    return fail(QStringLiteral("libsodium cannot start"));
  QuaZip zip(archivePath);
  if (!zip.open(QuaZip::mdUnzip))
    return fail(QStringLiteral("not a readable zip archive (error %1)").arg(zip.getZipError()));

  // The central directory first: nothing is written unless every entry passes.
  QList<QuaZipFileInfo64> entries;
  QSet<QString> names;
  qint64 total = 0;
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info))
      return fail(QStringLiteral("unreadable central directory entry"));
    const QString reason = unsafeNameReason(info.name);
    if (!reason.isEmpty())
      return fail(reason);
    // The high byte names the system that made the entry. Only for a Unix host are the upper
    // attribute bits read as a mode.
    const quint8 host = quint8(info.versionCreated >> 8);
    if (host == UnixHost && ((info.externalAttr >> 16) & FileTypeMask) == SymbolicLink)
      return fail(QStringLiteral("entry \"%1\" is a symbolic link").arg(info.name));
    if (info.flags & EncryptedFlag)
      return fail(QStringLiteral("entry \"%1\" is encrypted").arg(info.name));
    // Without its slash, a folder "a/" has the same key as a file "a", so the two count as a
    // duplicate.
    QString key = info.name;
    if (key.endsWith(QLatin1Char('/')))
      key.chop(1);
    if (names.contains(key))
      return fail(QStringLiteral("entry \"%1\" appears twice").arg(info.name));
    names.insert(key);
    // Entries below RatioFloor are exempt, since small files can compress very well without doing
    // harm. qMax() keeps a compressed size of 0 from dividing by zero in the message. If _maxRatio
    // were 100, 1,000 compressed bytes could claim at most 100,000.
    if (qint64(info.uncompressedSize) >= RatioFloor &&
        qint64(info.uncompressedSize) > qint64(qMax<quint64>(info.compressedSize, 1)) * _maxRatio)
      return fail(QStringLiteral("entry \"%1\" expands %2:1 (more than %3:1; a zip bomb?)")
                      .arg(info.name)
                      .arg(info.uncompressedSize / qMax<quint64>(info.compressedSize, 1))
                      .arg(_maxRatio));
    total += qint64(info.uncompressedSize);
    if (total > _maxTotal)
      return fail(QStringLiteral("unpacks to more than %1 bytes").arg(_maxTotal));
    entries.append(info);
  }
  // The loop stops both at the last entry and on an error; only the error code tells the two
  // apart.
  if (zip.getZipError() != UNZ_OK)
    return fail(QStringLiteral("damaged central directory (error %1)").arg(zip.getZipError()));

  QDir target(folder);
  QByteArray block(1 << 16, Qt::Uninitialized);
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    QuaZipFileInfo64 info;
    zip.getCurrentFileInfo(&info);
    const QString path = target.filePath(info.name);
    if (info.name.endsWith(QLatin1Char('/'))) {
      if (!target.mkpath(info.name))
        return fail(QStringLiteral("cannot create folder %1").arg(path));
      continue;
    }
    // An archive need not list its folders, so the parent is created here: "lib/a/x" needs
    // "lib/a", and a top-level name gives ".".
    if (!target.mkpath(QFileInfo(info.name).path()))
      return fail(QStringLiteral("cannot create folder %1").arg(QFileInfo(path).path()));
    QuaZipFile entry(&zip);
    // minizip checks the local header against the central directory here.
    if (!entry.open(QIODevice::ReadOnly))
      return fail(QStringLiteral("entry \"%1\": its local header disagrees with the central directory").arg(info.name));
    QFile out(path);
    // NewOnly refuses a path that already exists. This also stops two names that differ only in
    // case from overwriting each other on a file system that ignores case.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      return fail(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    qint64 written = 0;
    for (;;) {
      const qint64 n = entry.read(block.data(), block.size());
      if (n < 0)
        return fail(QStringLiteral("entry \"%1\" cannot be inflated (damaged data)").arg(info.name));
      if (n == 0)
        break;
      // Counted before the write, so the block that crosses the claimed size never reaches the
      // file.
      written += n;
      // The central directory's size is a promise the data must keep.
      if (written > qint64(info.uncompressedSize))
        return fail(QStringLiteral("entry \"%1\" is larger than its central directory says").arg(info.name));
      if (out.write(block.constData(), n) != n)
        return fail(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
      crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char *>(block.constData()),
                                static_cast<unsigned long long>(n));
    }
    // The CRC is checked when the entry is closed, so its error can be read only afterwards. The
    // size comparison catches data that ended early.
    entry.close();
    if (entry.getZipError() != UNZ_OK || written != qint64(info.uncompressedSize))
      return fail(QStringLiteral("entry \"%1\" disagrees with the central directory (size or CRC)").arg(info.name));
    // QFile buffers its writes, so a full disk may show up only at the flush.
    if (!out.flush() || out.error() != QFileDevice::NoError)
      return fail(QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
    out.close();
    const quint32 mode = info.externalAttr >> 16;
    // One execute bit is enough to set all three: 0744 & 0111 is 0100, so owner, group and others
    // may execute. No other mode bits are carried over.
    if (quint8(info.versionCreated >> 8) == UnixHost && (mode & 0111))
      out.setPermissions(out.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    // Keyed by the entry's name in the archive, as 64 lowercase hex digits. Folder entries get no
    // hash.
    fileHashes->insert(info.name, QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
  }
  return true;
}

} // namespace orv
