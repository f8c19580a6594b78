#include <orv/ParallelPacker.h>
#include <orv/PluginProgress.h>
#include <orv/ReplacingFile.h>
#include <orv/Text.h>

#include "BlockReadDevice.h"
#include "PackerInternal.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orv {
namespace {

// Everything is deflated by libdeflate: on text it takes less than half of zlib's time and
// writes 4 % less. Entries up to this size are deflated whole.
constexpr qint64 wholeLimit = 1024 * 1024;
// Larger entries are deflated in chunks of this size, in parallel, so that one large file
// does not hold up the run: a one-folder repack is as fast as its cores allow.
constexpr qint64 chunkSize = 512 * 1024;
// Enough of a file to tell text and code from data that is already compressed.
constexpr qint64 trialSize = 128 * 1024;
// Checksum tasks of a large entry cover this much each.
constexpr qint64 crcSpan = 8 * chunkSize;
// Entries of this size need the Zip64 fields; others are spared their bytes (QuaZip
// adds the fields on its own to entries that start past 4 GiB).
constexpr qint64 zip64Threshold = Q_INT64_C(0xF0000000);
constexpr int deflateLevel = 6;

bool fail(QString *errorString, const QString &message) {
  if (errorString)
    *errorString = message;
  return false;
}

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

// Modification time to 100 ns, as the NTFS field of the entry keeps it (DOS time has 2 s).
struct FileTime {
  qint64 msecs = 0;
  int ticks = 0;
};

FileTime fileTime(const QString &path) {
  FileTime time;
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
    time.msecs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    time.ticks = int((info.st_mtim.tv_nsec % 1000000) / 100);
  }
  return time;
}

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

bool archiveIsCurrent(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                      QString *reason, QStringList *linksOutside = nullptr);

// Comparable forms of the files a walk must leave out (see canonicalOrAbsolute).
QSet<QString> canonicalSet(const QStringList &files) {
  QSet<QString> set;
  for (const QString &file : files)
    set.insert(canonicalOrAbsolute(file));
  return set;
}

// The walk: every entry below root, sorted; links to folders are not followed, and a link
// to a file is packed only when the file lies inside the folder, so the archive never holds
// anything from outside it. The links left out are named in linksOutside.
bool walkFolder(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                std::deque<Entry> &entries, int *walked, QString *errorString, QStringList *linksOutside = nullptr) {
  const QFileInfo rootInfo(rootPath);
  if (!rootInfo.exists())
    return fail(errorString, QStringLiteral("%1: no such folder").arg(rootPath));
  if (!rootInfo.isDir())
    return fail(errorString, QStringLiteral("%1: not a folder").arg(rootPath));
  if (!readableFolder(rootInfo))
    return fail(errorString, QStringLiteral("%1: cannot read folder").arg(rootPath));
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

  QDirIterator it(root.absolutePath(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  QStringList folders{root.absolutePath()};
  std::vector<std::pair<QString, QFileInfo>> walk;
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    // The iterator silently skips folders it cannot list: an archive without them would look complete.
    if (info.isDir() && !info.isSymLink() && !readableFolder(info))
      return fail(errorString, QStringLiteral("%1: cannot read folder").arg(path));
    if (info.isDir() && !info.isSymLink())
      folders << path;
    walk.emplace_back(path, info);
  }
  std::sort(
      walk.begin(), walk.end(),
      [](const std::pair<QString, QFileInfo> &a, const std::pair<QString, QFileInfo> &b) { return a.first < b.first; });
  if (!refuseNamesNotUtf8(folders, errorString))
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
    if (info.isSymLink()) {
      const QString target = info.canonicalFilePath();
      if (!target.startsWith(insideRoot)) {
        if (linksOutside)
          *linksOutside << QStringLiteral("%1: not packed: a symbolic link to \"%2\", outside the plug-in folder")
                               .arg(path, target);
        continue;
      }
    }
    entries.emplace_back();
    Entry &entry = entries.back();
    entry.path = path;
    entry.name = name;
    entry.folder = folder;
    entry.walkIndex = i;
    entry.time = fileTime(entry.path);
    if (!folder) {
      // A link is stored as the file it names: size, type and permissions of the target.
      entry.size = info.size();
      entry.permissions = info.permissions();
      entry.pieces = entry.large() ? int((entry.size + chunkSize - 1) / chunkSize) : 1;
      if (entry.large()) {
        entry.crcParts.assign(std::size_t((entry.size + crcSpan - 1) / crcSpan), 0);
        entry.crcPending = int(entry.crcParts.size());
      }
    }
  }
  return true;
}

// One piece of an entry's stored bytes: the whole entry, or one chunk of a large one.
struct Piece {
  Entry *entry = nullptr;
  int index = 0;
  QByteArray data;
  quint32 crc = 0;
  bool deflated = false;
  bool done = false;
  QString error;
};

