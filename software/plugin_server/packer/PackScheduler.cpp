#include "PackScheduler.h"

#include "ArchiveWriter.h"
#include "IncrementalCheck.h"
#include "Sha256.h"

#include <QtGlobal>

namespace orv {
namespace packer {

PackScheduler::PackScheduler(int workers) : _workers(workers) {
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

PackScheduler::~PackScheduler() {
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

int PackScheduler::add(const QString &root, const QString &path, const QStringList &excluded,
                       const QByteArray &keepIfSha256, bool trustSha256, PluginProgress *progress) {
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

Result PackScheduler::wait(int id) {
  if (id < 0 || id >= int(_archives.size())) {
    Result result;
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

void PackScheduler::workerLoop() {
  // Made on the first task: a run that keeps every archive never pays for them.
  std::unique_ptr<ChunkDeflater> deflater;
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
      if (!deflater)
        deflater.reset(new ChunkDeflater);
      if (task.piece)
        deflater->run(*task.piece);
      else
        deflater->runChecksum(*task.entry, task.crcPart, &crc, &crcError);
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

void PackScheduler::writerLoop() {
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
    Result result = pack(*next);
    lock.lock();
    next->result = result;
    next->finished = true;
    _changed.notify_all();
  }
}

// Issues pieces in entry order while the budget allows; with force, the next piece at least,
// so that every writer can always go on.
void PackScheduler::topUp(Archive &archive, std::deque<Entry> &entries, std::deque<Piece> &pieces,
                          std::size_t &issueEntry, int &issuePiece, bool force, ChunkDeflater *inlineDeflater) {
  std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
  if (!inlineDeflater)
    lock.lock();
  // The workers may be gone: nothing more is queued.
  if (_stopping)
    return;
  for (;;) {
    while (issueEntry < entries.size() && entries[issueEntry].folder)
      ++issueEntry;
    if (issueEntry == entries.size())
      break;
    const bool room = !inlineDeflater && _inFlight < _globalLimit && archive.inFlight < _archiveLimit;
    if (!force && !room)
      break;
    force = false;
    Entry &entry = entries[issueEntry];
    if (issuePiece == 0 && entry.large())
      issueChecksums(archive, entry, inlineDeflater);
    issuePieceOf(archive, entry, issuePiece, pieces, inlineDeflater);
    if (++issuePiece == entry.pieces) {
      ++issueEntry;
      issuePiece = 0;
    }
  }
}

// A large entry's CRC is taken span by span beside its deflating, to be combined once all are in.
void PackScheduler::issueChecksums(Archive &archive, Entry &entry, ChunkDeflater *inlineDeflater) {
  for (int part = 0; part < int(entry.crcParts.size()); ++part) {
    if (!inlineDeflater) {
      enqueueLocked(Task{&archive, &entry, nullptr, part, 0});
      continue;
    }
    quint32 crc = 0;
    QString error;
    inlineDeflater->runChecksum(entry, part, &crc, &error);
    entry.crcParts[std::size_t(part)] = crc;
    if (!error.isEmpty() && entry.crcError.isEmpty())
      entry.crcError = error;
    --entry.crcPending;
  }
}

void PackScheduler::issuePieceOf(Archive &archive, Entry &entry, int index, std::deque<Piece> &pieces,
                                 ChunkDeflater *inlineDeflater) {
  pieces.emplace_back();
  Piece &piece = pieces.back();
  piece.entry = &entry;
  piece.index = index;
  archive.inFlight += pieceCost(entry);
  _inFlight += pieceCost(entry);
  if (inlineDeflater) {
    inlineDeflater->run(piece);
    piece.done = true;
    return;
  }
  _peakInFlight = qMax(_peakInFlight, _inFlight);
  _peakArchiveInFlight = qMax(_peakArchiveInFlight, archive.inFlight);
  enqueueLocked(Task{&archive, &entry, &piece, -1, 0});
}

void PackScheduler::enqueueLocked(Task task) {
  task.order = _nextOrder++;
  ++task.archive->outstanding;
  _tasks.push(task);
  _tasksReady.notify_one();
}

// False when the run stops.
bool PackScheduler::awaitPiece(const Piece &piece) {
  if (_workers == 1)
    return true;
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [&] { return piece.done || _stopping; });
  return piece.done;
}

bool PackScheduler::awaitChecksums(const Entry &entry) {
  if (_workers == 1)
    return true;
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [&] { return entry.crcPending == 0 || _stopping; });
  return entry.crcPending == 0;
}

// The engine's lock, taken only when other threads share the state.
ParallelPacker::InFlight PackScheduler::inFlight() {
  std::unique_lock<std::mutex> lock = sharedLock();
  ParallelPacker::InFlight bytes;
  if (_workers == 1)
    return bytes;
  bytes.budget = _globalLimit;
  bytes.archiveBudget = _archiveLimit;
  bytes.peak = _peakInFlight;
  bytes.archivePeak = _peakArchiveInFlight;
  return bytes;
}

std::unique_lock<std::mutex> PackScheduler::sharedLock() {
  std::unique_lock<std::mutex> lock(_mutex, std::defer_lock);
  if (_workers > 1)
    lock.lock();
  return lock;
}

// What a piece holds until it is written, counting small files as 64 KiB.
qint64 PackScheduler::pieceCost(const Entry &entry) {
  return qMax(Q_INT64_C(64) * 1024, entry.large() ? chunkSize : entry.size);
}

void PackScheduler::releasePiece(Archive &archive, const Entry &entry) {
  std::unique_lock<std::mutex> lock = sharedLock();
  archive.inFlight -= pieceCost(entry);
  _inFlight -= pieceCost(entry);
}

// Stops the archive's tasks and waits until no worker holds any of its pieces.
void PackScheduler::abandon(Archive &archive) {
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
Result PackScheduler::keptResult(const Archive &archive) const {
  if (!archive.result.kept || _failedId > archive.id)
    return archive.result;
  Result result;
  result.errorString = QStringLiteral("%1: left as it was, as an earlier archive failed").arg(archive.path);
  return result;
}

// Archives commit in the order they were added; none after one that failed.
bool PackScheduler::awaitTurn(const Archive &archive) {
  std::unique_lock<std::mutex> lock = sharedLock();
  if (_workers > 1)
    _changed.wait(lock, [&] { return _resolved == archive.id || _failedId < archive.id; });
  return _failedId >= archive.id;
}

void PackScheduler::resolved(const Archive &archive, bool ok) {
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
void PackScheduler::passKeptLocked() {
  while (_resolved < int(_archives.size()) && _archives[std::size_t(_resolved)]->keptChecked)
    ++_resolved;
}

Result PackScheduler::pack(Archive &archive) {
  Result result;
  // A damaged archive can still list the right entries: its bytes must be the ones recorded.
  if (!archive.keepIfSha256.isEmpty() &&
      archiveIsCurrent(archive.root, archive.path, *archive.excluded, nullptr, &result.linksOutside) &&
      (archive.trustSha256 || sha256OfFile(archive.path, nullptr) == archive.keepIfSha256)) {
    // The writer goes on to the next archive; wait() tells whether an earlier one failed.
    std::unique_lock<std::mutex> lock = sharedLock();
    archive.keptChecked = true;
    passKeptLocked();
    _changed.notify_all();
    result.ok = result.kept = true;
    return result;
  }
  result.linksOutside.clear();
  result.ok = ArchiveWriter(*this, archive).write(&result.sha256, &result.errorString, &result.linksOutside);
  return result;
}

} // namespace packer
} // namespace orv
