#ifndef ORV_PARALLELPACKER_H
#define ORV_PARALLELPACKER_H

// The packer: plug-in folders into zip archives on all cores.
//
// What runs where. The caller adds folders; one of a few writer threads takes each
// archive in the order added, walks its folder (FolderWalk) and writes its entries in
// the walk's order (ArchiveWriter). The writer issues the entries' pieces as tasks to
// the worker threads (PackScheduler): a whole entry up to 1 MiB is one piece, a larger
// one is cut into 512 KiB chunks plus CRC tasks of 4 MiB each. Workers read the files
// and deflate the pieces (ChunkDeflater); the writer waits for each piece in turn, so
// the archive is hashed as it goes and reaches the file front to back in pieces of 1 MiB
// (ArchiveOutput). Archives commit in the order added, none after one that failed.
// With one worker everything runs in wait(), on the caller's thread. IncrementalCheck
// tells an archive that still matches its folder, from its central directory alone.
//
// Why the bytes do not depend on --jobs. Each piece is deflated on its own, from its own
// bytes only, by the same libdeflate level; a chunk's stream is opened at its end and
// joined to the next by an empty stored block (see ChunkDeflater), so where a piece was
// deflated, and when, never shows. Whether a large entry is stored or deflated is
// decided from its first 128 KiB, and a CRC is combined from fixed spans. The writer
// alone orders the bytes, in the walk's order.
//
// What bounds the memory. Pieces issued and not yet written are counted against a budget
// of 6 MiB per worker overall and 3 MiB per worker (8 MiB at least) per archive; a
// writer issues past it only the next piece it needs, so it can always go on. Each
// worker keeps one input buffer of 1 MiB and its compressor, each writer one output
// buffer of 1 MiB; files are never read whole past 1 MiB, whatever their size.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace orv {
class PluginProgress;

namespace packer {
class PackScheduler;
}

// Zips folders into archives on a pool of worker threads (see above). Archives are
// committed in the order they were added; once one fails, the later ones are not
// committed and keep their old file.
class ParallelPacker {
public:
  struct Result {
    bool ok = false;
    // The existing archive already matched the folder and was left untouched.
    bool kept = false;
    // Names the path and the reason.
    QString errorString;
    // SHA-256 (lower-case hex) of the bytes written; empty when kept.
    QByteArray sha256;
    // Symbolic links whose files lie outside the folder, left out of the archive: one
    // message each, naming the link and its target.
    QStringList linksOutside;
  };

  // workers < 1: one per core. With one worker everything runs in wait(), on the caller's thread.
  explicit ParallelPacker(int workers = 0);
  // Stops: archives not yet committed keep their previous file.
  ~ParallelPacker();
  ParallelPacker(const ParallelPacker &) = delete;
  ParallelPacker &operator=(const ParallelPacker &) = delete;

  int workerCount() const;

  // Queues the archive of rootPath and returns its number. With keepIfSha256, an
  // existing archive that isCurrent() and whose bytes still have that SHA-256
  // (lower-case hex) is left as it is; any other is written anew. With trustSha256 the
  // bytes are not hashed again: the caller knows they did not change since that SHA-256
  // was taken (only the entries are compared then).
  int add(const QString &rootPath, const QString &archivePath, const QStringList &excludedFiles = QStringList(),
          const QByteArray &keepIfSha256 = QByteArray(), bool trustSha256 = false, PluginProgress *progress = nullptr);
  // Waits until the archive is committed, kept or failed. Once per number.
  Result wait(int id);

  // Bytes of pieces handed to the workers and not yet written, against the budgets that
  // bound the memory they take: the most so far at any one time, overall and for any one
  // archive. All zero with one worker, which holds one piece at a time.
  struct InFlight {
    qint64 budget = 0;
    qint64 archiveBudget = 0;
    qint64 peak = 0;
    qint64 archivePeak = 0;
  };
  InFlight inFlight() const;

  // True when archivePath opens and holds exactly the entries the packer would write for
  // rootPath, with the same sizes and modification times; else false and the reason.
  static bool isCurrent(const QString &rootPath, const QString &archivePath,
                        const QStringList &excludedFiles = QStringList(), QString *reason = nullptr);

  // SHA-256 (lower-case hex) of a file's bytes; empty and a message naming the path on failure.
  static QByteArray sha256OfFile(const QString &path, QString *errorString = nullptr);

private:
  std::unique_ptr<packer::PackScheduler> _scheduler;
};

} // namespace orv

#endif