// What a worker needs, made once per thread.
class Compressors {
public:
  Compressors()
      : _input(int(qMax(wholeLimit, chunkSize)), Qt::Uninitialized), _decoded(int(chunkSize), Qt::Uninitialized) {
    _inflate.zalloc = Z_NULL;
    _inflate.zfree = Z_NULL;
    _inflate.opaque = Z_NULL;
    _inflateReady = inflateInit2(&_inflate, -MAX_WBITS) == Z_OK;
    _libdeflate = libdeflate_alloc_compressor(deflateLevel);
    if (_libdeflate)
      _trialOutput.resize(int(libdeflate_deflate_compress_bound(_libdeflate, std::size_t(trialSize))));
  }
  ~Compressors() {
    if (_inflateReady)
      inflateEnd(&_inflate);
    if (_libdeflate)
      libdeflate_free_compressor(_libdeflate);
  }
  Compressors(const Compressors &) = delete;
  Compressors &operator=(const Compressors &) = delete;

  void run(Piece &piece) {
    Entry &entry = *piece.entry;
    if (entry.large())
      runChunk(entry, piece);
    else
      runWhole(entry, piece);
  }

  void runChecksum(Entry &entry, int part, quint32 *crc, QString *error) {
    QFile source(entry.path);
    if (!source.open(QIODevice::ReadOnly) || !source.seek(part * crcSpan)) {
      *error = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
      return;
    }
    qint64 left = qMin(crcSpan, entry.size - part * crcSpan);
    uLong sum = crc32(0L, Z_NULL, 0);
    while (left > 0) {
      const qint64 n = readFully(source, _input.data(), qMin(left, chunkSize));
      if (n <= 0) {
        *error = changedOrUnreadable(source, entry);
        return;
      }
      sum = crc32(sum, reinterpret_cast<const Bytef *>(_input.constData()), uInt(n));
      left -= n;
    }
    *crc = quint32(sum);
  }

private:
  static qint64 readFully(QFile &source, char *data, qint64 size) {
    qint64 done = 0;
    while (done < size) {
      const qint64 n = source.read(data + done, size - done);
      if (n < 0)
        return -1;
      if (n == 0)
        break;
      done += n;
    }
    return done;
  }

  static QString changedOrUnreadable(const QFile &source, const Entry &entry) {
    if (source.error() != QFileDevice::NoError)
      return QStringLiteral("%1: %2").arg(entry.path, source.errorString());
    return QStringLiteral("%1: the file shrank while it was being packed").arg(entry.path);
  }

  std::size_t deflateWhole(const char *data, qint64 size, QByteArray &output) {
    output.resize(int(libdeflate_deflate_compress_bound(_libdeflate, std::size_t(size))));
    const std::size_t packed =
        libdeflate_deflate_compress(_libdeflate, data, std::size_t(size), output.data(), std::size_t(output.size()));
    output.resize(int(packed));
    return packed;
  }

