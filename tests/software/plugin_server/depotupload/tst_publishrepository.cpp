// End to end: depotBuild writes a repository from fixture plug-ins, depotUpload
// publishes it to the real Apache, and the published list.php and fetch.php
// answer from it through the www host.
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <orv/Plugin.h>

#include "UploaderProcess.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// Written without slashes, since it is used as a remote folder name, in paths and in URLs; each
// use adds the slashes it needs.
const QString Base = QStringLiteral("published");

} // namespace

// The repository is built and published once in initTestCase, and the tests after it only read:
// one compares files on disk, the others ask the scripts over HTTP. They share the local copy in
// _scratch, which serves as the reference for what was published, so a test that changed either
// side would upset those after it.
class PublishRepositoryTest : public QObject {
  Q_OBJECT

private:
  QUrl endpoint(const QString &script, const QList<QPair<QString, QString>> &parameters) const;
  QString localFile(const QString &relative) const { return _scratch.filePath(QStringLiteral("repo/") + relative); }

  // Holds the built repository for the life of the test object and removes it with it.
  QTemporaryDir _scratch;

private slots:
  void initTestCase();
  void publishedBytesEqualLocal();
  void list_data();
  void list();
  void fetch_data();
  void fetch();
};

QUrl PublishRepositoryTest::endpoint(const QString &script, const QList<QPair<QString, QString>> &parameters) const {
  QUrl url(QStringLiteral("http://www.") + domain() + QLatin1Char('/') + Base + QStringLiteral("/repo/") + script);
  QUrlQuery query;
  // Setting the items through QUrlQuery takes care of encoding, as names such as "Published
  // Layout" contain a space. An empty filter is still sent as a parameter.
  query.setQueryItems(parameters);
  url.setQuery(query);
  return url;
}

void PublishRepositoryTest::initTestCase() {
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
  QVERIFY(_scratch.isValid());

  QProcess build;
  build.setWorkingDirectory(_scratch.path());
  // If the tool tried to read input it would get end of file at once and not wait for a terminal.
  build.setStandardInputFile(QProcess::nullDevice());
  // The relative "repo" is resolved against the working directory, so the result lands in
  // _scratch/repo, where localFile looks for it.
  build.start(QStringLiteral(DEPOTBUILD_EXECUTABLE), {QStringLiteral(PUBLISH_PLUGINS_DIR), QStringLiteral("repo")});
  // Also false when the program could not be started, not only after the two minutes.
  QVERIFY(build.waitForFinished(120000));
  // The exit code means something only after a normal exit, so the status is checked first.
  QVERIFY2(build.exitStatus() == QProcess::NormalExit && build.exitCode() == 0,
           build.readAllStandardError().constData());
  // The uploader works on serverDescription.xml; the endpoints read server.xml.
  QVERIFY(QFile::copy(localFile(QStringLiteral("server.xml")), localFile(QStringLiteral("serverDescription.xml"))));
  // The folder with a space matters to a row of fetch; checking it here shows a build problem
  // before anything is uploaded.
  QVERIFY(QFile::exists(localFile(QStringLiteral("Pair Folder/") + QStringLiteral(ARCHIVE_NAME))));

  QVERIFY(prepareRemoteFolder(Base));
  const UploaderRun run =
      runUploader({QStringLiteral("repo"), domain(), credentials(), QLatin1Char('/') + Base}, _scratch.path());
  QVERIFY(run.exitedNormally());
  QVERIFY2(run.exitCode == 0, run.standardOutput.constData());
  // The leading space matters: "10 failures" also ends in "0 failures", but not in " 0 failures".
  QVERIFY2(run.outputLines().last().endsWith(QLatin1String(" 0 failures")), qPrintable(run.outputLines().last()));
}

void PublishRepositoryTest::publishedBytesEqualLocal() {
  QDirIterator files(_scratch.filePath(QStringLiteral("repo")), QDir::Files, QDirIterator::Subdirectories);
  int compared = 0;
  while (files.hasNext()) {
    const QString local = files.next();
    // The path below repo is the same on both sides, so it leads from each local file to its
    // published counterpart.
    const QString relative = QDir(_scratch.filePath(QStringLiteral("repo"))).relativeFilePath(local);
    QFile original(local);
    QFile published(remotePath(Base + QStringLiteral("/repo/") + relative));
    QVERIFY(original.open(QIODevice::ReadOnly));
    QVERIFY2(published.open(QIODevice::ReadOnly), qPrintable(relative));
    QVERIFY2(published.readAll() == original.readAll(), qPrintable(relative));
    // Without this count, a walk that found no files would pass without having compared anything.
    ++compared;
  }
  // The catalogue twice and its index, three endpoint scripts, the settings file and
  // the page's three, one archive and its .sha256 per plug-in folder, SHA256SUMS.
  QCOMPARE(compared, 2 + 1 + 7 + 3 * 2 + 1);
}

