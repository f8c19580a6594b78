#include "BuildRun.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QSet>

#include <orv/GlyphManager.h>
#include <orv/InteractorLister.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/Text.h>

#include "FolderStamp.h"
#include "ParallelPacker.h"

#include <dirent.h>
#include <sys/stat.h>

#include "CatalogueIndex.h"
#include "CatalogueOnDisk.h"
#include "Checksums.h"
#include "Console.h"
#include "DepotBuildLog.h"
#include "DepotBuildRun.h"
#include "IncompleteMark.h"
#include "PlatformTag.h"
#include "PreviousCatalogue.h"
#include "ReleasedScripts.h"
#include "RepositoryContents.h"
#include "RepositorySignature.h"
#include "RepositoryNames.h"
#include "ScriptDeployer.h"
#include "ServerDescriptionWriter.h"

namespace {

enum DepotBuildStatus { Built = 0, Failed = 1 };

// The framework with its own installed plug-ins, before anything is recorded.
void startFramework(const QString &applicationDirPath) {
  orv::initOrviaLib(orv::toFrameworkText(applicationDirPath));
  orv::PluginLibraryLoader::loadPlugins(nullptr, std::string());
  orv::PluginLister::checkLoadedPluginsDependencies(nullptr);
  orv::InteractorLister::initInteractorsDependencies();
  orv::GlyphManager::getInst().loadGlyphPlugins();
  orv::EdgeExtremityGlyphManager::getInst().loadGlyphPlugins();
}

// Points the registry at the collector for the run, and away from it before the collector dies.
class CurrentLoaderScope {
public:
  explicit CurrentLoaderScope(orv::PluginLoader *loader) { orv::PluginLister::currentLoader = loader; }
  ~CurrentLoaderScope() { orv::PluginLister::currentLoader = nullptr; }
  CurrentLoaderScope(const CurrentLoaderScope &) = delete;
  CurrentLoaderScope &operator=(const CurrentLoaderScope &) = delete;
};

// The plug-in folder's libraries sit in lib/orvia; a folder without that layout is read as it is.
QDir libraryFolder(QDir pluginDir) {
  pluginDir.cd(QStringLiteral("lib"));
  pluginDir.cd(QStringLiteral("orvia"));
  return pluginDir;
}

void loadFolderLibraries(QDir pluginDir, PluginInformationsCollector &collector) {
  pluginDir = libraryFolder(pluginDir);
  const QFileInfoList files = pluginDir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo &file : files) {
    const QString path = file.absoluteFilePath();
    if (!QLibrary::isLibrary(path))
      continue;
    qCDebug(lcDepotBuild) << "loading" << path;
    // The exact bytes of the file name on disk.
    const QByteArray nativePath = QFile::encodeName(path);
    orv::PluginLibraryLoader::loadPluginLibrary(std::string(nativePath.constData(), std::size_t(nativePath.size())),
                                                &collector);
  }
}

// Library files of one folder: those the loader reads, or the symbolic links it passes over.
QStringList librariesIn(const QDir &dir, bool links) {
  QStringList found;
  for (const QFileInfo &file : dir.entryInfoList(QDir::Files | QDir::System, QDir::Name | QDir::IgnoreCase))
    if (QLibrary::isLibrary(file.absoluteFilePath()) && file.isSymLink() == links)
      found << file.absoluteFilePath();
  return found;
}

// Why a plug-in folder that no load failure names gave no plug-in: the libraries the
// loader looked for, and where they are instead.
QString whyNothingLoaded(const QFileInfo &folder) {
  const QDir dir = libraryFolder(QDir(folder.absoluteFilePath()));
  const QString where = RepositoryNames::quoted(dir.absolutePath());
  if (!librariesIn(dir, false).isEmpty())
    return QStringLiteral("its libraries in %1 registered no plug-in").arg(where);
  for (const QFileInfo &sub : dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
    const QStringList deeper = librariesIn(QDir(sub.absoluteFilePath()), false);
    if (!deeper.isEmpty())
      return QStringLiteral("library %1 is one folder too deep: libraries are read from %2")
          .arg(RepositoryNames::quoted(deeper.first()), where);
  }
  if (!librariesIn(dir, true).isEmpty())
    return QStringLiteral("%1 holds only symbolic links to libraries, which are not loaded").arg(where);
  return QStringLiteral("no library in %1").arg(where);
}

