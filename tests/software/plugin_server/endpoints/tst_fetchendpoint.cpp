// fetch.php served by a real PHP: the redirect, its Location and the not-found answer.

#include <QtTest>

#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

// Asks fetch.php for plugins of a small catalogue and checks where it sends the client. For each
// data row a new repository is filled with the scripts, the catalogue and the archives, and a PHP
// server is started on it. The redirect rows also download the archive by the path they were
// given, the not-found rows expect a short text without a Location, and the last test changes the
// site's base URL in the script before the server starts. Entries and archives are chosen to fit
// together: adding, moving or removing one can change what a row proves.
CatalogueEntry plugin(const QString &name, const QString &path, const QString &orvia = QStringLiteral("4.3")) {
  return entry({{"name", name}, {"path", path}, {"category", "Import"}, {"desc", "fetch me"}, {"orvia", orvia}});
}

// The order matters. Facebook Import must stay first for the row with an empty name, and Graph
// Import Extra must stand before Graph Import, whose name it contains, to show that the first
// match wins over the exact one.
Catalogue fetchCatalogue() {
  return Catalogue{plugin("Facebook Import", "facebook"),
                   plugin("Graph Import Extra", "extra"),
                   plugin("Graph Import", "exact"),
                   plugin("Multi One", "multi"),
                   plugin("Multi Two", "multi"),
                   plugin("Face Detector", "detector"),
                   plugin(QString::fromUtf8("Spaced Name"), QString::fromUtf8("Folder With Space #1?é")),
                   plugin("Old Release", "old", "4.2")};
}

// The detector has an archive for Linux only, and the old release has one for Windows, so that
// only its release keeps it from being found. The last two files are where a slash or backslash in
// os would lead: os "win/" and arch "x86" joined give data-win/x86.zip. As these exist, a 404 for
// such a query cannot come from a missing file.
QStringList fetchArchives() {
  return {"facebook/data-winx86.zip",
          "facebook/data-linuxx86_64.zip",
          "extra/data-winx86.zip",
          "exact/data-winx86.zip",
          "multi/data-winx86.zip",
          "detector/data-linuxx86_64.zip",
          QString::fromUtf8("Folder With Space #1?é/data-winx86.zip"),
          "old/data-winx86.zip",
          "facebook/data-win/x86.zip",
          "facebook/data-win\\x86.zip"};
}

// The content names its own path, so a download tells which archive was served.
QByteArray archiveContent(const QString &relativePath) { return "zip of " + relativePath.toUtf8(); }

// A repository in folder below a fresh document root, with the fetch catalogue.
bool makeRepository(RepositoryFolder &repository) {
  if (!repository.deployScripts() || !repository.writeCatalogue(catalogueXml(fetchCatalogue())))
    return false;
  for (const QString &archive : fetchArchives()) {
    // Stops at the first file that cannot be written; the repository's error text then tells why.
    if (!repository.writeFile(archive, archiveContent(archive)))
      return false;
  }
  return true;
}

} // namespace

class FetchEndpointTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;

private slots:
  void redirect_data();
  void redirect();
  void notFound_data();
  void notFound();
  void siteBaseUrl_data();
  void siteBaseUrl();
};