  // Whole entries: deflated in one call when their start shrinks (then the trial was the whole).
  void runWhole(Entry &entry, Piece &piece) {
    QFile source(entry.path);
    if (!source.open(QIODevice::ReadOnly)) {
      piece.error = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
      return;
    }
    const qint64 n = readFully(source, _input.data(), entry.size);
    if (n != entry.size) {
      piece.error = changedOrUnreadable(source, entry);
      return;
    }
    piece.crc = quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(_input.constData()), uInt(n)));
    piece.deflated = false;
    if (n > 0 && _libdeflate) {
      if (n <= trialSize) {
        const qint64 packed = qint64(deflateWhole(_input.constData(), n, piece.data));
        piece.deflated = packed > 0 && packed < n - n / 100;
      } else if (worthDeflating(_input.constData(), trialSize)) {
        piece.deflated = deflateWhole(_input.constData(), n, piece.data) > 0;
      }
    }
    if (!piece.deflated)
      piece.data = QByteArray(_input.constData(), int(n));
  }

  // Like zip, data that does not shrink (archives, images, compressed libraries) is stored.
  bool worthDeflating(const char *data, qint64 size) {
    if (!_libdeflate)
      return true;
    const std::size_t packed = libdeflate_deflate_compress(_libdeflate, data, std::size_t(size), _trialOutput.data(),
                                                           std::size_t(_trialOutput.size()));
    // Under one percent saved is not worth the time.
    return packed == 0 || qint64(packed) < size - size / 100;
  }

  void decide(Entry &entry) {
    QFile source(entry.path);
    if (!source.open(QIODevice::ReadOnly)) {
      entry.decideError = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
      return;
    }
    const qint64 n = readFully(source, _input.data(), trialSize);
    if (n != trialSize) {
      entry.decideError = changedOrUnreadable(source, entry);
      return;
    }
    entry.deflate = worthDeflating(_input.constData(), n);
  }

  // Chunk k of a large entry, deflated on its own. Each chunk but the last is then opened
  // at its end (see openStreamEnd), so that the chunks joined in order are one deflate stream.
  void runChunk(Entry &entry, Piece &piece) {
    std::call_once(entry.decided, [&] { decide(entry); });
    if (!entry.decideError.isEmpty()) {
      piece.error = entry.decideError;
      return;
    }
    const qint64 start = piece.index * chunkSize;
    const qint64 length = qMin(chunkSize, entry.size - start);
    QFile source(entry.path);
    if (!source.open(QIODevice::ReadOnly) || !source.seek(start)) {
      piece.error = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
      return;
    }
    if (readFully(source, _input.data(), length) != length) {
      piece.error = changedOrUnreadable(source, entry);
      return;
    }
    piece.deflated = entry.deflate;
    if (!entry.deflate) {
      piece.data = QByteArray(_input.constData(), int(length));
      return;
    }
    if (!_libdeflate || !_inflateReady) {
      piece.error = QStringLiteral("%1: the compressor could not start").arg(entry.path);
      return;
    }
    if (deflateWhole(_input.constData(), length, piece.data) == 0) {
      piece.error = QStringLiteral("%1: deflate failed").arg(entry.path);
      return;
    }
    if (start + length < entry.size && !openStreamEnd(piece.data, length)) {
      piece.error =
          QStringLiteral("%1: the deflated chunk at %2 does not decode to its bytes").arg(entry.path).arg(start);
      piece.data.clear();
    }
  }

  // libdeflate ends every stream with a final block. Inflating the chunk finds that block's
  // header, whose final bit is cleared, and the stream's last bit, after which an empty stored
  // block (three zero bits, padding, 00 00 FF FF: what zlib's sync flush writes) brings the
  // stream to a byte boundary, where the next chunk's first block starts. Inflating also
  // proves that the chunk decodes to the bytes read.
  bool openStreamEnd(QByteArray &stream, qint64 length) {
    inflateReset(&_inflate);
    auto *const begin = reinterpret_cast<Bytef *>(stream.data());
    _inflate.next_in = begin;
    _inflate.avail_in = uInt(stream.size());
    _inflate.next_out = reinterpret_cast<Bytef *>(_decoded.data());
    _inflate.avail_out = uInt(_decoded.size());
    qint64 finalHeaderBit = 0;
    qint64 endBit = -1;
    // Returns between blocks: the unused bits count back from the bytes taken; with the final
    // flag set, the block that just ended was the final one. At the stream's end those bits are gone.
    const auto bitPosition = [&] { return qint64(_inflate.next_in - begin) * 8 - (_inflate.data_type & 63); };
    for (;;) {
      const int result = inflate(&_inflate, Z_BLOCK);
      if (result == Z_STREAM_END)
        break;
      if (result != Z_OK)
        return false;
      if ((_inflate.data_type & 128) && (_inflate.data_type & 64))
        endBit = bitPosition();
      else if (_inflate.data_type & 128)
        finalHeaderBit = bitPosition();
    }
    if (endBit < 0)
      return false;
    const qint64 decoded = qint64(_decoded.size()) - qint64(_inflate.avail_out);
    if (decoded != length || std::memcmp(_decoded.constData(), _input.constData(), std::size_t(length)) != 0)
      return false;
    stream[int(finalHeaderBit / 8)] = char(stream.at(int(finalHeaderBit / 8)) & ~(1 << (finalHeaderBit % 8)));
    const int endByte = int((endBit + 7) / 8);
    stream.resize(endByte);
    const int unused = endByte * 8 - int(endBit);
    if (unused > 0)
      stream[endByte - 1] = char(stream.at(endByte - 1) & ((1 << (8 - unused)) - 1));
    // The stored block's three header bits go where they fit, else into a byte of their own.
    if (unused < 3)
      stream.append('\0');
    stream.append("\0\0\xff\xff", 4);
    return true;
  }

  z_stream _inflate{};
  bool _inflateReady = false;
  libdeflate_compressor *_libdeflate = nullptr;
  QByteArray _input;
  QByteArray _decoded;
  QByteArray _trialOutput;
};

// Hashes exactly the bytes that go to the archive's file. Sequential, so QuaZip never
// seeks back to patch a header (it writes each entry's sizes after its data instead).
// OpenSSL's SHA-256: the processor's SHA instructions make it about ten times as fast as Qt's.
class Sha256 {
public:
  Sha256() : _context(EVP_MD_CTX_new()) { _ok = _context && EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(_context); }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void add(const char *data, qint64 size) { _ok = _ok && EVP_DigestUpdate(_context, data, std::size_t(size)) == 1; }
  // Empty when OpenSSL failed.
  QByteArray hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!_ok || EVP_DigestFinal_ex(_context, digest, &length) != 1)
      return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
  }

