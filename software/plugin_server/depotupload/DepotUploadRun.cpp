#include "DepotUploadRun.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <minisign/RepositorySigning.h>
#include <minisign/SecretKey.h>
#include <minisign/SigningOptions.h>
#include <minisign/TrustedComment.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "CatalogueIndex.h"
#include "ConsoleOutput.h"
#include "DescriptionMerge.h"
#include "LocalDescription.h"
#include "RemoteDescription.h"
#include "UploadReport.h"
#include "WebDavManager.h"
#include "Withdrawal.h"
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
                            machine can read a command line, not the input),
                            where "user:password" itself is taken as well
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
  --webdav-url URL          the WebDAV area instead of https://webdav.<serverURL>:443
                            (http or https, any host, port and path; the path
                            comes before destinationPath)
  --site-url URL            the published site instead of http://www.<serverURL>
  --ca-cert FILE            trust the CA certificates of this PEM file besides
                            the system's
  --netrc FILE              credentials from this netrc file (give "" as
                            base64EncodedCredentials)
  --dry-run                 make the reads (published catalogue, SHA256SUMS,
                            folder tests), change nothing here or on the
                            server, and print each request that would
  --verbose                 a server's whole error text, not its first line
  --withdraw NAME[@RELEASE] take the plug-in (one release of it) off the site:
                            its entry leaves the merged catalogue, which
                            remembers it so that no later merge brings it
                            back; once that catalogue is published its
                            folder is deleted on the server and SHA256SUMS
                            loses its lines (repeatable)
  --strict                  a published description nested too deep to merge
                            or a published SHA256SUMS too large to trust fails
                            the run too
  --sign-key FILE           sign the published SHA256SUMS with this minisign
                            secret key (made by minisign -G) and send the
                            signature, SHA256SUMS.minisig, last; with
                            --sign-key the list also names the catalogue files.
                            A password-protected key's password is read from
                            standard input (the line after the credentials
                            when those come from there too)
  --valid-for DAYS          the signature's expiry (default 30 days)
  --repository-name NAME    the name in the signature (default: the published
                            folder's URL)
  --                        every later argument is positional, even one that
                            starts with "-"

Output: one line per event on standard output; the last line sums up the run:
"summary: N files uploaded, N folders created, N failures". The tool's own
messages ("depotUpload: ...") go to standard error.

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

// One line from standard input, surrounding white space (and the line feed)
// removed: "user:password" or its Base64 form, which never holds a colon.
bool readCredentials(QString *credentials) {
  QFile input;
  // Unbuffered: a key's password may follow on the next line.
  if (!input.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered))
    return false;
  const QByteArray line = input.readLine().trimmed();
  *credentials = QString::fromLatin1(line.contains(':') ? line.toBase64() : line);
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
// tooLarge tells whether the published one was refused unread.
ChecksumsPublication prepareChecksums(const QString &pluginsPath, const QUrl &publishedUrl, WebDavManager &manager,
                                      bool *tooLarge) {
  ChecksumsPublication checksums;
  QFile localSums(pluginsPath + QLatin1Char('/') + QLatin1String(ChecksumsFile));
  if (!localSums.open(QIODevice::ReadOnly))
    return checksums;
  checksums.present = true;
  checksums.localText = localSums.readAll();
  checksums.localSums = parseChecksums(checksums.localText);
  const RemoteFetch published = fetchRemoteDescription(manager.client(), publishedUrl, MaximumPublishedChecksums);
  *tooLarge = published.tooLarge;
  if (published.tooLarge) {
    printToStandardError(ours(published.error) + QStringLiteral(": nothing of it is trusted, every archive is sent"));
  } else if (published.fetched()) {
    checksums.publishedLines = parseChecksumLines(published.body);
  } else if (published.failed()) {
    printToStandardError(ours(published.error + QStringLiteral("; every archive is sent")));
    checksums.publishedKnown = false;
  }
  return checksums;
}

const char SignatureFile[] = "SHA256SUMS.minisig";

// sha256sum's lines for the files that exist among paths, named below top.
QByteArray checksumLines(const QString &top, const QStringList &paths) {
  QByteArray lines;
  for (const QString &path : paths) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      continue;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    lines += hash.result().toHex() + "  " + QDir(top).relativeFilePath(path).toUtf8() + '\n';
  }
  return lines;
}

