/*
 * Asks a repository's PHP scripts about plug-ins for one platform. query() builds the address
 * shared by both scripts: list() fetches and parses the JSON answer of list.php, while fetchUrl()
 * only returns the fetch.php address for the caller to request. compareReleases() gives the order
 * used to pick the newest release.
 */
#include <orv/PluginCatalogueQuery.h>

#include <orv/HttpTransfer.h>
#include <orv/OrviaVersion.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QVersionNumber>

namespace orv {

// The values are macros, so they describe the platform the client was built for and not the
// machine it runs on.
ClientPlatform ClientPlatform::current() {
  return {QStringLiteral(ORVIA_CLIENT_OS), QStringLiteral(ORVIA_CLIENT_ARCH), QStringLiteral(ORV_ORVIA_RELEASE)};
}

QString PluginCatalogueQuery::query(const QString &repositoryUrl, const QString &script, const QString &name) const {
  QUrl url(repositoryUrl + QLatin1Char('/') + script);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("os"), _platform.os);
  query.addQueryItem(QStringLiteral("arch"), _platform.arch);
  query.addQueryItem(QStringLiteral("orvia"), _platform.release);
  // Encoded by hand because QUrlQuery leaves a plus sign as it is, and PHP reads that as a space:
  // "a+b" has to travel as "a%2Bb".
  if (!name.isEmpty())
    query.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(name)));
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded);
}

QString PluginCatalogueQuery::fetchUrl(const QString &repositoryUrl, const QString &name) const {
  return query(repositoryUrl, QStringLiteral("fetch.php"), name);
}

bool PluginCatalogueQuery::list(const QString &repositoryUrl, const QString &nameFilter, QList<RemotePlugin> *plugins) {
  const QString url = query(repositoryUrl, QStringLiteral("list.php"), nameFilter);
  HttpTransfer::Reply reply;
  if (!_http.get(url, &reply)) {
    _error = _http.errorString();
    return false;
  }
  if (reply.status != 200) {
    _error = QStringLiteral("%1: HTTP status %2").arg(url).arg(reply.status);
    return false;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
  if (!document.isArray()) {
    _error = QStringLiteral("%1: not a plug-in list (%2)").arg(url, parseError.errorString());
    return false;
  }
  // Cleared only once the answer has parsed, so a failure leaves the caller's list as it was. An
  // empty array is a valid answer and gives an empty list.
  plugins->clear();
  for (const QJsonValue &value : document.array()) {
    RemotePlugin plugin;
    const QJsonObject object = value.toObject();
    // Attributes are kept as text; a JSON value that is not a string becomes an empty one.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
      plugin.attributes.insert(it.key(), it.value().toString());
    plugins->append(plugin);
  }
  return true;
}

int compareReleases(const QString &a, const QString &b) {
  const int numeric = QVersionNumber::compare(QVersionNumber::fromString(a), QVersionNumber::fromString(b));
  return numeric != 0 ? numeric : QString::compare(a, b);
}

} // namespace orv
