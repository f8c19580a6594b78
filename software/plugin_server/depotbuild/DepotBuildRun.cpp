#include "DepotBuildRun.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <orv/GlyphManager.h>
#include <orv/OrviaVersion.h>
#include <orv/InteractorLister.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/QuaZIPFacade.h>
#include <orv/Text.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "CatalogueIndex.h"
#include "Console.h"
#include "DepotBuildLog.h"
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

void printFailures(PluginInformationsCollector &collector) {
  for (const QString &failure : collector.takeFailures())
    printLine(stdout, failure);
}

// Raw strings cannot pass through the QStringLiteral macro.
const char helpBody[] = R"help(

Packages a folder of plug-in folders into a repository folder: loads each
plug-in folder's libraries through the framework, zips the folder into
destinationDir/<folder>/%1, writes the catalogue server.xml and its
index into destinationDir and deploys list.php, fetch.php and
pluginserver.php there (copies already in destinationDir are kept).

Arguments:
  pluginPath      folder holding one folder per plug-in, its libraries in
                  lib/orvia/ (or directly in the folder)
  destinationDir  the repository folder to write, created when missing;
                  default: the current folder

Options:
  -h, --help      print this help and exit
  --version       print the tool's name and version and exit
  --progress      print "packed N/M: <folder> (<size>)" per packed folder on
                  standard output even when it is not a terminal
  -platform NAME  Qt's platform plug-in; without a display: offscreen
  --              every later argument is a path, even one that starts with "-"

Output:
  standard output: "failed to load plugin <library>: <reason>" per library
  that does not load, and the progress lines;
  standard error: one line per error, naming the path and the reason, and as
  last line: Output stored in "<absolute path of destinationDir>"

Exit status:
  0  the repository folder was written completely
  1  pluginPath is missing or not a folder, or an archive, server.xml, its
     index or a script could not be written
  2  wrong command line: pluginPath missing, or an unknown option)help";

QString helpText() { return depotBuildUsage() + QString::fromUtf8(helpBody).arg(dataArchiveName()); }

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
  parser.addOption(helpOption);
  parser.addOption(versionOption);
  parser.addOption(progressOption);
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
  if (args.isEmpty()) {
    printLine(stderr, depotBuildUsage());
    return WrongCommandLine;
  }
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
        printError(zipError);
      return Failed;
    }
    if (showProgress)
      printLine(stdout, QStringLiteral("packed %1/%2: %3 (%4)")
                            .arg(i + 1)
                            .arg(pluginFolders.size())
                            .arg(folderName, humanSize(QFileInfo(archivesOfThisRun.at(i)).size())));
    loadFolderLibraries(pluginDir, collector);
    printFailures(collector);
  }

  const ServerDescriptionWriter writer(destinationDir, QDateTime::currentDateTime());
  QString writeError;
  const QString serverXmlPath = outputDir.absoluteFilePath(QStringLiteral("server.xml"));
  const bool written = writer.write(collector._directoryPlugins, serverXmlPath, &writeError);
  for (const QString &warning : writer.warnings())
    printError(warning);
  if (!written) {
    printError(writeError);
    failed = true;
  } else if (!CatalogueIndex::writeIndex(serverXmlPath, &writeError)) {
    // The endpoints still answer from server.xml; only their speed suffers.
    printError(writeError);
    failed = true;
  }

  const QStringList deployFailures = ScriptDeployer(ScriptDeployer::endpointScriptsFolder()).deployTo(destInfo);
  for (const QString &failure : deployFailures)
    printError(failure);
  failed = failed || !deployFailures.isEmpty();

  printLine(stderr, QStringLiteral("Output stored in \"%1\" ").arg(destInfo));
  return failed ? Failed : Built;
}