private:
  EVP_MD_CTX *_context;
  bool _ok = false;
};

class HashingDevice : public QIODevice {
public:
  explicit HashingDevice(QIODevice *target) : _target(target) {}
  bool isSequential() const override { return true; }
  QByteArray hexDigest() { return _hash.hexDigest(); }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 size) override {
    if (_target->write(data, size) != size) {
      setErrorString(_target->errorString());
      return -1;
    }
    _hash.add(data, size);
    return size;
  }

private:
  QIODevice *_target;
  Sha256 _hash;
};

struct Archive {
  int id = 0;
  QString root;
  QString path;
  // Comparable forms of the files to leave out; folders added with the same list share one.
  std::shared_ptr<const QSet<QString>> excluded;
  QByteArray keepIfSha256;
  bool trustSha256 = false;
  PluginProgress *progress = nullptr;
  bool taken = false;
  bool finished = false;
  // Found current and left as it is; its turn passes with the ones before it.
  bool keptChecked = false;
  ParallelPacker::Result result;
  // Tasks queued or running, pieces issued and not yet written.
  int outstanding = 0;
  qint64 inFlight = 0;
  bool stopped = false;
};

struct Task {
  Archive *archive = nullptr;
  Entry *entry = nullptr;
  Piece *piece = nullptr;
  int crcPart = -1;
  quint64 order = 0;
};

// Earlier archives first, then the order of issue.
struct LaterTask {
  bool operator()(const Task &a, const Task &b) const {
    return a.archive->id != b.archive->id ? a.archive->id > b.archive->id : a.order > b.order;
  }
};

} // namespace

class ParallelPacker::Engine {
public:
  explicit Engine(int workers) : _workers(workers) {
    if (_workers <= 1) {
      _workers = 1;
      return;
    }
    // Two archives at least, so that one archive's fsync does not leave the workers idle.
    const int writers = qBound(2, _workers / 2, 8);
    // Bytes of pieces issued and not yet written: with each worker's own buffers, about
    // 15 MiB per worker whatever the files.
    constexpr qint64 mebibyte = 1024 * 1024;
    _globalLimit = 6 * mebibyte * _workers;
    _archiveLimit = qMax(8 * mebibyte, 3 * mebibyte * _workers);
    for (int i = 0; i < _workers; ++i)
      _threads.emplace_back([this] { workerLoop(); });
    for (int i = 0; i < writers; ++i)
      _threads.emplace_back([this] { writerLoop(); });
  }

  ~Engine() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stopping = true;
      _failedId = -1;
    }
    _tasksReady.notify_all();
    _changed.notify_all();
    for (std::thread &thread : _threads)
      thread.join();
  }

  int workers() const { return _workers; }

  int add(const QString &root, const QString &path, const QStringList &excluded, const QByteArray &keepIfSha256,
          bool trustSha256, PluginProgress *progress) {
    std::lock_guard<std::mutex> lock(_mutex);
    _archives.emplace_back(new Archive);
    Archive &archive = *_archives.back();
    archive.id = int(_archives.size()) - 1;
    archive.root = root;
    archive.path = path;
    if (!_lastExcluded || excluded != _lastExcludedFiles) {
      _lastExcludedFiles = excluded;
      _lastExcluded = std::make_shared<const QSet<QString>>(canonicalSet(excluded));
    }
    archive.excluded = _lastExcluded;
    archive.keepIfSha256 = keepIfSha256;
    archive.trustSha256 = trustSha256;
    archive.progress = progress;
    _changed.notify_all();
    return archive.id;
  }

  ParallelPacker::Result wait(int id) {
    if (id < 0 || id >= int(_archives.size())) {
      ParallelPacker::Result result;
      result.errorString = QStringLiteral("no archive %1 was added").arg(id);
      return result;
    }
    Archive &archive = *_archives[std::size_t(id)];
    if (_workers == 1) {
      // Sequential: every archive up to this one, in order, on this thread.
      for (int i = 0; i <= id; ++i) {
        Archive &earlier = *_archives[std::size_t(i)];
        if (!earlier.taken) {
          earlier.taken = true;
          earlier.result = pack(earlier);
          earlier.finished = true;
        }
      }
      return keptResult(archive);
    }
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return archive.finished && (!archive.result.kept || _resolved > id || _failedId < id); });
    return keptResult(archive);
  }

