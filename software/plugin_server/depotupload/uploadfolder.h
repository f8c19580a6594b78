#ifndef UPLOADFOLDER_H
#define UPLOADFOLDER_H

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

class WebDavManager;

// The name of the manifest of a repository's archives, in its top folder.
extern const char ChecksumsFileName[];

// One valid "<64 hex>  <path>" line (sha256sum's format); the hash in lower case.
struct ChecksumLine {
  QString name;
  QByteArray hash;
};
// The valid lines in their order. A line with a zero byte or that is otherwise
// not of the format is left out; so is every line of a name listed more than
// once, whose hash is then unknown.
QVector<ChecksumLine> parseChecksumLines(const QByteArray &text);
// The same as name -> hash.
QMap<QString, QByteArray> parseChecksums(const QByteArray &text);

// The SHA256SUMS of the top folder is ours, not part of the mirror: it goes up
// last, and only once every archive it names is confirmed on the server in this
// run, merged with the published lines for archives that the folder lacks (as
// the catalogue merge keeps the published entries). The local file is never
// rewritten: it keeps describing the local folder alone.
struct ChecksumsPublication {
  // No local SHA256SUMS: nothing to publish.
  bool present = false;
  QByteArray localText;
  QMap<QString, QByteArray> localSums;
  // The published lines; publishedKnown is false when the published file could
  // not be read (a failed fetch), so that sending ours would drop its lines.
  QVector<ChecksumLine> publishedLines;
  bool publishedKnown = true;
  // Paths below the top folder that reached the server in this run, filled in by the walk.
  QSet<QString> confirmed;
  // Lines appended to the merged text (the catalogues, when the list is signed).
  QByteArray vouchedLines;
  // After publishChecksums: whether it was sent, and the text that went up.
  bool sent = false;
  QByteArray sentText;
  // Folders of the top folder that are withdrawn: never sent, and no line of
  // either file below them is published.
  QStringList withdrawnFolders;
};

// Leaves out the local lines below checksums.withdrawnFolders.
void withholdWithdrawn(ChecksumsPublication &checksums);

// The text to publish: the local file, then the published lines for names that
// neither the local file nor the folder top holds.
QByteArray mergedChecksums(const ChecksumsPublication &checksums, const QString &top);

// Mirrors the local folder origin onto the server, depth first: the folder is
// created when missing, its files are uploaded in name order (ignoring case),
// then each subfolder follows. origin is also the remote path below the base
// path. Hidden entries and symbolic links are left out. With more than one job
// on the manager the PUTs overlap; it returns when all have ended. With
// checksums, the top folder's SHA256SUMS is left to publishChecksums.
void uploadfolder(const QString &origin, WebDavManager &manager, ChecksumsPublication *checksums = nullptr);

// Sends the merged SHA256SUMS when everything it names is confirmed, else
// prints why it is held back.
void publishChecksums(const QString &origin, WebDavManager &manager, ChecksumsPublication &checksums);

// A publication that sends only the archives that changed, in an order in
// which no catalogue or manifest names an archive that is not on the server yet.
struct ChangedOnlyPlan {
  // Hashes by path below the repository folder: the local SHA256SUMS and the published one.
  QMap<QString, QByteArray> localSums;
  QMap<QString, QByteArray> publishedSums;
  // Files of the repository folder that go last (catalogues, their index), SHA256SUMS after them.
  QStringList catalogueNames;
  // Filled in by the walk.
  int unchanged = 0;
  bool cataloguesHeldBack = false;
};

// Like uploadfolder, but: archives ("data-*.zip" below the top folder) whose
// local hash equals the published one and whose remote copy has the local size
// are left out ("unchanged PATH"); each uploaded archive's size is confirmed
// on the server; then the other files follow, then the catalogues and
// SHA256SUMS, the catalogues only when no folder test and no archive failed.
void uploadChangedOnly(const QString &origin, WebDavManager &manager, ChangedOnlyPlan &plan,
                       ChecksumsPublication &checksums);

#endif
