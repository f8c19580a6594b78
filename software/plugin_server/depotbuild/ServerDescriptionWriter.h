#ifndef DEPOTBUILD_SERVERDESCRIPTIONWRITER_H
#define DEPOTBUILD_SERVERDESCRIPTIONWRITER_H

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include "XmlElement.h"

// One plug-in's entry of the catalogue, as the registry tells it.
struct CatalogueRecord {
  QString name;
  QString category;
  QString author;
  QString date;
  QString desc;
  QString release;
  QString orvia;
  QStringList dependencies;
  bool operator==(const CatalogueRecord &other) const;
};
using FolderRecords = QMap<QString, QVector<CatalogueRecord>>;

// The catalogue of a repository folder, "server.xml", built from what the
// collector recorded and what the plug-in registry knows about each name.
class ServerDescriptionWriter {
public:
  // The framework release this packager is built with.
  static const char packagerRelease[];

  ServerDescriptionWriter(const QString &serverName, const QDateTime &lastUpdate);

  // The registry's entries of a folder's plug-ins. A name the registry does not know is
  // left out, with a warning naming it; a name the endpoints could never list, with a
  // refusal naming it.
  static QVector<CatalogueRecord> registryRecords(const QString &folder, const QStringList &pluginNames,
                                                  QStringList *warnings, QStringList *refusals = nullptr);

  // Folder name -> plug-in names, as PluginInformationsCollector::_directoryPlugins, and
  // the entries kept for folders that were not loaded; both in folder order.
  // A name the registry does not know is left out; warnings() then says so.
  XmlDocument build(const QMap<QString, QStringList> &directoryPlugins, const FolderRecords &kept = {}) const;

  // Builds the document and replaces filePath with it atomically.
  // On failure, errorString names the path and the reason.
  bool write(const QMap<QString, QStringList> &directoryPlugins, const QString &filePath, QString *errorString,
             const FolderRecords &kept = {}) const;

  // What the last build() left out or replaced, one sentence each, for the caller to show.
  QStringList warnings() const { return _warnings; }
  // Entries the last build() refused because the endpoints could not list them as they
  // are, one sentence each: a run that has any has not written the whole repository.
  QStringList refusals() const { return _refusals; }

  // "yyyy-MM-ddTHH:mm:ss" in local time, no fraction, no zone.
  static QString lastUpdateText(const QDateTime &moment);

private:
  QString _serverName;
  QDateTime _lastUpdate;
  mutable QStringList _warnings;
  mutable QStringList _refusals;
};

#endif