// Plug-in folders whose names are not valid UTF-8, quoted, bytes escaped. Qt 5 does not list them
// at all, and neither a catalogue path nor an archive entry name could carry their bytes.
QStringList foldersNamedNotUtf8(const QString &pluginPath) {
  QStringList found;
  const QByteArray folder = QFile::encodeName(pluginPath);
  DIR *dir = ::opendir(folder.constData());
  if (dir == nullptr)
    return found;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name(entry->d_name);
    if (name.empty() || name[0] == '.' || orv::isValidUtf8(name))
      continue;
    struct stat info {};
    const QByteArray path = folder + '/' + entry->d_name;
    if (::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode))
      found << RepositoryNames::quoted(std::string(path.constData(), std::size_t(path.size())));
  }
  ::closedir(dir);
  found.sort();
  return found;
}

// "812 B", "3.4 KiB", "1.2 MiB": one decimal above a kibibyte.
QString humanSize(qint64 bytes) {
  if (bytes < 1024)
    return QStringLiteral("%1 B").arg(bytes);
  const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = double(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

} // namespace

BuildRun::BuildRun(const BuildRunOptions &options, const QString &applicationDirPath)
    : _options(options), _applicationDirPath(applicationDirPath),
      _archiveName(PlatformTag::archiveName(options.os, options.arch)), _previous(_archiveName),
      _manifest(_archiveName) {}

BuildRun::~BuildRun() = default;

int BuildRun::run() {
  if (!checkPluginPath() || !lockAndMark())
    return Failed;
  const CurrentLoaderScope loaderScope(&_collector);
  listPluginFolders();
  prepareOutput();
  takeStamps();
  if (!packAndLoad())
    return Failed;
  handleStaleArchives();
  const bool catalogueWritten = writeCatalogue();
  writeChecksums();
  deployScripts();
  clearMark();
  writeManifest(catalogueWritten);
  return closingLine();
}

bool BuildRun::checkPluginPath() const {
  const QFileInfo pluginPathInfo(_options.pluginPath);
  if (!pluginPathInfo.exists()) {
    printError(QStringLiteral("pluginPath \"%1\" does not exist").arg(_options.pluginPath));
    return false;
  }
  if (!pluginPathInfo.isDir()) {
    printError(QStringLiteral("pluginPath \"%1\" is not a folder").arg(_options.pluginPath));
    return false;
  }
  return true;
}

bool BuildRun::lockAndMark() {
  _destination = QDir::cleanPath(QFileInfo(_options.destinationDir).absoluteFilePath());
  QDir().mkpath(_destination);
  _outputDir = QDir(_destination);
  _lock.reset(new DestinationLock(_destination));
  if (!_lock->acquire(DestinationLock::Exclusive)) {
    printError(_lock->errorString());
    return false;
  }
  // A folder left marked by a killed or failed run: no checksum file is trusted this time.
  _repairing = IncompleteMark::isPresent(_destination);
  QString markError;
  if (!IncompleteMark::set(_destination, &markError)) {
    printError(markError);
    return false;
  }
  return true;
}

void BuildRun::listPluginFolders() {
  const QFileInfoList folders =
      QDir(_options.pluginPath).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  for (const QString &skipped : foldersNamedNotUtf8(_options.pluginPath)) {
    printError(QStringLiteral("plugin folder %1 skipped: its name is not valid UTF-8").arg(skipped));
    _failed = true;
  }
  // Nor is a folder packed whose entry the endpoints could never list.
  for (const QFileInfo &folder : folders) {
    const QString problem = RepositoryNames::folderNameProblem(folder.fileName());
    if (problem.isEmpty()) {
      _pluginFolders << folder;
      continue;
    }
    printError(QStringLiteral("plugin folder %1 skipped: %2")
                   .arg(RepositoryNames::quoted(folder.absoluteFilePath()), problem));
    _failed = true;
  }
}

void BuildRun::prepareOutput() {
  // Every archive of the run is known before the first is written, so that an output
  // folder inside pluginPath never gets archives packed into archives.
  for (const QFileInfo &folder : _pluginFolders)
    _archives << QDir::toNativeSeparators(_outputDir.absoluteFilePath(folder.fileName() + '/' + _archiveName));
  // Nor the checksum files of the run.
  _excluded = _archives;
  for (const QString &archive : qAsConst(_archives))
    _excluded << Checksums::checksumPath(archive);
  _excluded << _outputDir.absoluteFilePath(QStringLiteral("SHA256SUMS"))
            << _outputDir.absoluteFilePath(DestinationLock::fileName())
            << _outputDir.absoluteFilePath(IncompleteMark::fileName());
  // One manifest per platform; the build's own platform keeps the name it always had.
  _manifestPath = BuildManifest::pathIn(_destination);
  if (_options.os != PlatformTag::defaultOs() || _options.arch != PlatformTag::defaultArch())
    _manifestPath += '-' + _options.os + _options.arch;
  for (const QString &manifest : _outputDir.entryList({QFileInfo(BuildManifest::pathIn(_destination)).fileName() + '*'},
                                                      QDir::Files | QDir::Hidden))
    _excluded << _outputDir.absoluteFilePath(manifest);
  _excluded << _manifestPath;
  // Under the lock, a temporary file of one of our targets can only be a killed run's: the
  // manifest is written after the mark is cleared, so an unmarked folder may hold one too.
  IncompleteMark::removeLeftovers(
      _destination,
      QStringList{
          QStringLiteral("server.xml"),
          QFileInfo(CatalogueIndex::indexPathFor(_outputDir.absoluteFilePath(QStringLiteral("server.xml")))).fileName(),
          QStringLiteral("SHA256SUMS"), QStringLiteral("SHA256SUMS.minisig"), QFileInfo(_manifestPath).fileName()}
          << QDir(ScriptDeployer::endpointScriptsFolder()).entryList(QDir::Files),
      QStringList{_archiveName, _archiveName + QStringLiteral(".sha256")});
  // Nor what the other platforms' runs left.
  _contents.reset(new RepositoryContents(_destination, _archiveName));
  _contents->scan();
  _excluded << _contents->otherPlatformFiles();
}

void BuildRun::takeStamps() {
  // Under --incremental, a folder whose stamp and archive are as the last run left them is
  // kept whole, catalogue entries included: neither its archive nor its libraries are read.
  // A marked folder trusts no shortcut, this one included.
  if (_options.incremental && !_repairing)
    _previous.read(_manifestPath);
  const orv::FolderStamp stamper(_excluded);
  const int count = _pluginFolders.size();
  _unchanged.fill(nullptr, count);
  // An output folder inside pluginPath is itself packed: one folder after the other then, as
  // packing ahead would walk it while later archives are being written into it.
  const QString pluginRoot = QFileInfo(_options.pluginPath).canonicalFilePath() + '/';
  const bool outputInside = (QFileInfo(_destination).canonicalFilePath() + '/').startsWith(pluginRoot);
  _packer.reset(new orv::ParallelPacker(outputInside ? 1 : _options.jobs));
  // Taken before packing: a file that changes meanwhile makes the next run look again.
  QStringList pluginRoots;
  for (const QFileInfo &folder : qAsConst(_pluginFolders))
    pluginRoots << folder.absoluteFilePath();
  _stamps = stamper.of(pluginRoots, _archives, _packer->workerCount());
  // Packing runs ahead in the background; libraries load here, in folder order.
  _packAhead = _packer->workerCount() > 1;
  _packIds.fill(-1, count);
  _recordedSums.fill(QByteArray(), count);
  _createdFolders.fill(false, count);
  _loadFailures.fill(QStringList(), count);
}

bool BuildRun::packAndLoad() {
  if (_packAhead) {
    for (int i = 0; i < _pluginFolders.size(); ++i)
      submit(i);
    // The libraries load while the archives are packed; the lines keep the folder order.
    for (int i = 0; i < _pluginFolders.size(); ++i)
      load(i);
  }
  for (int i = 0; i < _pluginFolders.size(); ++i)
    if (!finishFolder(i))
      return false;
  _packer.reset();
  return true;
}

void BuildRun::submit(int i) {
  const QString folderName = _pluginFolders.at(i).fileName();
  _createdFolders[i] = !QFileInfo::exists(_outputDir.filePath(folderName));
  _outputDir.mkpath(folderName);
  if (_options.incremental && (_unchanged[i] = _previous.unchanged(folderName, _stamps[i], _archives.at(i))))
    return;
  // A .sha256 not older than its archive is trusted; else the archive is hashed to compare.
  bool trusted = false;
  if (_options.incremental) {
    _recordedSums[i] = _repairing ? QByteArray() : Checksums::freshChecksum(_archives.at(i));
    trusted = !_recordedSums[i].isEmpty();
    if (!trusted)
      _recordedSums[i] = Checksums::recordedChecksum(_archives.at(i));
  }
  _packIds[i] =
      _packer->add(_pluginFolders.at(i).absoluteFilePath(), _archives.at(i), _excluded, _recordedSums[i], trusted);
}

void BuildRun::load(int i) {
  if (_unchanged[i])
    return;
  startFrameworkOnce();
  _collector._currentDirectory = _pluginFolders.at(i).fileName();
  loadFolderLibraries(QDir(_pluginFolders.at(i).absoluteFilePath()), _collector);
  _loadFailures[i] = _collector.takeFailures();
}

// Started when a library is about to load, not before: a run that keeps every folder
// needs neither the framework's plug-ins nor a GUI application.
void BuildRun::startFrameworkOnce() {
  if (_frameworkStarted)
    return;
  _frameworkStarted = true;
  if (_options.beforeLoading)
    _options.beforeLoading();
  // The framework's own plug-ins are not the run's: nothing records them.
  orv::PluginLister::currentLoader = nullptr;
  startFramework(_applicationDirPath);
  orv::PluginLister::currentLoader = &_collector;
}

bool BuildRun::finishFolder(int i) {
  if (!_packAhead)
    submit(i);
  orv::ParallelPacker::Result packed;
  if (_unchanged[i]) {
    packed.ok = packed.kept = true;
    _recordedSums[i] = _unchanged[i]->sha256;
  } else {
    packed = _packer->wait(_packIds[i]);
  }
  if (!packed.ok) {
    printLine(stderr, QStringLiteral("Failed to zip archive"));
    if (!packed.errorString.isEmpty())
      printError(packed.errorString);
    abandonLaterFolders(i);
    return false;
  }
  for (const QString &link : packed.linksOutside)
    printError(link);
  _failed = _failed || !packed.linksOutside.isEmpty();
  const QString archivePath = QDir::cleanPath(QDir::fromNativeSeparators(_archives.at(i)));
  bool checksumWritten = true;
  _sums.insert(archivePath, packed.kept ? _recordedSums[i] : packed.sha256);
  QString checksumError;
  if (!packed.kept && !Checksums::writeChecksum(_archives.at(i), packed.sha256, &checksumError)) {
    printError(checksumError);
    _writeFailed = true;
    checksumWritten = false;
  }
  if (_options.showProgress)
    printLine(stdout, QStringLiteral("%1 %2/%3: %4 (%5)")
                          .arg(packed.kept ? QStringLiteral("kept") : QStringLiteral("packed"))
                          .arg(i + 1)
                          .arg(_pluginFolders.size())
                          .arg(_pluginFolders.at(i).fileName(), humanSize(QFileInfo(_archives.at(i)).size())));
  if (!_packAhead)
    load(i);
  for (const QString &failure : _loadFailures.at(i))
    printLine(stdout, failure);
  reportEmptyFolder(i);
  // A folder with a link refused is checked again by every run, so that it is never kept silently.
  if (checksumWritten && packed.linksOutside.isEmpty())
    recordFolder(i, _sums.value(archivePath));
  return true;
}

// Later archives keep their old files; the output folders made only for them go again.
void BuildRun::abandonLaterFolders(int i) {
  _packer.reset();
  for (int later = i + 1; later < _pluginFolders.size(); ++later)
    if (_createdFolders[later])
      _outputDir.rmdir(_pluginFolders.at(later).fileName());
}

// A folder goes into the manifest only when its catalogue entries are known exactly: a kept
// one as it was; a loaded one when every library loaded and the registry knew every plug-in.
void BuildRun::recordFolder(int i, const QByteArray &sha256) {
  const QString folderName = _pluginFolders.at(i).fileName();
  BuildManifest::Folder record;
  if (_unchanged[i]) {
    record = *_unchanged[i];
  } else {
    QStringList warnings;
    QStringList refusals;
    record.plugins = ServerDescriptionWriter::registryRecords(
        folderName, _collector._directoryPlugins.value(folderName), &warnings, &refusals);
    // A refused name must be named by every run, not kept quietly.
    if (_stamps[i].isEmpty() || !_loadFailures.at(i).isEmpty() || !warnings.isEmpty() || !refusals.isEmpty())
      return;
    record.stamp = _stamps[i];
    record.sha256 = sha256;
  }
  record.archive = BuildManifest::ArchiveState::of(_archives.at(i));
  _manifest.insert(folderName, record);
}

void BuildRun::reportEmptyFolder(int i) {
  const bool failures = !_loadFailures.at(i).isEmpty();
  _strictFailed = _strictFailed || failures;
  const QString folderName = _pluginFolders.at(i).fileName();
  const bool listsNothing =
      _unchanged[i] ? _unchanged[i]->plugins.isEmpty() : _collector._directoryPlugins.value(folderName).isEmpty();
  if (!listsNothing)
    return;
  _strictFailed = true;
  // Its failure lines say why.
  if (failures)
    return;
  printError(QStringLiteral("plugin folder %1 lists no plug-in: %2")
                 .arg(RepositoryNames::quoted(_pluginFolders.at(i).absoluteFilePath()),
                      whyNothingLoaded(_pluginFolders.at(i))));
}

// This platform's archives in folders that no plug-in folder of the run produced: kept and
// named, or under --prune removed, with the folders they leave empty. Nothing else is touched.
void BuildRun::handleStaleArchives() {
  QSet<QString> produced;
  for (const QFileInfo &folder : qAsConst(_pluginFolders))
    produced.insert(folder.fileName());
  const QStringList stale = _contents->staleFiles(produced);
  if (!_options.prune) {
    for (const QString &file : stale)
      if (file.endsWith(QLatin1Char('/') + _archiveName))
        printError(QStringLiteral("%1 kept: no plugin folder of this run produced it (--prune removes it)")
                       .arg(RepositoryNames::quoted(file)));
    return;
  }
  for (const QString &link : _contents->linkedFolders())
    if (!produced.contains(QFileInfo(link).fileName()))
      printError(QStringLiteral("%1 is a symbolic link: not entered, not removed").arg(RepositoryNames::quoted(link)));
  for (const QString &file : stale) {
    QFile removed(file);
    if (removed.remove()) {
      printError(
          QStringLiteral("removed %1: no plugin folder of this run produced it").arg(RepositoryNames::quoted(file)));
    } else {
      printError(QStringLiteral("cannot remove %1: %2").arg(RepositoryNames::quoted(file), removed.errorString()));
      _failed = true;
    }
  }
  for (const QString &folder : _contents->staleFolders(produced))
    if (QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System) &&
        QDir().rmdir(folder))
      printError(QStringLiteral("removed folder %1: nothing is left in it").arg(RepositoryNames::quoted(folder)));
}