// Signs the SHA256SUMS that went up and sends its signature, the run's very last file.
bool publishSignature(const QString &top, WebDavManager &manager, const ChecksumsPublication &checksums,
                      const UploadOptions &options, qint64 serial, const QString &publishedUrl) {
  if (!checksums.sent) {
    printLine(QStringLiteral("not sending %1: %2 was not sent")
                  .arg(QLatin1String(SignatureFile), QLatin1String(ChecksumsFile)));
    return false;
  }
  const QString name = options.repositoryName.isEmpty() ? publishedUrl : options.repositoryName;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  QByteArray signature;
  QString error;
  if (!minisign::signRepositoryList(*options.signKey, checksums.sentText, name, serial, now, options.validDays,
                                    &signature, &error)) {
    printToStandardError(ours(error));
    return false;
  }
  QBuffer body(&signature);
  body.open(QIODevice::ReadOnly);
  if (!manager.putFile(top + QLatin1Char('/') + QLatin1String(SignatureFile), &body))
    return false;
  printLine(QStringLiteral("signed %1: serial %2, valid until %3")
                .arg(QLatin1String(ChecksumsFile))
                .arg(serial)
                .arg(now.addDays(options.validDays).toString(Qt::ISODate)));
  return true;
}

// One publication's state, passed from phase to phase.
struct Run {
  Run(const QStringList &arguments, const UploadOptions &options)
      : options(options), pluginsPath(arguments.at(0)), serverURL(arguments.at(1)), credentials(arguments.at(2)),
        destinationPath(arguments.size() > 3 ? arguments.at(3) : pluginsPath) {}

  const UploadOptions &options;
  const QString pluginsPath;
  const QString serverURL;
  const QString credentials;
  const QString destinationPath;
  UploadReport report;
  std::unique_ptr<WebDavManager> manager;
  std::unique_ptr<LocalDescription> local;
  ChecksumsPublication checksums;
  QString indexPath;
  // The published catalogue as fetched, in a file that has no name any more, so
  // that nothing of it stays behind whatever way the run ends; null when it is
  // not one to merge.
  std::unique_ptr<QTemporaryFile> remoteBody;
  bool remoteMerged = false;
  WithdrawalPlan withdrawals;
  QVector<WithdrawnEntry> withdrawn;
  // Folders of withdrawn entries, deleted on the server once the catalogue without them is there.
  QStringList withdrawnFolders;
  // With --sign-key: the serial of this run's signature.
  qint64 serial = 0;
  int extraFailures = 0;

  int failures() const { return manager->tally().failures() + extraFailures; }
  // A file of the published folder, on the site.
  QUrl siteFile(const QString &name) const {
    return options.siteUrl.isEmpty() ? remoteFileUrl(serverURL, destinationPath, name)
                                     : remoteFileUrl(options.siteUrl, destinationPath, name);
  }
  int status() const { return failures() == 0 ? PublishedEverything : SomethingFailed; }
};

// The folder exists and no depotBuild run on it is unfinished.
bool checkFolder(const Run &run) {
  const QFileInfo folder(run.pluginsPath);
  if (!folder.isDir()) {
    printToStandardError(ours(QStringLiteral("pluginsPath \"%1\": %2")
                                  .arg(run.pluginsPath, folder.exists() ? QStringLiteral("not a folder")
                                                                        : QStringLiteral("no such folder"))));
    return false;
  }
  // A folder that an interrupted depotBuild run left behind may hold archives,
  // checksums and a catalogue that disagree.
  if (QFileInfo::exists(run.pluginsPath + QLatin1Char('/') + QLatin1String(IncompleteMark))) {
    printToStandardError(ours(QStringLiteral("%1 holds %2: a depotBuild run on it did not finish, so it is not "
                                             "published; run depotBuild again")
                                  .arg(run.pluginsPath, QLatin1String(IncompleteMark))));
    return false;
  }
  return true;
}

