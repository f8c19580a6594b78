// Two publishers, one site: depotBuild writes two repositories with different
// plug-ins (one plug-in folder in both), each is published from inside its folder
// with --catalogue server.xml and ".", and list.php on the site answers the union.
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QDomElement>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <orv/Plugin.h>

#include "CatalogueIndex.h"
#include "ProcessRunner.h"
#include "UploaderProcess.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// The marker text keeps a file that cannot be opened apart from one that is empty, so a missing
// file shows up in a comparison instead of passing as no content.
QByteArray contentOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Copies each file to the same relative place below to and stops at the first failure, leaving
// what was copied until then. Only files are walked, hidden ones included, so an empty folder is
// not recreated. QFile::copy() does not overwrite, so the target has to be fresh: a second copy
// into the same place returns false.
bool copyTree(const QString &from, const QString &to) {
  QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // For example built-A/Import/x below built-A becomes row-1-A/Import/x below row-1-A.
    const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target))
      return false;
  }
  return true;
}

// Gives the entry of plug-in name in the catalogue another description.
bool setDescription(const QString &catalogue, const QString &name, const QString &description) {
  // The catalogue is parsed, changed in memory and written back whole. Every plugin element with
  // this name is changed, at whatever depth it stands; a name that is not found makes the result
  // false.
  QDomDocument document;
  if (!document.setContent(contentOf(catalogue)))
    return false;
  const QDomNodeList plugins = document.elementsByTagName(QStringLiteral("plugin"));
  bool found = false;
  for (int i = 0; i < plugins.size(); ++i) {
    // A QDomElement refers to the node in the document, so setting the attribute on this local
    // copy changes the document written below.
    QDomElement plugin = plugins.at(i).toElement();
    if (plugin.attribute(QStringLiteral("name")) == name) {
      plugin.setAttribute(QStringLiteral("desc"), description);
      found = true;
    }
  }
  QFile file(catalogue);
  // The order matters: found is tested before the file is opened, because opening truncates it.
  // With no matching entry the catalogue keeps its bytes.
  return found && file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(document.toByteArray(1)) > 0;
}

// name -> desc of what list.php answers; empty with a status other than 200.
QMap<QString, QString> listed(const QUrl &url) {
  // The map sorts by name, so its keys() can be compared with an alphabetical list whatever order
  // the site answers in. Entries that share a name become one, with the later desc. A body that is
  // not a JSON array gives an empty map too.
  const HttpAnswer answer = plainGet(url);
  QMap<QString, QString> entries;
  if (answer.status == 200) {
    for (const QJsonValue &value : QJsonDocument::fromJson(answer.body).array())
      entries.insert(value.toObject().value(QStringLiteral("name")).toString(),
                     value.toObject().value(QStringLiteral("desc")).toString());
  }
  return entries;
}

} // namespace

// initTestCase() builds each publisher's repository once, as built-A and built-B. Both tests then
// leave these alone and publish copies of them, each row to its own folder on the site, so that no
// row sees what another one published.
class SharedSiteTest : public QObject {
  Q_OBJECT

private:
  // Holds plugins-A and plugins-B (what depotBuild reads), built-A and built-B (what it writes)
  // and the row-N-A and row-N-B copies; all of it goes with the test object.
  QTemporaryDir _scratch;
  // Counted up at the start of each row of both tests and never reset, so the names shared-N and
  // row-N-A are new every time. copyTree() needs that, as it cannot copy over existing files.
  int _rows = 0;

private slots:
  void initTestCase();
  void twoPublishers_data();
  void twoPublishers();
  void withdrawal_data();
  void withdrawal();
};