void PublishRepositoryTest::list_data() {
  QTest::addColumn<QString>("os");
  QTest::addColumn<QString>("arch");
  QTest::addColumn<QString>("orvia");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("category");
  QTest::addColumn<QStringList>("names");

  const QString os = QStringLiteral(ARCHIVE_OS);
  const QString arch = QStringLiteral(ARCHIVE_ARCH);
  const QString release = QStringLiteral(ORV_ORVIA_RELEASE);
  // This query matches everything, as empty filters exclude nothing; the rows below each change
  // one parameter of it. The expected names are in catalogue order.
  QTest::newRow("every published plug-in, in catalogue order")
      << os << arch << release << ""
      << "" << QStringList{"Published Import", "Published Layout", "Published Measure", "Published Export"};
  // Written in capitals to show that the name filter ignores case and accepts a part of the name.
  QTest::newRow("name filter") << os << arch << release << "LAYOUT"
                               << "" << QStringList{"Published Layout"};
  // Two plug-ins match "port", the first and the last of the catalogue, so this also shows that
  // filtering keeps the order.
  QTest::newRow("category filter") << os << arch << release << ""
                                   << "port" << QStringList{"Published Import", "Published Export"};
  // Holds only as long as ARCHIVE_OS is something other than "linux".
  QTest::newRow("another platform") << QString("linux") << arch << release << ""
                                    << "" << QStringList{};
  // The longer release still begins with the real one, so a comparison by prefix would wrongly
  // find plug-ins here.
  QTest::newRow("another framework release") << os << arch << release + QStringLiteral(".9") << ""
                                             << "" << QStringList{};
}

void PublishRepositoryTest::list() {
  QFETCH(QString, os);
  QFETCH(QString, arch);
  QFETCH(QString, orvia);
  QFETCH(QString, name);
  QFETCH(QString, category);
  QFETCH(QStringList, names);

  const HttpAnswer answer =
      plainGet(endpoint(QStringLiteral("list.php"),
                        {{"os", os}, {"arch", arch}, {"orvia", orvia}, {"name", name}, {"category", category}}));
  // Finding nothing is no error: rows that expect an empty list still need status 200 and valid
  // JSON.
  QCOMPARE(answer.status, 200);
  QJsonParseError error;
  const QJsonDocument json = QJsonDocument::fromJson(answer.body, &error);
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + QLatin1Char('\n') + answer.body));
  QStringList listed;
  for (const QJsonValue &value : json.array()) {
    const QJsonObject plugin = value.toObject();
    listed << plugin.value(QStringLiteral("name")).toString();
    // Checked in the rows that list this plug-in. The quotes and the ampersand in its description
    // have to survive both the XML catalogue and the JSON answer.
    if (listed.last() == QLatin1String("Published Import")) {
      QCOMPARE(plugin.value(QStringLiteral("path")).toString(), QStringLiteral("Import"));
      QCOMPARE(plugin.value(QStringLiteral("desc")).toString(),
               QStringLiteral("Reads a graph \"as published\" & nothing else"));
      QCOMPARE(plugin.value(QStringLiteral("release")).toString(), QStringLiteral("1.2"));
    }
  }
  // Compares order and number as well as names, so a plug-in listed twice fails.
  QCOMPARE(listed, names);
}

void PublishRepositoryTest::fetch_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("folder");

  QTest::newRow("a plug-in alone in its folder") << "Published Layout"
                                                 << "Layout";
  QTest::newRow("the second plug-in of a folder with a space") << "Published Export"
                                                               << "Pair Folder";
  // All four names contain "published"; the answer must be the first in the catalogue and not an
  // error or a list.
  QTest::newRow("several matches: the first in catalogue order") << "published"
                                                                 << "Import";
}

void PublishRepositoryTest::fetch() {
  QFETCH(QString, name);
  QFETCH(QString, folder);

  const HttpAnswer redirect =
      plainGet(endpoint(QStringLiteral("fetch.php"), {{"os", QStringLiteral(ARCHIVE_OS)},
                                                      {"arch", QStringLiteral(ARCHIVE_ARCH)},
                                                      {"orvia", QStringLiteral(ORV_ORVIA_RELEASE)},
                                                      {"name", name}}));
  // The redirect itself is the answer under test; it is followed by hand further down, once its
  // target has been checked.
  QCOMPARE(redirect.status, 302);
  // The header holds an encoded URL, while path() returns it decoded: "Pair%20Folder" becomes
  // "Pair Folder" and can be compared with the plain folder name.
  const QUrl target = QUrl::fromEncoded(redirect.location);
  // The added slash makes the host match as a whole; without it a longer host name that begins
  // with the same text would pass too.
  QVERIFY2(redirect.location.startsWith(QByteArray(SITE_BASE_URL) + '/'), redirect.location.constData());
  QCOMPARE(target.path(), QLatin1Char('/') + Base + QStringLiteral("/repo/") + folder + QLatin1Char('/') +
                              QStringLiteral(ARCHIVE_NAME));

  const HttpAnswer archive = plainGet(target);
  QCOMPARE(archive.status, 200);
  QFile local(localFile(folder + QLatin1Char('/') + QStringLiteral(ARCHIVE_NAME)));
  QVERIFY(local.open(QIODevice::ReadOnly));
  const QByteArray bytes = local.readAll();
  // Zip files start with "PK", so this makes sure that the reference is an archive and not an
  // empty file, which an empty answer would equal.
  QVERIFY(bytes.startsWith("PK"));
  QVERIFY(archive.body == bytes);
}

QTEST_GUILESS_MAIN(PublishRepositoryTest)
#include "tst_publishrepository.moc"