// The entries of folders that only other platforms' runs packed, as the last catalogue has them.
bool BuildRun::otherPlatformEntries(FolderRecords *kept) {
  // The folders this run produced are described by this run alone, loaded or kept.
  QStringList carried = _contents->otherPlatformFolders();
  for (const QFileInfo &folder : qAsConst(_pluginFolders))
    carried.removeAll(folder.fileName());
  if (carried.isEmpty())
    return true;
  FolderRecords previous;
  QString readError;
  if (!PreviousCatalogue::read(_outputDir.absoluteFilePath(QStringLiteral("server.xml")), &previous, &readError)) {
    printError(readError + QStringLiteral(": the other platforms' entries are left out"));
    _failed = true;
    return false;
  }
  for (const QString &folder : qAsConst(carried))
    if (previous.contains(folder))
      kept->insert(folder, previous.value(folder));
  return true;
}

bool BuildRun::writeCatalogue() {
  const ServerDescriptionWriter writer(_options.destinationDir, QDateTime::currentDateTime());
  QString writeError;
  const QString serverXmlPath = _outputDir.absoluteFilePath(QStringLiteral("server.xml"));
  FolderRecords kept;
  for (int i = 0; i < _pluginFolders.size(); ++i)
    if (_unchanged[i])
      kept.insert(_pluginFolders.at(i).fileName(), _unchanged[i]->plugins);
  otherPlatformEntries(&kept);
  // Built first to compare: a catalogue that would only get a new lastUpdate is left as it is.
  const bool unchanged =
      QFileInfo::exists(serverXmlPath) &&
      CatalogueOnDisk::sameEntries(serverXmlPath, writer.build(_collector._directoryPlugins, kept).toByteArray());
  const bool written = unchanged || writer.write(_collector._directoryPlugins, serverXmlPath, &writeError, kept);
  for (const QString &warning : writer.warnings())
    printError(warning);
  for (const QString &refusal : writer.refusals())
    printError(refusal);
  _failed = _failed || !writer.refusals().isEmpty();
  if (!written) {
    printError(writeError);
    _writeFailed = true;
  } else if (!(unchanged && CatalogueIndex::isCurrentFor(serverXmlPath)) &&
             !CatalogueIndex::writeIndex(serverXmlPath, &writeError)) {
    // The endpoints still answer from server.xml; only their speed suffers.
    printError(writeError);
    _writeFailed = true;
  }
  return written;
}

