// A catalogue of 200,000 entries under PHP's default memory_limit (128M): list.php
// (whole, by name, by a short substring) and fetch.php answer, from the index and
// from server.xml itself, and both answer alike.

#include <QCryptographicHash>
#include <QtTest>

#include "CatalogueIndex.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

constexpr int Entries = 200000;
// Entries share archive folders: the scripts ask the disk once per entry all the same.
constexpr int Folders = 500;
const QByteArray win = "os=win&arch=x86&orvia=4.3";

QByteArray largeCatalogue() {
  QByteArray xml = "<server serverName=\"large\">\n <plugins>\n";
  xml.reserve(Entries * 200);
  for (int i = 0; i < Entries; ++i) {
    const QByteArray number = QByteArray::number(i).rightJustified(6, '0');
    xml += "  <plugin name=\"Plugin " + number + "\" path=\"p" + QByteArray::number(i % Folders) + "\" category=\"" +
           (i % 2 ? "Import" : "Layout") + "\" desc=\"Number " + number +
           " &amp; more\" orvia=\"4.3\">\n   <dependencies/>\n  </plugin>\n";
  }
  xml += " </plugins>\n</server>\n";
  return xml;
}

int listedCount(const QByteArray &listing) { return listing.count("\n\t{\n"); }

enum class Catalogue { Indexed, StaleIndex };

} // namespace
Q_DECLARE_METATYPE(Catalogue)

class ManyEntriesTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;
  RepositoryFolder _repository;
  QByteArray _xml;
  QTemporaryDir _saved;
  QString _index;

private slots:
  void initTestCase();
  void answers_data();
  void answers();
};

void ManyEntriesTest::initTestCase() {
  _xml = largeCatalogue();
  QVERIFY2(_repository.deployScripts() && _repository.writeFile(QStringLiteral("server.xml"), _xml),
           qPrintable(_repository.errorString()));
  for (int i = 0; i < Folders; ++i)
    QVERIFY(_repository.writeFile(QStringLiteral("p%1/data-winx86.zip").arg(i), "z"));
  const QString xmlPath = _repository.path() + QStringLiteral("/server.xml");
  QElapsedTimer clock;
  clock.start();
  QString error;
  QVERIFY2(CatalogueIndex::writeIndex(xmlPath, &error), qPrintable(error));
  qInfo("index of %d entries written in %lld ms", Entries, clock.elapsed());
  QVERIFY(_saved.isValid());
  _index = _saved.filePath(QStringLiteral("index"));
  QVERIFY(QFile::rename(CatalogueIndex::indexPathFor(xmlPath), _index));
}

void ManyEntriesTest::answers_data() {
  QTest::addColumn<Catalogue>("catalogue");
  QTest::newRow("indexed") << Catalogue::Indexed;
  // server.xml itself: the index beside it is stale, and an earlier release's one is left behind.
  QTest::newRow("stale index") << Catalogue::StaleIndex;
}

void ManyEntriesTest::answers() {
  QFETCH(Catalogue, catalogue);
  const QString xmlPath = _repository.path() + QStringLiteral("/server.xml");
  QFile::remove(CatalogueIndex::indexPathFor(xmlPath));
  QFile::remove(_repository.path() + QLatin1Char('/') + CatalogueIndex::legacyIndexFileName());
  QString error;
  if (catalogue == Catalogue::Indexed || catalogue == Catalogue::StaleIndex)
    QVERIFY(QFile::copy(_index, CatalogueIndex::indexPathFor(xmlPath)));
  if (catalogue == Catalogue::StaleIndex) {
    // One entry fewer, and the index still describes the old bytes.
    QByteArray edited = _xml;
    edited.replace("Plugin 000007\"", "Plugin 00000X\"");
    QVERIFY(_repository.writeFile(QStringLiteral("server.xml"), edited));
  }
  if (catalogue == Catalogue::StaleIndex) {
    QByteArray legacy;
    QVERIFY2(CatalogueIndex::legacyIndexText(_xml, &legacy, &error), qPrintable(error));
    QVERIFY(_repository.writeFile(CatalogueIndex::legacyIndexFileName(), legacy));
  }
  const auto restore = qScopeGuard([&] { _repository.writeFile(QStringLiteral("server.xml"), _xml); });

  PhpServer server(_repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const int timeout = 120000;

  QElapsedTimer clock;
  clock.start();
  const HttpAnswer whole = _http.get(server.url("/list.php?" + win), timeout);
  qInfo("whole listing %lld ms", clock.restart());
  QVERIFY2(whole.status == 200, whole.body.left(500).constData());
  QVERIFY(whole.body.startsWith("[\n\t{\n") && whole.body.endsWith("\n\t}\n]"));
  QCOMPARE(listedCount(whole.body), Entries);
  // The fallback answers the bytes of the index, but for the edited entry.
  static QByteArray indexed;
  if (catalogue == Catalogue::Indexed) {
    indexed = whole.body;
  } else {
    QVERIFY(!indexed.isEmpty());
    QVERIFY(whole.body == QByteArray(indexed).replace("\"Plugin 000007\"", "\"Plugin 00000X\""));
  }

  const HttpAnswer one = _http.get(server.url("/list.php?name=plugin%20123456&" + win), timeout);
  QCOMPARE(one.status, 200);
  qInfo("one name %lld ms", clock.restart());
  QCOMPARE(listedCount(one.body), 1);
  QVERIFY(one.body.contains("\"desc\": \"Number 123456 & more\""));

  // "999" stands in 200 names: 999, 1999, ... 199999 with 6 digits have it at the end,
  // and 099900 to 099999 and 199900 to 199999 hold it elsewhere too.
  const HttpAnswer some = _http.get(server.url("/list.php?name=999&category=IMPORT&" + win), timeout);
  QCOMPARE(some.status, 200);
  qInfo("substring %lld ms", clock.restart());
  int expected = 0;
  for (int i = 1; i < Entries; i += 2)
    if (QByteArray::number(i).rightJustified(6, '0').contains("999"))
      ++expected;
  QCOMPARE(listedCount(some.body), expected);

  const HttpAnswer fetch = _http.get(server.url("/fetch.php?name=Plugin%20199998&" + win), timeout);
  qInfo("fetch %lld ms", clock.restart());
  QCOMPARE(fetch.status, 302);
  QVERIFY2(fetch.header("Location").endsWith("/p" + QByteArray::number(199998 % Folders) + "/data-winx86.zip"),
           fetch.header("Location").constData());
}

QTEST_GUILESS_MAIN(ManyEntriesTest)
#include "tst_manyentries.moc"
