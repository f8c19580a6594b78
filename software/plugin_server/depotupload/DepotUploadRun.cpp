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

int runDepotUpload(const QStringList &arguments) {
  if (arguments.size() < 3) {
    printUsage();
    return UsageShown;
  }
  const QString pluginsPath = arguments.at(0);
  const QString serverURL = arguments.at(1);
  const QString credentials = arguments.at(2);
  const QString destinationPath = arguments.size() > 3 ? arguments.at(3) : pluginsPath;

  WebDavManager manager(QStringLiteral("webdav.") + serverURL, destinationPath, credentials);

  // The local description is read and checked before anything is sent: a
  // broken one stops the run and stays as it is.
  LocalDescription local(pluginsPath);
  if (!local.load())
    return SomethingFailed;

  bool fetchTimedOut = false;
  const QByteArray remoteBody =
      fetchRemoteDescription(remoteDescriptionUrl(serverURL, destinationPath), manager.transferTimeout(), &fetchTimedOut);

  const QStringList pluginList = pluginNames(local.document());
  printLine(upToFirstZero(remoteBody));
  // Nothing published yet, an error page, or text that is not a description
  // (or declares a document type): nothing to take over, and nothing to report.
  QDomDocument remoteDocument;
  if (parseUntrustedDescription(remoteBody, remoteDocument) == DescriptionParse::Parsed)
    mergeRemotePlugins(local.document(), pluginList, remoteDocument);

  const bool saved = local.save();

  uploadfolder(pluginsPath, manager);

  const UploadTally &tally = manager.tally();
  const int failures = tally.failures() + (saved ? 0 : 1) + (fetchTimedOut ? 1 : 0);
  printLine(QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures")
                .arg(tally.filesUploaded)
                .arg(tally.foldersCreated)
                .arg(failures));
  return failures == 0 ? PublishedEverything : SomethingFailed;
}