void connect(Run &run, int transferTimeout) {
  run.manager = std::make_unique<WebDavManager>(QStringLiteral("webdav.") + run.serverURL, run.destinationPath,
                                                run.credentials, &run.report);
  run.manager->setTransferTimeout(transferTimeout);
  run.manager->setProgressLines(run.options.progress, RateShownFrom);
  run.manager->setJobs(run.options.jobs);
  if (!run.options.webdavUrl.isEmpty())
    run.manager->setServer(run.options.webdavUrl);
  if (!run.options.caCertificates.isEmpty())
    run.manager->client().setCaFile(run.options.caCertificates);
  if (!run.options.netrc.isEmpty())
    run.manager->client().setNetrcFile(run.options.netrc);
  run.manager->setDryRun(run.options.dryRun);
  run.report.setVerbose(run.options.verbose);
}

// The local description is read and checked before anything is sent: a
// broken one stops the run and stays as it is.
bool loadLocal(Run &run) {
  run.local = std::make_unique<LocalDescription>(run.pluginsPath, run.options.catalogue);
  if (run.local->load())
    return true;
  // The fixed line of a file that does not open stays where it was; ours go to standard error.
  if (run.local->openFailed())
    printLine(run.local->errorString());
  else
    printToStandardError(ours(run.local->errorString()));
  // depotBuild names its catalogue server.xml.
  const QString built = QStringLiteral("server.xml");
  if (run.local->openFailed() && run.options.catalogue != built &&
      QFileInfo::exists(run.pluginsPath + QLatin1Char('/') + built))
    printToStandardError(
        ours(QStringLiteral("%1/%2 is there: to publish it, use --catalogue %2").arg(run.pluginsPath, built)));
  return false;
}

// Finds what the requests and the records of both descriptions withdraw, and
// says which entries leave. Both are read as streams; the merge leaves them out.
bool planWithdrawals(Run &run) {
  QVector<WithdrawalRequest> requests;
  for (const QString &text : run.options.withdrawals)
    requests << WithdrawalRequest::fromText(text);
  QFile localFile(run.local->path());
  CatalogueWithdrawals local;
  CatalogueWithdrawals remote;
  QString error;
  if (!localFile.open(QIODevice::ReadOnly) || !scanWithdrawals(localFile, requests, &local, &error)) {
    printToStandardError(ours(QStringLiteral("could not read %1: %2")
                                  .arg(run.local->path(), error.isEmpty() ? localFile.errorString() : error)));
    return false;
  }
  if (run.remoteMerged) {
    run.remoteBody->seek(0);
    scanWithdrawals(*run.remoteBody, requests, &remote, nullptr);
  }
  run.withdrawals = WithdrawalPlan(requests, local, remote);
  for (const QString &text : run.withdrawals.unmatched())
    printToStandardError(ours(QStringLiteral("--withdraw %1: neither the local nor the published catalogue has "
                                             "such an entry")
                                  .arg(text)));
  // A request that names nothing is a mistake: nothing else is done on its word.
  if (!run.withdrawals.unmatched().isEmpty())
    return false;
  if (run.withdrawals.isEmpty())
    return true;
  WithdrawnEntries fromLocal;
  WithdrawnEntries fromRemote;
  localFile.seek(0);
  findWithdrawn(localFile, run.withdrawals, &fromLocal, nullptr);
  if (run.remoteMerged) {
    run.remoteBody->seek(0);
    findWithdrawn(*run.remoteBody, run.withdrawals, &fromRemote, nullptr);
  }
  run.withdrawn = fromLocal.entries + fromRemote.entries;
  run.local->setWithdrawals(&run.withdrawals, fromLocal.namesGone, run.withdrawn);
  QStringList shown;
  for (const WithdrawnEntry &entry : qAsConst(run.withdrawn)) {
    const QString line =
        (entry.requested ? QStringLiteral("withdrawing plugin: ") : QStringLiteral("discarding withdrawn plugin: ")) +
        entry.name + QStringLiteral(" (release ") + entry.release + QLatin1Char(')');
    if (!shown.contains(line))
      printLine(line);
    shown << line;
  }
  return true;
}

