#ifndef DEPOTBUILD_BUILDMANIFEST_H
#define DEPOTBUILD_BUILDMANIFEST_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include "ServerDescriptionWriter.h"

// What the last run left in a repository folder, per plug-in folder, so that --incremental
// can keep a folder that did not change without walking its archive or loading its
// libraries: the folder's stamp (orv::FolderStamp), its archive as it was left (SHA-256,
// size, inode, modification and change times) and its catalogue entries. Hidden
// (".depotbuild-manifest"), so that depotUpload never publishes it. A manifest that is
// missing, damaged, or written by another release of depotBuild or of the framework, or
// for another archive name, is no manifest: every folder is then checked as without one.
class BuildManifest {
public:
  struct ArchiveState {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 inode = 0;
    bool operator==(const ArchiveState &other) const;
    // size -1 when the file is not there.
    static ArchiveState of(const QString &path);
  };
  struct Folder {
    QByteArray stamp;
    QByteArray sha256;
    ArchiveState archive;
    QVector<CatalogueRecord> plugins;
  };

  static QString pathIn(const QString &repository);

  explicit BuildManifest(const QString &archiveName);

  // False, and no folder, unless the file is a whole manifest of this release and archive name.
  bool read(const QString &path);
  // Written beside its target and renamed over it; the error names the path and the reason.
  bool write(const QString &path, QString *errorString) const;

  // The folder as the last run left it, when its stamp and its archive (and the archive's
  // .sha256) are still the same; else null.
  const Folder *unchanged(const QString &folder, const QByteArray &stamp, const QString &archivePath) const;
  void insert(const QString &folder, const Folder &record) { _folders.insert(folder, record); }

  // Recorded in every manifest; a manifest written by other releases is not used.
  static QString depotBuildRelease();
  static QString frameworkRelease();

private:
  bool readLines(const QString &path, QList<QByteArray> *lines) const;
  static bool folderOf(const QList<QByteArray> &fields, QString *name, Folder *folder, int *plugins);
  static bool pluginOf(const QList<QByteArray> &fields, CatalogueRecord *record);

  QString _archiveName;
  QMap<QString, Folder> _folders;
};

#endif
