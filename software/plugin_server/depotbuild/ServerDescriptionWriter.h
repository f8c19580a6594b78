#ifndef DEPOTBUILD_SERVERDESCRIPTIONWRITER_H
#define DEPOTBUILD_SERVERDESCRIPTIONWRITER_H

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include "XmlElement.h"

// The catalogue of a repository folder, "server.xml", built from what the
// collector recorded and what the plug-in registry knows about each name.
class ServerDescriptionWriter {
public:
  // The framework release this packager is built with.
  static const char packagerRelease[];

  ServerDescriptionWriter(const QString &serverName, const QDateTime &lastUpdate);

  // Folder name -> plug-in names, as PluginInformationsCollector::_directoryPlugins.
  // A name the registry does not know is left out; warnings() then says so.
  XmlDocument build(const QMap<QString, QStringList> &directoryPlugins) const;

  // Builds the document and replaces filePath with it atomically.
  // On failure, errorString names the path and the reason.
  bool write(const QMap<QString, QStringList> &directoryPlugins, const QString &filePath, QString *errorString) const;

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
