// list.php served by a real PHP over hand-made repository folders.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>

#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "ProcessRunner.h"
#include "RepositoryFolder.h"

namespace {

// Makes a full entry of eight attributes. Their order matters, because the listing is compared
// byte for byte and keeps the order of the file. The description is derived: CSV Export gets "The
// CSV Export plug-in".
CatalogueEntry plugin(const QString &name, const QString &path, const QString &category, const QString &orvia) {
  return entry({{"name", name},
                {"path", path},
                {"category", category},
                {"author", "Orvia Team"},
                {"date", "02/01/2026"},
                {"desc", "The " + name + " plug-in"},
                {"release", "1.0"},
                {"orvia", orvia}});
}

// One catalogue for every filter row; indices below refer to it.
Catalogue filterCatalogue() {
  // The filter rows name entries by position, so a new entry belongs at the end; inserting one
  // earlier would shift the expected results.
  Catalogue c;
  c << plugin("Facebook Import", "facebook", "Import", "4.3")                                   // 0
    << plugin("CSV Export", "csv", "Export", "4.3")                                             // 1
    << plugin("Grid Layout", "grid", "Layout", "4.3.0")                                         // 2
    << plugin("Face Detector", "detector", "Algorithm", "4.3")                                  // 3: no win archive
    << plugin("Graphml Import", "graphml", "Import", "4.30")                                    // 4
    << entry({{"name", "Unversioned Import"}, {"path", "unversioned"}, {"category", "Import"}}) // 5
    << plugin("Multi One", "multi", "Import", "4.3")                                            // 6
    << plugin("Multi Two", "multi", "Algorithm", "4.3")                                         // 7: same folder
    << plugin("Outside Reach", "../outside", "Import", "4.3")               // 8: climbs out of the repository
    << plugin(QString::fromUtf8("Émile Ëxport"), "emile", "Export", "4.3"); // 9
  // Gives one entry nested elements, so the filter rows also show that children stay out of the
  // listing.
  c[7].children = "   <dependencies>\n    <dependency name=\"Multi One\"/>\n   </dependencies>\n";
  return c;
}

// Entries a client must never see: a second list and entries merged under the root.
const QByteArray entriesOutsideTheFirstList =
    " <plugins>\n  <plugin name=\"Second List\" path=\"csv\" category=\"Export\" orvia=\"4.3\"/>\n </plugins>\n"
    " <plugin name=\"Merged Entry\" path=\"csv\" category=\"Export\" orvia=\"4.3\">\n"
    "  <dependencies/>\n </plugin>\n";

// An entry counts as available for a platform when its folder holds data-, os and arch run
// together, then .zip. Face Detector has a Linux archive only, and Facebook Import has one for
// each platform.
const char *filterArchives[] = {
    "facebook/data-winx86.zip",
    "facebook/data-linuxx86_64.zip",
    "csv/data-winx86.zip",
    "grid/data-winx86.zip",
    "detector/data-linuxx86_64.zip",
    "graphml/data-winx86.zip",
    "unversioned/data-winx86.zip",
    "multi/data-winx86.zip",
    "../outside/data-winx86.zip",
    "emile/data-winx86.zip",
    // What an os or arch with a separator would reach if it were used as is.
    "csv/data-win/x86.zip",
    "csv/data-win\\x86.zip",
};

// Keeps the order of the indices, which must be ascending to match a listing in catalogue order.
// An empty list gives an empty catalogue.
Catalogue pick(const Catalogue &catalogue, const QList<int> &indices) {
  Catalogue picked;
  for (int i : indices)
    picked << catalogue.at(i);
  return picked;
}

} // namespace

// Each row writes a small repository, sends one request through list() and checks the answer.
// valueEscapes is the exception: it runs the escaping function in a PHP process of its own, with
// no server.
class ListEndpointTest : public QObject {
  Q_OBJECT

private:
  // Serves folder and answers one GET of list.php below it.
  HttpAnswer list(RepositoryFolder &folder, const QByteArray &query) {
    PhpServer server(folder.documentRoot());
    // A server that fails to start is reported as a transport error, so the check every caller
    // makes on that field shows the reason.
    if (!server.start()) {
      HttpAnswer failed;
      failed.transportError = server.errorString();
      return failed;
    }
    // The repository may lie below the document root, so its URL path goes in front of the script
    // name.
    return _http.get(server.url(folder.urlPath() + "/list.php?" + query));
  }

