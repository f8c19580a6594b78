/*
 * Turns the command line into a check of a repository folder or a packaging run, and returns the
 * exit status. runDepotBuild parses once, answers help and version, sends --verify down its own
 * path, and otherwise fills one BuildRunOptions through buildOptions, checkTarget and
 * openSigningKey. Each of these steps prints its own error lines and returns false, and the caller
 * only picks the status: 2 for a wrong command line, 1 for a refused target or key. BuildRun is
 * constructed after all three have passed.
 */
#include "DepotBuildRun.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <orv/OrviaVersion.h>

#include <minisign/RepositorySigning.h>
#include <minisign/SecretKey.h>
#include <minisign/SigningOptions.h>

#include <unistd.h>

#include "BuildRun.h"
#include "Console.h"
#include "DestinationLock.h"
#include "IncompleteMark.h"
#include "PlatformTag.h"
#include "RepositoryNames.h"
#include "RepositoryVerifier.h"

namespace {

// These numbers are the process's exit status and are described in the help text, so they must
// stay in step with it. Built also stands for success where nothing is built: help, version and a
// verification without findings.
enum DepotBuildStatus { Built = 0, Failed = 1, WrongCommandLine = 2 };

// Raw strings cannot pass through the QStringLiteral macro.
const char helpBody[] = R"help(

Packages a folder of plug-in folders into a repository folder: loads each
plug-in folder's libraries through the framework, zips the folder into
destinationDir/<folder>/data-<os><arch>.zip (%1 unless --os or --arch
say otherwise), writes the catalogue server.xml and its
index into destinationDir and deploys list.php, fetch.php and
pluginserver.php there: copies that a release deployed are upgraded,
edited ones are kept. The site's settings go in pluginserver-settings.php,
which is created once and never replaced.
Beside each archive goes its SHA-256 in sha256sum's format (<archive>.sha256),
and destinationDir/SHA256SUMS lists every <folder>/data-*.zip of the
repository, so that "sha256sum -c SHA256SUMS" checks them there.
A symbolic link to a file outside its plug-in folder is not packed (an
error line names it). One run at a time holds destinationDir/.depotbuild.lock;
destinationDir/.depotbuild-incomplete marks a folder that a run changed and
did not finish: the next run checks every archive again and repairs it.
One repository folder serves several platforms, one run per platform: a run
leaves the other platforms' archives where they are, and server.xml keeps
the entries of folders that only other platforms' archives are in.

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
                  the others. A folder that destinationDir/.depotbuild-manifest
                  shows unchanged keeps its catalogue entries too, without
                  its libraries being loaded
  --verify        check destinationDir instead of building (see above)
  --sign-key FILE sign SHA256SUMS with this minisign secret key (made by
                  minisign -G) into SHA256SUMS.minisig, for a repository
                  served straight from destinationDir; the password of a
                  protected key is read from standard input
  --valid-for DAYS  the signature's expiry (default 30 days)
  --repository-name NAME  the name in the signature (default: the name of
                  destinationDir)
  --os NAME, --arch NAME  the platform the archives are for: data-<os><arch>.zip
                  (defaults: "%3" and "%4"); a tag with "/", "\", "..", a
                  control character, or an empty one is refused
  --prune         remove this platform's archives and .sha256 files that no
                  plug-in folder of this run produced, and their folders once
                  nothing is left in them, one line each; without it they are
                  kept, named in one line each, and listed in SHA256SUMS
  --strict        also fail (status 1) when a library fails to load or a
                  plug-in folder lists no plug-in
  -platform NAME  Qt's platform plug-in; without a display: offscreen
  --              every later argument is a path, even one that starts with "-"

Output:
  standard output: "failed to load plugin <library>: <reason>" per library
  that does not load, and the progress lines;
  standard error: one line per error, naming the path and the reason, one
  line per plug-in folder that lists no plug-in (no library where they are
  read, or one folder too deep), per stale or removed archive, and as
  last line: Output stored in "<absolute path of destinationDir>"

Exit status:
  0  the repository folder was written completely (--verify: all agree)
  1  pluginPath is missing or not a folder, an archive, a checksum file,
     server.xml, its index or a script could not be written, a link was not
     packed, a plug-in or folder name was refused, destinationDir is "",
     --os or --arch was refused, another run holds destinationDir
     (--verify: a mismatch); with --strict also a load failure or a
     plug-in folder that lists no plug-in
  2  wrong command line: pluginPath missing, an unknown option or a --jobs
     that is not a whole number of at least 1)help";