// Fetches the published description and plans what the merge takes over and leaves out.
bool mergePublished(Run &run) {
  // A large catalogue is never held in memory: it goes to a file as it comes.
  run.remoteBody = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/depotUpload-XXXXXX.xml"));
  if (!run.remoteBody->open()) {
    printToStandardError(ours(QStringLiteral("could not make a temporary file in %1 for the published description: %2")
                                  .arg(QDir::tempPath(), run.remoteBody->errorString())));
    printToStandardError(ours(QStringLiteral("nothing is sent, ")) + run.local->path() +
                         QStringLiteral(" is left as it is"));
    return false;
  }
  ::unlink(QFile::encodeName(run.remoteBody->fileName()).constData());
  const RemoteFetch remote =
      fetchRemoteDescription(run.manager->client(), run.siteFile(run.options.catalogue), *run.remoteBody);
  // Uploading now would replace the published entries by ours without them.
  if (remote.failed()) {
    printToStandardError(ours(remote.error));
    printToStandardError(ours(QStringLiteral("the published description could not be fetched: nothing is sent, ")) +
                         run.local->path() + QStringLiteral(" is left as it is"));
    return false;
  }
  printLinesOf(*run.remoteBody);
  // Nothing published yet, or text that is not a description (or declares a
  // document type): nothing to take over, and nothing to report.
  QString refusal;
  const DescriptionParse parse =
      remote.fetched() ? checkUntrustedDescription(*run.remoteBody, &refusal) : DescriptionParse::NotWellFormed;
  run.remoteMerged = parse == DescriptionParse::Parsed;
  if (!run.remoteMerged)
    run.remoteBody.reset();
  if (!planWithdrawals(run))
    return false;
  if (parse == DescriptionParse::NestedTooDeep) {
    printToStandardError(ours(QStringLiteral("remote description not merged: ")) + refusal);
    run.extraFailures += run.options.strict ? 1 : 0;
  }
  return true;
}

// The merge happens as the file is rewritten (in a dry run, into nothing). A
// description that could not be written is never uploaded: the old one on the
// server would be replaced by one that lacks its entries. The compiled index
// beside it describes its old bytes: it is rewritten from the new ones.
bool saveLocal(Run &run) {
  run.indexPath = CatalogueIndex::indexPathFor(run.local->path());
  QIODevice *remote = run.remoteMerged ? run.remoteBody.get() : nullptr;
  const bool merged = run.options.dryRun ? run.local->preview(remote) : run.local->save(remote);
  for (const RemotePlugin &plugin : run.local->outcome().decisions)
    printLine((plugin.kept ? QStringLiteral("keeping remote plugin: ") : QStringLiteral("discarding remote plugin: ")) +
              plugin.name);
  if (!merged) {
    printToStandardError(ours(run.local->errorString()) +
                         QStringLiteral("; the file is left as it is and nothing is sent"));
    return false;
  }
  run.withdrawnFolders = foldersToDelete(run.withdrawn, run.local->outcome().pathsInUse);
  // Nothing changes here either.
  if (run.options.dryRun)
    return true;
  const QString legacyIndexPath =
      QFileInfo(run.indexPath).absolutePath() + QLatin1Char('/') + CatalogueIndex::legacyIndexFileName();
  // An earlier release's index says the folder is one with an index: today's replaces it.
  if (QFileInfo::exists(run.indexPath) || QFileInfo::exists(legacyIndexPath)) {
    QString indexError;
    if (!CatalogueIndex::writeIndex(run.local->path(), &indexError)) {
      printToStandardError(ours(indexError) + QStringLiteral("; the endpoints parse the catalogue instead"));
      ++run.extraFailures;
    }
  }
  return true;
}

// Held back with nothing else failed (it names an archive the folder lacks): the site is not complete.
void countChecksumsHeldBack(Run &run) {
  if (run.checksums.present && !run.checksums.sent && run.failures() == 0)
    ++run.extraFailures;
}

