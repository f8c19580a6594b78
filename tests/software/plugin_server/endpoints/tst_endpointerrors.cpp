// What list.php and fetch.php answer when the catalogue is unusable or a
// parameter is not a single value: a short status text, never a PHP message.

#include <QtTest>

#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

// Serves a small repository with a real PHP for each data row and checks how the two endpoints
// refuse a request. One test breaks the catalogue and keeps the query good, expecting 500; the
// other keeps the catalogue good and sends one parameter as an array, expecting 400. Both hand the
// answer to verifyShortText, which looks for traces of PHP messages and of the server's paths.
// Each row has its own folder and server, so no row sees another's files.
const QByteArray matchingQuery = "name=Facebook&os=win&arch=x86&orvia=4.3&category=Import";

// The one entry and its archive are what the plain query in arrayParameter needs to succeed. The
// chain stops at the first step that fails, and the caller prints the repository's error.
bool makeRepository(RepositoryFolder &repository) {
  return repository.deployScripts() &&
         repository.writeCatalogue(catalogueXml(
             {entry({{"name", "Facebook Import"}, {"path", "facebook"}, {"category", "Import"}, {"orvia", "4.3"}})})) &&
         repository.writeFile(QStringLiteral("facebook/data-winx86.zip"), "zip");
}

// A one-line text that gives nothing of the server away.
void verifyShortText(const HttpAnswer &answer, const RepositoryFolder &repository) {
  // A line break at the end is allowed, one inside the text is not. A failed check here returns
  // only from this function: the test is marked as failed, but its caller goes on.
  const QByteArray text = answer.body.trimmed();
  QVERIFY2(!text.isEmpty(), "empty body");
  QVERIFY2(!text.contains('\n'), answer.body.constData());
  for (const char *leak : {"Warning", "Notice", "Deprecated", "Fatal", "Stack trace", ".php", " on line "})
    QVERIFY2(!text.contains(leak), answer.body.constData());
  // Both paths are checked, as a message could name a file in the temporary folder outside this
  // document root.
  QVERIFY2(!text.contains(repository.documentRoot().toUtf8()), answer.body.constData());
  QVERIFY2(!text.contains(QDir::tempPath().toUtf8()), answer.body.constData());
  // A refusal must not redirect as well.
  QVERIFY(!answer.hasHeader("Location"));
}

} // namespace

class EndpointErrorsTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;

private slots:
  void brokenCatalogue_data();
  void brokenCatalogue();
  void arrayParameter_data();
  void arrayParameter();
};

void EndpointErrorsTest::brokenCatalogue_data() {
  QTest::addColumn<QByteArray>("script");
  // Null: no server.xml at all.
  QTest::addColumn<QByteArray>("catalogue");
  QTest::addColumn<bool>("catalogueIsFolder");

  // A null array and an empty one differ here: QByteArray() writes no server.xml, QByteArray("")
  // writes one of zero bytes. The folder row is null too, but its flag is looked at first.
  const struct {
    const char *name;
    QByteArray catalogue;
    bool isFolder;
  } cases[] = {
      {"missing", QByteArray(), false},
      {"a folder", QByteArray(), true},
      {"empty", QByteArray(""), false},
      {"truncated", QByteArray("<server release=\"4.3.0\">\n <plugins>\n  <plugin name=\"Facebook Import\" pa"), false},
      {"plain text", QByteArray("this is not XML\n"), false},
      {"two roots", QByteArray("<server/>\n<server/>\n"), false},
      {"undefined entity", QByteArray("<server><plugins><plugin name=\"&nope;\"/></plugins></server>"), false},
      {"invalid UTF-8", QByteArray("<server><plugins><plugin name=\"\xff\xfe\"/></plugins></server>"), false},
      {"control character reference", QByteArray("<server><plugins><plugin desc=\"&#x1;\"/></plugins></server>"),
       false},
      {"mismatched tags", QByteArray("<server><plugins></server></plugins>"), false},
  };
  // Both scripts meet the same ten catalogues, which makes twenty rows.
  for (const char *script : {"list.php", "fetch.php"}) {
    for (const auto &c : cases) {
      QTest::addRow("%s, %s", script, c.name) << QByteArray(script) << c.catalogue << c.isFolder;
    }
  }
}

