#include "DepotUploadRun.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <minisign/RepositorySigning.h>
#include <minisign/SecretKey.h>
#include <minisign/TrustedComment.h>

#include <unistd.h>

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

const char ChecksumsFile[] = "SHA256SUMS";
// A published SHA256SUMS past this is refused unread: a million archives' lines take 100 MB.
constexpr qint64 MaximumPublishedChecksums = qint64(64) * 1024 * 1024;
// depotBuild holds this in the folder's root while a run changes the folder.
const char IncompleteMark[] = ".depotbuild-incomplete";

// Below this a rate says more about latency than about the line.
constexpr qint64 RateShownFrom = 1024 * 1024;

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
    printErrorLine(ours(published.error) + QStringLiteral(": nothing of it is trusted, every archive is sent"));
  } else if (published.fetched()) {
    checksums.publishedLines = parseChecksumLines(published.body);
  } else if (published.failed()) {
    printErrorLine(ours(published.error + QStringLiteral("; every archive is sent")));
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
    printErrorLine(ours(error));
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
    printErrorLine(ours(QStringLiteral("pluginsPath \"%1\": %2")
                            .arg(run.pluginsPath,
                                 folder.exists() ? QStringLiteral("not a folder") : QStringLiteral("no such folder"))));
    return false;
  }
  // A folder that an interrupted depotBuild run left behind may hold archives,
  // checksums and a catalogue that disagree.
  if (QFileInfo::exists(run.pluginsPath + QLatin1Char('/') + QLatin1String(IncompleteMark))) {
    printErrorLine(ours(QStringLiteral("%1 holds %2: a depotBuild run on it did not finish, so it is not "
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
    printErrorLine(ours(run.local->errorString()));
  // depotBuild names its catalogue server.xml.
  const QString built = QStringLiteral("server.xml");
  if (run.local->openFailed() && run.options.catalogue != built &&
      QFileInfo::exists(run.pluginsPath + QLatin1Char('/') + built))
    printErrorLine(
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
    printErrorLine(ours(QStringLiteral("could not read %1: %2")
                            .arg(run.local->path(), error.isEmpty() ? localFile.errorString() : error)));
    return false;
  }
  if (run.remoteMerged) {
    run.remoteBody->seek(0);
    scanWithdrawals(*run.remoteBody, requests, &remote, nullptr);
  }
  run.withdrawals = WithdrawalPlan(requests, local, remote);
  for (const QString &text : run.withdrawals.unmatched())
    printErrorLine(ours(QStringLiteral("--withdraw %1: neither the local nor the published catalogue has "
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
    printErrorLine(ours(QStringLiteral("could not make a temporary file in %1 for the published description: %2")
                            .arg(QDir::tempPath(), run.remoteBody->errorString())));
    printErrorLine(ours(QStringLiteral("nothing is sent, ")) + run.local->path() + QStringLiteral(" is left as it is"));
    return false;
  }
  ::unlink(QFile::encodeName(run.remoteBody->fileName()).constData());
  const RemoteFetch remote =
      fetchRemoteDescription(run.manager->client(), run.siteFile(run.options.catalogue), *run.remoteBody);
  // Uploading now would replace the published entries by ours without them.
  if (remote.failed()) {
    printErrorLine(ours(remote.error));
    printErrorLine(ours(QStringLiteral("the published description could not be fetched: nothing is sent, ")) +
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
    printErrorLine(ours(QStringLiteral("remote description not merged: ")) + refusal);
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
    printErrorLine(ours(run.local->errorString()) + QStringLiteral("; the file is left as it is and nothing is sent"));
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
      printErrorLine(ours(indexError) + QStringLiteral("; the endpoints parse the catalogue instead"));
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
    printErrorLine(ours(QStringLiteral("not deleting %1 on the server: the publication before it failed")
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
    printErrorLine(ours(QStringLiteral("--sign-key: %1/%2 is missing; depotBuild writes it: nothing is sent")
                            .arg(run.pluginsPath, QLatin1String(ChecksumsFile))));
    return false;
  }
  const RemoteFetch published =
      fetchRemoteDescription(run.manager->client(), run.siteFile(QLatin1String(SignatureFile)), 65536);
  if (published.failed()) {
    printErrorLine(ours(published.error));
    printErrorLine(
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
