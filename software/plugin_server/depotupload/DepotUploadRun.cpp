#include "DepotUploadRun.h"

#include <QCommandLineParser>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cstdio>

#include "CatalogueIndex.h"
#include "ConsoleOutput.h"
#include "DescriptionMerge.h"
#include "LocalDescription.h"
#include "RemoteDescription.h"
#include "WebDavManager.h"
#include "uploadfolder.h"

namespace {

const char usageLine[] = "depotUpload pluginsPath serverURL base64EncodedCredentials [destinationPath]";
const char defaultLine[] = "destinationPath defaults to pluginsPath";

// Raw strings cannot pass through the QStringLiteral macro.
const char helpBody[] = R"help(

Publishes a repository folder: fetches the published
http://www.<serverURL><destinationPath>/serverDescription.xml, adds the
published entries that pluginsPath/serverDescription.xml lacks, rewrites that
file, then mirrors pluginsPath onto the WebDAV area
https://webdav.<serverURL>:443<destinationPath> (PROPFIND, MKCOL, PUT).

Arguments:
  pluginsPath               the local repository folder; also its path below
                            destinationPath on the server
  serverURL                 the server's bare host name
  base64EncodedCredentials  "user:password" in Base64, or "-" to read that
                            line from standard input (other users of the
                            machine can read a command line, not the input)
  destinationPath           the base path on the server; default: pluginsPath

Options:
  -h, --help                print this help and exit
  --version                 print the tool's name and version and exit
  --progress                bytes and rate of each file of 1 MiB or more, about
                            once a second and when it is done, also when
                            standard output is not a terminal
  --jobs N                  up to N transfers at once over N connections
                            (default 1: one request after the other); folders
                            are still created before anything inside them
  --changed-only            send a data archive only when its hash in the local
                            SHA256SUMS differs from the published SHA256SUMS
                            (fetched beside the published catalogue) or the
                            server lacks it; archives first, then the other
                            files, the catalogues and SHA256SUMS last
  --catalogue NAME          the catalogue to merge and publish (default
                            serverDescription.xml); with server.xml its
                            compiled index beside it is rewritten too
  --                        every later argument is positional, even one that
                            starts with "-"

Output: one line per event on standard output; the last line sums up the run:
"summary: N files uploaded, N folders created, N failures".

Exit status:
  0  every request succeeded
  1  pluginsPath or its description is missing, unreadable or not
     well-formed, or a request, a local file or the rewrite failed
  2  wrong command line: too few arguments, an unknown option, or no
     credentials on standard input)help";

// Our own messages carry the tool's name, as GNU tools' do; the fixed texts do not.
QString ours(const QString &message) { return QStringLiteral("depotUpload: ") + message; }

void printToStandardError(const QString &line) { printErrorLine(line); }

// More connections than this only queue at the server.
constexpr int MaxJobs = 64;
const char ChecksumsFile[] = "SHA256SUMS";
// A published SHA256SUMS past this is refused unread: a million archives' lines take 100 MB.
constexpr qint64 MaximumPublishedChecksums = qint64(64) * 1024 * 1024;
// depotBuild holds this in the folder's root while a run changes the folder.
const char IncompleteMark[] = ".depotbuild-incomplete";

// Below this a rate says more about latency than about the line.
constexpr qint64 RateShownFrom = 1024 * 1024;

// One line from standard input, surrounding white space (and the line feed) removed.
bool readCredentials(QString *credentials) {
  QFile input;
  if (!input.open(stdin, QIODevice::ReadOnly))
    return false;
  *credentials = QString::fromLatin1(input.readLine()).trimmed();
  return !credentials->isEmpty();
}

QString checksumsHeldBack(const ChecksumsPublication *checksums) {
  return checksums && checksums->present && !checksums->sent
             ? QStringLiteral(", ") + QLatin1String(ChecksumsFile) + QStringLiteral(" not sent")
             : QString();
}

void printSummary(const UploadTally &tally, int extraFailures, const ChecksumsPublication *checksums = nullptr) {
  printLine(QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures")
                .arg(tally.filesUploaded)
                .arg(tally.foldersCreated)
                .arg(tally.failures() + extraFailures) +
            checksumsHeldBack(checksums));
}

// The local SHA256SUMS and the published one, fetched beside the published
// catalogue and bounded; both absent when the folder has none.
ChecksumsPublication prepareChecksums(const QString &pluginsPath, const QString &serverURL,
                                      const QString &destinationPath, WebDavManager &manager) {
  ChecksumsPublication checksums;
  QFile localSums(pluginsPath + QLatin1Char('/') + QLatin1String(ChecksumsFile));
  if (!localSums.open(QIODevice::ReadOnly))
    return checksums;
  checksums.present = true;
  checksums.localText = localSums.readAll();
  checksums.localSums = parseChecksums(checksums.localText);
  const RemoteFetch published =
      fetchRemoteDescription(manager.client(), remoteFileUrl(serverURL, destinationPath, QLatin1String(ChecksumsFile)),
                             MaximumPublishedChecksums);
  if (published.tooLarge) {
    printLine(ours(published.error) + QStringLiteral(": nothing of it is trusted, every archive is sent"));
  } else if (published.fetched()) {
    checksums.publishedLines = parseChecksumLines(published.body);
  } else if (published.failed()) {
    printLine(QStringLiteral("error: ") + published.error + QStringLiteral("; every archive is sent"));
    checksums.publishedKnown = false;
  }
  return checksums;
}

} // namespace

