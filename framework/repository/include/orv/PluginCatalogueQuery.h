#ifndef ORV_PLUGINCATALOGUEQUERY_H
#define ORV_PLUGINCATALOGUEQUERY_H

#include <orv/OrviaExport.h>

#include <QList>
#include <QMap>
#include <QString>

namespace orv {

class HttpTransfer;

// What the client is: the values list.php and fetch.php filter on.
struct ORV_EXPORT ClientPlatform {
  QString os;
  QString arch;
  QString release; // the framework's major.minor
  // This build of the framework's own values.
  static ClientPlatform current();
};

// One entry of list.php's answer: its attributes, as the catalogue gives them.
struct ORV_EXPORT RemotePlugin {
  QMap<QString, QString> attributes;
  QString name() const { return attributes.value(QStringLiteral("name")); }
  QString release() const { return attributes.value(QStringLiteral("release")); }
  QString path() const { return attributes.value(QStringLiteral("path")); }
};

// Asks a repository's list.php which plug-ins suit the platform.
class ORV_EXPORT PluginCatalogueQuery {
public:
  PluginCatalogueQuery(HttpTransfer &http, const ClientPlatform &platform) : _http(http), _platform(platform) {}

  bool list(const QString &repositoryUrl, const QString &nameFilter, QList<RemotePlugin> *plugins);
  QString fetchUrl(const QString &repositoryUrl, const QString &name) const;
  QString errorString() const { return _error; }

private:
  QString query(const QString &repositoryUrl, const QString &script, const QString &name) const;

  HttpTransfer &_http;
  ClientPlatform _platform;
  QString _error;
};

// Compares dotted releases numerically ("1.10" > "1.9"); <0, 0, >0.
ORV_EXPORT int compareReleases(const QString &a, const QString &b);

} // namespace orv

#endif
