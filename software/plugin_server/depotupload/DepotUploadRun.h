#ifndef DEPOTUPLOADRUN_H
#define DEPOTUPLOADRUN_H

#include <QStringList>

// depotUpload's exit statuses.
enum DepotUploadStatus {
  PublishedEverything = 0,
  SomethingFailed = 1,
  UsageShown = 2,
};

// Prints the two usage lines on standard output, or on standard error.
void printUsage(bool onStandardError = false);

// The whole command line, program name first: --help, --version, --progress,
// "-" for credentials read from standard input, then runDepotUpload.
int runDepotUploadCommandLine(const QStringList &arguments, int transferTimeout);

// One publication: merge the published description into the local one,
// rewrite it, mirror the folder. arguments: pluginsPath, serverURL,
// base64EncodedCredentials and, optionally, destinationPath; later ones are
// ignored. transferTimeout: ms without any byte moving after which a request
// gives up. progress: lines with bytes and rate for large files. Needs a QCoreApplication.
int runDepotUpload(const QStringList &arguments, int transferTimeout, bool progress = false);

#endif
