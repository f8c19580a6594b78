#ifndef ORV_PACKER_FOLDERWALK_H
#define ORV_PACKER_FOLDERWALK_H

#include <QFile>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <mutex>
#include <vector>

#include "PackerLimits.h"

namespace orv {
namespace packer {

// Modification time to 100 ns, as the NTFS field of the entry keeps it (DOS time has 2 s).
struct FileTime {
  qint64 msecs = 0;
  int ticks = 0;
};

FileTime fileTime(const QString &path);

// One entry of an archive, as the walk found it; large entries also carry what their
// pieces share while they are deflated.
struct Entry {
  QString path;
  QString name;
  bool folder = false;
  qint64 size = 0;
  QFile::Permissions permissions;
  FileTime time;
  int walkIndex = 0;
  int pieces = 0;
  // Large entries: deflate or store, decided once from the head of the file by whichever chunk comes first.
  std::once_flag decided;
  bool deflate = false;
  QString decideError;
  // Large entries: the CRC of each span, written by the checksum tasks.
  std::vector<quint32> crcParts;
  int crcPending = 0;
  QString crcError;

  bool large() const { return size > wholeLimit; }
};

// Comparable forms of the files a walk must leave out.
QSet<QString> canonicalSet(const QStringList &files);

// Every entry below root, sorted; links to folders are not followed, and a link to a file
// is taken only when the file lies inside the folder, so the archive never holds anything
// from outside it: the links left out are named in linksOutside. The archive itself and
// the excluded files are left out. walked counts everything the walk saw, for the progress.
bool walkFolder(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                std::deque<Entry> &entries, int *walked, QString *errorString, QStringList *linksOutside = nullptr);

} // namespace packer
} // namespace orv

#endif
