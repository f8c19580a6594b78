#ifndef DEPOTUPLOADRUN_H
#define DEPOTUPLOADRUN_H

#include <QStringList>
#include <QUrl>

#include <memory>

namespace minisign {
class SecretKey;
}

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

// What the options choose beyond the default publication.
struct UploadOptions {
  bool progress = false;
  // Transfers at once; 1 sends every request in turn.
  int jobs = 1;
  // Only archives whose hash differs from the published SHA256SUMS, catalogues last.
  bool changedOnly = false;
  // The catalogue that is read, merged, rewritten, fetched and uploaded.
  QString catalogue = QStringLiteral("serverDescription.xml");
  // Signs the published SHA256SUMS (SHA256SUMS.minisig, sent last) when set; unlocked.
  std::shared_ptr<minisign::SecretKey> signKey;
  int validDays = 30;
  // The repository's name in the signature; default: the published folder's URL.
  QString repositoryName;
  // Instead of https://webdav.<serverURL>:443 and http://www.<serverURL>: scheme,
  // host, port and a path before destinationPath. Empty: derived from serverURL.
  QUrl webdavUrl;
  QUrl siteUrl;
  // Trusted besides the system's CAs.
  QString caCertificates;
  // Credentials for the WebDAV host from this file instead of the command line.
  QString netrc;
  // Reads only: nothing changes here or on the server; what would is printed.
  bool dryRun = false;
  // A server's whole error text instead of its first line.
  bool verbose = false;
  // What is otherwise only reported (a published description not merged, a
  // published SHA256SUMS too large to trust) fails the run too.
  bool strict = false;
  // --withdraw NAME or NAME@RELEASE, in the order given.
  QStringList withdrawals;
};
int runDepotUpload(const QStringList &arguments, int transferTimeout, const UploadOptions &options);

#endif