private:
  void workerLoop() {
    // Made on the first task: a run that keeps every archive never pays for them.
    std::unique_ptr<Compressors> compressors;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _tasksReady.wait(lock, [&] { return _stopping || !_tasks.empty(); });
      if (_tasks.empty())
        return;
      Task task = _tasks.top();
      _tasks.pop();
      const bool skip = task.archive->stopped || _stopping;
      lock.unlock();
      quint32 crc = 0;
      QString crcError;
      if (!skip) {
        if (!compressors)
          compressors.reset(new Compressors);
        if (task.piece)
          compressors->run(*task.piece);
        else
          compressors->runChecksum(*task.entry, task.crcPart, &crc, &crcError);
      }
      lock.lock();
      if (task.piece) {
        if (skip)
          task.piece->error = QStringLiteral("stopped");
        task.piece->done = true;
      } else {
        task.entry->crcParts[std::size_t(task.crcPart)] = crc;
        if (skip)
          crcError = QStringLiteral("stopped");
        if (!crcError.isEmpty() && task.entry->crcError.isEmpty())
          task.entry->crcError = crcError;
        --task.entry->crcPending;
      }
      --task.archive->outstanding;
      _changed.notify_all();
    }
  }

  void writerLoop() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      Archive *next = nullptr;
      _changed.wait(lock, [&] {
        if (_stopping)
          return true;
        for (const auto &archive : _archives)
          if (!archive->taken) {
            next = archive.get();
            return true;
          }
        return false;
      });
      if (_stopping)
        return;
      next->taken = true;
      lock.unlock();
      ParallelPacker::Result result = pack(*next);
      lock.lock();
      next->result = result;
      next->finished = true;
      _changed.notify_all();
    }
  }

  // Issues pieces in entry order while the budget allows; with force, the next piece at least,
  // so that every writer can always go on.
  void topUp(Archive &archive, std::deque<Entry> &entries, std::deque<Piece> &pieces, std::size_t &issueEntry,
             int &issuePiece, bool force, Compressors *inlineCompressors) {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    if (!inlineCompressors)
      lock.lock();
    // The workers may be gone: nothing more is queued.
    if (_stopping)
      return;
    for (;;) {
      while (issueEntry < entries.size() && entries[issueEntry].folder)
        ++issueEntry;
      if (issueEntry == entries.size())
        break;
      const bool room = !inlineCompressors && _inFlight < _globalLimit && archive.inFlight < _archiveLimit;
      if (!force && !room)
        break;
      force = false;
      Entry &entry = entries[issueEntry];
      if (issuePiece == 0 && entry.large()) {
        for (int part = 0; part < int(entry.crcParts.size()); ++part) {
          if (inlineCompressors) {
            quint32 crc = 0;
            QString error;
            inlineCompressors->runChecksum(entry, part, &crc, &error);
            entry.crcParts[std::size_t(part)] = crc;
            if (!error.isEmpty() && entry.crcError.isEmpty())
              entry.crcError = error;
            --entry.crcPending;
          } else {
            enqueueLocked(Task{&archive, &entry, nullptr, part, 0});
          }
        }
      }
      pieces.emplace_back();
      Piece &piece = pieces.back();
      piece.entry = &entry;
      piece.index = issuePiece;
      archive.inFlight += pieceCost(entry);
      _inFlight += pieceCost(entry);
      if (inlineCompressors) {
        inlineCompressors->run(piece);
        piece.done = true;
      } else {
        enqueueLocked(Task{&archive, &entry, &piece, -1, 0});
      }
      if (++issuePiece == entry.pieces) {
        ++issueEntry;
        issuePiece = 0;
      }
    }
  }

  void enqueueLocked(Task task) {
    task.order = _nextOrder++;
    ++task.archive->outstanding;
    _tasks.push(task);
    _tasksReady.notify_one();
  }

  // False when the run stops.
  bool awaitPiece(const Piece &piece) {
    if (_workers == 1)
      return true;
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return piece.done || _stopping; });
    return piece.done;
  }

  bool awaitChecksums(const Entry &entry) {
    if (_workers == 1)
      return true;
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return entry.crcPending == 0 || _stopping; });
    return entry.crcPending == 0;
  }

  // The engine's lock, taken only when other threads share the state.
  std::unique_lock<std::mutex> sharedLock() {
    std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
    if (_workers > 1)
      lock.lock();
    return lock;
  }

  // What a piece holds until it is written, counting small files as 64 KiB.
  static qint64 pieceCost(const Entry &entry) {
    return qMax(Q_INT64_C(64) * 1024, entry.large() ? chunkSize : entry.size);
  }

  void releasePiece(Archive &archive, const Entry &entry) {
    std::unique_lock<std::mutex> lock = sharedLock();
    archive.inFlight -= pieceCost(entry);
    _inFlight -= pieceCost(entry);
  }

  // Stops the archive's tasks and waits until no worker holds any of its pieces.
  void abandon(Archive &archive) {
    std::unique_lock<std::mutex> lock = sharedLock();
    archive.stopped = true;
    if (_failedId > archive.id || _failedId == INT_MAX)
      _failedId = archive.id;
    if (_workers > 1)
      _changed.wait(lock, [&] { return archive.outstanding == 0; });
    _inFlight -= archive.inFlight;
    archive.inFlight = 0;
    _changed.notify_all();
  }

  // A kept archive after one that failed is reported with it, as a written one would be.
  ParallelPacker::Result keptResult(const Archive &archive) const {
    if (!archive.result.kept || _failedId > archive.id)
      return archive.result;
    ParallelPacker::Result result;
    result.errorString = QStringLiteral("%1: left as it was, as an earlier archive failed").arg(archive.path);
    return result;
  }

  // Archives commit in the order they were added; none after one that failed.
  bool awaitTurn(const Archive &archive) {
    std::unique_lock<std::mutex> lock = sharedLock();
    if (_workers > 1)
      _changed.wait(lock, [&] { return _resolved == archive.id || _failedId < archive.id; });
    return _failedId >= archive.id;
  }

  void resolved(const Archive &archive, bool ok) {
    std::unique_lock<std::mutex> lock = sharedLock();
    if (ok && _resolved == archive.id) {
      _resolved = archive.id + 1;
      passKeptLocked();
    }
    if (!ok && (_failedId == INT_MAX || _failedId > archive.id))
      _failedId = archive.id;
    _changed.notify_all();
  }

  // A kept archive commits nothing, so it takes its turn as soon as the ones before it have.
  void passKeptLocked() {
    while (_resolved < int(_archives.size()) && _archives[std::size_t(_resolved)]->keptChecked)
      ++_resolved;
  }

  ParallelPacker::Result pack(Archive &archive) {
    ParallelPacker::Result result;
    // A damaged archive can still list the right entries: its bytes must be the ones recorded.
    if (!archive.keepIfSha256.isEmpty() &&
        archiveIsCurrent(archive.root, archive.path, *archive.excluded, nullptr, &result.linksOutside) &&
        (archive.trustSha256 || ParallelPacker::sha256OfFile(archive.path) == archive.keepIfSha256)) {
      // The writer goes on to the next archive; wait() tells whether an earlier one failed.
      std::unique_lock<std::mutex> lock = sharedLock();
      archive.keptChecked = true;
      passKeptLocked();
      _changed.notify_all();
      result.ok = result.kept = true;
      return result;
    }
    result.linksOutside.clear();
    result.ok = write(archive, &result.sha256, &result.errorString, &result.linksOutside);
    return result;
  }

  bool write(Archive &archive, QByteArray *sha256, QString *errorString, QStringList *linksOutside) {
    std::deque<Entry> entries;
    int walked = 0;
    if (!walkFolder(archive.root, archive.path, *archive.excluded, entries, &walked, errorString, linksOutside)) {
      resolved(archive, false);
      return false;
    }

    // Written beside the archive and renamed over it only when complete: a failed run
    // keeps the previous archive. QuaZip opening the path itself would commit a truncated one.
    ReplacingFile file(archive.path);
    if (!file.open()) {
      resolved(archive, false);
      return fail(errorString, QStringLiteral("%1: cannot create archive: %2").arg(archive.path, file.errorString()));
    }
    HashingDevice device(file.device());
    device.open(QIODevice::WriteOnly);
    QuaZip zip(&device);
    zip.setAutoClose(false);
    // Names as UTF-8 whatever the locale.
    zip.setFileNameCodec("UTF-8");
    const auto reason = [&](int zipError) {
      if (!file.errorString().isEmpty())
        return file.errorString();
      return QStringLiteral("zip error %1").arg(zipError);
    };
    if (!zip.open(QuaZip::mdCreate)) {
      resolved(archive, false);
      return fail(errorString,
                  QStringLiteral("%1: cannot create archive: %2").arg(archive.path, reason(zip.getZipError())));
    }

    std::unique_ptr<Compressors> inlineCompressors;
    if (_workers == 1)
      inlineCompressors.reset(new Compressors);
    std::deque<Piece> pieces;
    std::size_t issueEntry = 0;
    int issuePiece = 0;
    const auto stop = [&](const QString &message) {
      abandon(archive);
      zip.close();
      return fail(errorString, message);
    };

    for (Entry &entry : entries) {
      if (entry.folder) {
        // Empty folders survive too.
        QuaZipNewInfo newInfo(entry.name + '/', entry.path);
        newInfo.setFileNTFSmTime(QDateTime::fromMSecsSinceEpoch(entry.time.msecs, Qt::UTC), entry.time.ticks);
        setEntryFlags(zip, entry.name, false);
        QuaZipFile folder(&zip);
        if (!folder.open(QIODevice::WriteOnly, newInfo, nullptr, 0, 0, 0))
          return stop(QStringLiteral("%1: cannot add folder to %2: %3")
                          .arg(entry.path, archive.path, reason(folder.getZipError())));
        folder.close();
        if (folder.getZipError() != ZIP_OK)
          return stop(QStringLiteral("%1: cannot add folder to %2: %3")
                          .arg(entry.path, archive.path, reason(folder.getZipError())));
      } else {
        QuaZipFile out(&zip);
        const auto stopEntry = [&](const QString &message) {
          if (out.isOpen())
            out.close();
          return stop(message);
        };
        for (int k = 0; k < entry.pieces; ++k) {
          topUp(archive, entries, pieces, issueEntry, issuePiece, pieces.empty(), inlineCompressors.get());
          if (pieces.empty())
            return stopEntry(QStringLiteral("%1: stopped").arg(archive.path));
          Piece &piece = pieces.front();
          if (!awaitPiece(piece))
            return stopEntry(QStringLiteral("%1: stopped").arg(archive.path));
          if (!piece.error.isEmpty())
            return stopEntry(piece.error);
          if (k == 0) {
            quint32 crc = piece.crc;
            if (entry.large()) {
              if (!awaitChecksums(entry))
                return stopEntry(QStringLiteral("%1: stopped").arg(archive.path));
              if (!entry.crcError.isEmpty())
                return stopEntry(entry.crcError);
              uLong sum = entry.crcParts[0];
              for (std::size_t part = 1; part < entry.crcParts.size(); ++part) {
                const qint64 length = qMin(crcSpan, entry.size - qint64(part) * crcSpan);
                sum = crc32_combine(sum, entry.crcParts[part], z_off_t(length));
              }
              crc = quint32(sum);
            }
            QuaZipNewInfo newInfo(entry.name);
            newInfo.dateTime = QDateTime::fromMSecsSinceEpoch(entry.time.msecs);
            newInfo.setPermissions(entry.permissions);
            newInfo.uncompressedSize = ulong(entry.size);
            newInfo.setFileNTFSmTime(QDateTime::fromMSecsSinceEpoch(entry.time.msecs, Qt::UTC), entry.time.ticks);
            setEntryFlags(zip, entry.name, entry.size >= zip64Threshold);
            const bool deflated = piece.deflated;
            if (!out.open(QIODevice::WriteOnly, newInfo, nullptr, crc, deflated ? Z_DEFLATED : 0,
                          deflated ? Z_DEFAULT_COMPRESSION : 0, true))
              return stop(
                  QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, archive.path, reason(out.getZipError())));
          }
          if (out.write(piece.data) != piece.data.size())
            return stopEntry(
                QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, archive.path, reason(out.getZipError())));
          pieces.pop_front();
          releasePiece(archive, entry);
        }
        out.close();
        if (out.getZipError() != ZIP_OK)
          return stop(
              QStringLiteral("%1: cannot add to %2: %3").arg(entry.path, archive.path, reason(out.getZipError())));
      }
      if (archive.progress)
        archive.progress->progress(entry.walkIndex + 1, walked);
    }
    zip.close();
    if (archive.progress)
      archive.progress->progress(walked, walked);
    if (zip.getZipError() != ZIP_OK) {
      resolved(archive, false);
      return fail(errorString,
                  QStringLiteral("%1: cannot finish archive: %2").arg(archive.path, reason(zip.getZipError())));
    }
    if (!awaitTurn(archive)) {
      resolved(archive, false);
      return fail(errorString, QStringLiteral("%1: left as it was, as an earlier archive failed").arg(archive.path));
    }
    if (!file.commit()) {
      resolved(archive, false);
      return fail(errorString, QStringLiteral("%1: cannot write archive: %2").arg(archive.path, file.errorString()));
    }
    *sha256 = device.hexDigest();
    resolved(archive, true);
    if (sha256->isEmpty())
      return fail(errorString, QStringLiteral("%1: written, but its SHA-256 failed").arg(archive.path));
    return true;
  }

  static void setEntryFlags(QuaZip &zip, const QString &name, bool zip64) {
    zip.setZip64Enabled(zip64);
    // Non-ASCII names are flagged as UTF-8 so that unzip tools read them so; but not
    // on a Zip64 entry, which the flag would mark as needing a newer unzip than most have.
    bool ascii = true;
    for (const QChar c : name)
      ascii = ascii && c.unicode() < 0x80;
    zip.setUtf8Enabled(!ascii && !zip64);
  }

  int _workers;
  qint64 _globalLimit = 1;
  qint64 _archiveLimit = 1;
  std::mutex _mutex;
  std::condition_variable _tasksReady;
  std::condition_variable _changed;
  std::priority_queue<Task, std::vector<Task>, LaterTask> _tasks;
  std::deque<std::unique_ptr<Archive>> _archives;
  std::vector<std::thread> _threads;
  quint64 _nextOrder = 0;
  qint64 _inFlight = 0;
  int _resolved = 0;
  int _failedId = INT_MAX;
  bool _stopping = false;
  QStringList _lastExcludedFiles;
  std::shared_ptr<const QSet<QString>> _lastExcluded;
};