void SharedSiteTest::initTestCase() {
  // A failure in initTestCase() makes Qt Test skip the test functions, so none of them runs
  // without its environment.
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
  QVERIFY(_scratch.isValid());
  // Publisher A packs Import and the pair, publisher B Layout and the pair.
  const QMap<QString, QStringList> folders{
      {QStringLiteral("A"), {QStringLiteral("Import"), QStringLiteral("Pair Folder")}},
      {QStringLiteral("B"), {QStringLiteral("Layout"), QStringLiteral("Pair Folder")}}};
  // For each publisher the chosen plug-in folders are gathered into an input folder of its own,
  // and depotBuild makes a repository of just those.
  for (auto it = folders.begin(); it != folders.end(); ++it) {
    const QString input = _scratch.filePath(QStringLiteral("plugins-") + it.key());
    for (const QString &folder : it.value())
      QVERIFY(
          copyTree(QStringLiteral(PUBLISH_PLUGINS_DIR) + QLatin1Char('/') + folder, input + QLatin1Char('/') + folder));
    orvtest::RunOptions options;
    options.workingDirectory = _scratch.path();
    options.timeoutMs = 120000;
    const orvtest::ProcessResult build =
        orvtest::runProcess(QStringLiteral(DEPOTBUILD_EXECUTABLE),
                            {input, _scratch.filePath(QStringLiteral("built-") + it.key())}, options);
    QVERIFY2(build.succeeded(), qPrintable(build.describe()));
    // The entry both publishers have gets a text that names its publisher, so the list on the site
    // later tells whose entry won. setDescription() fails without a match, so this also checks
    // that both builds contain Published Measure.
    QVERIFY(setDescription(_scratch.filePath(QStringLiteral("built-") + it.key() + QStringLiteral("/server.xml")),
                           QStringLiteral("Published Measure"),
                           QStringLiteral("as publisher ") + it.key() + QStringLiteral(" has it")));
  }
}

void SharedSiteTest::twoPublishers_data() {
  QTest::addColumn<QStringList>("order");
  QTest::addColumn<QStringList>("options"); // more options of both runs

  // Both orders are tried because the entry they share is expected from whoever published last,
  // not from a fixed publisher.
  QTest::newRow("A, then B") << QStringList{"A", "B"} << QStringList{};
  QTest::newRow("B, then A") << QStringList{"B", "A"} << QStringList{};
  QTest::newRow("A, then B, with --changed-only and 4 jobs")
      << QStringList{"A", "B"} << QStringList{"--changed-only", "--jobs", "4"};
}

