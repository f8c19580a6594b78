#include "DepotUploadRun.h"

#include <QCommandLineParser>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cstdio>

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

void printToStandardError(const QString &line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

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

void printSummary(const UploadTally &tally, int extraFailures) {
  printLine(QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures")
                .arg(tally.filesUploaded)
                .arg(tally.foldersCreated)
                .arg(tally.failures() + extraFailures));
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
  parser.addOption(helpOption);
  parser.addOption(versionOption);
  parser.addOption(progressOption);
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
  // Scripts reading stdout see only the fixed lines unless they ask for more.
  const bool progress = parser.isSet(progressOption) || ::isatty(STDOUT_FILENO) == 1;
  return runDepotUpload(positional, transferTimeout, progress);
}

int runDepotUpload(const QStringList &arguments, int transferTimeout, bool progress) {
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
    printLine(ours(QStringLiteral("pluginsPath \"%1\": %2")
                       .arg(pluginsPath, folder.exists() ? QStringLiteral("not a folder") : QStringLiteral("no such folder"))));
    return SomethingFailed;
  }

  WebDavManager manager(QStringLiteral("webdav.") + serverURL, destinationPath, credentials);
  manager.setTransferTimeout(transferTimeout);
  manager.setProgressLines(progress, RateShownFrom);

  // The local description is read and checked before anything is sent: a
  // broken one stops the run and stays as it is.
  LocalDescription local(pluginsPath);
  if (!local.load()) {
    printLine(local.openFailed() ? local.errorString() : ours(local.errorString()));
    return SomethingFailed;
  }

  const RemoteFetch remote = fetchRemoteDescription(remoteDescriptionUrl(serverURL, destinationPath), transferTimeout);
  // Uploading now would replace the published entries by ours without them.
  if (remote.failed()) {
    printLine(QStringLiteral("error: ") + remote.error);
    printLine(ours(QStringLiteral("the published description could not be fetched: nothing is sent, ")) + local.path() +
              QStringLiteral(" is left as it is"));
    printSummary(manager.tally(), 1);
    return SomethingFailed;
  }

  const QStringList pluginList = pluginNames(local.document());
  printLine(upToFirstZero(remote.body));
  // Nothing published yet, or text that is not a description (or declares a
  // document type): nothing to take over, and nothing to report.
  QDomDocument remoteDocument;
  QString refusal;
  const DescriptionParse parse =
      remote.fetched() ? parseUntrustedDescription(remote.body, remoteDocument, &refusal) : DescriptionParse::NotWellFormed;
  if (parse == DescriptionParse::Parsed)
    mergeRemotePlugins(local.document(), pluginList, remoteDocument);
  else if (parse == DescriptionParse::NestedTooDeep)
    printLine(ours(QStringLiteral("remote description not merged: ")) + refusal);

  // A description that could not be written is never uploaded: the old one
  // on the server would be replaced by one that lacks its entries.
  if (!local.save()) {
    printLine(ours(local.errorString()) + QStringLiteral("; the file is left as it is and nothing is sent"));
    printSummary(manager.tally(), 1);
    return SomethingFailed;
  }

  uploadfolder(pluginsPath, manager);

  const UploadTally &tally = manager.tally();
  printSummary(tally, 0);
  return tally.failures() == 0 ? PublishedEverything : SomethingFailed;
}