void printUsage(bool onStandardError) {
  if (onStandardError) {
    printToStandardError(QString::fromLatin1(usageLine));
    printToStandardError(QString::fromLatin1(defaultLine));
    return;
  }
  printLine(QString::fromLatin1(usageLine));
  printLine(QString::fromLatin1(defaultLine));
}

int runDepotUploadCommandLine(const QStringList &arguments, int transferTimeout) {
  QCommandLineParser parser;
  const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption versionOption(QStringLiteral("version"));
  const QCommandLineOption progressOption(QStringLiteral("progress"));
  const QCommandLineOption jobsOption(QStringLiteral("jobs"), QString(), QStringLiteral("N"), QStringLiteral("1"));
  const QCommandLineOption changedOnlyOption(QStringLiteral("changed-only"));
  const QCommandLineOption catalogueOption(QStringLiteral("catalogue"), QString(), QStringLiteral("NAME"),
                                           QStringLiteral("serverDescription.xml"));
  parser.addOption(helpOption);
  parser.addOption(versionOption);
  parser.addOption(progressOption);
  parser.addOption(jobsOption);
  parser.addOption(changedOnlyOption);
  parser.addOption(catalogueOption);
  if (!parser.parse(arguments)) {
    printToStandardError(ours(parser.errorText()));
    printUsage(true);
    return UsageShown;
  }
  if (parser.isSet(helpOption)) {
    printLine(QString::fromLatin1(usageLine) + QString::fromUtf8(helpBody));
    return PublishedEverything;
  }
  if (parser.isSet(versionOption)) {
    printLine(QStringLiteral("depotUpload " DEPOTUPLOAD_VERSION));
    return PublishedEverything;
  }
  QStringList positional = parser.positionalArguments();
  if (positional.size() < 3) {
    printUsage();
    return UsageShown;
  }
  if (positional.at(2) == QLatin1String("-")) {
    QString credentials;
    if (!readCredentials(&credentials)) {
      printToStandardError(ours(QStringLiteral("no credentials on standard input")));
      return UsageShown;
    }
    positional[2] = credentials;
  }
  UploadOptions options;
  // Scripts reading stdout see only the fixed lines unless they ask for more.
  options.progress = parser.isSet(progressOption) || ::isatty(STDOUT_FILENO) == 1;
  bool jobsValid = false;
  options.jobs = parser.value(jobsOption).toInt(&jobsValid);
  if (!jobsValid || options.jobs < 1 || options.jobs > MaxJobs) {
    printToStandardError(ours(
        QStringLiteral("--jobs takes a number from 1 to %1, not \"%2\"").arg(MaxJobs).arg(parser.value(jobsOption))));
    printUsage(true);
    return UsageShown;
  }
  options.changedOnly = parser.isSet(changedOnlyOption);
  options.catalogue = parser.value(catalogueOption);
  // A name, not a path: it lies in pluginsPath and beside the published catalogue.
  if (options.catalogue.isEmpty() || options.catalogue.contains(QLatin1Char('/')) ||
      options.catalogue == QLatin1String(".") || options.catalogue == QLatin1String("..")) {
    printToStandardError(ours(QStringLiteral("--catalogue takes a file name, not \"%1\"").arg(options.catalogue)));
    printUsage(true);
    return UsageShown;
  }
  return runDepotUpload(positional, transferTimeout, options);
}

int runDepotUpload(const QStringList &arguments, int transferTimeout, bool progress) {
  UploadOptions options;
  options.progress = progress;
  return runDepotUpload(arguments, transferTimeout, options);
}