// Once the catalogue that no longer names them is published, and nothing failed.
void deleteWithdrawn(Run &run) {
  if (run.withdrawnFolders.isEmpty())
    return;
  if (run.failures() > 0) {
    printToStandardError(ours(QStringLiteral("not deleting %1 on the server: the publication before it failed")
                                  .arg(run.withdrawnFolders.join(QStringLiteral(", ")))));
    return;
  }
  for (const QString &folder : qAsConst(run.withdrawnFolders))
    run.manager->deleteFolder(run.pluginsPath + QLatin1Char('/') + folder);
}

// With --sign-key: the signature of what went up, sent after it.
void signPublication(Run &run) {
  if (run.options.signKey && !run.options.dryRun &&
      !publishSignature(run.pluginsPath, *run.manager, run.checksums, run.options, run.serial,
                        run.siteFile(QString()).toString()))
    ++run.extraFailures;
}

// One more than the published serial, so that clients take this list over the last one.
bool prepareSignature(Run &run) {
  if (!run.options.signKey)
    return true;
  if (!run.checksums.present) {
    printToStandardError(ours(QStringLiteral("--sign-key: %1/%2 is missing; depotBuild writes it: nothing is sent")
                                  .arg(run.pluginsPath, QLatin1String(ChecksumsFile))));
    return false;
  }
  const RemoteFetch published =
      fetchRemoteDescription(run.manager->client(), run.siteFile(QLatin1String(SignatureFile)), 65536);
  if (published.failed()) {
    printToStandardError(ours(published.error));
    printToStandardError(
        ours(QStringLiteral("the published %1 could not be fetched, so its serial is unknown: nothing is sent")
                 .arg(QLatin1String(SignatureFile))));
    return false;
  }
  run.serial = (published.fetched() ? qMax<qint64>(minisign::serialOfSignature(published.body), 0) : 0) + 1;
  run.checksums.vouchedLines = checksumLines(run.pluginsPath, {run.local->path(), run.indexPath});
  return true;
}

int mirrorAll(Run &run) {
  uploadfolder(run.pluginsPath, *run.manager, &run.checksums);
  publishChecksums(run.pluginsPath, *run.manager, run.checksums);
  signPublication(run);
  countChecksumsHeldBack(run);
  deleteWithdrawn(run);
  printSummary(run.manager->tally(), run.extraFailures, &run.checksums);
  return run.status();
}

