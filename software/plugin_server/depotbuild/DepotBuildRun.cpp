#include "DepotBuildRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <orv/GlyphManager.h>
#include <orv/InteractorLister.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/QuaZIPFacade.h>
#include <orv/Text.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "CatalogueIndex.h"
#include "Console.h"
#include "PluginInformationsCollector.h"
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

} // namespace

QString depotBuildUsage() { return QStringLiteral("depotBuild pluginPath [destinationDir]"); }

QString dataArchiveName() {
  return QStringLiteral("data-") + QString::fromUtf8(ORVIA_ARCHIVE_OS) + QString::fromUtf8(ORVIA_ARCHIVE_ARCH) +
         QStringLiteral(".zip");
}

int runDepotBuild(const QStringList &arguments, const QString &applicationDirPath) {
  const QStringList args = arguments.mid(1);
  if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
    printLine(stdout, depotBuildUsage());
    return EXIT_SUCCESS;
  }
  if (args.isEmpty()) {
    printLine(stderr, depotBuildUsage());
    return EXIT_FAILURE;
  }

  const QString pluginPath = args.at(0);
  const QFileInfo pluginPathInfo(pluginPath);
  if (!pluginPathInfo.exists()) {
    printLine(stderr, QStringLiteral("pluginPath \"%1\" does not exist").arg(pluginPath));
    return EXIT_FAILURE;
  }
  if (!pluginPathInfo.isDir()) {
    printLine(stderr, QStringLiteral("pluginPath \"%1\" is not a folder").arg(pluginPath));
    return EXIT_FAILURE;
  }

  // serverName keeps the folder as typed; everything else uses its absolute form.
  const QString destinationDir = args.size() > 1 ? args.at(1) : QDir::currentPath();
  const QString destInfo = QDir::cleanPath(QFileInfo(destinationDir).absoluteFilePath());
  QDir().mkpath(destInfo);

  startFramework(applicationDirPath);

  const QDir outputDir(destInfo);
  PluginInformationsCollector collector;
  const QDir pluginServerDir(pluginPath);
  const CurrentLoaderScope loaderScope(&collector);

  const QFileInfoList pluginFolders =
      pluginServerDir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  bool failed = false;
  for (const QString &skipped : foldersNamedNotUtf8(pluginPath)) {
    printLine(stderr, QStringLiteral("plugin folder \"%1\" skipped: its name is not valid UTF-8").arg(skipped));
    failed = true;
  }
  // Every archive of the run is known before the first is written, so that an output
  // folder inside pluginPath never gets archives packed into archives.
  const QString archiveName = dataArchiveName();
  QStringList archivesOfThisRun;
  for (const QFileInfo &folder : pluginFolders)
    archivesOfThisRun << QDir::toNativeSeparators(outputDir.absoluteFilePath(folder.fileName() + '/' + archiveName));

  for (int i = 0; i < pluginFolders.size(); ++i) {
    const QString folderName = pluginFolders.at(i).fileName();
    collector._currentDirectory = folderName;
    const QDir pluginDir(pluginFolders.at(i).absoluteFilePath());
    outputDir.mkpath(folderName);

    QString zipError;
    if (!QuaZIPFacade::zipDir(pluginDir.absolutePath(), archivesOfThisRun.at(i), nullptr, archivesOfThisRun,
                              &zipError)) {
      printLine(stderr, QStringLiteral("Failed to zip archive"));
      if (!zipError.isEmpty())
        printLine(stderr, zipError);
      return EXIT_FAILURE;
    }
    loadFolderLibraries(pluginDir, collector);
  }

  const ServerDescriptionWriter writer(destinationDir, QDateTime::currentDateTime());
  QString writeError;
  const QString serverXmlPath = outputDir.absoluteFilePath(QStringLiteral("server.xml"));
  if (!writer.write(collector._directoryPlugins, serverXmlPath, &writeError)) {
    printLine(stderr, writeError);
    failed = true;
  } else if (!CatalogueIndex::writeIndex(serverXmlPath, &writeError)) {
    // The endpoints still answer from server.xml; only their speed suffers.
    printLine(stderr, writeError);
    failed = true;
  }

  const QStringList deployFailures = ScriptDeployer(ScriptDeployer::endpointScriptsFolder()).deployTo(destInfo);
  for (const QString &failure : deployFailures)
    printLine(stderr, failure);
  failed = failed || !deployFailures.isEmpty();

  printLine(stderr, QStringLiteral("Output stored in \"%1\" ").arg(destInfo));
  return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
