/*
 * Sorts the archives in a repository's sub-folders by file name into this platform's and the
 * others'. scan() fills the maps from disk and the queries only read them, so the answers show the
 * folder as it was at the last scan. What is stale follows from the folder names the caller says
 * it produced.
 */
#include "RepositoryContents.h"

#include <QDir>
#include <QFileInfo>

#include "Checksums.h"

RepositoryContents::RepositoryContents(const QString &repository, const QString &archiveName)
    : _repository(repository), _archiveName(archiveName) {}

void RepositoryContents::scan() {
  _ownFiles.clear();
  _otherArchives.clear();
  _linkedFolders.clear();
  const QDir root(_repository);
  for (const QFileInfo &link : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System))
    if (link.isSymLink())
      _linkedFolders << link.absoluteFilePath();
  const QString checksumName = Checksums::checksumPath(_archiveName);
  for (const QString &folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
    const QDir dir(root.filePath(folder));
    // Links among the files too: removing one never touches what it points to.
    const QStringList names = Checksums::archiveNamesIn(dir, QDir::Files | QDir::System, true);
    for (const QString &name : names) {
      const QString path = dir.absoluteFilePath(name);
      // A checksum file counts as this platform's own even without its archive, so a leftover one
      // can be found stale. For other platforms only the archive is recorded.
      if (name == _archiveName || name == checksumName)
        _ownFiles[folder] << path;
      else if (name.endsWith(QLatin1String(".zip")))
        _otherArchives[folder] << path;
    }
  }
}

QStringList RepositoryContents::otherPlatformFiles() const {
  QStringList files;
  // The checksum paths are derived from the archive names and not looked up, so a listed .sha256
  // need not exist.
  for (const QStringList &archives : _otherArchives)
    for (const QString &archive : archives)
      files << archive << Checksums::checksumPath(archive);
  return files;
}

QStringList RepositoryContents::staleFiles(const QSet<QString> &produced) const {
  QStringList files;
  // With own files in folders a and b and produced holding only a, the result is b's files.
  for (auto folder = _ownFiles.constBegin(); folder != _ownFiles.constEnd(); ++folder)
    if (!produced.contains(folder.key()))
      files << folder.value();
  return files;
}

QStringList RepositoryContents::staleFolders(const QSet<QString> &produced) const {
  QStringList folders;
  for (auto folder = _ownFiles.constBegin(); folder != _ownFiles.constEnd(); ++folder)
    if (!produced.contains(folder.key()))
      folders << QDir(_repository).absoluteFilePath(folder.key());
  return folders;
}