  HttpGetter _http;

private slots:
  void filters_data();
  void filters();
  void layout_data();
  void layout();
  void hostileValues_data();
  void hostileValues();
  void contentType_data();
  void contentType();
  void valueEscapes_data();
  void valueEscapes();
};

void ListEndpointTest::filters_data() {
  QTest::addColumn<QByteArray>("query");
  QTest::addColumn<QList<int>>("expected");

  const QByteArray win = "os=win&arch=x86&orvia=4.3";
  // Of the ten entries, 2 and 4 have other releases, 3 has no win archive, 5 has no release and 8
  // lies outside the repository. That leaves 0, 1, 6, 7 and 9.
  QTest::newRow("every entry of the platform and release") << win << QList<int>{0, 1, 6, 7, 9};
  QTest::newRow("empty filters filter nothing") << "name=&category=&" + win << QList<int>{0, 1, 6, 7, 9};
  // Face Detector matches the name as well, but drops out for lack of a win archive.
  QTest::newRow("name substring") << "name=face&" + win << QList<int>{0};
  QTest::newRow("name in upper case") << "name=FACE&" + win << QList<int>{0};
  // Facebook Import in lower case contains "cebook imp", so a match may start and end inside
  // words.
  QTest::newRow("name across a space") << "name=cEBOOK%20iMP&" + win << QList<int>{0};
  QTest::newRow("name without match") << "name=twitter&" + win << QList<int>{};
  // Multi One has the category Import but not the word in its name, and the other two names with
  // Import fail on the release.
  QTest::newRow("name filter ignores the category") << "name=import&" + win << QList<int>{0};
  // "port" occurs in both Import and Export, so the category is matched as a substring like the
  // name.
  QTest::newRow("category port: Import and Export") << "category=port&" + win << QList<int>{0, 1, 6, 9};
  QTest::newRow("category in upper case") << "category=EXPORT&" + win << QList<int>{1, 9};
  // Both filters have to hold: Multi Two matches the name, but its category is Algorithm.
  QTest::newRow("name and category together") << "name=multi&category=import&" + win << QList<int>{6};
  QTest::newRow("release 4.3.0 is not 4.3") << QByteArray("os=win&arch=x86&orvia=4.3.0") << QList<int>{2};
  // PHP's == compares numeric strings as numbers and would find 4.30 equal to 4.3. This row and
  // the one with the leading zero need an exact text comparison.
  QTest::newRow("release 4.30 is not 4.3") << QByteArray("os=win&arch=x86&orvia=4.30") << QList<int>{4};
  QTest::newRow("release with a leading zero") << QByteArray("os=win&arch=x86&orvia=04.3") << QList<int>{};
  QTest::newRow("release with a trailing space") << QByteArray("os=win&arch=x86&orvia=4.3%20") << QList<int>{};
  QTest::newRow("release prefix") << QByteArray("os=win&arch=x86&orvia=4") << QList<int>{};
  // A missing release is not a wildcard: it selects the entry that has no orvia attribute. An
  // empty parameter does the same.
  QTest::newRow("no orvia parameter") << QByteArray("os=win&arch=x86") << QList<int>{5};
  QTest::newRow("empty orvia parameter") << QByteArray("os=win&arch=x86&orvia=") << QList<int>{5};
  QTest::newRow("other platform") << QByteArray("os=linux&arch=x86_64&orvia=4.3") << QList<int>{0, 3};
  // Only the joined text matters: an empty os and winx86 give the same archive name as win and
  // x86.
  QTest::newRow("platform tags run together") << QByteArray("os=&arch=winx86&orvia=4.3") << QList<int>{0, 1, 6, 7, 9};
  QTest::newRow("unknown platform") << QByteArray("os=mac&arch=arm64&orvia=4.3") << QList<int>{};
  QTest::newRow("no platform") << QByteArray("orvia=4.3") << QList<int>{};
  // Joined as they are, win/ and x86 would give csv/data-win/x86.zip, a file that exists here. The
  // empty result therefore comes from refusing the separator and not from a missing file.
  QTest::newRow("slash in os") << QByteArray("os=win%2F&arch=x86&orvia=4.3") << QList<int>{};
  QTest::newRow("slash in arch") << QByteArray("os=win&arch=%2Fx86&orvia=4.3") << QList<int>{};
  QTest::newRow("backslash in os") << QByteArray("os=win%5C&arch=x86&orvia=4.3") << QList<int>{};
  QTest::newRow("backslash in arch") << QByteArray("os=win&arch=%5Cx86&orvia=4.3") << QList<int>{};
  // A NUL inside a path can cut it short or raise an error in file functions; the expected answer
  // is an ordinary empty list.
  QTest::newRow("NUL in os") << QByteArray("os=win%00&arch=x86&orvia=4.3") << QList<int>{};
  QTest::newRow("NUL in arch") << QByteArray("os=win&arch=x86%00&orvia=4.3") << QList<int>{};
  // The archive of this entry exists too, so it is the path itself that has to keep the entry out.
  QTest::newRow("path that climbs out of the repository") << "name=outside&" + win << QList<int>{};
  QTest::newRow("non-ASCII letter, same case") << "name=%C3%89mile&" + win << QList<int>{9};
  // Case folding covers ASCII letters only: é does not find É, whereas in the next row Ë is given
  // as stored and XPORT folds to xport.
  QTest::newRow("non-ASCII letter, other case") << "name=%C3%A9mile&" + win << QList<int>{};
  QTest::newRow("ASCII letters fold next to non-ASCII") << "name=%C3%8BXPORT&" + win << QList<int>{9};
  QTest::newRow("non-ASCII letter does not fold") << "name=%C3%ABxport&" + win << QList<int>{};
  // This entry and the merged one point at csv, which has a win archive, and carry release 4.3.
  // Only their place in the document hides them.
  QTest::newRow("second plugins element not read") << "name=second&" + win << QList<int>{};
  QTest::newRow("entry under the root not read") << "name=merged&" + win << QList<int>{};
}

