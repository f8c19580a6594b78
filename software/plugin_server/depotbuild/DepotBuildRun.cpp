#include "DepotBuildRun.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QThread>

#include <orv/GlyphManager.h>
#include <orv/OrviaVersion.h>
#include <orv/InteractorLister.h>
#include <orv/ParallelPacker.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/Text.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "CatalogueIndex.h"
#include "Checksums.h"
#include "Console.h"
#include "DepotBuildLog.h"
#include "DestinationLock.h"
#include "IncompleteMark.h"
#include "PluginInformationsCollector.h"
#include "ReleasedScripts.h"
#include "RepositoryVerifier.h"
#include "ScriptDeployer.h"
#include "ServerDescriptionWriter.h"

namespace {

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
void loadFolderLibraries(QDir pluginDir, PluginInformationsCollector &collector) {
  pluginDir.cd(QStringLiteral("lib"));
  pluginDir.cd(QStringLiteral("orvia"));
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

// Plug-in folders whose names are not valid UTF-8, bytes escaped. Qt 5 does not list them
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
      found << orv::escapeInvalidUtf8(std::string(path.constData(), std::size_t(path.size())));
  }
  ::closedir(dir);
  found.sort();
  return found;
}

enum DepotBuildStatus { Built = 0, Failed = 1, WrongCommandLine = 2 };

// Our own messages carry the tool's name, as GNU tools' do; the fixed texts do not.
void printError(const QString &message) { printLine(stderr, QStringLiteral("depotBuild: ") + message); }

// Raw strings cannot pass through the QStringLiteral macro.
const char helpBody[] = R"help(

Packages a folder of plug-in folders into a repository folder: loads each
plug-in folder's libraries through the framework, zips the folder into
destinationDir/<folder>/%1, writes the catalogue server.xml and its
index into destinationDir and deploys list.php, fetch.php and
pluginserver.php there: copies that a release deployed are upgraded,
edited ones are kept. The site's settings go in pluginserver-settings.php,
which is created once and never replaced.
Beside each archive goes its SHA-256 in sha256sum's format (%1.sha256),
and destinationDir/SHA256SUMS lists every <folder>/data-*.zip of the
repository, so that "sha256sum -c SHA256SUMS" checks them there.
A symbolic link to a file outside its plug-in folder is not packed (an
error line names it). One run at a time holds destinationDir/.depotbuild.lock;
destinationDir/.depotbuild-incomplete marks a folder that a run changed and
did not finish: the next run checks every archive again and repairs it.

       depotBuild --verify [destinationDir]

Checks a repository folder (default: the current folder) without writing
to it: hashes every archive again against its .sha256 and SHA256SUMS and
tests the CRC-32 of every entry; one error line per mismatch.

Arguments:
  pluginPath      folder holding one folder per plug-in, its libraries in
                  lib/orvia/ (or directly in the folder)
  destinationDir  the repository folder to write, created when missing;
                  default: the current folder

Options:
  -h, --help      print this help and exit
  --version       print the tool's name and version and exit
  --progress      print "packed N/M: <folder> (<size>)" per packed folder (or
                  "kept", see --incremental) on standard output even when it
                  is not a terminal
  --jobs N        pack with N worker threads (default: one per core, %2);
                  the archives are the same whatever N
  --incremental   keep the archive of a folder whose files have the same
                  paths, sizes and modification times as its entries and
                  whose bytes still have the SHA-256 of its .sha256 (hashed
                  only when that file is older than the archive); repack
                  the others
  --verify        check destinationDir instead of building (see above)
  -platform NAME  Qt's platform plug-in; without a display: offscreen
  --              every later argument is a path, even one that starts with "-"

Output:
  standard output: "failed to load plugin <library>: <reason>" per library
  that does not load, and the progress lines;
  standard error: one line per error, naming the path and the reason, and as
  last line: Output stored in "<absolute path of destinationDir>"

Exit status:
  0  the repository folder was written completely (--verify: all agree)
  1  pluginPath is missing or not a folder, an archive, a checksum file,
     server.xml, its index or a script could not be written, a link was not
     packed, or another run holds destinationDir (--verify: a mismatch)
  2  wrong command line: pluginPath missing, an unknown option or a --jobs
     that is not a whole number of at least 1)help";