// Each arg() call fills the lowest-numbered marker left, so the order of the calls must follow %1
// to %4 in the body; a new marker there needs its value at the matching place here. The platform
// shown is the default one, even when --os or --arch is on the same command line.
QString helpText() {
  return depotBuildUsage() + QString::fromUtf8(helpBody)
                                 .arg(dataArchiveName())
                                 .arg(QThread::idealThreadCount())
                                 .arg(PlatformTag::defaultOs(), PlatformTag::defaultArch());
}

int verifyRepository(const QString &folder) {
  // Made absolute and clean first, so that the lock, the verifier and the messages all use one
  // spelling: "./repo/" typed in /srv becomes /srv/repo.
  const QString repository = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (!QFileInfo(repository).isDir()) {
    printError(QStringLiteral("destinationDir \"%1\" is not a folder").arg(repository));
    return Failed;
  }
  // A run in progress would show as mismatches.
  DestinationLock lock(repository);
  // Taken before the first archive is read; when it cannot be had, nothing is verified and the
  // status is 1, as for a mismatch.
  if (!lock.acquire(DestinationLock::Shared)) {
    printError(lock.errorString());
    return Failed;
  }
  RepositoryVerifier verifier(repository);
  const bool agree = verifier.verify();
  for (const QString &mismatch : verifier.mismatches())
    printError(mismatch);
  // Looked up apart from the hashes, because a run that stopped early can leave archives that
  // agree with their checksums. The mark alone makes the check fail, but it is not counted in the
  // number of mismatches printed below.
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

// Serves both as the first line of the help and as the reminder on stderr after a wrong command
// line.
QString depotBuildUsage() { return QStringLiteral("depotBuild pluginPath [destinationDir]"); }

// Knows nothing of --os and --arch, so it suits the help text but not the name of the archives of
// a run that was given them.
QString dataArchiveName() { return PlatformTag::archiveName(PlatformTag::defaultOs(), PlatformTag::defaultArch()); }

namespace {

// The options of both modes, parsed once.
struct CommandLine {
  QCommandLineParser parser;
  // Each option is a member so that isSet() and value() are asked with the object itself, not with
  // a name repeated as a string. Help is a plain option here: parse() only records it, and
  // runDepotBuild prints the text.
  const QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")}};
  const QCommandLineOption version{QStringLiteral("version")};
  const QCommandLineOption progress{QStringLiteral("progress")};
  const QCommandLineOption jobs{QStringLiteral("jobs"), QString(), QStringLiteral("N")};
  const QCommandLineOption incremental{QStringLiteral("incremental")};
  const QCommandLineOption verify{QStringLiteral("verify")};
  const minisign::SigningOptions signing;
  // With a default value, value() gives this platform when the option is absent, so checkTarget
  // reads it without asking isSet(). An explicit empty argument is not replaced by the default and
  // reaches the tag check as empty.
  const QCommandLineOption os{QStringLiteral("os"), QString(), QStringLiteral("NAME"), PlatformTag::defaultOs()};
  const QCommandLineOption arch{QStringLiteral("arch"), QString(), QStringLiteral("NAME"), PlatformTag::defaultArch()};
  const QCommandLineOption prune{QStringLiteral("prune")};
  const QCommandLineOption strict{QStringLiteral("strict")};

  // A new option member must be added to this list too: the parser does not know an option that
  // was never added, and parse() rejects a command line that uses it.
  CommandLine() {
    for (const QCommandLineOption *option :
         {&help, &version, &progress, &jobs, &incremental, &verify, &os, &arch, &prune, &strict})
      parser.addOption(*option);
    signing.addTo(parser);
  }
};

// An empty argument would be the current folder, which nobody typing "" meant.
void refuseEmptyDestination() {
  // No usage line follows, as the command line is well formed and only its value is refused; both
  // modes end with status 1 here, not 2.
  printError(
      QStringLiteral("destinationDir is empty (\"\"): name the repository folder, \".\" for the current folder"));
}

// Only the positional arguments are passed in, so the values of build options are not checked in
// this mode: "--verify --jobs 0 repo" verifies repo, though a build would refuse that --jobs.
int runVerifyMode(const QStringList &args) {
  if (args.size() > 1) {
    printError(QStringLiteral("--verify takes one folder, the repository, not %1 arguments").arg(args.size()));
    printLine(stderr, QStringLiteral("depotBuild --verify [destinationDir]"));
    return WrongCommandLine;
  }
  // No argument at all means the current folder, while an empty one is refused, so the two cases
  // must be told apart before the folder is chosen below.
  if (!args.isEmpty() && args.at(0).isEmpty()) {
    refuseEmptyDestination();
    return Failed;
  }
  return verifyRepository(args.isEmpty() ? QDir::currentPath() : args.at(0));
}

// The build mode's options, or false (the lines printed) for a wrong command line.
bool buildOptions(const CommandLine &commandLine, BuildRunOptions *options) {
  const QStringList args = commandLine.parser.positionalArguments();
  if (args.isEmpty()) {
    printLine(stderr, depotBuildUsage());
    return false;
  }
  // Without --jobs the field keeps its 0, which therefore means "not given"; a typed 0 is refused
  // below, so it cannot be mistaken for that.
  if (commandLine.parser.isSet(commandLine.jobs)) {
    const QString value = commandLine.parser.value(commandLine.jobs);
    bool number = false;
    // toInt() clears number for text such as "4x" or "2.5" and for a value too large for an int,
    // while "0" and "-2" convert and are caught by the lower bound.
    options->jobs = value.toInt(&number);
    if (!number || options->jobs < 1) {
      printError(QStringLiteral("--jobs wants a whole number of at least 1, not \"%1\"").arg(value));
      printLine(stderr, depotBuildUsage());
      return false;
    }
  }
  // A result of 0 stands for a refused value. The check does not depend on --sign-key, so a bad
  // --valid-for stops an unsigned build as well.
  options->validDays = commandLine.signing.validDays(commandLine.parser);
  if (options->validDays == 0) {
    printError(QStringLiteral("--valid-for wants a number of days from 1 to 3650, not \"%1\"")
                   .arg(commandLine.parser.value(commandLine.signing.validFor)));
    printLine(stderr, depotBuildUsage());
    return false;
  }
  options->incremental = commandLine.parser.isSet(commandLine.incremental);
  // Scripts reading stdout see only the fixed lines unless they ask for more.
  options->showProgress = commandLine.parser.isSet(commandLine.progress) || ::isatty(STDOUT_FILENO) == 1;
  options->pluginPath = args.at(0);
  // An empty second argument is passed on as it is: checkTarget refuses it with status 1, whereas
  // returning false here would give 2.
  options->destinationDir = args.size() > 1 ? args.at(1) : QDir::currentPath();
  // The path is made absolute before its last part is taken, since "." has no useful name of its
  // own: run in /srv/repo, "." gives "repo". For the root folder the name comes out empty.
  options->repositoryName = commandLine.parser.isSet(commandLine.signing.repositoryName)
                                ? commandLine.parser.value(commandLine.signing.repositoryName)
                                : QFileInfo(QDir::cleanPath(QDir(options->destinationDir).absolutePath())).fileName();
  return true;
}

// What the run is asked to write into: refused (false, the line printed) before anything is written.
bool checkTarget(const CommandLine &commandLine, BuildRunOptions *options) {
  if (options->destinationDir.isEmpty()) {
    refuseEmptyDestination();
    return false;
  }
  options->os = commandLine.parser.value(commandLine.os);
  options->arch = commandLine.parser.value(commandLine.arch);
  // Each tag is paired with its option's name, so that one loop checks both and the error line can
  // say which was wrong; the first refused tag ends the check.
  const struct {
    const char *option;
    QString tag;
  } tags[] = {{"--os", options->os}, {"--arch", options->arch}};
  for (const auto &tag : tags) {
    // An empty string means that the tag is acceptable. Tags become part of a file name below
    // destinationDir, which is why a path separator in one cannot be allowed.
    const QString problem = PlatformTag::problem(tag.tag);
    if (!problem.isEmpty()) {
      printError(
          QStringLiteral("%1 %2 refused: %3; a platform tag is one piece of the archive name data-<os><arch>.zip")
              .arg(QLatin1String(tag.option), RepositoryNames::quoted(tag.tag), problem));
      return false;
    }
  }
  options->prune = commandLine.parser.isSet(commandLine.prune);
  options->strict = commandLine.parser.isSet(commandLine.strict);
  return true;
}

// The signing key, opened before anything is built: a wrong password costs no packing.
bool openSigningKey(const CommandLine &commandLine, BuildRunOptions *options) {
  // A build without a key is not an error: signKey stays null and the run goes on unsigned. Past
  // this point a null key means that opening failed, and the run stops.
  if (!commandLine.parser.isSet(commandLine.signing.signKey))
    return true;
  QString keyError;
  // The password comes through a callback that reads standard input, so a caller that pipes one in
  // must have it ready at this stage, before any packing starts.
  options->signKey = minisign::openSecretKey(commandLine.parser.value(commandLine.signing.signKey),
                                             minisign::passwordFromStandardInput, &keyError);
  if (!options->signKey)
    printError(keyError);
  return options->signKey != nullptr;
}

} // namespace

// Expects the program's name as the first argument, which QCommandLineParser skips.
// startApplication is not called here but handed to BuildRun, so help, version, --verify and
// refused command lines all return without it.
int runDepotBuild(const QStringList &arguments, const QString &applicationDirPath,
                  const std::function<void()> &startApplication) {
  CommandLine commandLine;
  // parse() is used instead of process(), which would print its own message and end the process;
  // this way the error gets the tool's prefix and status 2. It comes before the help test, so
  // --help beside an unknown option is still an error.
  if (!commandLine.parser.parse(arguments)) {
    printError(commandLine.parser.errorText());
    printLine(stderr, depotBuildUsage());
    return WrongCommandLine;
  }
  if (commandLine.parser.isSet(commandLine.help)) {
    printLine(stdout, helpText());
    return Built;
  }
  if (commandLine.parser.isSet(commandLine.version)) {
    printLine(stdout, QStringLiteral("depotBuild " ORV_ORVIA_VERSION));
    return Built;
  }
  if (commandLine.parser.isSet(commandLine.verify))
    return runVerifyMode(commandLine.parser.positionalArguments());
  BuildRunOptions options;
  // The order of these three steps decides which error is reported when several apply: a bad
  // --jobs is named before a refused platform tag, and no password is asked for until both have
  // passed.
  if (!buildOptions(commandLine, &options))
    return WrongCommandLine;
  if (!checkTarget(commandLine, &options))
    return Failed;
  if (!openSigningKey(commandLine, &options))
    return Failed;
  options.beforeLoading = startApplication;
  return BuildRun(options, applicationDirPath).run();
}
