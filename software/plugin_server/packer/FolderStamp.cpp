#include "FolderStamp.h"

#include "FolderWalk.h"
#include "Sha256.h"

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace orv {

FolderStamp::FolderStamp(const QStringList &excludedFiles) : _excluded(packer::canonicalSet(excludedFiles)) {}

QByteArray FolderStamp::of(const QString &rootPath, const QString &archivePath, QString *errorString) const {
  std::deque<packer::Entry> entries;
  int walked = 0;
  QStringList linksOutside;
  if (!packer::walkFolder(rootPath, archivePath, _excluded, entries, &walked, errorString, &linksOutside))
    return QByteArray();
  // A folder with a link refused has no stamp: every run walks it again and names the link.
  if (!linksOutside.isEmpty())
    return QByteArray();
  packer::Sha256 hash;
  for (const packer::Entry &entry : entries) {
    const QByteArray line = entry.name.toUtf8() + (entry.folder ? "/" : "") + '\0' + QByteArray::number(entry.size) +
                            ' ' + QByteArray::number(entry.time.msecs) + ' ' + QByteArray::number(entry.time.ticks) +
                            ' ' + QByteArray::number(int(entry.permissions)) + '\n';
    hash.add(line.constData(), line.size());
  }
  return hash.hexDigest();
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
