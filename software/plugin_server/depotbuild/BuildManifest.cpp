/*
 * Stores and reloads, as lines of text, what a run knows of each plug-in folder, and decides
 * whether a folder can be kept. write emits four header lines, each folder followed by its
 * plug-ins, and a closing checksum; read checks the checksum and header through readLines before
 * it parses a folder. unchanged then compares a loaded record with the disk. A change to the line
 * layout has to be made in write and in the matching parser together.
 */
#include "BuildManifest.h"

#include <orv/OrviaVersion.h>
#include <orv/ReplacingFile.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include "Checksums.h"

namespace {

// Compared whole when reading, so a manifest with another first line is refused.
const char magic[] = "orvia-depotbuild-manifest 1";

// Percent-encoding leaves no space, comma or newline in a value, which is what lets the parsers
// split on them: "a b,c" is stored as "a%20b%2Cc".
QByteArray encode(const QString &text) { return text.toUtf8().toPercentEncoding(); }
QString decode(const QByteArray &field) { return QString::fromUtf8(QByteArray::fromPercentEncoding(field)); }

QByteArray digestOf(const QByteArray &bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Whole decimal numbers only: "12", never "12x" or "".
bool toNumber(const QByteArray &field, qint64 *value) {
  bool ok = false;
  *value = field.toLongLong(&ok);
  return ok;
}

} // namespace

// The checksum is not part of this comparison; unchanged checks it separately.
bool BuildManifest::ArchiveState::operator==(const ArchiveState &other) const {
  return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs && inode == other.inode;
}

BuildManifest::ArchiveState BuildManifest::ArchiveState::of(const QString &path) {
  ArchiveState state;
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file describes that file. A folder or
  // other special file gives the same empty state as a missing one.
  if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
    return state;
  state.size = qint64(info.st_size);
  // Seconds and nanoseconds are joined in one number: 2 s and 5 ns give 2000000005.
  state.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  // Nothing sets the change time back: a file rewritten and given its old time still differs.
  state.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  state.inode = quint64(info.st_ino);
  return state;
}

QString BuildManifest::pathIn(const QString &repository) {
  return QDir(repository).filePath(QStringLiteral(".depotbuild-manifest"));
}

BuildManifest::BuildManifest(const QString &archiveName) : _archiveName(archiveName) {}

QString BuildManifest::depotBuildRelease() { return QString::fromLatin1(ServerDescriptionWriter::packagerRelease); }

QString BuildManifest::frameworkRelease() { return QStringLiteral(ORV_ORVIA_VERSION); }

bool BuildManifest::read(const QString &path) {
  // Emptied before anything can fail, and filled only at the end from a local map, so a refused
  // manifest leaves no folder behind, not even those parsed before the bad line.
  _folders.clear();
  QList<QByteArray> lines;
  if (!readLines(path, &lines))
    return false;
  QMap<QString, Folder> folders;
  Folder *current = nullptr;
  // Plug-in lines still owed to the current folder. A folder line is accepted only at zero and a
  // plug-in line only above zero, so a count that disagrees with the lines refuses the manifest.
  int pluginsLeft = 0;
  for (const QByteArray &line : qAsConst(lines)) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields[0] == "folder" && pluginsLeft == 0) {
      QString name;
      Folder folder;
      if (!folderOf(fields, &name, &folder, &pluginsLeft))
        return false;
      // Points at the record inside the map, so the plug-in lines that follow are added to the
      // stored folder, not to the local copy.
      current = &folders.insert(name, folder).value();
    } else if (fields[0] == "plugin" && current && pluginsLeft > 0) {
      CatalogueRecord record;
      if (!pluginOf(fields, &record))
        return false;
      current->plugins << record;
      --pluginsLeft;
    } else {
      return false;
    }
  }
  if (pluginsLeft != 0)
    return false;
  _folders = folders;
  return true;
}

// The lines after the header, when the file is whole and written by this release for this archive name.
bool BuildManifest::readLines(const QString &path, QList<QByteArray> *lines) const {
  QFile file(path);
  // A manifest holds a few hundred bytes a folder; anything far larger is not one.
  if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024 * 1024)
    return false;
  const QByteArray bytes = file.readAll();
  // The last line is the SHA-256 of everything before it: a cut or damaged file is refused whole.
  const int last = bytes.lastIndexOf("\nsha256 ");
  // The size must be exact: 8 bytes for the marker with its leading newline, 64 hex digits and the
  // final newline, so nothing can follow the checksum. The digest covers that leading newline too,
  // because write hashes its text after ending the last line.
  if (last < 0 || !bytes.endsWith('\n') || bytes.size() != last + 8 + 64 + 1 ||
      bytes.mid(last + 8, 64) != digestOf(bytes.left(last + 1)))
    return false;
  *lines = bytes.left(last).split('\n');
  if (lines->size() < 4 || lines->at(0) != magic || lines->at(1) != "depotbuild " + encode(depotBuildRelease()) ||
      lines->at(2) != "framework " + encode(frameworkRelease()) || lines->at(3) != "archive " + encode(_archiveName))
    return false;
  // A manifest of no folders has just the four header lines; the list is then empty and read
  // succeeds.
  lines->erase(lines->begin(), lines->begin() + 4);
  return true;
}