void SharedSiteTest::twoPublishers() {
  QFETCH(QStringList, order);
  QFETCH(QStringList, options);

  // The first row publishes to shared-1, the next to shared-2.
  const QString base = QStringLiteral("shared-%1").arg(++_rows);
  QVERIFY(prepareRemoteFolder(base));
  for (const QString &publisher : order) {
    // Each row works on fresh copies: a run rewrites the catalogue it publishes.
    const QString repository = _scratch.filePath(QStringLiteral("row-%1-%2").arg(_rows).arg(publisher));
    QVERIFY(copyTree(_scratch.filePath(QStringLiteral("built-") + publisher), repository));
    // The run starts inside the repository and sends ".", so the plug-in folders land directly
    // below the site folder, as /shared-1/Import, and both publishers meet in one place.
    const UploaderRun run =
        runUploader(options + QStringList{QStringLiteral("--catalogue"), QStringLiteral("server.xml"),
                                          QStringLiteral("."), domain(), credentials(), QLatin1Char('/') + base},
                    repository);
    QVERIFY2(run.succeeded(), qPrintable(run.describe()));
    // The index beside the catalogue belongs to its rewritten bytes, here and on the site.
    const QString catalogue = repository + QStringLiteral("/server.xml");
    // Both are read after the run, since the run rewrites the catalogue: an index made for the
    // earlier bytes would differ in size or hash.
    const QByteArray index = contentOf(CatalogueIndex::indexPathFor(catalogue));
    CatalogueIndex::Header header;
    QString error;
    QVERIFY2(CatalogueIndex::readHeader(CatalogueIndex::indexPathFor(catalogue), &header, &error), qPrintable(error));
    const QByteArray bytes = contentOf(catalogue);
    QCOMPARE(header.size, qint64(bytes.size()));
    QCOMPARE(header.xxh3, CatalogueIndex::xxh3Hex(bytes));
    // The site must hold the same pair of files byte for byte. A new catalogue beside an old
    // index, or the other way round, fails here.
    QCOMPARE(contentOf(remotePath(base + QStringLiteral("/server.xml"))), bytes);
    QCOMPARE(contentOf(remotePath(base + QLatin1Char('/') + CatalogueIndex::indexFileName())), index);
  }

  QUrl url(QStringLiteral("http://www.") + domain() + QLatin1Char('/') + base + QStringLiteral("/list.php"));
  QUrlQuery query;
  query.setQueryItems({{QStringLiteral("os"), QStringLiteral(ARCHIVE_OS)},
                       {QStringLiteral("arch"), QStringLiteral(ARCHIVE_ARCH)},
                       {QStringLiteral("orvia"), QStringLiteral(ORV_ORVIA_RELEASE)}});
  url.setQuery(query);
  const QMap<QString, QString> entries = listed(url);
  // The keys come sorted, so the expected names are in alphabetical order and hold for either
  // order of publishing.
  QCOMPARE(entries.keys(),
           (QStringList{"Published Export", "Published Import", "Published Layout", "Published Measure"}));
  // In the row "B, then A" the expected text is "as publisher A has it".
  QCOMPARE(entries.value(QStringLiteral("Published Measure")),
           QStringLiteral("as publisher ") + order.last() + QStringLiteral(" has it"));
  // The second run must not have removed the folder that only the first publisher has.
  for (const QString &folder : {QStringLiteral("Import"), QStringLiteral("Layout"), QStringLiteral("Pair Folder")})
    QVERIFY2(QFile::exists(remotePath(base + QLatin1Char('/') + folder + QStringLiteral("/" ARCHIVE_NAME))),
             qPrintable(folder));

  // The published SHA256SUMS holds every publisher's archives, and they check.
  const QByteArray published = contentOf(remotePath(base + QStringLiteral("/SHA256SUMS")));
  // A line is the hash, two spaces, the path and a line feed. Pair Folder is published twice, so a
  // count of exactly 1 shows that its line was replaced and not added again.
  for (const QString &folder : {QStringLiteral("Import"), QStringLiteral("Layout"), QStringLiteral("Pair Folder")})
    QVERIFY2(published.count("  " + folder.toUtf8() + "/" ARCHIVE_NAME "\n") == 1, published.constData());
  // The paths in SHA256SUMS are relative, so sha256sum has to run in the site's folder to find the
  // archives.
  orvtest::RunOptions check;
  check.workingDirectory = remotePath(base);
  const orvtest::ProcessResult checked =
      orvtest::runProcess(QStringLiteral("sha256sum"), {QStringLiteral("-c"), QStringLiteral("SHA256SUMS")}, check);
  QVERIFY2(checked.succeeded(), qPrintable(checked.describe()));
  // Each folder's own file is as depotBuild wrote it: it describes that folder alone.
  for (const QString &publisher : order)
    QCOMPARE(contentOf(_scratch.filePath(QStringLiteral("row-%1-%2/SHA256SUMS").arg(_rows).arg(publisher))),
             contentOf(_scratch.filePath(QStringLiteral("built-") + publisher + QStringLiteral("/SHA256SUMS"))));

  // The first publisher's next --changed-only run knows its own archive as published.
  const QString first = order.first();
  // Pair Folder is no use for this check, as the other publisher has sent its own copy since.
  // Import belongs to A alone and Layout to B alone.
  const QString own = first == QLatin1String("A") ? QStringLiteral("Import") : QStringLiteral("Layout");
  // The run uses the first publisher's repository as its earlier run left it, while the site's
  // catalogue has since been rewritten by the second publisher.
  const UploaderRun again = runUploader(QStringList{QStringLiteral("--changed-only"), QStringLiteral("--catalogue"),
                                                    QStringLiteral("server.xml"), QStringLiteral("."), domain(),
                                                    credentials(), QLatin1Char('/') + base},
                                        _scratch.filePath(QStringLiteral("row-%1-%2").arg(_rows).arg(first)));
  QVERIFY2(again.succeeded(), qPrintable(again.describe()));
  // This compares a whole output line, so the archive has to be reported under exactly this path.
  QVERIFY2(again.outputLines().contains(QStringLiteral("unchanged ./") + own + QStringLiteral("/" ARCHIVE_NAME)),
           qPrintable(again.outputLines().join(QLatin1Char('\n'))));
}

