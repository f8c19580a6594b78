#include "FolderStamp.h"

#include "FolderWalk.h"
#include "Sha256.h"

#include <orv/Text.h>

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace orv {

FolderStamp::FolderStamp(const QStringList &excludedFiles) : _excluded(packer::canonicalSet(excludedFiles)) {}

namespace {

// One line of the stamp per entry, in the walk's order.
struct StampLine {
  QString name;
  bool folder = false;
  qint64 size = 0;
  packer::FileTime time;
  // Owner, group and other bits as the archive stores them; 0 for folders.
  int mode = 0;
};

int modeOf(QFile::Permissions permissions) {
  const int bits = int(permissions);
  return ((bits >> 12) & 7) << 6 | ((bits >> 4) & 7) << 3 | (bits & 7);
}

QByteArray digestOf(const std::vector<StampLine> &lines) {
  packer::Sha256 hash;
  for (const StampLine &entry : lines) {
    const QByteArray line = entry.name.toUtf8() + (entry.folder ? "/" : "") + '\0' + QByteArray::number(entry.size) +
                            ' ' + QByteArray::number(entry.time.msecs) + ' ' + QByteArray::number(entry.time.ticks) +
                            ' ' + QByteArray::number(entry.mode) + '\n';
    hash.add(line.constData(), line.size());
  }
  return hash.hexDigest();
}

// The walk's own rules in one stat per entry, for the common folder: no links, every name
// valid UTF-8, every folder readable. False for anything else, which the walk then judges.
bool quickList(int parent, const char *folderName, const QByteArray &prefix, std::vector<StampLine> *lines,
               std::vector<QByteArray> *names) {
  const int fd = ::openat(parent, folderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  bool ok = true;
  while (const dirent *found = ::readdir(dir)) {
    const std::string name(found->d_name);
    if (name == "." || name == "..")
      continue;
    struct stat info {};
    if (!isValidUtf8(name) || ::fstatat(fd, found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode) ||
        (S_ISDIR(info.st_mode) && ::faccessat(fd, found->d_name, R_OK | X_OK, 0) != 0)) {
      ok = false;
      break;
    }
    // Sockets, pipes and devices have no content to store.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
      continue;
    const QByteArray relative = prefix + found->d_name;
    StampLine line;
    line.folder = S_ISDIR(info.st_mode);
    line.size = line.folder ? 0 : qint64(info.st_size);
    line.mode = line.folder ? 0 : int(info.st_mode & 0777);
    line.time.msecs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    line.time.ticks = int((info.st_mtim.tv_nsec % 1000000) / 100);
    lines->push_back(line);
    names->push_back(relative);
    if (line.folder && !quickList(fd, found->d_name, relative + '/', lines, names)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

// A folder the walk reads in a few syscalls per entry where the walk needs a dozen: most of
// a run that keeps every folder. The same lines as the walk's, so either gives one stamp.
bool quickStamp(const QString &rootPath, const QString &archivePath, const QSet<QString> &excluded,
                std::vector<StampLine> *lines) {
  struct stat root {};
  const QByteArray nativeRoot = QFile::encodeName(rootPath);
  if (::lstat(nativeRoot.constData(), &root) != 0 || !S_ISDIR(root.st_mode) ||
      ::access(nativeRoot.constData(), R_OK | X_OK) != 0)
    return false;
  std::vector<StampLine> found;
  std::vector<QByteArray> names;
  if (!quickList(AT_FDCWD, nativeRoot.constData(), QByteArray(), &found, &names))
    return false;
  const QString canonicalRoot = QFileInfo(rootPath).canonicalFilePath() + '/';
  const QString archiveCanonical = packer::canonicalSet({archivePath}).values().value(0);
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i].name = QFile::decodeName(names[i]);
    const QString canonical = canonicalRoot + found[i].name;
    if (found[i].folder || (canonical != archiveCanonical && !excluded.contains(canonical)))
      lines->push_back(found[i]);
  }
  std::sort(lines->begin(), lines->end(), [](const StampLine &a, const StampLine &b) { return a.name < b.name; });
  return true;
}

} // namespace

QByteArray FolderStamp::of(const QString &rootPath, const QString &archivePath, QString *errorString) const {
  std::vector<StampLine> lines;
  if (quickStamp(rootPath, archivePath, _excluded, &lines))
    return digestOf(lines);
  lines.clear();
  std::deque<packer::Entry> entries;
  int walked = 0;
  QStringList linksOutside;
  if (!packer::walkFolder(rootPath, archivePath, _excluded, entries, &walked, errorString, &linksOutside))
    return QByteArray();
  // A folder with a link refused has no stamp: every run walks it again and names the link.
  if (!linksOutside.isEmpty())
    return QByteArray();
  for (const packer::Entry &entry : entries) {
    StampLine line;
    line.name = entry.name;
    line.folder = entry.folder;
    line.size = entry.size;
    line.time = entry.time;
    line.mode = entry.folder ? 0 : modeOf(entry.permissions);
    lines.push_back(line);
  }
  return digestOf(lines);
}

QVector<QByteArray> FolderStamp::of(const QStringList &rootPaths, const QStringList &archivePaths, int threads) const {
  QVector<QByteArray> stamps(rootPaths.size());
  std::atomic<int> next(0);
  // For a repository that did not change, the walks are all the run has to do.
  const auto work = [&] {
    for (int i = next++; i < rootPaths.size(); i = next++)
      stamps[i] = of(rootPaths.at(i), archivePaths.at(i));
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < qMin(threads, int(rootPaths.size())); ++i)
    helpers.emplace_back(work);
  work();
  for (std::thread &helper : helpers)
    helper.join();
  return stamps;
}

} // namespace orv