void BuildRun::writeChecksums() {
  QString sumsError;
  if (!Checksums::writeRepositorySums(_destination, _sums, &sumsError, !_repairing)) {
    printError(sumsError);
    _writeFailed = true;
  } else if (_options.signKey && !signRepositorySums(_destination, *_options.signKey, _options.repositoryName,
                                                     _options.validDays, &sumsError)) {
    printError(sumsError);
    _writeFailed = true;
  }
}

void BuildRun::deployScripts() {
  const ScriptDeployer::Outcome deployed =
      ScriptDeployer(ScriptDeployer::endpointScriptsFolder(), ReleasedScripts::carriedList()).deployTo(_destination);
  for (const QString &failure : deployed.failures)
    printError(failure);
  for (const QString &kept : deployed.keptCopies)
    printError(kept);
  _writeFailed = _writeFailed || !deployed.failures.isEmpty();
}

void BuildRun::clearMark() {
  QString markError;
  if (!_writeFailed && !IncompleteMark::clear(_destination, &markError)) {
    printError(markError);
    _writeFailed = true;
  }
  _failed = _failed || _writeFailed;
}

// Only a shortcut for the next run: without it, or with an older one, that run checks
// every folder as it would anyway, so a manifest that cannot be written fails nothing.
void BuildRun::writeManifest(bool catalogueWritten) {
  if (catalogueWritten)
    _manifest.write(_manifestPath, nullptr);
}

int BuildRun::closingLine() const {
  printLine(stderr, QStringLiteral("Output stored in \"%1\" ").arg(_destination));
  return _failed || (_options.strict && _strictFailed) ? Failed : Built;
}
