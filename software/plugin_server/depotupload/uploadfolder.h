#ifndef UPLOADFOLDER_H
#define UPLOADFOLDER_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class WebDavManager;

// Mirrors the local folder origin onto the server, depth first: the folder is
// created when missing, its files are uploaded in name order (ignoring case),
// then each subfolder follows. origin is also the remote path below the base
// path. Hidden entries and symbolic links are left out. With more than one job
// on the manager the PUTs overlap; it returns when all have ended.
void uploadfolder(const QString &origin, WebDavManager &manager);

// "<64 hex>  <path>" lines (sha256sum's format) as path -> lower-case hash.
QMap<QString, QByteArray> parseChecksums(const QByteArray &text);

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
};

// Like uploadfolder, but: archives ("data-*.zip" below the top folder) whose
// local hash equals the published one and whose remote copy has the local size
// are left out ("unchanged PATH"); each uploaded archive's size is confirmed
// on the server; then the other files follow, then the catalogues and
// SHA256SUMS, the latter only when no archive failed.
void uploadChangedOnly(const QString &origin, WebDavManager &manager, ChangedOnlyPlan &plan);

#endif