ParallelPacker::ParallelPacker(int workers)
    : _engine(new Engine(workers < 1 ? QThread::idealThreadCount() : workers)) {}

ParallelPacker::~ParallelPacker() = default;

int ParallelPacker::workerCount() const { return _engine->workers(); }

int ParallelPacker::add(const QString &rootPath, const QString &archivePath, const QStringList &excludedFiles,
                        const QByteArray &keepIfSha256, bool trustSha256) {
  return _engine->add(rootPath, archivePath, excludedFiles, keepIfSha256, trustSha256, nullptr);
}

QByteArray ParallelPacker::sha256OfFile(const QString &path, QString *errorString) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    fail(errorString, QStringLiteral("%1: %2").arg(path, file.errorString()));
    return QByteArray();
  }
  Sha256 hash;
  QByteArray buffer(int(chunkSize), Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(buffer.data(), buffer.size());
    if (n < 0) {
      fail(errorString, QStringLiteral("%1: %2").arg(path, file.errorString()));
      return QByteArray();
    }
    if (n == 0)
      break;
    hash.add(buffer.constData(), n);
  }
  const QByteArray digest = hash.hexDigest();
  if (digest.isEmpty())
    fail(errorString, QStringLiteral("%1: SHA-256 failed").arg(path));
  return digest;
}

