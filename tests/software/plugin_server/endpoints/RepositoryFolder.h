#ifndef ORVIA_TESTS_REPOSITORYFOLDER_H
#define ORVIA_TESTS_REPOSITORYFOLDER_H

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A hand-made repository folder below a fresh temporary document root:
// the configured endpoint scripts, a catalogue and whatever archives a test needs.
class RepositoryFolder {
public:
  // folder is the repository's place below the document root, "" for the root itself.
  explicit RepositoryFolder(const QString &folder = QString());

  // Copies list.php, fetch.php and pluginserver.php as the build configured them.
  bool deployScripts();
  // Rewrites the one documented line of the deployed pluginserver.php.
  bool setSiteBaseUrl(const QByteArray &url);
  // Rewrites the $cache_max_age line of the deployed pluginserver.php.
  bool setCacheMaxAge(int seconds);
  // Rewrites the $availability_memo_seconds line of the deployed pluginserver.php.
  bool setAvailabilityMemoSeconds(int seconds);
  // Writes server.xml and, when the test runs in its index variant, its compiled
  // index beside it (a catalogue the index cannot describe gets none).
  bool writeCatalogue(const QByteArray &xml);
  // relativePath is below the repository folder; folders are made as needed.
  bool writeFile(const QString &relativePath, const QByteArray &content);

  QString documentRoot() const { return _root.path(); }
  QString path() const;
  // The repository's URL path below the server's origin: "" or "/a/b".
  QByteArray urlPath() const;
  QString errorString() const { return _error; }

private:
  bool editScriptSetting(const QString &linePattern, const QString &line, const QString &what);
  bool fail(const QString &error);

  QTemporaryDir _root;
  QString _folder;
  QString _error;
};

// True in the test variant that runs every case with the compiled catalogue index.
bool indexVariant();
// True in the variant that leaves an earlier release's index (server.xml.index.php) beside every server.xml.
bool legacyIndexVariant();

// The configured scripts' folder and the site base URL the build wrote into them.
QString configuredScriptsFolder();
QByteArray configuredSiteBaseUrl();
// url without its trailing slashes, as fetch.php joins the site base URL.
QByteArray withoutTrailingSlashes(QByteArray url);

#endif
