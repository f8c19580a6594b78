#ifndef DEPOTBUILD_REPOSITORYCONTENTS_H
#define DEPOTBUILD_REPOSITORYCONTENTS_H

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

// The archives a repository folder holds before a run packs into it, per plug-in folder
// and platform. One repository serves several platforms, one run each: a run packs only
// its own platform's archive, so what the other platforms' runs left must be told apart
// from what is stale for this one. Only the repository's own sub-folders are read; a
// symbolic link among them is listed as one and never entered.
class RepositoryContents {
public:
  RepositoryContents(const QString &repository, const QString &archiveName);

  void scan();

  // Absolute paths of the other platforms' archives and their .sha256 files.
  QStringList otherPlatformFiles() const;
  // The folders that hold an archive of another platform, by name.
  QStringList otherPlatformFolders() const { return _otherArchives.keys(); }
  // This platform's archives and .sha256 files in folders that are not among produced,
  // as absolute paths, in folder order.
  QStringList staleFiles(const QSet<QString> &produced) const;
  // The folders of those files, as absolute paths: a run may remove one once it is empty.
  QStringList staleFolders(const QSet<QString> &produced) const;
  // Sub-folders that are symbolic links, as absolute paths.
  QStringList linkedFolders() const { return _linkedFolders; }

private:
  QString _repository;
  QString _archiveName;
  // Folder name -> this platform's files in it (archive and/or .sha256), absolute.
  QMap<QString, QStringList> _ownFiles;
  // Folder name -> other platforms' archives in it, absolute.
  QMap<QString, QStringList> _otherArchives;
  QStringList _linkedFolders;
};

#endif