ParallelPacker::Result ParallelPacker::wait(int id) { return _engine->wait(id); }

bool ParallelPacker::isCurrent(const QString &rootPath, const QString &archivePath, const QStringList &excludedFiles,
                               QString *reason) {
  return archiveIsCurrent(rootPath, archivePath, canonicalSet(excludedFiles), reason);
}

namespace {

bool archiveIsCurrent(const QString &rootPath, const QString &archivePath, const QSet<QString> &excludedCanonical,
                      QString *reason, QStringList *linksOutside) {
  if (!QFileInfo(archivePath).isFile())
    return fail(reason, QStringLiteral("%1: no archive yet").arg(archivePath));
  std::deque<Entry> entries;
  int walked = 0;
  if (!walkFolder(rootPath, archivePath, excludedCanonical, entries, &walked, reason, linksOutside))
    return false;
  if (entries.empty()) {
    // QuaZip opens no archive without entries; the writer's is the bare end record.
    QFile file(archivePath);
    const QByteArray endRecord = QByteArray("PK\x05\x06") + QByteArray(18, '\0');
    if (file.open(QIODevice::ReadOnly) && file.size() == endRecord.size() && file.readAll() == endRecord)
      return true;
    return fail(reason, QStringLiteral("%1: not the archive of an empty folder").arg(archivePath));
  }
  detail::BlockReadDevice device(archivePath);
  QuaZip zip(&device);
  zip.setFileNameCodec("UTF-8");
  if (!zip.open(QuaZip::mdUnzip))
    return fail(reason,
                QStringLiteral("%1: cannot open archive (zip error %2)").arg(archivePath).arg(zip.getZipError()));
  const QList<QuaZipFileInfo64> infos = zip.getFileInfoList64();
  if (zip.getZipError() != UNZ_OK)
    return fail(reason,
                QStringLiteral("%1: cannot read the entries (zip error %2)").arg(archivePath).arg(zip.getZipError()));
  if (infos.size() != int(entries.size()))
    return fail(
        reason,
        QStringLiteral("%1: %2 entries, the folder has %3").arg(archivePath).arg(infos.size()).arg(entries.size()));
  for (int i = 0; i < infos.size(); ++i) {
    const QuaZipFileInfo64 &info = infos.at(i);
    const Entry &entry = entries[std::size_t(i)];
    if (info.name != (entry.folder ? entry.name + '/' : entry.name))
      return fail(reason,
                  QStringLiteral("%1: entry %2 where the folder has %3").arg(archivePath, info.name, entry.name));
    if (!entry.folder && qint64(info.uncompressedSize) != entry.size)
      return fail(reason, QStringLiteral("%1: %2 changed size").arg(archivePath, entry.name));
    int ticks = 0;
    const QDateTime time = info.getNTFSmTime(&ticks);
    if (!time.isValid() || time.toMSecsSinceEpoch() != entry.time.msecs || ticks != entry.time.ticks)
      return fail(reason, QStringLiteral("%1: %2 changed since it was packed").arg(archivePath, entry.name));
  }
  return true;
}

} // namespace

namespace detail {

bool zipFolder(const QString &rootPath, const QString &archivePath, PluginProgress *progress,
               const QStringList &excludedFiles, QString *errorString) {
  ParallelPacker::Engine engine(1);
  const int id = engine.add(rootPath, archivePath, excludedFiles, QByteArray(), false, progress);
  const ParallelPacker::Result result = engine.wait(id);
  return result.ok || fail(errorString, result.errorString);
}

} // namespace detail

} // namespace orv
