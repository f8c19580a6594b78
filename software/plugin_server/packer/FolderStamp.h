#ifndef ORV_PACKER_FOLDERSTAMP_H
#define ORV_PACKER_FOLDERSTAMP_H

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

namespace orv {

// A short fingerprint of what the packer would put in a folder's archive: the entries'
// names, kinds, sizes, permission bits and modification times (to 100 ns), in the walk's
// order, as SHA-256 (lower-case hex). Equal stamps mean that the archive's entries would be
// the same, without reading any archive; no file's content is read. A folder without links
// is read with one stat per entry; any other goes through the packer's own walk, which
// gives the same stamp for the same entries.
class FolderStamp {
public:
  // The files every walk leaves out, as for ParallelPacker::add.
  explicit FolderStamp(const QStringList &excludedFiles);

  // Empty, and the reason naming the path, when the folder cannot be walked.
  QByteArray of(const QString &rootPath, const QString &archivePath, QString *errorString = nullptr) const;
  // The stamps of many folders, taken on up to threads threads; empty where a folder cannot be walked.
  QVector<QByteArray> of(const QStringList &rootPaths, const QStringList &archivePaths, int threads) const;

private:
  QSet<QString> _excluded;
};

} // namespace orv

#endif