void ListEndpointTest::filters() {
  QFETCH(QByteArray, query);
  QFETCH(QList<int>, expected);

  // The archive path ../outside is taken relative to this folder, so it lands beside the
  // repository and not in it.
  RepositoryFolder folder(QStringLiteral("repository"));
  const Catalogue catalogue = filterCatalogue();
  QVERIFY2(folder.deployScripts(), qPrintable(folder.errorString()));
  QVERIFY2(folder.writeCatalogue(catalogueXml(catalogue, entriesOutsideTheFirstList)),
           qPrintable(folder.errorString()));
  for (const char *archive : filterArchives)
    QVERIFY2(folder.writeFile(QString::fromUtf8(archive), QByteArray("zip of ") + archive),
             qPrintable(folder.errorString()));

  const HttpAnswer answer = list(folder, query);
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 200);
  // Comparing the whole body also checks the order of the entries and the white space between
  // them.
  QCOMPARE(answer.body, expectedListing(pick(catalogue, expected)));
}

// The expected bodies are spelled out here instead of coming from expectedListing, so an error in
// that helper cannot hide a change of layout.
void ListEndpointTest::layout_data() {
  QTest::addColumn<QByteArray>("catalogue");
  QTest::addColumn<QStringList>("archives");
  QTest::addColumn<QByteArray>("query");
  QTest::addColumn<QByteArray>("expected");

  QTest::newRow("no entry") << QByteArray("<server release=\"4.3.0\">\n <plugins/>\n</server>\n") << QStringList()
                            << QByteArray("os=win&arch=x86&orvia=4.3") << QByteArray("[\n]");
  QTest::newRow("no plugins element") << QByteArray("<server release=\"4.3.0\"/>\n") << QStringList()
                                      << QByteArray("os=win&arch=x86&orvia=4.3") << QByteArray("[\n]");
  QTest::newRow("plugins element deeper than the root's child")
      << QByteArray(
             "<server><group><plugins><plugin name=\"Deep\" path=\"deep\" orvia=\"4.3\"/></plugins></group></server>")
      << QStringList{"deep/data-winx86.zip"} << QByteArray("os=win&arch=x86&orvia=4.3") << QByteArray("[\n]");
  // Neither the entry nor the query has a release, and the two match on that. A lone attribute is
  // written without a comma.
  QTest::newRow("entry with one attribute")
      << QByteArray("<server>\n <plugins>\n  <plugin path=\"solo\"/>\n </plugins>\n</server>\n")
      << QStringList{"solo/data-winx86.zip"} << QByteArray("os=win&arch=x86")
      << QByteArray("[\n\t{\n\t\t\"path\": \"solo\"\n\t}\n]");
  // With an empty path the archive would be looked for in the repository itself, where one exists.
  // The entry must still be left out.
  QTest::newRow("entry without attributes has no folder of its own")
      << QByteArray("<server><plugins><plugin/></plugins></server>") << QStringList{"data-winx86.zip"}
      << QByteArray("os=win&arch=x86") << QByteArray("[\n]");
  QTest::newRow("two entries, dependencies not listed")
      << QByteArray("<server>\n <plugins>\n"
                    "  <plugin name=\"A\" path=\"a\" orvia=\"4.3\">\n   <dependencies>\n"
                    "    <dependency name=\"B\"/>\n   </dependencies>\n  </plugin>\n"
                    "  <plugin name=\"B\" path=\"b\" orvia=\"4.3\">\n   <dependencies/>\n  </plugin>\n"
                    " </plugins>\n</server>\n")
      << QStringList{"a/data-winx86.zip", "b/data-winx86.zip"} << QByteArray("os=win&arch=x86&orvia=4.3")
      << QByteArray("[\n\t{\n\t\t\"name\": \"A\",\n\t\t\"path\": \"a\",\n\t\t\"orvia\": \"4.3\"\n\t},\n"
                    "\t{\n\t\t\"name\": \"B\",\n\t\t\"path\": \"b\",\n\t\t\"orvia\": \"4.3\"\n\t}\n]");
  // The attributes are in neither alphabetical nor usual order, so sorting them or listing them by
  // a fixed scheme would show.
  QTest::newRow("attributes in file order")
      << QByteArray(
             "<server><plugins><plugin zeta=\"z\" orvia=\"4.3\" path=\"p\" name=\"N\" alpha=\"a\"/></plugins></server>")
      << QStringList{"p/data-winx86.zip"} << QByteArray("os=win&arch=x86&orvia=4.3")
      << QByteArray("[\n\t{\n\t\t\"zeta\": \"z\",\n\t\t\"orvia\": \"4.3\",\n\t\t\"path\": \"p\",\n"
                    "\t\t\"name\": \"N\",\n\t\t\"alpha\": \"a\"\n\t}\n]");
  // The XML comment in front is a child node as well and must be skipped, while an element counts
  // whatever its name.
  QTest::newRow("any element name inside plugins")
      << QByteArray("<server><plugins><!-- kept for old clients --><extension name=\"Odd\" path=\"odd\" "
                    "orvia=\"4.3\"/></plugins></server>")
      << QStringList{"odd/data-winx86.zip"} << QByteArray("os=win&arch=x86&orvia=4.3")
      << QByteArray("[\n\t{\n\t\t\"name\": \"Odd\",\n\t\t\"path\": \"odd\",\n\t\t\"orvia\": \"4.3\"\n\t}\n]");
  // Writing a file below data-winx86.zip makes that name a directory, so the check has to be for
  // existence and not for a regular file.
  QTest::newRow("archive that is a folder still counts")
      << QByteArray("<server><plugins><plugin path=\"f\"/></plugins></server>")
      << QStringList{"f/data-winx86.zip/inner"} << QByteArray("os=win&arch=x86")
      << QByteArray("[\n\t{\n\t\t\"path\": \"f\"\n\t}\n]");
}

