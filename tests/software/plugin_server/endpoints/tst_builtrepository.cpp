// list.php and fetch.php over repository folders that depotBuild wrote from
// real plug-in libraries: the scripts it deployed, its catalogue, its archives.

#include <memory>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "ProcessRunner.h"
#include <QProcessEnvironment>
#include <QtTest>

#include <orv/Plugin.h>

#include "CatalogueIndex.h"
#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

// Runs depotBuild on plug-in folders, serves the result with PHP and compares the HTTP answers
// with the server.xml read back from the same folder. initTestCase fills _repositories once; Qt
// Test calls it before the _data functions, so those can loop over the built repositories to make
// their rows. The test functions then look a repository up again by its label. The last test
// stands apart: it makes its own folder and runs depotBuild on it twice.
const QByteArray os = ORVIA_ARCHIVE_OS;
const QByteArray arch = ORVIA_ARCHIVE_ARCH;
// Built from the two constants above, which must stay declared before it because constants in one
// source file are initialised from top to bottom. There is no separator between them: "win" and
// "x86" would give "data-winx86.zip".
const QByteArray archiveName = "data-" + os + arch + ".zip";
const QByteArray release = ORV_ORVIA_RELEASE;

struct DepotBuildResult {
  // -1 also stands for a run that timed out or crashed, so callers need only compare with 0.
  int exitCode = -1;
  QString output;
};

// Joins standard output and standard error, in that order, so messages of the two streams are not
// interleaved as they were printed.
DepotBuildResult runDepotBuild(const QString &pluginPath, const QString &destination) {
  orvtest::RunOptions options;
  options.timeoutMs = 120000;
  const orvtest::ProcessResult run =
      orvtest::runProcess(QStringLiteral(DEPOTBUILD_EXECUTABLE), {pluginPath, destination}, options);
  DepotBuildResult result;
  result.output = QString::fromLocal8Bit(run.standardOutput + run.standardError);
  if (!run.finished) {
    result.output.prepend(QStringLiteral("depotBuild did not finish: "));
    // exitCode is still -1 here, so the caller sees a failure along with whatever output was
    // collected.
    return result;
  }
  // QProcess gives a meaningful exit code only after a normal exit; a crash is therefore turned
  // into -1.
  result.exitCode = run.exitStatus == QProcess::NormalExit ? run.exitCode : -1;
  return result;
}

// A file that cannot be opened gives the same empty result as an empty file. Tests that compare
// two files check for emptiness first, or two missing files would count as equal.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Percent-encodes the values, so a space becomes %20 and an ampersand cannot start a new
// parameter: "Endpoint CSV" is sent as name=Endpoint%20CSV. Null strings still send their
// parameter, with nothing after the equals sign.
QByteArray query(const QString &name, const QString &orvia, const QString &category = QString()) {
  return "os=" + QUrl::toPercentEncoding(QString::fromUtf8(os)) +
         "&arch=" + QUrl::toPercentEncoding(QString::fromUtf8(arch)) + "&orvia=" + QUrl::toPercentEncoding(orvia) +
         "&name=" + QUrl::toPercentEncoding(name) + "&category=" + QUrl::toPercentEncoding(category);
}

// A repository folder written by depotBuild and served by its own PHP.
struct BuiltRepository {
  QString label;
  QString pluginPath;
  // Owns the folder on disk, which is deleted with this member. It is declared before server
  // because members are destroyed in reverse order, so the server object goes before the folder it
  // serves.
  std::unique_ptr<QTemporaryDir> root;
  QString path;
  // What server.xml held right after the build; the expected answers of the per-entry tests are
  // computed from it.
  Catalogue entries;
  std::unique_ptr<PhpServer> server;
};

} // namespace

class BuiltRepositoryTest : public QObject {
  Q_OBJECT

private:
  bool build(const QString &label, const QString &pluginPath);
  BuiltRepository *repository(const QString &label);

