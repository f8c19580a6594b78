// Catalogues that depotBuild writes past the sizes libxml2 reads by default: the
// endpoints answer them alike with the compiled index and from server.xml alone.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <orv/OrviaVersion.h>

#include "CatalogueIndex.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "ProcessRunner.h"

namespace {

// Ends in "orvia=" so that the release can be appended. The queries below end in ? or & to join on
// in front, giving for example /list.php?name=long&os=...&arch=...&orvia=... with the build's own
// values.
const QByteArray platform = "os=" ORVIA_ARCHIVE_OS "&arch=" ORVIA_ARCHIVE_ARCH "&orvia=";

// Every query of the repository the rows ask, with and without the index.
const char *const queries[] = {"/list.php?", "/list.php?name=long&", "/list.php?name=nothing&",
                               "/fetch.php?name=Endpoint%20Long&"};

// The folder is created first because QFile::copy does not make missing directories.
bool copyLibrary(const QString &folder) {
  return QDir().mkpath(folder + "/lib/orvia") &&
         QFile::copy(QStringLiteral(ENDPOINT_LONG_DESCRIPTION_LIBRARY), folder + "/lib/orvia/liblongdescription.so");
}

// Quotes at most 200 bytes of the body, since a listing here can exceed 10 MB. The body is filled
// in last, so a percent sign in it is not taken for a placeholder.
QString describe(const HttpAnswer &answer) {
  return QStringLiteral("status %1, %2 bytes: %3")
      .arg(answer.status)
      .arg(answer.body.size())
      .arg(QString::fromUtf8(answer.body.left(200)));
}

} // namespace

class LargeCatalogueTest : public QObject {
  Q_OBJECT

private slots:
  void sameAnswersWithAndWithoutIndex_data();
  void sameAnswersWithAndWithoutIndex();

private:
  HttpGetter _http;
};

void LargeCatalogueTest::sameAnswersWithAndWithoutIndex_data() {
  QTest::addColumn<QStringList>("folders");
  QTest::addColumn<int>("descriptionBytes");
  // libxml2 stops an attribute at 10,000,000 bytes.
  QTest::newRow("one description of 10,000,001 bytes") << QStringList{"Long"} << 10000001;
  // Each value below that limit; the file, read from memory, beyond its 10 MB.
  QTest::newRow("two descriptions of 6,000,000 bytes") << QStringList{"LongA", "LongB"} << 6000000;
  // The control row: it takes the same path with sizes well inside the limits.
  QTest::newRow("a small catalogue") << QStringList{"Short"} << 1000;
}

// Builds a repository with depotBuild, asks all queries while the index exists, deletes it, and
// asks them again of the same running server. Comparing the two rounds shows they agree; the
// checks at the end show they are not alike merely by both being empty or failing.
void LargeCatalogueTest::sameAnswersWithAndWithoutIndex() {
  QFETCH(QStringList, folders);
  QFETCH(int, descriptionBytes);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  for (const QString &folder : folders)
    QVERIFY(copyLibrary(work.filePath("plugins/" + folder)));

  orvtest::RunOptions options;
  options.timeoutMs = 120000;
  // The size reaches the plug-in library through the environment of the depotBuild process, and
  // the same number is expected of each listed desc below.
  options.environment.insert(QStringLiteral("ORVIA_FIXTURE_DESCRIPTION_BYTES"), QString::number(descriptionBytes));
  // Lets Qt run on a machine without a display.
  options.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  const QString repository = work.filePath("repository");
  const orvtest::ProcessResult run =
      orvtest::runProcess(QStringLiteral(DEPOTBUILD_EXECUTABLE), {work.filePath("plugins"), repository}, options);
  QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.describe()));
  const QString index = repository + '/' + CatalogueIndex::indexFileName();
  // Without an index the first round would read server.xml too, and the comparison would hold
  // trivially.
  QVERIFY2(QFileInfo::exists(index), "no index beside server.xml");

  PhpServer server(repository);
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  QVector<HttpAnswer> withIndex;
  for (const char *query : queries)
    withIndex << _http.get(server.url(query + platform + ORV_ORVIA_RELEASE), 60000);
  // The index is not restored, so every answer that needs it has to be collected before this line.
  QVERIFY(QFile::remove(index));
  for (int i = 0; i < withIndex.size(); ++i) {
    const HttpAnswer fromXml = _http.get(server.url(queries[i] + platform + ORV_ORVIA_RELEASE), 60000);
    QVERIFY2(fromXml.transportError.isEmpty(), qPrintable(fromXml.transportError));
    QVERIFY2(fromXml.status == withIndex.at(i).status,
             qPrintable(QStringLiteral("%1: with the index %2, without %3")
                            .arg(QString::fromLatin1(queries[i]), describe(withIndex.at(i)), describe(fromXml))));
    // Compared inside QVERIFY2 so that a failure names the query instead of printing huge bodies.
    QVERIFY2(fromXml.body == withIndex.at(i).body, queries[i]);
    QCOMPARE(fromXml.header("Location"), withIndex.at(i).header("Location"));
  }

  // And what they answer is the whole catalogue.
  QCOMPARE(withIndex.at(0).status, 200);
  // Position 0 is the list query without a name filter. Invalid JSON gives an empty array, which
  // the size check catches.
  const QJsonArray listed = QJsonDocument::fromJson(withIndex.at(0).body).array();
  QCOMPARE(listed.size(), folders.size());
  // size() counts UTF-16 units, so it equals the byte count only for a description in plain ASCII.
  for (const QJsonValue &entry : listed)
    QCOMPARE(entry.toObject().value("desc").toString().size(), descriptionBytes);
  // Position 3 is the fetch query, so reordering the queries breaks this. With LongA and LongB
  // both present the redirect has to go to LongA, the first folder.
  QCOMPARE(withIndex.at(3).status, 302);
  QVERIFY(withIndex.at(3)
              .header("Location")
              .endsWith("/" + folders.first().toUtf8() + "/data-" ORVIA_ARCHIVE_OS ORVIA_ARCHIVE_ARCH ".zip"));
}

QTEST_GUILESS_MAIN(LargeCatalogueTest)
#include "tst_largecatalogue.moc"
