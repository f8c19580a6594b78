#ifndef DEPOTBUILD_CHECKSUMS_H
#define DEPOTBUILD_CHECKSUMS_H

#include <QByteArray>
#include <QMap>
#include <QString>

// SHA-256 files in sha256sum's format: "<64 hex>  <name>\n".
namespace Checksums {

// archivePath + ".sha256".
QString checksumPath(const QString &archivePath);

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
