// Catalogue "path" values that leave the repository folder, or name one of its
// folders in a second spelling: neither list.php nor fetch.php may offer them,
// even when an archive lies at the place the path resolves to.

#include <QFileInfo>
#include <QtTest>

#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

const QByteArray win = "os=win&arch=x86&orvia=4.3";
const QString archiveName = QStringLiteral("data-winx86.zip");

CatalogueEntry plugin(const QString &name, const QString &path) {
  return entry({{"name", name}, {"path", path}, {"category", "Import"}, {"orvia", "4.3"}});
}

QByteArray archiveContent(const QString &relativePath) { return "zip of " + relativePath.toUtf8(); }

} // namespace

class CataloguePathsTest : public QObject {
  Q_OBJECT

private:
  // The entry under test comes first, so that a name filter matching both
  // entries shows which of them fetch.php takes.
  bool makeRepository(RepositoryFolder &repository, const QString &path, const QStringList &planted) {
    if (!repository.deployScripts() ||
        !repository.writeCatalogue(catalogueXml({plugin("Tested Import", path), plugin("Sane Import", "sane")})) ||
        !repository.writeFile(QStringLiteral("sane/") + archiveName, archiveContent("sane")))
      return false;
    for (const QString &file : planted) {
      if (!repository.writeFile(file, archiveContent(file)))
        return false;
    }
    return true;
  }

  HttpGetter _http;

private slots:
  void hostilePath_data();
  void hostilePath();
  void unusualPathInside_data();
  void unusualPathInside();
};

void CataloguePathsTest::hostilePath_data() {
  QTest::addColumn<QString>("path");
  // Files to write, relative to the repository folder, so that path +
  // "/data-winx86.zip" names an existing file.
  QTest::addColumn<QStringList>("planted");

  QTest::newRow("parent folder") << "../outside" << QStringList{"../outside/" + archiveName};
  QTest::newRow("climbs through a folder") << "X/../../outside" << QStringList{"X/keep", "../outside/" + archiveName};
  QTest::newRow("the parent itself") << ".." << QStringList{"../" + archiveName};
  QTest::newRow("back into the repository") << "X/../sane" << QStringList{"X/keep"};
  QTest::newRow("absolute") << "/abs" << QStringList{"abs/" + archiveName};
  QTest::newRow("empty segment") << "a//b" << QStringList{"a/b/" + archiveName};
  QTest::newRow("leading dot segment") << "./a" << QStringList{"a/" + archiveName};
  QTest::newRow("trailing dot segment") << "a/." << QStringList{"a/" + archiveName};
  QTest::newRow("trailing slash") << "a/" << QStringList{"a/" + archiveName};
  QTest::newRow("dot alone") << "." << QStringList{archiveName};
  QTest::newRow("empty") << "" << QStringList{archiveName};
  QTest::newRow("backslash") << "a\\b" << QStringList{"a\\b/" + archiveName};
  QTest::newRow("backslash before dots") << "..\\outside" << QStringList{"..\\outside/" + archiveName};
}

void CataloguePathsTest::hostilePath() {
  QFETCH(QString, path);
  QFETCH(QStringList, planted);

  RepositoryFolder repository(QStringLiteral("site/repository"));
  QVERIFY2(makeRepository(repository, path, planted), qPrintable(repository.errorString()));
  // The name the scripts test, joined as they join it: without the rule the entry would be offered.
  QVERIFY(QFileInfo::exists(repository.path() + QLatin1Char('/') + path + QLatin1Char('/') + archiveName));

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const QByteArray scripts = repository.urlPath();

  const HttpAnswer listed = _http.get(server.url(scripts + "/list.php?" + win));
  QVERIFY2(listed.transportError.isEmpty(), qPrintable(listed.transportError));
  QCOMPARE(listed.status, 200);
  QCOMPARE(listed.body, expectedListing({plugin("Sane Import", "sane")}));

  const HttpAnswer fetched = _http.get(server.url(scripts + "/fetch.php?name=Tested&" + win));
  QVERIFY2(fetched.transportError.isEmpty(), qPrintable(fetched.transportError));
  QCOMPARE(fetched.status, 404);
  QVERIFY(!fetched.hasHeader("Location"));

  // Both entries match "Import": the first available one is the sane sibling.
  const HttpAnswer first = _http.get(server.url(scripts + "/fetch.php?name=Import&" + win));
  QVERIFY2(first.transportError.isEmpty(), qPrintable(first.transportError));
  QCOMPARE(first.status, 302);
  const QByteArray location = scripts + "/sane/" + archiveName.toUtf8();
  QCOMPARE(first.header("Location"), withoutTrailingSlashes(configuredSiteBaseUrl()) + location);
  const HttpAnswer download = _http.get(server.url(location));
  QCOMPARE(download.status, 200);
  QCOMPARE(download.body, archiveContent("sane"));
}

// Dots and odd characters inside a segment are folder names like any other.
void CataloguePathsTest::unusualPathInside_data() {
  QTest::addColumn<QString>("path");

  QTest::newRow("dots inside a name") << "a..b";
  QTest::newRow("leading dots in a name") << "..a";
  QTest::newRow("trailing dots in a name") << "a..";
  QTest::newRow("three dots") << "...";
  QTest::newRow("hidden folder") << ".hidden";
  QTest::newRow("version folder below a folder") << "plugins/v1.0";
  QTest::newRow("dots as a later segment's name") << "x/..y/z";
  QTest::newRow("space and percent") << "my %2e%2e folder";
}

void CataloguePathsTest::unusualPathInside() {
  QFETCH(QString, path);

  RepositoryFolder repository(QStringLiteral("site/repository"));
  const QString archive = path + QLatin1Char('/') + archiveName;
  QVERIFY2(makeRepository(repository, path, {archive}), qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const QByteArray scripts = repository.urlPath();

  const HttpAnswer listed = _http.get(server.url(scripts + "/list.php?" + win));
  QCOMPARE(listed.status, 200);
  QCOMPARE(listed.body, expectedListing({plugin("Tested Import", path), plugin("Sane Import", "sane")}));

  const HttpAnswer fetched = _http.get(server.url(scripts + "/fetch.php?name=Import&" + win));
  QCOMPARE(fetched.status, 302);
  const QByteArray location = scripts + '/' + QUrl::toPercentEncoding(path, "/") + '/' + archiveName.toUtf8();
  QCOMPARE(fetched.header("Location"), withoutTrailingSlashes(configuredSiteBaseUrl()) + location);
  const HttpAnswer download = _http.get(server.url(location));
  QCOMPARE(download.status, 200);
  QCOMPARE(download.body, archiveContent(archive));
}

QTEST_GUILESS_MAIN(CataloguePathsTest)
#include "tst_cataloguepaths.moc"
