#include "FolderStamp.h"

#include "FolderWalk.h"
#include "Sha256.h"

#include <deque>

namespace orv {

FolderStamp::FolderStamp(const QStringList &excludedFiles) : _excluded(packer::canonicalSet(excludedFiles)) {}

QByteArray FolderStamp::of(const QString &rootPath, const QString &archivePath, QString *errorString) const {
  std::deque<packer::Entry> entries;
  int walked = 0;
  if (!packer::walkFolder(rootPath, archivePath, _excluded, entries, &walked, errorString))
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

} // namespace orv