// A plug-in taken off a site that two publishers share, by the publisher who did
// not publish it; neither publisher's later runs bring it back, a new release does.
void SharedSiteTest::withdrawal_data() {
  QTest::addColumn<QStringList>("options"); // more options of every run
  QTest::newRow("one request after the other") << QStringList{};
  QTest::newRow("--changed-only and 4 jobs") << QStringList{"--changed-only", "--jobs", "4"};
}

// One site goes through four stages: both publish, B withdraws A's plug-in, both publish again,
// and A publishes a new release. Each stage builds on the state the one before left on the site
// and in the local catalogues, so they cannot be reordered.
void SharedSiteTest::withdrawal() {
  QFETCH(QStringList, options);
  const QString base = QStringLiteral("shared-%1").arg(++_rows);
  QVERIFY(prepareRemoteFolder(base));
  QMap<QString, QString> repositories;
  // Each publisher keeps one copy for the whole test, so a catalogue rewritten by one run is the
  // input of that publisher's next run.
  for (const QString &publisher : {QStringLiteral("A"), QStringLiteral("B")}) {
    repositories[publisher] = _scratch.filePath(QStringLiteral("row-%1-%2").arg(_rows).arg(publisher));
    QVERIFY(copyTree(_scratch.filePath(QStringLiteral("built-") + publisher), repositories[publisher]));
  }
  // Options of the row and of the single call come first, the folder, domain, credentials and
  // destination last.
  const auto publish = [&](const QString &publisher, const QStringList &more) {
    return runUploader(options + more +
                           QStringList{QStringLiteral("--catalogue"), QStringLiteral("server.xml"), QStringLiteral("."),
                                       domain(), credentials(), QLatin1Char('/') + base},
                       repositories.value(publisher));
  };
  QUrl url(QStringLiteral("http://www.") + domain() + QLatin1Char('/') + base + QStringLiteral("/list.php"));
  QUrlQuery query;
  query.setQueryItems({{QStringLiteral("os"), QStringLiteral(ARCHIVE_OS)},
                       {QStringLiteral("arch"), QStringLiteral(ARCHIVE_ARCH)},
                       {QStringLiteral("orvia"), QStringLiteral(ORV_ORVIA_RELEASE)}});
  url.setQuery(query);
  // The archive is also asked for over HTTP, to see what a client of the site gets and not only
  // what lies in the folder.
  const QUrl archive(QStringLiteral("http://www.") + domain() + QLatin1Char('/') + base +
                     QStringLiteral("/Import/" ARCHIVE_NAME));
  // Both lists are alphabetical, to match the sorted keys of listed().
  const QStringList others{"Published Export", "Published Layout", "Published Measure"};
  const QStringList withImport{"Published Export", "Published Import", "Published Layout", "Published Measure"};
  // A goes first so that B's run finds A's entry on the site and merges it.
  for (const QString &publisher : {QStringLiteral("A"), QStringLiteral("B")}) {
    const UploaderRun run = publish(publisher, {});
    QVERIFY2(run.succeeded(), qPrintable(run.describe()));
  }
  QCOMPARE(listed(url).keys(), withImport);
  // Kept to show after the withdrawal that the archive of another plug-in was not touched.
  const QByteArray layoutArchive = contentOf(remotePath(base + QStringLiteral("/Layout/" ARCHIVE_NAME)));

  // B's catalogue holds A's entry from the merge; B withdraws it.
  const UploaderRun withdrawn =
      publish(QStringLiteral("B"), {QStringLiteral("--withdraw"), QStringLiteral("Published Import")});
  QVERIFY2(withdrawn.succeeded(), qPrintable(withdrawn.describe()));
  // The pattern is anchored at the start of the line and must match exactly once, so a plug-in
  // withdrawn twice fails.
  QVERIFY2(
      withdrawn.outputLines().filter(QRegularExpression("^withdrawing plugin: Published Import \\(release ")).size() ==
          1,
      qPrintable(withdrawn.describe()));
  QVERIFY2(withdrawn.outputLines().contains(QStringLiteral("deleting ./Import")), qPrintable(withdrawn.describe()));
  QCOMPARE(listed(url).keys(), others);
  QCOMPARE(plainGet(archive).status, 404);
  // The whole folder has to be gone, not just the archive in it.
  QVERIFY(!QFileInfo::exists(remotePath(base + QStringLiteral("/Import"))));
  QCOMPARE(contentOf(remotePath(base + QStringLiteral("/Layout/" ARCHIVE_NAME))), layoutArchive);
  // A line left for Import would name a file that is gone, and sha256sum -c would fail for
  // everyone who checks the site.
  const QByteArray sums = contentOf(remotePath(base + QStringLiteral("/SHA256SUMS")));
  QVERIFY2(!sums.contains("Import/"), sums.constData());
  // The remaining folders must still be listed, otherwise an emptied SHA256SUMS would pass the
  // check above.
  QVERIFY2(sums.contains("Layout/") && sums.contains("Pair Folder/"), sums.constData());
  orvtest::RunOptions check;
  check.workingDirectory = remotePath(base);
  const orvtest::ProcessResult checked =
      orvtest::runProcess(QStringLiteral("sha256sum"), {QStringLiteral("-c"), QStringLiteral("SHA256SUMS")}, check);
  QVERIFY2(checked.succeeded(), qPrintable(checked.describe()));

  // A still has the entry and its folder; neither publisher brings it back.
  for (const QString &publisher : {QStringLiteral("A"), QStringLiteral("B")}) {
    // The site is checked after each of the two runs, so a plug-in brought back by A and removed
    // again by B would still be noticed.
    const UploaderRun again = publish(publisher, {});
    QVERIFY2(again.succeeded(), qPrintable(again.describe()));
    QCOMPARE(listed(url).keys(), others);
    QCOMPARE(plainGet(archive).status, 404);
  }

  // A new release of it, built again by A, is a new entry.
  const QString catalogue = repositories.value(QStringLiteral("A")) + QStringLiteral("/server.xml");
  // QFile::copy() refuses an existing target, so the catalogue rewritten by the earlier runs is
  // removed before the one from the build takes its place.
  QVERIFY(QFile::remove(catalogue));
  QVERIFY(QFile::copy(_scratch.filePath(QStringLiteral("built-A/server.xml")), catalogue));
  QDomDocument document;
  QVERIFY(document.setContent(contentOf(catalogue)));
  const QDomNodeList plugins = document.elementsByTagName(QStringLiteral("plugin"));
  // Only the release attribute is changed; the archive in A's folder is left alone. So it is the
  // new release that makes the entry count as new.
  for (int i = 0; i < plugins.size(); ++i)
    if (plugins.at(i).toElement().attribute(QStringLiteral("name")) == QLatin1String("Published Import"))
      plugins.at(i).toElement().setAttribute(QStringLiteral("release"), QStringLiteral("99.0"));
  QFile rewritten(catalogue);
  QVERIFY(rewritten.open(QIODevice::WriteOnly | QIODevice::Truncate));
  rewritten.write(document.toByteArray(1));
  // The file object lives until the end of the test, so it is closed here to get its buffered
  // bytes to disk before depotUpload reads them.
  rewritten.close();
  const UploaderRun release = publish(QStringLiteral("A"), {});
  QVERIFY2(release.succeeded(), qPrintable(release.describe()));
  QCOMPARE(listed(url).keys(), withImport);
  // The folder was deleted from the site, so the archive has to be sent again, also in the row
  // with --changed-only.
  QCOMPARE(plainGet(archive).status, 200);
}

QTEST_GUILESS_MAIN(SharedSiteTest)
#include "tst_sharedsite.moc"