  // Held through pointers so that a BuiltRepository keeps its address when the vector grows.
  std::vector<std::unique_ptr<BuiltRepository>> _repositories;
  HttpGetter _http;

private slots:
  void initTestCase();
  void cleanupTestCase();
  void deployedScripts_data();
  void deployedScripts();
  void indexBesideCatalogue_data();
  void indexBesideCatalogue();
  void everyEntryListed_data();
  void everyEntryListed();
  void everyEntryFetched_data();
  void everyEntryFetched();
  void fixtureQueries_data();
  void fixtureQueries();
  void fixtureMetadata_data();
  void fixtureMetadata();
  void fetchWithoutMatch();
  void editedSiteBaseUrlSurvivesRebuild();
};

// Adds a repository only after depotBuild, the reading of server.xml and the server start have all
// succeeded. On an early return the local object is destroyed and takes its temporary folder
// along, so the tests do not meet a half-built repository.
bool BuiltRepositoryTest::build(const QString &label, const QString &pluginPath) {
  auto built = std::make_unique<BuiltRepository>();
  built->label = label;
  built->pluginPath = pluginPath;
  built->root = std::make_unique<QTemporaryDir>();
  if (!built->root->isValid()) {
    qWarning("cannot make a temporary folder: %s", qPrintable(built->root->errorString()));
    return false;
  }
  // A subfolder that is not created here, so depotBuild gets a destination that does not exist
  // yet.
  built->path = built->root->path() + QStringLiteral("/repository");
  const DepotBuildResult run = runDepotBuild(pluginPath, built->path);
  if (run.exitCode != 0) {
    qWarning("depotBuild %s %s ended with %d:\n%s", qPrintable(pluginPath), qPrintable(built->path), run.exitCode,
             qPrintable(run.output));
    return false;
  }
  QString error;
  if (!readCatalogue(readFile(built->path + QStringLiteral("/server.xml")), &built->entries, &error)) {
    qWarning("server.xml of %s: %s", qPrintable(built->path), qPrintable(error));
    return false;
  }
  built->server = std::make_unique<PhpServer>(built->path);
  if (!built->server->start()) {
    qWarning("%s", qPrintable(built->server->errorString()));
    return false;
  }
  _repositories.push_back(std::move(built));
  return true;
}

// Returns nullptr for an unknown label. The tests use the result directly, which holds because
// their labels come from _repositories itself or are "fixtures", which initTestCase has built.
BuiltRepository *BuiltRepositoryTest::repository(const QString &label) {
  for (const auto &built : _repositories) {
    if (built->label == label)
      return built.get();
  }
  return nullptr;
}

void BuiltRepositoryTest::initTestCase() {
  // A failed check in initTestCase makes Qt Test skip the test functions, so they can rely on this
  // repository being there.
  QVERIFY(build(QStringLiteral("fixtures"), QStringLiteral(ENDPOINT_PLUGIN_FOLDERS)));
  // The three plug-ins are the ones named in fixtureQueries_data; a changed fixture needs both
  // places updated.
  QCOMPARE(repository(QStringLiteral("fixtures"))->entries.size(), 3);
#ifdef ORVIA_EXAMPLE_PLUGINS_DIR
  // Built only when the example folder is defined at compile time. The tests with data rows then
  // cover it without further changes, since their rows come from _repositories.
  QVERIFY(build(QStringLiteral("examples"), QStringLiteral(ORVIA_EXAMPLE_PLUGINS_DIR)));
  QVERIFY2(!repository(QStringLiteral("examples"))->entries.isEmpty(), "the example plug-ins gave no entry");
#endif
}

void BuiltRepositoryTest::cleanupTestCase() { _repositories.clear(); }

// Makes one row for each pair of repository and script, so two repositories give six rows.
void BuiltRepositoryTest::deployedScripts_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("script");
  for (const auto &built : _repositories) {
    for (const char *script : {"list.php", "fetch.php", "pluginserver.php"})
      QTest::addRow("%s, %s", qPrintable(built->label), script) << built->label << QString::fromLatin1(script);
  }
}

