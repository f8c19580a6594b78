#ifndef DEPOTBUILD_CHECKSUMS_H
#define DEPOTBUILD_CHECKSUMS_H

#include <QByteArray>
#include <QDir>
#include <QMap>
#include <QString>

// SHA-256 files in sha256sum's format: "<64 hex>  <name>\n".
namespace Checksums {

// True for a SHA-256 as sha256sum writes it: 64 lower-case hex digits.
bool isSha256Hex(const QByteArray &text);

// archivePath + ".sha256".
QString checksumPath(const QString &archivePath);

// The names in dir that QDir's filter "data-*.zip" (and, when asked, "data-*.zip.sha256") keeps,
// in name order; matched by hand, as a wildcard filter compiles a regular expression per listing.
QStringList archiveNamesIn(const QDir &dir, QDir::Filters filters, bool withChecksumFiles = false);

// The hash in the archive's .sha256 when that file names the archive, else empty.
QByteArray recordedChecksum(const QString &archivePath);

// The same, only when the .sha256 is not older than the archive (which did not change since).
QByteArray freshChecksum(const QString &archivePath);

// Writes the archive's .sha256 beside it, atomically. False and a message naming the path.
bool writeChecksum(const QString &archivePath, const QByteArray &sha256, QString *errorString);

// SHA256SUMS at the repository's root: every <folder>/data-*.zip below root, by its
// relative path. Hashes are taken from known (absolute archive path -> hash), else from
// a fresh .sha256 (unless trustChecksumFiles is false), else from the archive's bytes.
bool writeRepositorySums(const QString &root, const QMap<QString, QByteArray> &known, QString *errorString,
                         bool trustChecksumFiles = true);

} // namespace Checksums

#endif