void ListEndpointTest::layout() {
  QFETCH(QByteArray, catalogue);
  QFETCH(QStringList, archives);
  QFETCH(QByteArray, query);
  QFETCH(QByteArray, expected);

  RepositoryFolder folder;
  QVERIFY2(folder.deployScripts(), qPrintable(folder.errorString()));
  QVERIFY2(folder.writeCatalogue(catalogue), qPrintable(folder.errorString()));
  for (const QString &archive : archives)
    QVERIFY2(folder.writeFile(archive, "zip"), qPrintable(folder.errorString()));

  const HttpAnswer answer = list(folder, query);
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expected);
}

// Each value passes through two notations, an XML attribute in the catalogue and a JSON string in
// the answer, and must arrive unchanged.
void ListEndpointTest::hostileValues_data() {
  QTest::addColumn<QString>("value");
  // Text that JSON needs no escape for must come out byte for byte.
  QTest::addColumn<bool>("verbatim");

  QTest::newRow("double quote") << QStringLiteral("say \"hi\"") << false;
  QTest::newRow("backslash") << QStringLiteral("C:\\orvia\\plugins\\") << false;
  // XML parsers turn a raw line feed in an attribute into a space, so this row also needs
  // catalogueXml to write it as a character reference.
  QTest::newRow("line feed") << QStringLiteral("one\ntwo\n") << false;
  QTest::newRow("carriage return and line feed") << QStringLiteral("one\r\ntwo") << false;
  QTest::newRow("tab") << QStringLiteral("\tindented\t") << false;
  QTest::newRow("escaped-looking text") << QStringLiteral("\\u0041 \\n \\\"") << false;
  // Left unescaped, this value would close its object and start a second one, which the check for
  // one array element would catch.
  QTest::newRow("JSON look-alike") << QStringLiteral("\"},\n\t{\"name\": \"x") << false;
  QTest::newRow("all at once") << QStringLiteral("\"\\\n\r\t\"\\") << false;
  QTest::newRow("non-ASCII text") << QString::fromUtf8("Grüße, 日本語, ελληνικά") << true;
  QTest::newRow("outside the BMP") << QString::fromUtf8("graph \xF0\x9F\x95\xB8 net \xF0\x9D\x84\x9E") << true;
  // PHP's json_encode escapes these two separators by default, and slashes and other non-ASCII
  // text as well. The verbatim rows require them as they are.
  QTest::newRow("U+2028 and U+2029") << QString::fromUtf8("line\xE2\x80\xA8sep\xE2\x80\xA9par") << true;
  QTest::newRow("slash") << QStringLiteral("</script> http://example.org/a/b") << true;
  // The literal is split because a hex escape takes every hex digit that follows: \x7fb would be
  // read as one number.
  QTest::newRow("DEL and U+0085") << QString::fromUtf8("a\x7f"
                                                       "b\xC2\x85"
                                                       "c")
                                  << true;
  QTest::newRow("XML specials") << QStringLiteral("a < b && c > d ]]> 'e'") << true;
  QTest::newRow("empty") << QString() << true;
}