void BuiltRepositoryTest::deployedScripts() {
  QFETCH(QString, label);
  QFETCH(QString, script);
  const QByteArray deployed = readFile(repository(label)->path + QLatin1Char('/') + script);
  // Has to come before the comparison, because readFile would return equal empty arrays if the
  // script were missing on both sides.
  QVERIFY2(!deployed.isEmpty(), qPrintable(script + QStringLiteral(" was not deployed")));
  QCOMPARE(deployed, readFile(configuredScriptsFolder() + QLatin1Char('/') + script));
}

void BuiltRepositoryTest::indexBesideCatalogue_data() {
  QTest::addColumn<QString>("label");
  for (const auto &built : _repositories)
    QTest::newRow(qPrintable(built->label)) << built->label;
}

// depotBuild compiles the catalogue it wrote, from that file's own bytes.
void BuiltRepositoryTest::indexBesideCatalogue() {
  QFETCH(QString, label);
  const QString path = repository(label)->path;
  const QString index = path + QLatin1Char('/') + CatalogueIndex::indexFileName();
  // Tells a missing or empty index apart from one whose header cannot be read, which the next
  // check reports.
  QVERIFY2(!readFile(index).isEmpty(), "no catalogue index beside server.xml");
  CatalogueIndex::Header header;
  QString error;
  QVERIFY2(CatalogueIndex::readHeader(index, &header, &error), qPrintable(error));
  const QByteArray catalogue = readFile(path + QStringLiteral("/server.xml"));
  // Size and checksum are compared with server.xml as it is on disk now, so any write to the
  // catalogue after its index was made shows up here. The cast is needed because QCOMPARE wants
  // both sides to have the same type.
  QCOMPARE(header.size, qint64(catalogue.size()));
  QCOMPARE(header.xxh3, CatalogueIndex::xxh3Hex(catalogue));
}

// Collects the distinct orvia values in order of first appearance, because one request asks for
// one release. Entries with 4.2, 4.3 and 4.2 would give two rows, 4.2 and 4.3.
void BuiltRepositoryTest::everyEntryListed_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("orvia");
  for (const auto &built : _repositories) {
    QStringList releases;
    for (const CatalogueEntry &e : built->entries) {
      if (!releases.contains(e.value("orvia")))
        releases << e.value("orvia");
    }
    for (const QString &orvia : releases)
      QTest::addRow("%s, orvia %s", qPrintable(built->label), qPrintable(orvia)) << built->label << orvia;
  }
}

void BuiltRepositoryTest::everyEntryListed() {
  QFETCH(QString, label);
  QFETCH(QString, orvia);
  BuiltRepository *built = repository(label);

  Catalogue expected;
  for (const CatalogueEntry &e : built->entries) {
    if (e.value("orvia") == orvia)
      expected << e;
  }
  // The empty name and category leave platform and release as the only filters, so the answer must
  // hold the expected entries and nothing else.
  const HttpAnswer answer = _http.get(built->server->url("/list.php?" + query(QString(), orvia)));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.header("Content-Type"), QByteArray("application/json; charset=utf-8"));

  QJsonParseError error;
  // Parsed once just for the error text: broken JSON is then reported with the parser's message
  // instead of as a layout error from readListing.
  QJsonDocument::fromJson(answer.body, &error);
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
  Catalogue listed;
  QString layoutError;
  QVERIFY2(readListing(answer.body, &listed, &layoutError), qPrintable(layoutError));
  QCOMPARE(listed, expected);
}

void BuiltRepositoryTest::everyEntryFetched_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("orvia");
  QTest::addColumn<QString>("path");
  for (const auto &built : _repositories) {
    for (const CatalogueEntry &e : built->entries) {
      // The first entry whose name holds this one wins, which is mostly the entry itself.
      QString path;
      // Repeats the choice expected of fetch.php: same release, name contained regardless of case,
      // first in catalogue order. If "Grid Layout Plus" stood before "Grid Layout", a request for
      // the latter would expect the former's path. The path cannot stay unset, since an entry's
      // name contains itself.
      for (const CatalogueEntry &candidate : built->entries) {
        if (candidate.value("orvia") == e.value("orvia") &&
            candidate.value("name").contains(e.value("name"), Qt::CaseInsensitive)) {
          path = candidate.value("path");
          break;
        }
      }
      QTest::addRow("%s, %s", qPrintable(built->label), qPrintable(e.value("name")))
          << built->label << e.value("name") << e.value("orvia") << path;
    }
  }
}

