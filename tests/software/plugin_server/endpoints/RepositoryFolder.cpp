/*
 * Builds a repository on disk: scripts are copied in, their settings edited as text, and the
 * catalogue and archives written beside them. deployScripts() must come before the setters, which
 * rewrite the deployed pluginserver.php. The first failure sticks: once _error is set,
 * deployScripts() and writeFile(), which the setters and writeCatalogue() go through, return
 * false. A test can therefore chain calls with && and read errorString() once.
 */
#include "RepositoryFolder.h"

#include "CatalogueIndex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

QString configuredScriptsFolder() { return QStringLiteral(ORVIA_PHP_DIR); }

QByteArray configuredSiteBaseUrl() { return QByteArrayLiteral(ORVIA_SITE_BASE_URL); }

// Works on its own copy: "a//" gives "a", and a value of slashes alone ends up empty.
QByteArray withoutTrailingSlashes(QByteArray url) {
  while (url.endsWith('/'))
    url.chop(1);
  return url;
}

RepositoryFolder::RepositoryFolder(const QString &folder) : _folder(folder) {
  if (!_root.isValid())
    _error = QStringLiteral("cannot make a temporary folder: %1").arg(_root.errorString());
  else if (!QDir(_root.path()).mkpath(path()))
    _error = QStringLiteral("cannot make %1").arg(path());
}

QString RepositoryFolder::path() const {
  return _folder.isEmpty() ? _root.path() : _root.path() + QLatin1Char('/') + _folder;
}

// Slashes stay as separators while other reserved characters are encoded: "a b/c" gives
// "/a%20b/c".
QByteArray RepositoryFolder::urlPath() const {
  return _folder.isEmpty() ? QByteArray() : '/' + QUrl::toPercentEncoding(_folder, "/");
}

bool RepositoryFolder::fail(const QString &error) {
  _error = error;
  return false;
}

bool RepositoryFolder::deployScripts() {
  if (!_error.isEmpty())
    return false;
  for (const char *name : {"list.php", "fetch.php", "pluginserver.php"}) {
    const QString source = configuredScriptsFolder() + QLatin1Char('/') + QLatin1String(name);
    const QString target = path() + QLatin1Char('/') + QLatin1String(name);
    // QFile::copy() never overwrites, so a second deployment into the same folder fails here.
    if (!QFile::copy(source, target))
      return fail(QStringLiteral("cannot copy %1 to %2").arg(source, target));
  }
  return true;
}

// The documented edit of a deployed setting: one assignment line, nothing else touched.
bool RepositoryFolder::editScriptSetting(const QString &linePattern, const QString &line, const QString &what) {
  const QString script = path() + QStringLiteral("/pluginserver.php");
  QFile file(script);
  if (!file.open(QIODevice::ReadOnly))
    return fail(QStringLiteral("cannot read %1: %2").arg(script, file.errorString()));
  QString text = QString::fromUtf8(file.readAll());
  file.close();
  const QRegularExpression assignment(linePattern, QRegularExpression::MultilineOption);
  // No match means the script's wording has changed, and several would all be replaced; either way
  // the edit is refused before anything is written.
  if (text.count(assignment) != 1)
    return fail(QStringLiteral("%1 has no single %2 line").arg(script, what));
  text.replace(assignment, line);
  return writeFile(QStringLiteral("pluginserver.php"), text.toUtf8());
}

// The value lands between single quotes in PHP source, so url must hold no quote or line feed; the
// pattern would not find such a line again.
bool RepositoryFolder::setSiteBaseUrl(const QByteArray &url) {
  return editScriptSetting(QStringLiteral("^\\$site_base_url = '[^'\\n]*';$"),
                           QStringLiteral("$site_base_url = '%1';").arg(QString::fromUtf8(url)),
                           QStringLiteral("site base URL"));
}

// An unset or non-numeric variable reads as 0, which leaves the variant off.
bool indexVariant() { return qEnvironmentVariableIntValue("ORVIA_ENDPOINT_TEST_INDEX") == 1; }

bool legacyIndexVariant() { return qEnvironmentVariableIntValue("ORVIA_ENDPOINT_TEST_LEGACY_INDEX") == 1; }

// With 60, a line "$cache_max_age = 300;" becomes "$cache_max_age = 60;". The pattern takes digits
// only, so a negative value could not be replaced later.
bool RepositoryFolder::setCacheMaxAge(int seconds) {
  return editScriptSetting(QStringLiteral("^\\$cache_max_age = \\d+;$"),
                           QStringLiteral("$cache_max_age = %1;").arg(seconds), QStringLiteral("cache max-age"));
}

bool RepositoryFolder::setAvailabilityMemoSeconds(int seconds) {
  return editScriptSetting(QStringLiteral("^\\$availability_memo_seconds = \\d+;$"),
                           QStringLiteral("$availability_memo_seconds = %1;").arg(seconds),
                           QStringLiteral("availability memo"));
}

bool RepositoryFolder::writeCatalogue(const QByteArray &xml) {
  if (!writeFile(QStringLiteral("server.xml"), xml))
    return false;
  QString ignored;
  // Comes after server.xml is written because writeIndex() is given that file's path. Its result
  // is dropped, so a catalogue without an index is no failure.
  if (indexVariant())
    CatalogueIndex::writeIndex(path() + QStringLiteral("/server.xml"), &ignored);
  QByteArray legacy;
  // Text that cannot be made is skipped, but a failed write of it counts as an error.
  if (legacyIndexVariant() && CatalogueIndex::legacyIndexText(xml, &legacy, &ignored))
    return writeFile(CatalogueIndex::legacyIndexFileName(), legacy);
  return true;
}

bool RepositoryFolder::writeFile(const QString &relativePath, const QByteArray &content) {
  if (!_error.isEmpty())
    return false;
  // Resolves ".." before the check below. In a folder "repo", "../x" lands in the document root
  // and is accepted, while "../../x" is refused.
  const QString target = QDir::cleanPath(path() + QLatin1Char('/') + relativePath);
  // The added slash matters: without it a root "/tmp/t" would also accept "/tmp/t2/x".
  if (!target.startsWith(_root.path() + QLatin1Char('/')))
    return fail(QStringLiteral("%1 lies outside the temporary folder").arg(target));
  if (!QDir().mkpath(QFileInfo(target).absolutePath()))
    return fail(QStringLiteral("cannot make the folder of %1").arg(target));
  QFile file(target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
    return fail(QStringLiteral("cannot write %1: %2").arg(target, file.errorString()));
  return true;
}