void ListEndpointTest::hostileValues() {
  QFETCH(QString, value);
  QFETCH(bool, verbatim);

  RepositoryFolder folder;
  // The value stands in two neighbouring attributes with another after them, so text spilling out
  // of one would damage the next.
  const Catalogue catalogue{
      entry({{"name", "Hostile"}, {"path", "hostile"}, {"author", value}, {"desc", value}, {"orvia", "4.3"}})};
  QVERIFY2(folder.deployScripts(), qPrintable(folder.errorString()));
  QVERIFY2(folder.writeCatalogue(catalogueXml(catalogue)), qPrintable(folder.errorString()));
  QVERIFY2(folder.writeFile(QStringLiteral("hostile/data-winx86.zip"), "zip"), qPrintable(folder.errorString()));

  const HttpAnswer answer = list(folder, "os=win&arch=x86&orvia=4.3");
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 200);

  // First a strict JSON parser has to accept the body and give back the exact values; only then is
  // the layout looked at.
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + ": " + answer.body));
  QVERIFY(document.isArray());
  QCOMPARE(document.array().size(), 1);
  QCOMPARE(document.array().at(0).toObject().value("desc").toString(), value);
  QCOMPARE(document.array().at(0).toObject().value("author").toString(), value);

  // The layout holds however the values are escaped, and their order is kept.
  Catalogue listed;
  QString layoutError;
  // QJsonObject sorts its keys and so loses the order of the attributes. readListing keeps it,
  // which makes the comparison with the catalogue meaningful.
  QVERIFY2(readListing(answer.body, &listed, &layoutError), qPrintable(layoutError + "\n" + answer.body));
  QCOMPARE(listed, catalogue);

  // Searches the raw bytes, since a parsed value would look the same whether or not it had been
  // escaped.
  if (verbatim)
    QVERIFY2(answer.body.contains("\"desc\": \"" + value.toUtf8() + "\""), answer.body.constData());
}