// "folder NAME STAMP SHA256 SIZE MTIME CTIME INODE PLUGINS"
bool BuildManifest::folderOf(const QList<QByteArray> &fields, QString *name, Folder *folder, int *plugins) {
  qint64 inode = 0;
  qint64 count = 0;
  if (fields.size() != 9)
    return false;
  folder->stamp = fields[2];
  folder->sha256 = fields[3];
  // Both hashes are checked for form, since they are stored without encoding and later compared as
  // text.
  if (!Checksums::isSha256Hex(folder->stamp) || !Checksums::isSha256Hex(folder->sha256) ||
      !toNumber(fields[4], &folder->archive.size) || !toNumber(fields[5], &folder->archive.modifiedNs) ||
      !toNumber(fields[6], &folder->archive.changedNs) || !toNumber(fields[7], &inode) ||
      !toNumber(fields[8], &count) || count < 0)
    return false;
  folder->archive.inode = quint64(inode);
  *plugins = int(count);
  *name = decode(fields[1]);
  return true;
}

// "plugin NAME CATEGORY AUTHOR DATE DESC RELEASE ORVIA DEPENDENCY,DEPENDENCY"
bool BuildManifest::pluginOf(const QList<QByteArray> &fields, CatalogueRecord *record) {
  if (fields.size() != 9)
    return false;
  record->name = decode(fields[1]);
  record->category = decode(fields[2]);
  record->author = decode(fields[3]);
  record->date = decode(fields[4]);
  record->desc = decode(fields[5]);
  record->release = decode(fields[6]);
  record->orvia = decode(fields[7]);
  // A plug-in without dependencies leaves the last field empty. Splitting that would give one
  // empty part, and so a dependency with no name.
  if (!fields[8].isEmpty())
    for (const QByteArray &dependency : fields[8].split(','))
      record->dependencies << decode(dependency);
  return true;
}

bool BuildManifest::write(const QString &path, QString *errorString) const {
  QByteArray bytes = QByteArray(magic) + '\n';
  bytes += "depotbuild " + encode(depotBuildRelease()) + '\n';
  bytes += "framework " + encode(frameworkRelease()) + '\n';
  bytes += "archive " + encode(_archiveName) + '\n';
  // The map iterates in key order, so the same folders give the same bytes whatever order they
  // were inserted in; the comparison with the existing file relies on this.
  for (auto folder = _folders.constBegin(); folder != _folders.constEnd(); ++folder) {
    const Folder &record = folder.value();
    bytes += "folder " + encode(folder.key()) + ' ' + record.stamp + ' ' + record.sha256 + ' ' +
             QByteArray::number(record.archive.size) + ' ' + QByteArray::number(record.archive.modifiedNs) + ' ' +
             QByteArray::number(record.archive.changedNs) + ' ' + QByteArray::number(record.archive.inode) + ' ' +
             QByteArray::number(record.plugins.size()) + '\n';
    for (const CatalogueRecord &plugin : record.plugins) {
      QByteArrayList dependencies;
      for (const QString &dependency : plugin.dependencies)
        dependencies << encode(dependency);
      bytes += "plugin " + encode(plugin.name) + ' ' + encode(plugin.category) + ' ' + encode(plugin.author) + ' ' +
               encode(plugin.date) + ' ' + encode(plugin.desc) + ' ' + encode(plugin.release) + ' ' +
               encode(plugin.orvia) + ' ' + dependencies.join(',') + '\n';
    }
  }
  // Hashed before this line is appended, so the checksum covers everything above it and not
  // itself.
  bytes += "sha256 " + digestOf(bytes) + '\n';
  // A run that changed nothing leaves it as it is, and spares the disk a flush.
  QFile existing(path);
  // The size is compared first, so a file of another length is not read.
  if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes)
    return true;
  orv::ReplacingFile file(path);
  if (!file.open() || !file.write(bytes) || !file.commit()) {
    if (errorString)
      *errorString = QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

// An empty stamp never matches, even a stored one. The comparisons in memory come first, then the
// archive's stat, then its recorded checksum; the archive's own bytes are not read here. The
// pointer leads into _folders, so it holds only while that entry stays: another read on this
// object ends it.
const BuildManifest::Folder *BuildManifest::unchanged(const QString &folder, const QByteArray &stamp,
                                                      const QString &archivePath) const {
  const auto found = _folders.constFind(folder);
  if (found == _folders.constEnd() || stamp.isEmpty() || found->stamp != stamp ||
      !(ArchiveState::of(archivePath) == found->archive) || Checksums::recordedChecksum(archivePath) != found->sha256)
    return nullptr;
  return &found.value();
}
