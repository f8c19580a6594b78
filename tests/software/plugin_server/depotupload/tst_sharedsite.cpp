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

QByteArray contentOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool copyTree(const QString &from, const QString &to) {
  QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(path);
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(path, target))
      return false;
  }
  return true;
}

// Gives the entry of plug-in name in the catalogue another description.
bool setDescription(const QString &catalogue, const QString &name, const QString &description) {
  QDomDocument document;
  if (!document.setContent(contentOf(catalogue)))
    return false;
  const QDomNodeList plugins = document.elementsByTagName(QStringLiteral("plugin"));
  bool found = false;
  for (int i = 0; i < plugins.size(); ++i) {
    QDomElement plugin = plugins.at(i).toElement();
    if (plugin.attribute(QStringLiteral("name")) == name) {
      plugin.setAttribute(QStringLiteral("desc"), description);
      found = true;
    }
  }
  QFile file(catalogue);
  return found && file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(document.toByteArray(1)) > 0;
}

// name -> desc of what list.php answers; empty with a status other than 200.
QMap<QString, QString> listed(const QUrl &url) {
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

class SharedSiteTest : public QObject {
  Q_OBJECT

private:
  QTemporaryDir _scratch;
  int _rows = 0;

private slots:
  void initTestCase();
  void twoPublishers_data();
  void twoPublishers();
};

void SharedSiteTest::initTestCase() {
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
  QVERIFY(_scratch.isValid());
  // Publisher A packs Import and the pair, publisher B Layout and the pair.
  const QMap<QString, QStringList> folders{
      {QStringLiteral("A"), {QStringLiteral("Import"), QStringLiteral("Pair Folder")}},
      {QStringLiteral("B"), {QStringLiteral("Layout"), QStringLiteral("Pair Folder")}}};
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
    QVERIFY(setDescription(_scratch.filePath(QStringLiteral("built-") + it.key() + QStringLiteral("/server.xml")),
                           QStringLiteral("Published Measure"),
                           QStringLiteral("as publisher ") + it.key() + QStringLiteral(" has it")));
  }
}

void SharedSiteTest::twoPublishers_data() {
  QTest::addColumn<QStringList>("order");
  QTest::addColumn<QStringList>("options"); // more options of both runs

  QTest::newRow("A, then B") << QStringList{"A", "B"} << QStringList{};
  QTest::newRow("B, then A") << QStringList{"B", "A"} << QStringList{};
  QTest::newRow("A, then B, with --changed-only and 4 jobs")
      << QStringList{"A", "B"} << QStringList{"--changed-only", "--jobs", "4"};
}

void SharedSiteTest::twoPublishers() {
  QFETCH(QStringList, order);
  QFETCH(QStringList, options);

  const QString base = QStringLiteral("shared-%1").arg(++_rows);
  QVERIFY(prepareRemoteFolder(base));
  for (const QString &publisher : order) {
    // Each row works on fresh copies: a run rewrites the catalogue it publishes.
    const QString repository = _scratch.filePath(QStringLiteral("row-%1-%2").arg(_rows).arg(publisher));
    QVERIFY(copyTree(_scratch.filePath(QStringLiteral("built-") + publisher), repository));
    const UploaderRun run =
        runUploader(options + QStringList{QStringLiteral("--catalogue"), QStringLiteral("server.xml"),
                                          QStringLiteral("."), domain(), credentials(), QLatin1Char('/') + base},
                    repository);
    QVERIFY2(run.succeeded(), qPrintable(run.describe()));
    // The index beside the catalogue belongs to its rewritten bytes, here and on the site.
    const QString catalogue = repository + QStringLiteral("/server.xml");
    const QByteArray index = contentOf(CatalogueIndex::indexPathFor(catalogue));
    CatalogueIndex::Header header;
    QString error;
    QVERIFY2(CatalogueIndex::readHeader(CatalogueIndex::indexPathFor(catalogue), &header, &error), qPrintable(error));
    const QByteArray bytes = contentOf(catalogue);
    QCOMPARE(header.size, qint64(bytes.size()));
    QCOMPARE(header.xxh3, CatalogueIndex::xxh3Hex(bytes));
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
  QCOMPARE(entries.keys(),
           (QStringList{"Published Export", "Published Import", "Published Layout", "Published Measure"}));
  QCOMPARE(entries.value(QStringLiteral("Published Measure")),
           QStringLiteral("as publisher ") + order.last() + QStringLiteral(" has it"));
  for (const QString &folder : {QStringLiteral("Import"), QStringLiteral("Layout"), QStringLiteral("Pair Folder")})
    QVERIFY2(QFile::exists(remotePath(base + QLatin1Char('/') + folder + QStringLiteral("/" ARCHIVE_NAME))),
             qPrintable(folder));

  // The published SHA256SUMS holds every publisher's archives, and they check.
  const QByteArray published = contentOf(remotePath(base + QStringLiteral("/SHA256SUMS")));
  for (const QString &folder : {QStringLiteral("Import"), QStringLiteral("Layout"), QStringLiteral("Pair Folder")})
    QVERIFY2(published.count("  " + folder.toUtf8() + "/" ARCHIVE_NAME "\n") == 1, published.constData());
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
  const QString own = first == QLatin1String("A") ? QStringLiteral("Import") : QStringLiteral("Layout");
  const UploaderRun again = runUploader(QStringList{QStringLiteral("--changed-only"), QStringLiteral("--catalogue"),
                                                    QStringLiteral("server.xml"), QStringLiteral("."), domain(),
                                                    credentials(), QLatin1Char('/') + base},
                                        _scratch.filePath(QStringLiteral("row-%1-%2").arg(_rows).arg(first)));
  QVERIFY2(again.succeeded(), qPrintable(again.describe()));
  QVERIFY2(again.outputLines().contains(QStringLiteral("unchanged ./") + own + QStringLiteral("/" ARCHIVE_NAME)),
           qPrintable(again.outputLines().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(SharedSiteTest)
#include "tst_sharedsite.moc"