void BuiltRepositoryTest::everyEntryFetched() {
  QFETCH(QString, label);
  QFETCH(QString, name);
  QFETCH(QString, orvia);
  QFETCH(QString, path);
  BuiltRepository *built = repository(label);

  const HttpAnswer answer = _http.get(built->server->url("/fetch.php?" + query(name, orvia)));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  // The redirect itself is under test, so its status and Location are checked here and the archive
  // is requested separately below.
  QCOMPARE(answer.status, 302);
  // The folder name is encoded for the URL: "Social Import" becomes /Social%20Import/ followed by
  // the archive name.
  const QByteArray location = '/' + QUrl::toPercentEncoding(path) + '/' + archiveName;
  // Location starts with a slash, so trailing slashes of the base URL are removed first; otherwise
  // the expected address would have two in a row.
  QCOMPARE(answer.header("Location"), withoutTrailingSlashes(configuredSiteBaseUrl()) + location);

  const QByteArray archive = readFile(built->path + QLatin1Char('/') + path + QLatin1Char('/') + archiveName);
  // These four bytes open a zip file's first entry. An archive without entries starts differently
  // and would fail too.
  QVERIFY2(archive.startsWith("PK\x03\x04"), "the data archive is not a zip archive");
  // Uses the path on the local server instead of the Location header, whose host is the configured
  // site and not this test's server.
  const HttpAnswer download = _http.get(built->server->url(location));
  QCOMPARE(download.status, 200);
  QCOMPARE(download.body, archive);
}

void BuiltRepositoryTest::fixtureQueries_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("category");
  QTest::addColumn<QString>("orvia");
  QTest::addColumn<QStringList>("expected");

  const QString r = QString::fromLatin1(release);
  // The folder "Social Import" comes before "TwoPlugins", and the latter's single library supplies
  // both CSV Export and Grid Layout, in that order.
  QTest::newRow("everything, folder order then load order")
      << QString() << QString() << r
      << QStringList{"Endpoint Social Import", "Endpoint CSV Export", "Endpoint Grid Layout"};
  // Lower case on purpose: the filter has to find "Grid" regardless of case.
  QTest::newRow("name filter") << "grid" << QString() << r << QStringList{"Endpoint Grid Layout"};
  // A fragment in upper case, so the category filter must match parts of a category and ignore
  // case as well.
  QTest::newRow("category port") << QString() << "PORT" << r
                                 << QStringList{"Endpoint Social Import", "Endpoint CSV Export"};
  // With release 4.3 this asks for 4.3.0, which must not count as the same release. Finding
  // nothing is still status 200 with an empty list.
  QTest::newRow("another release") << QString() << QString() << r + ".0" << QStringList();
}

void BuiltRepositoryTest::fixtureQueries() {
  QFETCH(QString, name);
  QFETCH(QString, category);
  QFETCH(QString, orvia);
  QFETCH(QStringList, expected);
  BuiltRepository *built = repository(QStringLiteral("fixtures"));

  const HttpAnswer answer = _http.get(built->server->url("/list.php?" + query(name, orvia, category)));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 200);
  Catalogue listed;
  QString layoutError;
  QVERIFY2(readListing(answer.body, &listed, &layoutError), qPrintable(layoutError));
  QStringList names;
  for (const CatalogueEntry &e : listed)
    names << e.value("name");
  // Comparing string lists makes the order of the entries part of the check.
  QCOMPARE(names, expected);
}