void FetchEndpointTest::redirect_data() {
  QTest::addColumn<QString>("folder");
  QTest::addColumn<QByteArray>("query");
  // The archive, relative to the repository folder, and its URL path below the site.
  QTest::addColumn<QString>("archive");
  QTest::addColumn<QByteArray>("location");

  // Starts with an ampersand, as it is put after the name in the rows below.
  const QByteArray win = "&os=win&arch=x86&orvia=4.3";
  QTest::newRow("script at the site's root")
      << QString() << "name=Facebook" + win << "facebook/data-winx86.zip" << QByteArray("/facebook/data-winx86.zip");
  QTest::newRow("script in a subfolder") << "plugins/repository"
                                         << "name=Facebook" + win << "facebook/data-winx86.zip"
                                         << QByteArray("/plugins/repository/facebook/data-winx86.zip");
  QTest::newRow("subfolder with a space")
      << "my repository"
      << "name=Facebook" + win << "facebook/data-winx86.zip" << QByteArray("/my%20repository/facebook/data-winx86.zip");
  // The name is in lower case, so this row also shows that letter case does not matter in the
  // search.
  QTest::newRow("other platform") << QString() << QByteArray("name=facebook&os=linux&arch=x86_64&orvia=4.3")
                                  << "facebook/data-linuxx86_64.zip" << QByteArray("/facebook/data-linuxx86_64.zip");
  QTest::newRow("first match wins over an exact name")
      << QString() << "name=Graph%20Import" + win << "extra/data-winx86.zip" << QByteArray("/extra/data-winx86.zip");
  QTest::newRow("empty name takes the first entry")
      << QString() << "name=" + win << "facebook/data-winx86.zip" << QByteArray("/facebook/data-winx86.zip");
  // Both entries share a folder, and the Location is made of the folder and not of the name, so
  // this row and the next expect the same URL.
  QTest::newRow("two entries of one folder, second")
      << QString() << "name=Multi%20Two" + win << "multi/data-winx86.zip" << QByteArray("/multi/data-winx86.zip");
  QTest::newRow("two entries of one folder, first")
      << QString() << "name=multi" + win << "multi/data-winx86.zip" << QByteArray("/multi/data-winx86.zip");
  QTest::newRow("category is not a filter") << QString() << "name=Facebook&category=Nothing" + win
                                            << "facebook/data-winx86.zip" << QByteArray("/facebook/data-winx86.zip");
  // An array in a parameter that the script reads is answered with 400, as tst_endpointerrors.cpp
  // checks; a redirect here shows that category is left alone.
  QTest::newRow("category is not read at all") << QString() << "name=Facebook&category[]=x" + win
                                               << "facebook/data-winx86.zip" << QByteArray("/facebook/data-winx86.zip");
  // Unencoded, the # would start a fragment and the ? a query, and the path would end there. The é
  // becomes the two bytes of its UTF-8 form, %C3%A9, while the slash before the file name stays a
  // slash.
  QTest::newRow("folder name that needs percent-encoding")
      << "sub"
      << "name=spaced" + win << QString::fromUtf8("Folder With Space #1?é/data-winx86.zip")
      << QByteArray("/sub/Folder%20With%20Space%20%231%3F%C3%A9/data-winx86.zip");
}

void FetchEndpointTest::redirect() {
  QFETCH(QString, folder);
  QFETCH(QByteArray, query);
  QFETCH(QString, archive);
  QFETCH(QByteArray, location);

  RepositoryFolder repository(folder);
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));

  const HttpAnswer answer = _http.get(server.url(repository.urlPath() + "/fetch.php?" + query));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  // Written with QVERIFY2 so that a failure prints the body, which holds the script's reason.
  QVERIFY2(answer.status == 302, answer.body.constData());
  // The expected path begins with a slash, so the configured base must lose its own at the end or
  // two would meet.
  QCOMPARE(answer.header("Location"), withoutTrailingSlashes(configuredSiteBaseUrl()) + location);
  QCOMPARE(answer.body, QByteArray());

  // The Location's path names the archive on this very server.
  const HttpAnswer download = _http.get(server.url(location));
  // The Location names the configured site, not the test's server, so only its path is requested
  // here. This proves that the encoded path leads back to the real folder name.
  QVERIFY2(download.transportError.isEmpty(), qPrintable(download.transportError));
  QCOMPARE(download.status, 200);
  QCOMPARE(download.body, archiveContent(archive));
}

