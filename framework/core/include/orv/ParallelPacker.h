#ifndef ORV_PARALLELPACKER_H
#define ORV_PARALLELPACKER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include <orv/OrviaExport.h>

namespace orv {

// Zips folders into archives on a pool of worker threads. Entries are deflated in
// parallel, those over 1 MiB in 512 KiB chunks joined into one deflate stream, and each
// archive is written by one writer in the folder walk's order, so the bytes do not
// depend on the number of workers. Archives are committed in the order they were
// added; once one fails, the later ones are not committed and keep their old file.
class ORV_EXPORT ParallelPacker {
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

  // Queues the archive of rootPath (the same entries as QuaZIPFacade::zipDir) and returns
  // its number. With keepIfSha256, an existing archive that isCurrent() and whose bytes
  // still have that SHA-256 (lower-case hex) is left as it is; any other is written anew.
  // With trustSha256 the bytes are not hashed again: the caller knows they did not change
  // since that SHA-256 was taken (only the entries are compared then).
  int add(const QString &rootPath, const QString &archivePath, const QStringList &excludedFiles = QStringList(),
          const QByteArray &keepIfSha256 = QByteArray(), bool trustSha256 = false);
  // Waits until the archive is committed, kept or failed. Once per number.
  Result wait(int id);

  // True when archivePath opens and holds exactly the entries zipDir would write for
  // rootPath, with the same sizes and modification times; else false and the reason.
  static bool isCurrent(const QString &rootPath, const QString &archivePath,
                        const QStringList &excludedFiles = QStringList(), QString *reason = nullptr);

  // SHA-256 (lower-case hex) of a file's bytes; empty and a message naming the path on failure.
  static QByteArray sha256OfFile(const QString &path, QString *errorString = nullptr);

  class Engine;

private:
  std::unique_ptr<Engine> _engine;
};

} // namespace orv

#endif
