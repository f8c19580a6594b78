/*
 * Turns a folder listing into the entries to be packed. The root is checked first, then each
 * listed path is filtered by kind, by exclusion and by where a link leads, and what remains
 * becomes an entry with its size, time and number of pieces. Exclusions are compared as canonical
 * paths, so both the excluded set and the walked files go through the same conversion.
 */
#include "FolderWalk.h"

#include <orv/FolderListing.h>

#include "Failure.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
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
  // A missing file has no canonical path, so its folder is resolved instead and the name appended;
  // an archive not yet written still compares equal to its later path.
  const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
  return folder.isEmpty() ? info.absoluteFilePath() : folder + '/' + info.fileName();
}

bool checkRoot(const QString &rootPath, const QFileInfo &rootInfo, QString *errorString) {
  if (!rootInfo.exists())
    return fail(errorString, QStringLiteral("%1: no such folder").arg(rootPath));
  if (!rootInfo.isDir())
    return fail(errorString, QStringLiteral("%1: not a folder").arg(rootPath));
  if (!listing::readableFolder(rootInfo))
    return fail(errorString, QStringLiteral("%1: cannot read folder").arg(rootPath));
  return true;
}

void addEntry(std::deque<Entry> &entries, const QString &path, const QString &name, const QFileInfo &info,
              int walkIndex) {
  // Built in place because the once_flag makes an Entry impossible to copy or move; growing the
  // deque at its end leaves references to earlier entries valid.
  entries.emplace_back();
  Entry &entry = entries.back();
  entry.path = path;
  entry.name = name;
  entry.folder = info.isDir() && !info.isSymLink();
  entry.walkIndex = walkIndex;
  entry.time = fileTime(entry.path);
  // Folders keep size 0 and no pieces.
  if (entry.folder)
    return;
  // A link is stored as the file it names: size, type and permissions of the target.
  entry.size = info.size();
  entry.permissions = info.permissions();
  // Rounds up: two chunks and one byte make three pieces. An empty file still gets one piece.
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
    // Whole milliseconds go to msecs, the rest to ticks of 100 ns: 123456789 ns gives 123 ms and
    // 4567 ticks. FolderStamp's quick listing does the same sum, and the two must agree or one
    // folder would get two stamps. If stat fails, both stay 0.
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
  // The closing slash keeps a sibling such as /a/plug2 from passing as inside /a/plug.
  const QString insideRoot = canonicalRoot.absolutePath() + '/';
  const QString archiveCanonical = canonicalOrAbsolute(archivePath);
  const auto excluded = [&](const QFileInfo &info, const QString &name) {
    const QString canonical = info.isSymLink() ? canonicalOrAbsolute(info.filePath()) : canonicalRoot.filePath(name);
    return canonical == archiveCanonical || excludedCanonical.contains(canonical);
  };

  std::vector<listing::ListedPath> walk;
  if (!listing::listFolder(root.absolutePath(), &walk, errorString))
    return false;
  *walked = int(walk.size());
  for (int i = 0; i < int(walk.size()); ++i) {
    const QString &path = walk[std::size_t(i)].path;
    const QFileInfo &info = walk[std::size_t(i)].info;
    const bool folder = info.isDir() && !info.isSymLink();
    // Dangling links, links to folders, sockets and pipes have no content to store.
    if (!folder && !info.isFile())
      continue;
    const QString name = root.relativeFilePath(path);
    // Comes before the link check, so an excluded link that leads outside is dropped without being
    // reported.
    if (!folder && excluded(info, name))
      continue;
    if (info.isSymLink() && !info.canonicalFilePath().startsWith(insideRoot)) {
      if (linksOutside)
        *linksOutside << QStringLiteral("%1: not packed: a symbolic link to \"%2\", outside the plug-in folder")
                             .arg(path, info.canonicalFilePath());
      continue;
    }
    // The index counts skipped paths too, which keeps it on the same scale as walked.
    addEntry(entries, path, name, info, i);
  }
  return true;
}

} // namespace packer
} // namespace orv
