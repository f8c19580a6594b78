// HTTP caching of list.php and fetch.php: a strong ETag that follows the catalogue,
// the query and the archives, 304 for a current copy, a configurable max-age, and
// nothing cacheable about errors.

#include <QtTest>

#include "CatalogueIndex.h"
#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Both queries ask for os=win and arch=x86, so the archive looked for in an entry's folder is
// data-winx86.zip, the name makeRepository writes.
const QByteArray listQuery = "/list.php?os=win&arch=x86&orvia=4.3";
const QByteArray fetchQuery = "/fetch.php?os=win&arch=x86&orvia=4.3&name=alpha";

CatalogueEntry plugin(const QString &name, const QString &path) {
  return entry({{"name", name}, {"path", path}, {"category", "Import"}, {"orvia", "4.3"}});
}

// The folders a and b must stay in step with the archives makeRepository writes. The fetch query
// asks for alpha in lower case, so it finds Alpha only while name matching ignores ASCII case.
const Catalogue catalogue{plugin("Alpha", "a"), plugin("Beta", "b")};

// Stops at the first step that fails, and callers print errorString() for the reason. It compiles
// no index and sets no max-age; tests that need either add it afterwards, before they start the
// server.
bool makeRepository(RepositoryFolder &repository) {
  return repository.deployScripts() && repository.writeCatalogue(catalogueXml(catalogue)) &&
         repository.writeFile("a/data-winx86.zip", "z") && repository.writeFile("b/data-winx86.zip", "z");
}

} // namespace

// Each run of a test builds its own repository and PHP server as locals, so a row that edits files
// cannot affect the next. The server is declared after the folder and is therefore destroyed
// before it.
class HttpCachingTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;

private slots:
  void conditionalRequests_data();
  void conditionalRequests();
  void etagFollowsWhatTheAnswerDependsOn_data();
  void etagFollowsWhatTheAnswerDependsOn();
  void indexAndServerXmlGiveTheSameEtag();
  void maxAgeIsASetting();
  void errorsAreNotCacheable_data();
  void errorsAreNotCacheable();
};

void HttpCachingTest::conditionalRequests_data() {
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<int>("status");
  // %1 stands for the answer's own ETag.
  QTest::addColumn<QByteArray>("ifNoneMatch");
  QTest::addColumn<bool>("notModified");
  for (const auto &endpoint : {qMakePair(QByteArray("list"), listQuery), qMakePair(QByteArray("fetch"), fetchQuery)}) {
    // A successful fetch is a redirect, so the getter has to hand back the 302 itself instead of
    // following it.
    const int status = endpoint.first == "list" ? 200 : 302;
    // The joined name is a temporary that ends with the statement; newRow keeps its own copy of
    // it.
    const auto row = [&](const char *name) -> QTestData & {
      return QTest::newRow((endpoint.first + ": " + name).constData());
    };
    row("same tag") << endpoint.second << status << QByteArray("%1") << true;
    // If-None-Match uses weak comparison, so a W/ prefix on the right tag still means the client's
    // copy is current.
    row("weak form of the tag") << endpoint.second << status << QByteArray("W/%1") << true;
    // The uneven spaces around the commas check that the list is split leniently.
    row("tag among others") << endpoint.second << status << QByteArray("\"x\", %1 , \"y\"") << true;
    row("any tag") << endpoint.second << status << QByteArray("*") << true;
    // Sixteen hex digits in quotes have the shape of a real tag, so only a comparison of the value
    // can reject it.
    row("another tag") << endpoint.second << status << QByteArray("\"0123456789abcdef\"") << false;
    // %0 stands for the tag's inner text without its quotes, which is not a valid entity tag and
    // must get the full answer.
    row("tag without quotes") << endpoint.second << status << QByteArray("%0") << false;
  }
}

