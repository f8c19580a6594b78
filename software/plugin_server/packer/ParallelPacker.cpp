/*
 * Public face of the packer: instance calls go straight to the one PackScheduler it owns, while
 * the two static helpers run on the calling thread without any scheduler.
 */
#include "ParallelPacker.h"

#include "FolderWalk.h"
#include "IncrementalCheck.h"
#include "PackScheduler.h"
#include "Sha256.h"

#include <QThread>

namespace orv {

ParallelPacker::ParallelPacker(int workers)
    : _scheduler(new packer::PackScheduler(workers < 1 ? QThread::idealThreadCount() : workers)) {}

// Defaulted here because the header only forward-declares PackScheduler, and unique_ptr needs the
// complete type to delete it. The scheduler's destructor joins its threads.
ParallelPacker::~ParallelPacker() = default;

int ParallelPacker::workerCount() const { return _scheduler->workers(); }

int ParallelPacker::add(const QString &rootPath, const QString &archivePath, const QStringList &excludedFiles,
                        const QByteArray &keepIfSha256, bool trustSha256, PluginProgress *progress) {
  return _scheduler->add(rootPath, archivePath, excludedFiles, keepIfSha256, trustSha256, progress);
}

ParallelPacker::Result ParallelPacker::wait(int id) { return _scheduler->wait(id); }

ParallelPacker::InFlight ParallelPacker::inFlight() const { return _scheduler->inFlight(); }

bool ParallelPacker::isCurrent(const QString &rootPath, const QString &archivePath, const QStringList &excludedFiles,
                               QString *reason) {
  // Compares entries only; the archive's bytes are not hashed, unlike a keep through add() without
  // trustSha256.
  return packer::archiveIsCurrent(rootPath, archivePath, packer::canonicalSet(excludedFiles), reason);
}

QByteArray ParallelPacker::sha256OfFile(const QString &path, QString *errorString) {
  return packer::sha256OfFile(path, errorString);
}

} // namespace orv
