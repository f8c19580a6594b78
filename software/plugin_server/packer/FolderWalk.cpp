#include "FolderWalk.h"

#include <orv/Text.h>

#include "Failure.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace orv {
namespace packer {
namespace {

// Comparable form of a path, also for a file that does not exist yet.
QString canonicalOrAbsolute(const QString &path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  if (!canonical.isEmpty())
    return canonical;
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? info.absoluteFilePath() : folder + '/' + info.fileName();
}

bool readableFolder(const QFileInfo &info) { return info.isReadable() && info.isExecutable(); }

// Qt 5 lists no entry whose name is not valid UTF-8, so such a file would be missing from
// the archive without a word. A zip entry name is UTF-8 or CP437 to its readers, so the
// bytes cannot be kept either: such names are refused, each named with its bytes escaped.
bool refuseNamesNotUtf8(const QStringList &folders, QString *errorString) {
  QStringList refused;
  for (const QString &folder : folders) {
    const QByteArray nativeFolder = QFile::encodeName(folder);
    DIR *dir = ::opendir(nativeFolder.constData());
    if (dir == nullptr)
      return fail(errorString, QStringLiteral("%1: %2").arg(folder, qt_error_string(errno)));
    while (const dirent *entry = ::readdir(dir)) {
      const std::string name(entry->d_name);
      if (!isValidUtf8(name))
        refused << QStringLiteral("%1/%2: the name is not valid UTF-8, so no archive can hold it as it is")
                       .arg(escapeInvalidUtf8(std::string(nativeFolder.constData())), escapeInvalidUtf8(name));
    }
    ::closedir(dir);
  }
  refused.sort();
  return refused.isEmpty() || fail(errorString, refused.join('\n'));
}

bool checkRoot(const QString &rootPath, const QFileInfo &rootInfo, QString *errorString) {
  if (!rootInfo.exists())
    return fail(errorString, QStringLiteral("%1: no such folder").arg(rootPath));
  if (!rootInfo.isDir())
    return fail(errorString, QStringLiteral("%1: not a folder").arg(rootPath));
  if (!readableFolder(rootInfo))
    return fail(errorString, QStringLiteral("%1: cannot read folder").arg(rootPath));
  return true;
}

using WalkedPath = std::pair<QString, QFileInfo>;

// Everything below root, sorted by path, its folders each checked for names Qt cannot list.
bool listTree(const QDir &root, std::vector<WalkedPath> *walk, QString *errorString) {
  QDirIterator it(root.absolutePath(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  QStringList folders{root.absolutePath()};
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    // The iterator silently skips folders it cannot list: an archive without them would look complete.
    if (info.isDir() && !info.isSymLink() && !readableFolder(info))
      return fail(errorString, QStringLiteral("%1: cannot read folder").arg(path));
    if (info.isDir() && !info.isSymLink())
      folders << path;
    walk->emplace_back(path, info);
  }
  std::sort(walk->begin(), walk->end(), [](const WalkedPath &a, const WalkedPath &b) { return a.first < b.first; });
  return refuseNamesNotUtf8(folders, errorString);
}

void addEntry(std::deque<Entry> &entries, const QString &path, const QString &name, const QFileInfo &info,
              int walkIndex) {
  entries.emplace_back();
  Entry &entry = entries.back();
  entry.path = path;
  entry.name = name;
  entry.folder = info.isDir() && !info.isSymLink();
  entry.walkIndex = walkIndex;
  entry.time = fileTime(entry.path);
  if (entry.folder)
    return;
  // A link is stored as the file it names: size, type and permissions of the target.
  entry.size = info.size();
  entry.permissions = info.permissions();
  entry.pieces = entry.large() ? int((entry.size + chunkSize - 1) / chunkSize) : 1;
  if (entry.large()) {
    entry.crcParts.assign(std::size_t((entry.size + crcSpan - 1) / crcSpan), 0);
    entry.crcPending = int(entry.crcParts.size());
  }
}

} // namespace

FileTime fileTime(const QString &path) {
  FileTime time;
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
    time.msecs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    time.ticks = int((info.st_mtim.tv_nsec % 1000000) / 100);
  }
  return time;
}

QSet<QString> canonicalSet(const QStringList &files) {
  QSet<QString> set;
  for (const QString &file : files)
    set.insert(canonicalOrAbsolute(file));
  return set;
}

bool walkFolder(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                std::deque<Entry> &entries, int *walked, QString *errorString, QStringList *linksOutside) {
  const QFileInfo rootInfo(rootPath);
  if (!checkRoot(rootPath, rootInfo, errorString))
    return false;
  const QDir root(rootInfo.absoluteFilePath());
  // The walk does not enter linked folders, so below the root only a linked file needs
  // resolving: every other path is the root's canonical path and the relative name.
  const QDir canonicalRoot(rootInfo.canonicalFilePath());
  const QString insideRoot = canonicalRoot.absolutePath() + '/';
  const QString archiveCanonical = canonicalOrAbsolute(archivePath);
  const auto excluded = [&](const QFileInfo &info, const QString &name) {
    const QString canonical = info.isSymLink() ? canonicalOrAbsolute(info.filePath()) : canonicalRoot.filePath(name);
    return canonical == archiveCanonical || excludedCanonical.contains(canonical);
  };

  std::vector<WalkedPath> walk;
  if (!listTree(root, &walk, errorString))
    return false;
  *walked = int(walk.size());
  for (int i = 0; i < int(walk.size()); ++i) {
    const QString &path = walk[std::size_t(i)].first;
    const QFileInfo &info = walk[std::size_t(i)].second;
    const bool folder = info.isDir() && !info.isSymLink();
    // Dangling links, links to folders, sockets and pipes have no content to store.
    if (!folder && !info.isFile())
      continue;
    const QString name = root.relativeFilePath(path);
    if (!folder && excluded(info, name))
      continue;
    if (info.isSymLink() && !info.canonicalFilePath().startsWith(insideRoot)) {
      if (linksOutside)
        *linksOutside << QStringLiteral("%1: not packed: a symbolic link to \"%2\", outside the plug-in folder")
                             .arg(path, info.canonicalFilePath());
      continue;
    }
    addEntry(entries, path, name, info, i);
  }
  return true;
}

} // namespace packer
} // namespace orv