QString helpText() {
  return depotBuildUsage() + QString::fromUtf8(helpBody).arg(dataArchiveName()).arg(QThread::idealThreadCount());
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

int verifyRepository(const QString &folder) {
  const QString repository = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (!QFileInfo(repository).isDir()) {
    printError(QStringLiteral("destinationDir \"%1\" is not a folder").arg(repository));
    return Failed;
  }
  // A run in progress would show as mismatches.
  DestinationLock lock(repository);
  if (!lock.acquire(DestinationLock::Shared)) {
    printError(lock.errorString());
    return Failed;
  }
  RepositoryVerifier verifier(repository);
  const bool agree = verifier.verify();
  for (const QString &mismatch : verifier.mismatches())
    printError(mismatch);
  const bool marked = IncompleteMark::isPresent(repository);
  if (marked)
    printError(QStringLiteral("\"%1\" is marked incomplete: a depotBuild run on it did not finish; run depotBuild "
                              "again")
                   .arg(repository));
  printLine(stdout,
            QStringLiteral("verified %1 archives in \"%2\": %3")
                .arg(verifier.archiveCount())
                .arg(repository, agree && !marked ? QStringLiteral("all agree")
                                                  : QStringLiteral("%1 mismatches").arg(verifier.mismatches().size())));
  return agree && !marked ? Built : Failed;
}

} // namespace

QString depotBuildUsage() { return QStringLiteral("depotBuild pluginPath [destinationDir]"); }

QString dataArchiveName() {
  return QStringLiteral("data-") + QString::fromUtf8(ORVIA_ARCHIVE_OS) + QString::fromUtf8(ORVIA_ARCHIVE_ARCH) +
         QStringLiteral(".zip");
}

