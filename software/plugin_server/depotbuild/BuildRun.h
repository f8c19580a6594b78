#ifndef DEPOTBUILD_BUILDRUN_H
#define DEPOTBUILD_BUILDRUN_H

#include <QByteArray>
#include <QDir>
#include <QFileInfoList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>

#include "BuildManifest.h"
#include "DestinationLock.h"
#include "PluginInformationsCollector.h"
#include "RepositoryContents.h"

namespace orv {
class ParallelPacker;
} // namespace orv
namespace minisign {
class SecretKey;
} // namespace minisign

// What the command line asks of a packaging run.
struct BuildRunOptions {
  QString pluginPath;
  // As typed: the catalogue's serverName keeps it.
  QString destinationDir;
  int jobs = 0;
  bool incremental = false;
  bool showProgress = false;
  // The platform the run packs for: its archives are data-<os><arch>.zip.
  QString os;
  QString arch;
  // Removes this platform's archives that no plug-in folder of the run produced.
  bool prune = false;
  // A load failure or a plug-in folder that lists nothing fails the run too.
  bool strict = false;
  // With a key, SHA256SUMS is signed into SHA256SUMS.minisig under this name and expiry.
  std::shared_ptr<minisign::SecretKey> signKey;
  QString repositoryName;
  int validDays = 30;
  // Called once before the first library loads; a run that keeps every folder never calls it.
  std::function<void()> beforeLoading;
};

// One packaging run as named phases, in the order they print. Each phase returns false
// when the run stops there; the failures that let it go on are gathered in _failed and
// _writeFailed (a failed write leaves the folder marked, a refused name or link does not).
class BuildRun {
public:
  BuildRun(const BuildRunOptions &options, const QString &applicationDirPath);
  ~BuildRun();
  BuildRun(const BuildRun &) = delete;
  BuildRun &operator=(const BuildRun &) = delete;

  // The exit status.
  int run();

private:
  bool checkPluginPath() const;
  bool lockAndMark();
  void listPluginFolders();
  void prepareOutput();
  void takeStamps();
  bool packAndLoad();
  void submit(int i);
  void load(int i);
  // The framework and what its plug-ins need, before the first library loads.
  void startFrameworkOnce();
  bool finishFolder(int i);
  void abandonLaterFolders(int i);
  void recordFolder(int i, const QByteArray &sha256);
  void reportEmptyFolder(int i);
  void handleStaleArchives();
  bool otherPlatformEntries(FolderRecords *kept);
  bool writeCatalogue();
  void writeChecksums();
  void deployScripts();
  void clearMark();
  void writeManifest(bool catalogueWritten);
  int closingLine() const;

  const BuildRunOptions _options;
  const QString _applicationDirPath;
  // destinationDir's absolute, clean form.
  QString _destination;
  QDir _outputDir;
  std::unique_ptr<DestinationLock> _lock;
  bool _repairing = false;
  PluginInformationsCollector _collector;
  bool _frameworkStarted = false;

  QFileInfoList _pluginFolders;
  QString _archiveName;
  QStringList _archives;
  QStringList _excluded;
  QString _manifestPath;
  BuildManifest _previous;
  BuildManifest _manifest;
  std::unique_ptr<orv::ParallelPacker> _packer;
  bool _packAhead = false;

  // Per plug-in folder, in folder order.
  QVector<QByteArray> _stamps;
  QVector<const BuildManifest::Folder *> _unchanged;
  QVector<int> _packIds;
  QVector<QByteArray> _recordedSums;
  QVector<bool> _createdFolders;
  // Each folder's "failed to load" lines, printed after its archive.
  QVector<QStringList> _loadFailures;

  // What the other platforms' runs and earlier runs left in the destination.
  std::unique_ptr<RepositoryContents> _contents;

  QMap<QString, QByteArray> _sums;
  bool _failed = false;
  // Failures that fail the run only under --strict.
  bool _strictFailed = false;
  bool _writeFailed = false;
};

#endif