// An answer with no entries, even to a request without parameters, is still a 200 with the JSON
// content type and not an error.
void ListEndpointTest::contentType_data() {
  QTest::addColumn<QByteArray>("query");
  QTest::newRow("with matches") << QByteArray("os=win&arch=x86&orvia=4.3");
  QTest::newRow("without match") << QByteArray("os=win&arch=x86&orvia=0");
  QTest::newRow("without parameters") << QByteArray();
}

void ListEndpointTest::contentType() {
  QFETCH(QByteArray, query);

  RepositoryFolder folder;
  QVERIFY2(folder.deployScripts(), qPrintable(folder.errorString()));
  QVERIFY2(folder.writeCatalogue(catalogueXml({entry({{"name", "A"}, {"path", "a"}, {"orvia", "4.3"}})})),
           qPrintable(folder.errorString()));
  QVERIFY2(folder.writeFile(QStringLiteral("a/data-winx86.zip"), "zip"), qPrintable(folder.errorString()));

  const HttpAnswer answer = list(folder, query);
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
  QVERIFY2(answer.body.startsWith("[\n") && answer.body.endsWith(']'), answer.body.constData());
}

// Control characters other than tab, line feed and carriage return cannot come
// out of an XML 1.0 catalogue, so the escaping itself is run by PHP directly.
void ListEndpointTest::valueEscapes_data() {
  QTest::addColumn<QByteArray>("value");
  // Covers 0 to 31, so tab, line feed and carriage return are included. The length argument makes
  // code 0 a real NUL byte instead of an empty array.
  for (int code = 0; code < 32; ++code)
    QTest::addRow("control character %d", code) << QByteArray(1, char(code));
  // The NUL is appended as a character because a QByteArray made from a literal ends at the first
  // NUL.
  QTest::newRow("controls among text") << QByteArray("a\x01\"b\\\x1f/\x7f\xe2\x80\xa8\xc3\xa9") + '\0' + 'z';
  QTest::newRow("invalid UTF-8 passes through") << QByteArray("caf\xe9 \xff");
}

void ListEndpointTest::valueEscapes() {
  QFETCH(QByteArray, value);

  orvtest::RunOptions options;
  options.timeoutMs = 10000;
  options.standardInput = value.isNull() ? QByteArray("") : value;
  // -n ignores any php.ini, and the two -d settings print every warning to standard output, where
  // the checks below would trip over it. The script path after -- is $argv[1], as PHP fills
  // $argv[0] itself.
  const orvtest::ProcessResult php =
      orvtest::runProcess(PhpServer::executable(),
                          {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("display_errors=1"),
                           QStringLiteral("-d"), QStringLiteral("error_reporting=-1"), QStringLiteral("-r"),
                           QStringLiteral("require $argv[1]; echo json_text(stream_get_contents(STDIN));"),
                           QStringLiteral("--"), configuredScriptsFolder() + QStringLiteral("/pluginserver.php")},
                          options);
  QVERIFY2(php.started, php.standardError.constData());
  QVERIFY(php.finished);
  QCOMPARE(php.exitCode, 0);
  const QByteArray escaped = php.standardOutput;

  // char may be signed, in which case the byte 0xe9 would be -23 and count as a control character;
  // the cast to uchar keeps it at 233.
  QVERIFY2(std::none_of(escaped.cbegin(), escaped.cend(), [](char c) { return uchar(c) < 32; }), escaped.constData());
  // Bytes of 128 and above are never touched, valid UTF-8 or not.
  QCOMPARE(escaped.count(char(0xe9)) + escaped.count(char(0xff)) + escaped.count(char(0xe2)),
           value.count(char(0xe9)) + value.count(char(0xff)) + value.count(char(0xe2)));
  // Decoding replaces invalid bytes with U+FFFD, so the round trip changes such a value. It cannot
  // be compared through a JSON parser, and the byte counts above are its check.
  if (QString::fromUtf8(value).toUtf8() != value)
    return;
  QJsonParseError error;
  // The escaped text has no quotes of its own, and QJsonDocument expects an array or object at the
  // top, so both are put around it.
  const QJsonDocument document = QJsonDocument::fromJson("[\"" + escaped + "\"]", &error);
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + ": " + escaped));
  QCOMPARE(document.array().at(0).toString().toUtf8(), value);
}

QTEST_GUILESS_MAIN(ListEndpointTest)
#include "tst_listendpoint.moc"