void BuiltRepositoryTest::fixtureMetadata_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("value");

  const QString social = QStringLiteral("Endpoint Social Import");
  QTest::newRow("description with quote, backslash, line break, tab, non-ASCII")
      << social << "desc"
      << QString::fromUtf8("Says \"hi\" & <waves>\\\nsecond line\tafter a tab, Grüße 日本 \u2028 </script> \U0001F578");
  QTest::newRow("Latin-1 author") << social << "author" << QString::fromUtf8("René Dupont");
  // The listing gives the folder name as it is; percent-encoding belongs only in the Location
  // header.
  QTest::newRow("folder with a space") << social << "path" << QStringLiteral("Social Import");
  // The path names the folder of the library, so it does not follow from the plug-in's own name.
  QTest::newRow("second plug-in of one library")
      << QStringLiteral("Endpoint Grid Layout") << "path" << QStringLiteral("TwoPlugins");
  QTest::newRow("framework release") << social << "orvia" << QString::fromLatin1(release);
}

void BuiltRepositoryTest::fixtureMetadata() {
  QFETCH(QString, name);
  QFETCH(QString, key);
  QFETCH(QString, value);
  BuiltRepository *built = repository(QStringLiteral("fixtures"));

  const HttpAnswer answer = _http.get(built->server->url("/list.php?" + query(name, QString::fromLatin1(release))));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(answer.body, &error);
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
  // The full name must select a single entry, or the lookups below could read another plug-in's
  // values.
  QCOMPARE(document.array().size(), 1);
  const QJsonObject description = document.array().at(0).toObject();
  QCOMPARE(description.value("name").toString(), name);
  QCOMPARE(description.value(key).toString(), value);
  // Prints the whole answer on failure, so the unwanted key can be seen in its context.
  QVERIFY2(!description.contains("dependencies") && !description.contains("dependency"), answer.body.constData());
}

void BuiltRepositoryTest::fetchWithoutMatch() {
  BuiltRepository *built = repository(QStringLiteral("fixtures"));
  const HttpAnswer answer = _http.get(
      built->server->url("/fetch.php?" + query(QStringLiteral("Endpoint Nothing"), QString::fromLatin1(release))));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 404);
  // A 404 that still carried a Location could send a client to an archive that was not matched.
  QVERIFY(!answer.hasHeader("Location"));
}

// The documented way to publish elsewhere: edit one line of the deployed
// pluginserver.php; a later run of depotBuild keeps the edit.
void BuiltRepositoryTest::editedSiteBaseUrlSurvivesRebuild() {
  RepositoryFolder target(QStringLiteral("published"));
  QVERIFY2(target.errorString().isEmpty(), qPrintable(target.errorString()));
  // The first run deploys the pluginserver.php that setSiteBaseUrl edits; the second run, into the
  // same folder, is the one that could overwrite the edit.
  DepotBuildResult run = runDepotBuild(QStringLiteral(ENDPOINT_PLUGIN_FOLDERS), target.path());
  QVERIFY2(run.exitCode == 0, qPrintable(run.output));
  QVERIFY2(target.setSiteBaseUrl("https://plugins.example.net"), qPrintable(target.errorString()));
  run = runDepotBuild(QStringLiteral(ENDPOINT_PLUGIN_FOLDERS), target.path());
  QVERIFY2(run.exitCode == 0, qPrintable(run.output));

  // Serves the document root and not the repository, so /published is part of the request path and
  // must appear again in the redirect.
  PhpServer server(target.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer answer = _http.get(
      server.url("/published/fetch.php?" + query(QStringLiteral("Endpoint CSV"), QString::fromLatin1(release))));
  QVERIFY2(answer.transportError.isEmpty(), qPrintable(answer.transportError));
  QCOMPARE(answer.status, 302);
  // Edited base URL, then the folder of the scripts, then the entry's path. "Endpoint CSV" is only
  // part of the name "Endpoint CSV Export", whose library lies in TwoPlugins.
  QCOMPARE(answer.header("Location"), "https://plugins.example.net/published/TwoPlugins/" + archiveName);
}

QTEST_GUILESS_MAIN(BuiltRepositoryTest)
#include "tst_builtrepository.moc"