void FetchEndpointTest::notFound_data() {
  QTest::addColumn<QByteArray>("query");

  QTest::newRow("no such name") << QByteArray("name=Twitter&os=win&arch=x86&orvia=4.3");
  // The entry matches by name and release; only the Windows archive is missing.
  QTest::newRow("archive of another platform only") << QByteArray("name=Detector&os=win&arch=x86&orvia=4.3");
  QTest::newRow("other release") << QByteArray("name=Old&os=win&arch=x86&orvia=4.3");
  // Releases are compared as they are written, not by their meaning as versions.
  QTest::newRow("release 4.3.0 is not 4.3") << QByteArray("name=Facebook&os=win&arch=x86&orvia=4.3.0");
  QTest::newRow("no orvia parameter") << QByteArray("name=Facebook&os=win&arch=x86");
  QTest::newRow("no parameters") << QByteArray();
  // PHP decodes the percent codes before the script sees the value: %2F arrives as a slash, %5C as
  // a backslash and %00 as a zero byte.
  QTest::newRow("slash in os") << QByteArray("name=Facebook&os=win%2F&arch=x86&orvia=4.3");
  QTest::newRow("backslash in os") << QByteArray("name=Facebook&os=win%5C&arch=x86&orvia=4.3");
  QTest::newRow("NUL in os") << QByteArray("name=Facebook&os=win%00&arch=x86&orvia=4.3");
  QTest::newRow("NUL in arch") << QByteArray("name=Facebook&os=win&arch=x86%00&orvia=4.3");
  // %0D%0A decodes to a line break, so arch carries text shaped like a header line of its own. The
  // test then requires that the answer has no Location at all.
  QTest::newRow("line break in arch") << QByteArray(
      "name=Facebook&os=win&arch=x86%0D%0ALocation:%20http://evil.test/&orvia=4.3");
}

void FetchEndpointTest::notFound() {
  QFETCH(QByteArray, query);

  RepositoryFolder repository(QStringLiteral("repository"));
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));

  const HttpAnswer answer = _http.get(server.url(repository.urlPath() + "/fetch.php?" + query));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 404);
  QVERIFY(!answer.hasHeader("Location"));
  // The text may end in a line break but must be a single line.
  const QByteArray text = answer.body.trimmed();
  QVERIFY2(!text.isEmpty() && !text.contains('\n'), answer.body.constData());
  QVERIFY2(!text.contains("Warning") && !text.contains("Notice") && !text.contains("Error"), answer.body.constData());
  QVERIFY2(!text.contains(repository.documentRoot().toUtf8()), answer.body.constData());
}

void FetchEndpointTest::siteBaseUrl_data() {
  // Empty leaves the script as it was deployed; anything else is written into it as the new base
  // URL.
  QTest::addColumn<QByteArray>("edited");
  QTest::addColumn<QByteArray>("base");

  QTest::newRow("as configured") << QByteArray() << withoutTrailingSlashes(configuredSiteBaseUrl());
  QTest::newRow("another host") << QByteArray("https://mirror.example.net") << QByteArray("https://mirror.example.net");
  QTest::newRow("host and path") << QByteArray("https://example.net/orvia") << QByteArray("https://example.net/orvia");
  // The expected base has no slash at its end, so the Location must have just one before
  // "repository".
  QTest::newRow("trailing slash") << QByteArray("https://example.net/") << QByteArray("https://example.net");
}

void FetchEndpointTest::siteBaseUrl() {
  QFETCH(QByteArray, edited);
  QFETCH(QByteArray, base);

  RepositoryFolder repository(QStringLiteral("repository"));
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));

  // The documented line is one plain assignment near the top of the script.
  QFile script(repository.path() + QStringLiteral("/pluginserver.php"));
  QVERIFY(script.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = script.readAll().split('\n');
  // Closed before setSiteBaseUrl changes the repository's copy of the script.
  script.close();
  const QByteArray configuredLine = "$site_base_url = '" + configuredSiteBaseUrl() + "';";
  // The whole line must match, quotes and semicolon included, and occur once. A second assignment
  // of the same text would leave it unclear which one counts.
  QCOMPARE(lines.count(configuredLine), 1);
  // The index starts at 0, so the line must be among the first ten. It cannot be -1 here, as the
  // count above has already found it.
  QVERIFY(lines.indexOf(configuredLine) < 10);

  // The edit comes before the server's start, so that the first request already runs the changed
  // script.
  if (!edited.isEmpty())
    QVERIFY2(repository.setSiteBaseUrl(edited), qPrintable(repository.errorString()));

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer answer =
      _http.get(server.url(repository.urlPath() + "/fetch.php?name=Facebook&os=win&arch=x86&orvia=4.3"));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 302);
  // The Location is the base, the repository's folder below the document root and the archive's
  // path, so a path in the base, as in the "host and path" row, must be kept in front.
  QCOMPARE(answer.header("Location"), base + "/repository/facebook/data-winx86.zip");
}

QTEST_GUILESS_MAIN(FetchEndpointTest)
#include "tst_fetchendpoint.moc"
