#ifndef ORV_REPOSITORYSTATE_H
#define ORV_REPOSITORYSTATE_H

#include <orv/OrviaExport.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace orv {

// A repository the client knows: its URL, the public keys pinned when it was added, the highest
// signed serial accepted from it so far, and the other site its fetch.php may redirect to.
struct ORV_EXPORT RepositoryRecord {
  QString url;
  QStringList keys;
  qint64 acceptedSerial = -1;
  QString siteBaseUrl;
};

// One installed plug-in and what vouched for it.
struct ORV_EXPORT InstalledPlugin {
  QString name;
  QString release;
  QString repository;
  QString folder;  // below the plug-ins folder
  QString archive; // relative to the repository
  QByteArray archiveSha256;
  bool wasSigned = false;
  QMap<QString, QByteArray> files; // relative name -> SHA-256 of what was unpacked
};

// The client's own state, all in one folder: repositories.json and installed.json, written
// atomically, and downloads/ for interrupted downloads.
class ORV_EXPORT RepositoryState {
public:
  // The folder used without --state: $XDG_DATA_HOME/orvia/plugin-client (~/.local/share/...).
  static QString defaultFolder();

  bool load(const QString &folder);
  bool save();

  QString folder() const { return _folder; }
  QString downloadsFolder() const;

  QList<RepositoryRecord> &repositories() { return _repositories; }
  RepositoryRecord *repository(const QString &url);
  QMap<QString, InstalledPlugin> &installed() { return _installed; }

  // URLs compare without a trailing slash.
  static QString normalizedUrl(const QString &url);

  QString errorString() const { return _error; }

private:
  QString _folder;
  QList<RepositoryRecord> _repositories;
  QMap<QString, InstalledPlugin> _installed;
  QString _error;
};

} // namespace orv

#endif