int runDepotBuild(const QStringList &arguments, const QString &applicationDirPath) {
  QCommandLineParser parser;
  const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption versionOption(QStringLiteral("version"));
  const QCommandLineOption progressOption(QStringLiteral("progress"));
  const QCommandLineOption jobsOption(QStringLiteral("jobs"), QString(), QStringLiteral("N"));
  const QCommandLineOption incrementalOption(QStringLiteral("incremental"));
  const QCommandLineOption verifyOption(QStringLiteral("verify"));
  parser.addOption(helpOption);
  parser.addOption(versionOption);
  parser.addOption(progressOption);
  parser.addOption(jobsOption);
  parser.addOption(incrementalOption);
  parser.addOption(verifyOption);
  if (!parser.parse(arguments)) {
    printError(parser.errorText());
    printLine(stderr, depotBuildUsage());
    return WrongCommandLine;
  }
  if (parser.isSet(helpOption)) {
    printLine(stdout, helpText());
    return Built;
  }
  if (parser.isSet(versionOption)) {
    printLine(stdout, QStringLiteral("depotBuild " ORV_ORVIA_VERSION));
    return Built;
  }
  const QStringList args = parser.positionalArguments();
  if (parser.isSet(verifyOption)) {
    if (args.size() > 1) {
      printError(QStringLiteral("--verify takes one folder, the repository, not %1 arguments").arg(args.size()));
      printLine(stderr, QStringLiteral("depotBuild --verify [destinationDir]"));
      return WrongCommandLine;
    }
    return verifyRepository(args.isEmpty() ? QDir::currentPath() : args.at(0));
  }
  if (args.isEmpty()) {
    printLine(stderr, depotBuildUsage());
    return WrongCommandLine;
  }
  int jobs = 0;
  if (parser.isSet(jobsOption)) {
    bool number = false;
    jobs = parser.value(jobsOption).toInt(&number);
    if (!number || jobs < 1) {
      printError(QStringLiteral("--jobs wants a whole number of at least 1, not \"%1\"").arg(parser.value(jobsOption)));
      printLine(stderr, depotBuildUsage());
      return WrongCommandLine;
    }
  }
  const bool incremental = parser.isSet(incrementalOption);
  // Scripts reading stdout see only the fixed lines unless they ask for more.
  const bool showProgress = parser.isSet(progressOption) || ::isatty(STDOUT_FILENO) == 1;

  const QString pluginPath = args.at(0);
  const QFileInfo pluginPathInfo(pluginPath);
  if (!pluginPathInfo.exists()) {
    printError(QStringLiteral("pluginPath \"%1\" does not exist").arg(pluginPath));
    return Failed;
  }
  if (!pluginPathInfo.isDir()) {
    printError(QStringLiteral("pluginPath \"%1\" is not a folder").arg(pluginPath));
    return Failed;
  }

  // serverName keeps the folder as typed; everything else uses its absolute form.
  const QString destinationDir = args.size() > 1 ? args.at(1) : QDir::currentPath();
  const QString destInfo = QDir::cleanPath(QFileInfo(destinationDir).absoluteFilePath());
  QDir().mkpath(destInfo);
  DestinationLock lock(destInfo);
  if (!lock.acquire(DestinationLock::Exclusive)) {
    printError(lock.errorString());
    return Failed;
  }
  // A folder left marked by a killed or failed run: no checksum file is trusted this time.
  const bool repairing = IncompleteMark::isPresent(destInfo);
  QString markError;
  if (!IncompleteMark::set(destInfo, &markError)) {
    printError(markError);
    return Failed;
  }

  startFramework(applicationDirPath);

  const QDir outputDir(destInfo);
  PluginInformationsCollector collector;
  const QDir pluginServerDir(pluginPath);
  const CurrentLoaderScope loaderScope(&collector);

  const QFileInfoList pluginFolders =
      pluginServerDir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  bool failed = false;
  for (const QString &skipped : foldersNamedNotUtf8(pluginPath)) {
    printError(QStringLiteral("plugin folder \"%1\" skipped: its name is not valid UTF-8").arg(skipped));
    failed = true;
  }
  // Every archive of the run is known before the first is written, so that an output
  // folder inside pluginPath never gets archives packed into archives.
  const QString archiveName = dataArchiveName();
  QStringList archivesOfThisRun;
  for (const QFileInfo &folder : pluginFolders)
    archivesOfThisRun << QDir::toNativeSeparators(outputDir.absoluteFilePath(folder.fileName() + '/' + archiveName));
  // Nor the checksum files of the run.
  QStringList excluded = archivesOfThisRun;
  for (const QString &archive : archivesOfThisRun)
    excluded << Checksums::checksumPath(archive);
  excluded << outputDir.absoluteFilePath(QStringLiteral("SHA256SUMS"))
           << outputDir.absoluteFilePath(DestinationLock::fileName())
           << outputDir.absoluteFilePath(IncompleteMark::fileName());
  if (repairing)
    IncompleteMark::removeLeftovers(
        destInfo,
        QStringList{QStringLiteral("server.xml"),
                    QFileInfo(CatalogueIndex::indexPathFor(outputDir.absoluteFilePath(QStringLiteral("server.xml"))))
                        .fileName(),
                    QStringLiteral("SHA256SUMS")}
            << QDir(ScriptDeployer::endpointScriptsFolder()).entryList(QDir::Files),
        QStringList{archiveName, archiveName + QStringLiteral(".sha256")});

  // An output folder inside pluginPath is itself packed: one folder after the other then, as
  // packing ahead would walk it while later archives are being written into it.
  const QString pluginRoot = QFileInfo(pluginPath).canonicalFilePath() + '/';
  const bool outputInside = (QFileInfo(destInfo).canonicalFilePath() + '/').startsWith(pluginRoot);
  std::unique_ptr<orv::ParallelPacker> packer(new orv::ParallelPacker(outputInside ? 1 : jobs));
  // Packing runs ahead in the background; libraries load here, in folder order.
  const bool packAhead = packer->workerCount() > 1;
  QVector<int> packIds(pluginFolders.size(), -1);
  QVector<QByteArray> recordedSums(pluginFolders.size());
  QVector<bool> createdFolders(pluginFolders.size(), false);
  const auto submit = [&](int i) {
    const QString folderName = pluginFolders.at(i).fileName();
    createdFolders[i] = !QFileInfo::exists(outputDir.filePath(folderName));
    outputDir.mkpath(folderName);
    // A .sha256 not older than its archive is trusted; else the archive is hashed to compare.
    bool trusted = false;
    if (incremental) {
      recordedSums[i] = repairing ? QByteArray() : Checksums::freshChecksum(archivesOfThisRun.at(i));
      trusted = !recordedSums[i].isEmpty();
      if (!trusted)
        recordedSums[i] = Checksums::recordedChecksum(archivesOfThisRun.at(i));
    }
    packIds[i] = packer->add(pluginFolders.at(i).absoluteFilePath(), archivesOfThisRun.at(i), excluded, recordedSums[i],
                             trusted);
  };
  // Each folder's "failed to load" lines, printed after its archive.
  QVector<QStringList> loadFailures(pluginFolders.size());
  const auto load = [&](int i) {
    collector._currentDirectory = pluginFolders.at(i).fileName();
    loadFolderLibraries(QDir(pluginFolders.at(i).absoluteFilePath()), collector);
    loadFailures[i] = collector.takeFailures();
  };
  if (packAhead) {
    for (int i = 0; i < pluginFolders.size(); ++i)
      submit(i);
    // The libraries load while the archives are packed; the lines keep the folder order.
    for (int i = 0; i < pluginFolders.size(); ++i)
      load(i);
  }

  // A write that failed leaves the folder marked; a refused name or link does not.
  bool writeFailed = false;
  QMap<QString, QByteArray> sums;
  for (int i = 0; i < pluginFolders.size(); ++i) {
    const QString folderName = pluginFolders.at(i).fileName();
    if (!packAhead)
      submit(i);

    const orv::ParallelPacker::Result packed = packer->wait(packIds[i]);
    if (!packed.ok) {
      printLine(stderr, QStringLiteral("Failed to zip archive"));
      if (!packed.errorString.isEmpty())
        printError(packed.errorString);
      // Later archives keep their old files; the output folders made only for them go again.
      packer.reset();
      for (int later = i + 1; later < pluginFolders.size(); ++later)
        if (createdFolders[later])
          outputDir.rmdir(pluginFolders.at(later).fileName());
      return Failed;
    }
    for (const QString &link : packed.linksOutside)
      printError(link);
    failed = failed || !packed.linksOutside.isEmpty();
    const QString archivePath = QDir::cleanPath(QDir::fromNativeSeparators(archivesOfThisRun.at(i)));
    if (packed.kept) {
      sums.insert(archivePath, recordedSums[i]);
    } else {
      sums.insert(archivePath, packed.sha256);
      QString checksumError;
      if (!Checksums::writeChecksum(archivesOfThisRun.at(i), packed.sha256, &checksumError)) {
        printError(checksumError);
        writeFailed = true;
      }
    }
    if (showProgress)
      printLine(stdout, QStringLiteral("%1 %2/%3: %4 (%5)")
                            .arg(packed.kept ? QStringLiteral("kept") : QStringLiteral("packed"))
                            .arg(i + 1)
                            .arg(pluginFolders.size())
                            .arg(folderName, humanSize(QFileInfo(archivesOfThisRun.at(i)).size())));
    if (!packAhead)
      load(i);
    for (const QString &failure : loadFailures.at(i))
      printLine(stdout, failure);
  }
  packer.reset();

  const ServerDescriptionWriter writer(destinationDir, QDateTime::currentDateTime());
  QString writeError;
  const QString serverXmlPath = outputDir.absoluteFilePath(QStringLiteral("server.xml"));
  const bool written = writer.write(collector._directoryPlugins, serverXmlPath, &writeError);
  for (const QString &warning : writer.warnings())
    printError(warning);
  if (!written) {
    printError(writeError);
    writeFailed = true;
  } else if (!CatalogueIndex::writeIndex(serverXmlPath, &writeError)) {
    // The endpoints still answer from server.xml; only their speed suffers.
    printError(writeError);
    writeFailed = true;
  }

  QString sumsError;
  if (!Checksums::writeRepositorySums(destInfo, sums, &sumsError, !repairing)) {
    printError(sumsError);
    writeFailed = true;
  }

  const ScriptDeployer::Outcome deployed =
      ScriptDeployer(ScriptDeployer::endpointScriptsFolder(), ReleasedScripts::carriedList()).deployTo(destInfo);
  for (const QString &failure : deployed.failures)
    printError(failure);
  for (const QString &kept : deployed.keptCopies)
    printError(kept);
  writeFailed = writeFailed || !deployed.failures.isEmpty();
  if (!writeFailed && !IncompleteMark::clear(destInfo, &markError)) {
    printError(markError);
    writeFailed = true;
  }
  failed = failed || writeFailed;

  printLine(stderr, QStringLiteral("Output stored in \"%1\" ").arg(destInfo));
  return failed ? Failed : Built;
}