void EndpointErrorsTest::brokenCatalogue() {
  QFETCH(QByteArray, script);
  QFETCH(QByteArray, catalogue);
  QFETCH(bool, catalogueIsFolder);

  RepositoryFolder repository(QStringLiteral("repository"));
  QVERIFY2(repository.deployScripts(), qPrintable(repository.errorString()));
  // The archive exists, so a missing one cannot be the reason for fetch.php's error.
  QVERIFY2(repository.writeFile(QStringLiteral("facebook/data-winx86.zip"), "zip"),
           qPrintable(repository.errorString()));
  if (catalogueIsFolder)
    QVERIFY(QDir(repository.path()).mkdir(QStringLiteral("server.xml")));
  else if (!catalogue.isNull())
    QVERIFY2(repository.writeCatalogue(catalogue), qPrintable(repository.errorString()));

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer answer = _http.get(server.url(repository.urlPath() + '/' + script + '?' + matchingQuery));
  // Checked before the status, so that a failed connection is reported as such and not as a wrong
  // status.
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 500);
  verifyShortText(answer, repository);
}

void EndpointErrorsTest::arrayParameter_data() {
  QTest::addColumn<QByteArray>("script");
  QTest::addColumn<QByteArray>("query");

  // PHP makes an array of a parameter written as name[]=x or name[k]=x. Rows that break name or
  // category add it to this tail; rows that break os, arch or orvia spell out the whole query, as
  // the tail would bring the plain parameter in again.
  const QByteArray valid = "os=win&arch=x86&orvia=4.3";
  QTest::newRow("list, name[]") << QByteArray("list.php") << "name[]=Facebook&" + valid;
  QTest::newRow("list, os[]") << QByteArray("list.php") << QByteArray("os[]=win&arch=x86&orvia=4.3");
  QTest::newRow("list, arch with a key") << QByteArray("list.php") << QByteArray("os=win&arch[k]=x86&orvia=4.3");
  QTest::newRow("list, category[]") << QByteArray("list.php") << "category[]=Import&" + valid;
  QTest::newRow("list, orvia[]") << QByteArray("list.php") << QByteArray("os=win&arch=x86&orvia[]=4.3");
  QTest::newRow("list, nested array") << QByteArray("list.php") << "name[a][b]=x&" + valid;
  // There is no category row for fetch.php: tst_fetchendpoint.cpp expects it to redirect even with
  // category[] in the query.
  QTest::newRow("fetch, name[]") << QByteArray("fetch.php") << "name[]=Facebook&" + valid;
  QTest::newRow("fetch, os[]") << QByteArray("fetch.php") << QByteArray("name=Facebook&os[]=win&arch=x86&orvia=4.3");
  QTest::newRow("fetch, arch[]") << QByteArray("fetch.php") << QByteArray("name=Facebook&os=win&arch[]=x86&orvia=4.3");
  QTest::newRow("fetch, orvia[]") << QByteArray("fetch.php") << QByteArray("name=Facebook&os=win&arch=x86&orvia[]=4.3");
}

void EndpointErrorsTest::arrayParameter() {
  QFETCH(QByteArray, script);
  QFETCH(QByteArray, query);

  RepositoryFolder repository(QStringLiteral("repository"));
  QVERIFY2(makeRepository(repository), qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));

  const HttpAnswer answer = _http.get(server.url(repository.urlPath() + '/' + script + '?' + query));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 400);
  verifyShortText(answer, repository);

  // The same query with plain values succeeds, so the array alone made the difference.
  QByteArray plain = query;
  // Takes out the three bracket forms used in the rows: "name[a][b]=x" becomes "name=x" and
  // "arch[k]=x86" becomes "arch=x86".
  plain.replace("[]", "").replace("[k]", "").replace("[a][b]", "");
  const HttpAnswer control = _http.get(server.url(repository.urlPath() + '/' + script + '?' + plain));
  // Success differs by script: list.php answers with a listing, fetch.php with a redirect.
  QCOMPARE(control.status, script == "list.php" ? 200 : 302);
}

QTEST_GUILESS_MAIN(EndpointErrorsTest)
#include "tst_endpointerrors.moc"