void HttpCachingTest::conditionalRequests() {
  QFETCH(QByteArray, path);
  QFETCH(int, status);
  QFETCH(QByteArray, ifNoneMatch);
  QFETCH(bool, notModified);
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));

  // The first request is unconditional: it supplies the tag to send back and the full answer to
  // compare with.
  const HttpAnswer first = _http.get(server.url(path));
  QCOMPARE(first.status, status);
  const QByteArray etag = first.header("ETag");
  // The pattern starts at the quote, so a weak tag (W/"...") fails here. It also guarantees the
  // two quotes that the next step cuts off.
  QVERIFY2(QRegularExpression(QStringLiteral("^\"[0-9a-f]{16,}\"$")).match(QString::fromLatin1(etag)).hasMatch(),
           etag.constData());
  QCOMPARE(first.header("Cache-Control"), QByteArray("public, max-age=60"));

  // Drops the first and last character: a tag of 18 characters leaves the 16 between the quotes.
  const QByteArray unquoted = etag.mid(1, etag.size() - 2);
  // A tag is hex digits and quotes, so inserting it for %1 cannot create a %0 for the second
  // replacement to hit.
  const QByteArray sent = QByteArray(ifNoneMatch).replace("%1", etag).replace("%0", unquoted);
  const HttpAnswer second = _http.get(server.url(path), {{"If-None-Match", sent}});
  if (notModified) {
    QCOMPARE(second.status, 304);
    QCOMPARE(second.body, QByteArray());
    // A 304 for fetch must not redirect as well, or the client would leave its cached answer.
    QVERIFY(!second.hasHeader("Location"));
  } else {
    QCOMPARE(second.status, status);
    QCOMPARE(second.body, first.body);
    QCOMPARE(second.header("Location"), first.header("Location"));
  }
  // Tag and lifetime are due on the 304 too, so that the client can renew the copy it holds.
  QCOMPARE(second.header("ETag"), etag);
  QCOMPARE(second.header("Cache-Control"), QByteArray("public, max-age=60"));
}

// What a row alters between its two requests. Q_DECLARE_METATYPE lets the enum travel through a
// QtTest data column.
enum class Change { Nothing, Catalogue, ArchiveGone, UnlistedArchiveGone, OtherQuery, SiteBaseUrl };
Q_DECLARE_METATYPE(Change)

void HttpCachingTest::etagFollowsWhatTheAnswerDependsOn_data() {
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<Change>("change");
  QTest::addColumn<bool>("sameTag");
  for (const QByteArray &path : {listQuery, fetchQuery}) {
    const QByteArray kind = path.startsWith("/list") ? "list: " : "fetch: ";
    QTest::newRow(kind + "nothing changed") << path << Change::Nothing << true;
    QTest::newRow(kind + "catalogue changed") << path << Change::Catalogue << false;
    QTest::newRow(kind + "answered archive removed") << path << Change::ArchiveGone << false;
    QTest::newRow(kind + "archive of no answered entry removed") << path << Change::UnlistedArchiveGone << true;
    QTest::newRow(kind + "other query") << path << Change::OtherQuery << false;
  }
  // The base URL is tried on fetch alone, whose answer carries a Location.
  QTest::newRow("fetch: site base URL changed") << fetchQuery << Change::SiteBaseUrl << false;
}

