#include "DepotUploadRun.h"

#include <QDomDocument>

#include "ConsoleOutput.h"
#include "DescriptionMerge.h"
#include "LocalDescription.h"
#include "RemoteDescription.h"
#include "WebDavManager.h"
#include "uploadfolder.h"

void printUsage() {
  printLine(QStringLiteral("depotUpload pluginsPath serverURL base64EncodedCredentials [destinationPath]"));
  printLine(QStringLiteral("destinationPath defaults to pluginsPath"));
}

namespace {

void printSummary(const UploadTally &tally, int extraFailures) {
  printLine(QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures")
                .arg(tally.filesUploaded)
                .arg(tally.foldersCreated)
                .arg(tally.failures() + extraFailures));
}

} // namespace

int runDepotUpload(const QStringList &arguments, int transferTimeout) {
  if (arguments.size() < 3) {
    printUsage();
    return UsageShown;
  }
  const QString pluginsPath = arguments.at(0);
  const QString serverURL = arguments.at(1);
  const QString credentials = arguments.at(2);
  const QString destinationPath = arguments.size() > 3 ? arguments.at(3) : pluginsPath;

  WebDavManager manager(QStringLiteral("webdav.") + serverURL, destinationPath, credentials);
  manager.setTransferTimeout(transferTimeout);

  // The local description is read and checked before anything is sent: a
  // broken one stops the run and stays as it is.
  LocalDescription local(pluginsPath);
  if (!local.load()) {
    printLine(local.errorString());
    return SomethingFailed;
  }

  const RemoteFetch remote = fetchRemoteDescription(remoteDescriptionUrl(serverURL, destinationPath), transferTimeout);
  // Uploading now would replace the published entries by ours without them.
  if (remote.failed()) {
    printLine(QStringLiteral("error: ") + remote.error);
    printLine(QStringLiteral("the published description could not be fetched: nothing is sent, ") + local.path() +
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
    printLine(QStringLiteral("remote description not merged: ") + refusal);

  // A description that could not be written is never uploaded: the old one
  // on the server would be replaced by one that lacks its entries.
  if (!local.save()) {
    printLine(local.errorString() + QStringLiteral("; the file is left as it is and nothing is sent"));
    printSummary(manager.tally(), 1);
    return SomethingFailed;
  }

  uploadfolder(pluginsPath, manager);

  const UploadTally &tally = manager.tally();
  printSummary(tally, 0);
  return tally.failures() == 0 ? PublishedEverything : SomethingFailed;
}