int mirrorChangedOnly(Run &run) {
  ChangedOnlyPlan plan;
  plan.catalogueNames =
      QStringList{run.options.catalogue, QFileInfo(run.indexPath).fileName(), QStringLiteral("serverDescription.xml"),
                  QStringLiteral("server.xml"), CatalogueIndex::indexFileName()};
  if (run.checksums.present) {
    plan.localSums = run.checksums.localSums;
    for (const ChecksumLine &line : qAsConst(run.checksums.publishedLines))
      plan.publishedSums.insert(line.name.startsWith(QLatin1String("./")) ? line.name.mid(2) : line.name, line.hash);
  } else {
    printLine(QStringLiteral("no local ") + QLatin1String(ChecksumsFile) + QStringLiteral(": every archive is sent"));
  }
  uploadChangedOnly(run.pluginsPath, *run.manager, plan, run.checksums);
  signPublication(run);
  countChecksumsHeldBack(run);
  deleteWithdrawn(run);
  const UploadTally &tally = run.manager->tally();
  printLine(QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures, %4 unchanged")
                .arg(tally.filesUploaded)
                .arg(tally.foldersCreated)
                .arg(run.failures())
                .arg(plan.unchanged) +
            checksumsHeldBack(&run.checksums));
  return run.status();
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

namespace {

// Every option of the tool, in one place.
struct CommandLine {
  QCommandLineParser parser;
  const QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")}};
  const QCommandLineOption version{QStringLiteral("version")};
  const QCommandLineOption progress{QStringLiteral("progress")};
  const QCommandLineOption jobs{QStringLiteral("jobs"), QString(), QStringLiteral("N"), QStringLiteral("1")};
  const QCommandLineOption changedOnly{QStringLiteral("changed-only")};
  const QCommandLineOption catalogue{QStringLiteral("catalogue"), QString(), QStringLiteral("NAME"),
                                     QStringLiteral("serverDescription.xml")};
  const QCommandLineOption webdavUrl{QStringLiteral("webdav-url"), QString(), QStringLiteral("URL")};
  const QCommandLineOption siteUrl{QStringLiteral("site-url"), QString(), QStringLiteral("URL")};
  const QCommandLineOption caCert{QStringLiteral("ca-cert"), QString(), QStringLiteral("FILE")};
  const QCommandLineOption netrc{QStringLiteral("netrc"), QString(), QStringLiteral("FILE")};
  const QCommandLineOption dryRun{QStringLiteral("dry-run")};
  const QCommandLineOption verbose{QStringLiteral("verbose")};
  const QCommandLineOption strict{QStringLiteral("strict")};
  const QCommandLineOption withdraw{QStringLiteral("withdraw"), QString(), QStringLiteral("NAME[@RELEASE]")};
  const minisign::SigningOptions signing;

  CommandLine() {
    for (const QCommandLineOption *option : {&help, &version, &progress, &jobs, &changedOnly, &catalogue, &webdavUrl,
                                             &siteUrl, &caCert, &netrc, &dryRun, &verbose, &strict, &withdraw})
      parser.addOption(*option);
    signing.addTo(parser);
  }
};

int usageError(const QString &message) {
  printToStandardError(ours(message));
  printUsage(true);
  return UsageShown;
}

// An address option's URL: http or https, a host, no query or fragment.
bool readServerUrl(const CommandLine &line, const QCommandLineOption &option, QUrl *url) {
  if (!line.parser.isSet(option))
    return true;
  *url = QUrl(line.parser.value(option), QUrl::StrictMode);
  return url->isValid() && (url->scheme() == QLatin1String("https") || url->scheme() == QLatin1String("http")) &&
         !url->host().isEmpty() && !url->hasQuery() && !url->hasFragment() && url->userInfo().isEmpty();
}

// -1 when the address and trust options are valid, else the exit status.
int readAddressOptions(const CommandLine &line, UploadOptions *options) {
  for (const auto &address :
       {std::make_pair(&line.webdavUrl, &options->webdavUrl), std::make_pair(&line.siteUrl, &options->siteUrl)})
    if (!readServerUrl(line, *address.first, address.second))
      return usageError(QStringLiteral("--%1 takes an http or https URL with a host and no query, not \"%2\"")
                            .arg(address.first->names().first(), line.parser.value(*address.first)));
  for (const auto &file :
       {std::make_pair(&line.caCert, &options->caCertificates), std::make_pair(&line.netrc, &options->netrc)}) {
    if (!line.parser.isSet(*file.first))
      continue;
    *file.second = line.parser.value(*file.first);
    if (!QFileInfo(*file.second).isFile() || !QFileInfo(*file.second).isReadable())
      return usageError(
          QStringLiteral("--%1: %2 is not a readable file").arg(file.first->names().first(), *file.second));
  }
  options->dryRun = line.parser.isSet(line.dryRun);
  options->verbose = line.parser.isSet(line.verbose);
  options->strict = line.parser.isSet(line.strict);
  options->withdrawals = line.parser.values(line.withdraw);
  for (const QString &text : qAsConst(options->withdrawals)) {
    const WithdrawalRequest request = WithdrawalRequest::fromText(text);
    if (request.name.isEmpty() || (!request.anyRelease && request.release.isEmpty()))
      return usageError(QStringLiteral("--withdraw takes NAME or NAME@RELEASE, not \"%1\"").arg(text));
  }
  return -1;
}

// The option values into options; -1 when they are all valid, else the exit status.
int readOptions(const CommandLine &line, UploadOptions *options) {
  // Scripts reading stdout see only the fixed lines unless they ask for more.
  options->progress = line.parser.isSet(line.progress) || ::isatty(STDOUT_FILENO) == 1;
  bool jobsValid = false;
  options->jobs = line.parser.value(line.jobs).toInt(&jobsValid);
  if (!jobsValid || options->jobs < 1 || options->jobs > MaxJobs)
    return usageError(QStringLiteral("--jobs takes a number from 1 to %1, not \"%2\"")
                          .arg(MaxJobs)
                          .arg(line.parser.value(line.jobs)));
  options->changedOnly = line.parser.isSet(line.changedOnly);
  options->catalogue = line.parser.value(line.catalogue);
  // A name, not a path: it lies in pluginsPath and beside the published catalogue.
  const QString &name = options->catalogue;
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
    return usageError(QStringLiteral("--catalogue takes a file name, not \"%1\"").arg(name));
  options->validDays = line.signing.validDays(line.parser);
  if (options->validDays == 0)
    return usageError(QStringLiteral("--valid-for takes a number of days from 1 to 3650, not \"%1\"")
                          .arg(line.parser.value(line.signing.validFor)));
  options->repositoryName = line.parser.value(line.signing.repositoryName);
  return readAddressOptions(line, options);
}

// -1 when the run is to go on with options and positional, else the exit status.
int parseCommandLine(const QStringList &arguments, UploadOptions *options, QStringList *positional) {
  CommandLine line;
  if (!line.parser.parse(arguments))
    return usageError(line.parser.errorText());
  if (line.parser.isSet(line.help)) {
    printLine(QString::fromLatin1(usageLine) + QString::fromUtf8(helpBody));
    return PublishedEverything;
  }
  if (line.parser.isSet(line.version)) {
    printLine(QStringLiteral("depotUpload " DEPOTUPLOAD_VERSION));
    return PublishedEverything;
  }
  *positional = line.parser.positionalArguments();
  if (positional->size() < 3) {
    printUsage();
    return UsageShown;
  }
  if (positional->at(2) == QLatin1String("-")) {
    QString credentials;
    if (!readCredentials(&credentials)) {
      printToStandardError(ours(QStringLiteral("no credentials on standard input")));
      return UsageShown;
    }
    (*positional)[2] = credentials;
  }
  const int status = readOptions(line, options);
  // Two sources of credentials would leave it open which one is sent.
  if (status < 0 && !options->netrc.isEmpty() && !positional->at(2).isEmpty())
    return usageError(QStringLiteral("with --netrc, give \"\" as base64EncodedCredentials"));
  // The key after the credentials: its password is the next line of standard input.
  if (status < 0 && line.parser.isSet(line.signing.signKey)) {
    QString keyError;
    options->signKey = minisign::openSecretKey(line.parser.value(line.signing.signKey),
                                               minisign::passwordFromStandardInput, &keyError);
    if (!options->signKey) {
      printToStandardError(ours(keyError));
      return SomethingFailed;
    }
  }
  return status;
}

} // namespace

int runDepotUploadCommandLine(const QStringList &arguments, int transferTimeout) {
  UploadOptions options;
  QStringList positional;
  const int parsed = parseCommandLine(arguments, &options, &positional);
  if (parsed >= 0)
    return parsed;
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
  Run run(arguments, options);
  if (!checkFolder(run))
    return SomethingFailed;
  connect(run, transferTimeout);
  if (!loadLocal(run))
    return SomethingFailed;
  if (!mergePublished(run) || !saveLocal(run)) {
    printSummary(run.manager->tally(), 1);
    return SomethingFailed;
  }
  bool checksumsTooLarge = false;
  run.checksums =
      prepareChecksums(run.pluginsPath, run.siteFile(QLatin1String(ChecksumsFile)), *run.manager, &checksumsTooLarge);
  run.extraFailures += run.options.strict && checksumsTooLarge ? 1 : 0;
  run.checksums.withdrawnFolders = run.withdrawnFolders;
  withholdWithdrawn(run.checksums);
  if (!prepareSignature(run))
    return SomethingFailed;
  return run.options.changedOnly ? mirrorChangedOnly(run) : mirrorAll(run);
}