void HttpCachingTest::etagFollowsWhatTheAnswerDependsOn() {
  QFETCH(QByteArray, path);
  QFETCH(Change, change);
  QFETCH(bool, sameTag);
  RepositoryFolder repository;
  // No catalogue entry names folder c. Its archive exists so that a row can remove a file that no
  // answer depends on.
  QVERIFY2(makeRepository(repository) && repository.writeFile("c/data-winx86.zip", "z"),
           qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer before = _http.get(server.url(path));
  // Errors carry no ETag, and two empty tags would compare equal, so the starting answer has to be
  // a success.
  QVERIFY(before.status == 200 || before.status == 302);

  QByteArray pathAfter = path;
  switch (change) {
  case Change::Nothing:
    break;
  case Change::Catalogue: {
    Catalogue edited = catalogue;
    edited.append(plugin("Delta", "d"));
    QVERIFY(repository.writeCatalogue(catalogueXml(edited)));
    break;
  }
  // Alphabet also contains alpha and points at folder b, so fetch still has an archive to offer
  // once a's is gone.
  case Change::ArchiveGone:
    // Fetch then answers with Beta's archive, and list without Alpha.
    QVERIFY(
        repository.writeCatalogue(catalogueXml({plugin("Alpha", "a"), plugin("Beta", "b"), plugin("Alphabet", "b")})));
    QVERIFY(QFile::remove(repository.path() + "/a/data-winx86.zip"));
    break;
  case Change::UnlistedArchiveGone:
    QVERIFY(QFile::remove(repository.path() + "/c/data-winx86.zip"));
    break;
  case Change::OtherQuery:
    // PHP keeps the last of two equal parameters, so fetch now asks for a instead of alpha. For
    // list, both Alpha and Beta contain an a, so the same entries match, yet the tag must still
    // differ.
    pathAfter += "&name=a";
    break;
  case Change::SiteBaseUrl:
    QVERIFY(repository.setSiteBaseUrl("https://mirror.example.org"));
    break;
  }
  // This change rewrote the catalogue as well, which alters the tag by itself. Comparing with the
  // tag from before would prove nothing about the archive, so the archive alone is toggled here
  // and sameTag is not consulted.
  if (change == Change::ArchiveGone) {
    // Tags of the catalogue the change starts from.
    const HttpAnswer reference = _http.get(server.url(path));
    // Copying leaves b's archive in place, so a's archive is the one difference between the two
    // requests.
    QVERIFY(QFile::copy(repository.path() + "/b/data-winx86.zip", repository.path() + "/a/data-winx86.zip"));
    const HttpAnswer withArchive = _http.get(server.url(path));
    QVERIFY(QFile::remove(repository.path() + "/a/data-winx86.zip"));
    QVERIFY(withArchive.header("ETag") != reference.header("ETag"));
    // With the archive gone again the earlier tag must return: it depends on the present state and
    // not on how that state came about.
    QCOMPARE(_http.get(server.url(path)).header("ETag"), reference.header("ETag"));
    return;
  }
  const HttpAnswer after = _http.get(server.url(pathAfter));
  QVERIFY(!after.header("ETag").isEmpty());
  QCOMPARE(after.header("ETag") == before.header("ETag"), sameTag);
  // A tag never outlives its answer.
  if (sameTag) {
    QCOMPARE(after.body, before.body);
    QCOMPARE(after.header("Location"), before.header("Location"));
  }
}

// Whether the answer came from the index or from server.xml does not show.
void HttpCachingTest::indexAndServerXmlGiveTheSameEtag() {
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));
  const QString indexPath = CatalogueIndex::indexPathFor(repository.path() + QStringLiteral("/server.xml"));
  QString error;
  // The index is compiled from server.xml, so the repository has to be complete before this step.
  QVERIFY2(CatalogueIndex::writeIndex(repository.path() + QStringLiteral("/server.xml"), &error), qPrintable(error));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  for (const QByteArray &path : {listQuery, fetchQuery, listQuery + "&name=bet"}) {
    const HttpAnswer withIndex = _http.get(server.url(path));
    // The index is moved aside instead of deleted so that the next query can use it again.
    // QFile::rename refuses an existing target, so each pass must move it back.
    QVERIFY(QFile::rename(indexPath, indexPath + ".away"));
    const HttpAnswer withoutIndex = _http.get(server.url(path));
    QVERIFY(QFile::rename(indexPath + ".away", indexPath));
    QVERIFY(!withIndex.header("ETag").isEmpty());
    QCOMPARE(withIndex.header("ETag"), withoutIndex.header("ETag"));
    QCOMPARE(withIndex.body, withoutIndex.body);
  }
}

void HttpCachingTest::maxAgeIsASetting() {
  RepositoryFolder repository;
  // A value other than the 60 seconds seen without a setting shows that the header follows the
  // configuration.
  QVERIFY2(makeRepository(repository) && repository.setCacheMaxAge(7), qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  for (const QByteArray &path : {listQuery, fetchQuery})
    QCOMPARE(_http.get(server.url(path)).header("Cache-Control"), QByteArray("public, max-age=7"));
}

void HttpCachingTest::errorsAreNotCacheable_data() {
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<bool>("withCatalogue");
  QTest::addColumn<int>("status");
  QTest::newRow("list: array parameter") << listQuery + "&name[]=x" << true << 400;
  // os arrives first as text and then as os[], which PHP turns into an array that replaces the
  // text.
  QTest::newRow("fetch: array parameter") << fetchQuery + "&os[]=x" << true << 400;
  QTest::newRow("fetch: no match") << QByteArray("/fetch.php?os=win&arch=x86&orvia=4.3&name=none") << true << 404;
  QTest::newRow("list: no server.xml") << listQuery << false << 500;
  QTest::newRow("fetch: no server.xml") << fetchQuery << false << 500;
}

void HttpCachingTest::errorsAreNotCacheable() {
  QFETCH(QByteArray, path);
  QFETCH(bool, withCatalogue);
  QFETCH(int, status);
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));
  if (!withCatalogue)
    QVERIFY(QFile::remove(repository.path() + QStringLiteral("/server.xml")));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  // On a success, If-None-Match: * gives 304. The second pass makes sure it does not turn an error
  // into one.
  for (const Headers &headers : {Headers(), Headers{{"If-None-Match", "*"}}}) {
    const HttpAnswer answer = _http.get(server.url(path), headers);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header("Cache-Control"), QByteArray("no-store"));
    QVERIFY(!answer.hasHeader("ETag"));
    QVERIFY(!answer.body.isEmpty());
  }
}

QTEST_GUILESS_MAIN(HttpCachingTest)
#include "tst_httpcaching.moc"