int runDepotUpload(const QStringList &arguments, int transferTimeout, const UploadOptions &options) {
  if (arguments.size() < 3) {
    printUsage();
    return UsageShown;
  }
  const QString pluginsPath = arguments.at(0);
  const QString serverURL = arguments.at(1);
  const QString credentials = arguments.at(2);
  const QString destinationPath = arguments.size() > 3 ? arguments.at(3) : pluginsPath;

  const QFileInfo folder(pluginsPath);
  if (!folder.isDir()) {
    printLine(ours(
        QStringLiteral("pluginsPath \"%1\": %2")
            .arg(pluginsPath, folder.exists() ? QStringLiteral("not a folder") : QStringLiteral("no such folder"))));
    return SomethingFailed;
  }

  // A folder that an interrupted depotBuild run left behind may hold archives,
  // checksums and a catalogue that disagree.
  if (QFileInfo::exists(pluginsPath + QLatin1Char('/') + QLatin1String(IncompleteMark))) {
    printToStandardError(ours(QStringLiteral("%1 holds %2: a depotBuild run on it did not finish, so it is not "
                                             "published; run depotBuild again")
                                  .arg(pluginsPath, QLatin1String(IncompleteMark))));
    return SomethingFailed;
  }

  WebDavManager manager(QStringLiteral("webdav.") + serverURL, destinationPath, credentials);
  manager.setTransferTimeout(transferTimeout);
  manager.setProgressLines(options.progress, RateShownFrom);
  manager.setJobs(options.jobs);

  // The local description is read and checked before anything is sent: a
  // broken one stops the run and stays as it is.
  LocalDescription local(pluginsPath, options.catalogue);
  if (!local.load()) {
    printLine(local.openFailed() ? local.errorString() : ours(local.errorString()));
    return SomethingFailed;
  }

  const RemoteFetch remote =
      fetchRemoteDescription(manager.client(), remoteFileUrl(serverURL, destinationPath, options.catalogue));
  // Uploading now would replace the published entries by ours without them.
  if (remote.failed()) {
    printLine(QStringLiteral("error: ") + remote.error);
    printLine(ours(QStringLiteral("the published description could not be fetched: nothing is sent, ")) + local.path() +
              QStringLiteral(" is left as it is"));
    printSummary(manager.tally(), 1);
    return SomethingFailed;
  }

  printLine(upToFirstZero(remote.body));
  // Nothing published yet, or text that is not a description (or declares a
  // document type): nothing to take over, and nothing to report.
  QString refusal;
  const DescriptionParse parse =
      remote.fetched() ? checkUntrustedDescription(remote.body, &refusal) : DescriptionParse::NotWellFormed;
  if (parse == DescriptionParse::NestedTooDeep)
    printLine(ours(QStringLiteral("remote description not merged: ")) + refusal);

  // The merge happens as the file is rewritten. A description that could not
  // be written is never uploaded: the old one on the server would be replaced
  // by one that lacks its entries.
  if (!local.save(parse == DescriptionParse::Parsed ? &remote.body : nullptr)) {
    printLine(ours(local.errorString()) + QStringLiteral("; the file is left as it is and nothing is sent"));
    printSummary(manager.tally(), 1);
    return SomethingFailed;
  }

  int extraFailures = 0;
  // The compiled index beside the catalogue describes its old bytes: it is rewritten from the new ones.
  const QString indexPath = CatalogueIndex::indexPathFor(local.path());
  const QString legacyIndexPath =
      QFileInfo(indexPath).absolutePath() + QLatin1Char('/') + CatalogueIndex::legacyIndexFileName();
  // An earlier release's index says the folder is one with an index: today's replaces it.
  if (QFileInfo::exists(indexPath) || QFileInfo::exists(legacyIndexPath)) {
    QString indexError;
    if (!CatalogueIndex::writeIndex(local.path(), &indexError)) {
      printLine(ours(indexError) + QStringLiteral("; the endpoints parse the catalogue instead"));
      ++extraFailures;
    }
  }

  ChecksumsPublication checksums = prepareChecksums(pluginsPath, serverURL, destinationPath, manager);
  if (!options.changedOnly) {
    uploadfolder(pluginsPath, manager, &checksums);
    publishChecksums(pluginsPath, manager, checksums);
    const UploadTally &tally = manager.tally();
    // Held back with nothing else failed (it names an archive the folder lacks): the site is not complete.
    if (checksums.present && !checksums.sent && tally.failures() + extraFailures == 0)
      ++extraFailures;
    printSummary(tally, extraFailures, &checksums);
    return tally.failures() + extraFailures == 0 ? PublishedEverything : SomethingFailed;
  }

  ChangedOnlyPlan plan;
  plan.catalogueNames =
      QStringList{options.catalogue, QFileInfo(indexPath).fileName(), QStringLiteral("serverDescription.xml"),
                  QStringLiteral("server.xml"), CatalogueIndex::indexFileName()};
  if (checksums.present) {
    plan.localSums = checksums.localSums;
    for (const ChecksumLine &line : qAsConst(checksums.publishedLines))
      plan.publishedSums.insert(line.name.startsWith(QLatin1String("./")) ? line.name.mid(2) : line.name, line.hash);
  } else {
    printLine(QStringLiteral("no local ") + QLatin1String(ChecksumsFile) + QStringLiteral(": every archive is sent"));
  }
  uploadChangedOnly(pluginsPath, manager, plan, checksums);

  const UploadTally &tally = manager.tally();
  if (checksums.present && !checksums.sent && tally.failures() + extraFailures == 0)
    ++extraFailures;
  printLine(QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures, %4 unchanged")
                .arg(tally.filesUploaded)
                .arg(tally.foldersCreated)
                .arg(tally.failures() + extraFailures)
                .arg(plan.unchanged) +
            checksumsHeldBack(&checksums));
  return tally.failures() + extraFailures == 0 ? PublishedEverything : SomethingFailed;
}
