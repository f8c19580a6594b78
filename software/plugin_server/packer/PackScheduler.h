#ifndef ORV_PACKER_PACKSCHEDULER_H
#define ORV_PACKER_PACKSCHEDULER_H

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "ChunkDeflater.h"
#include "FolderWalk.h"
#include "ParallelPacker.h"

namespace orv {
class PluginProgress;

namespace packer {

using Result = ParallelPacker::Result;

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
  Result result;
  // Tasks queued or running, pieces issued and not yet written.
  int outstanding = 0;
  qint64 inFlight = 0;
  bool stopped = false;
};

// The threads, the task queue, the memory budget and the order of commits. Workers run
// the pieces' tasks, earlier archives first; writer threads each take the next archive
// and write it through an ArchiveWriter, which calls back here for its pieces and turn.
class PackScheduler {
public:
  explicit PackScheduler(int workers);
  ~PackScheduler();
  PackScheduler(const PackScheduler &) = delete;
  PackScheduler &operator=(const PackScheduler &) = delete;

  int workers() const { return _workers; }
  ParallelPacker::InFlight inFlight();

  int add(const QString &root, const QString &path, const QStringList &excluded, const QByteArray &keepIfSha256,
          bool trustSha256, PluginProgress *progress);
  Result wait(int id);

  // The writer's side. Issues pieces in entry order while the budget allows; with force,
  // the next piece at least, so that every writer can always go on. With an inline
  // deflater (one worker) the pieces are made at once, on the caller's thread.
  void topUp(Archive &archive, std::deque<Entry> &entries, std::deque<Piece> &pieces, std::size_t &issueEntry,
             int &issuePiece, bool force, ChunkDeflater *inlineDeflater);
  // False when the run stops.
  bool awaitPiece(const Piece &piece);
  bool awaitChecksums(const Entry &entry);
  void releasePiece(Archive &archive, const Entry &entry);
  // Stops the archive's tasks and waits until no worker holds any of its pieces.
  void abandon(Archive &archive);
  // Archives commit in the order they were added; none after one that failed.
  bool awaitTurn(const Archive &archive);
  void resolved(const Archive &archive, bool ok);

private:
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

  void workerLoop();
  void writerLoop();
  void enqueueLocked(Task task);
  // topUp's steps; the lock is held unless the deflater is inline.
  void issueChecksums(Archive &archive, Entry &entry, ChunkDeflater *inlineDeflater);
  void issuePieceOf(Archive &archive, Entry &entry, int index, std::deque<Piece> &pieces,
                    ChunkDeflater *inlineDeflater);
  // The scheduler's lock, taken only when other threads share the state.
  std::unique_lock<std::mutex> sharedLock();
  // What a piece holds until it is written, counting small files as 64 KiB.
  static qint64 pieceCost(const Entry &entry);
  // A kept archive after one that failed is reported with it, as a written one would be.
  Result keptResult(const Archive &archive) const;
  // A kept archive commits nothing, so it takes its turn as soon as the ones before it have.
  void passKeptLocked();
  Result pack(Archive &archive);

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
  // The most _inFlight and one archive's inFlight have been, for inFlight().
  qint64 _peakInFlight = 0;
  qint64 _peakArchiveInFlight = 0;
  int _resolved = 0;
  int _failedId = INT_MAX;
  bool _stopping = false;
  QStringList _lastExcludedFiles;
  std::shared_ptr<const QSet<QString>> _lastExcluded;
};

} // namespace packer
} // namespace orv

#endif
