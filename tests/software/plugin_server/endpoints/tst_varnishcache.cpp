// Varnish with the project's VCL in front of the private Apache (mod_php, OPcache,
// APCu): repeated queries come from the cache, a changed catalogue shows once
// max-age has passed, archives pass through. Runs inside scripts/webdav-test-server.

#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

#include "CatalogueIndex.h"
#include "Catalogue.h"
#include "HttpGetter.h"
#include "RepositoryFolder.h"

namespace {

// Sends requests through a private varnishd on port 6081 and, for comparison, straight to the web
// server on port 80. initTestCase() deploys one repository and starts the proxy, which the tests
// share until cleanupTestCase() stops it. A hit is told by the ids in the X-Varnish header, fresh
// content by comparing bodies with the expected listing. The changed-catalogue test replaces the
// shared server.xml, so a test placed after it cannot count on the first entries.
const QByteArray query = "/list.php?os=win&arch=x86&orvia=4.3";
const char *const varnishAddress = "127.0.0.1:6081";

CatalogueEntry plugin(const QString &name, const QString &path) {
  return entry({{"name", name}, {"path", path}, {"category", "Import"}, {"orvia", "4.3"}});
}

// Varnish names the current request here and, on a hit, also the request that stored the object:
// "32770" counts 1, "32773 32771" counts 2.
int varnishIds(const HttpAnswer &answer) { return answer.header("X-Varnish").split(' ').size(); }

} // namespace

class VarnishCacheTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;
  // Declared before the process and so destroyed after it: the working directory outlives
  // varnishd.
  QTemporaryDir _varnishDir;
  QProcess _varnish;
  std::unique_ptr<RepositoryFolder> _repository;

  QUrl throughVarnish(const QByteArray &path) const {
    return QUrl(QStringLiteral("http://%1%2").arg(varnishAddress, QString::fromLatin1(prefix() + path)));
  }
  QUrl direct(const QByteArray &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1%1").arg(QString::fromLatin1(prefix() + path)));
  }
  // Apache's root is the parent of the repository's document root, so that folder's name becomes
  // the first segment of the path.
  QByteArray prefix() const {
    return '/' + QFileInfo(_repository->documentRoot()).fileName().toUtf8() + _repository->urlPath();
  }
  // The index is built from the server.xml just written, so the order matters.
  bool writeCatalogue(const Catalogue &catalogue) {
    QString error;
    if (!_repository->writeCatalogue(catalogueXml(catalogue)) ||
        !CatalogueIndex::writeIndex(_repository->path() + QStringLiteral("/server.xml"), &error)) {
      qWarning("%s %s", qPrintable(_repository->errorString()), qPrintable(error));
      return false;
    }
    return true;
  }

private slots:
  void initTestCase();
  void cleanupTestCase();
  void repeatedQueryIsAHit_data();
  void repeatedQueryIsAHit();
  void changedCatalogueShowsAfterMaxAge();
  void archivesPassThrough();
};

void VarnishCacheTest::initTestCase() {
  const QByteArray docroot = qgetenv("WEBDAV_TEST_DOCROOT");
  QVERIFY2(!docroot.isEmpty(), "run this test through scripts/webdav-test-server");
  // The repository lies below Apache's document root, readable by its www-data children.
  qputenv("TMPDIR", docroot);
  // Created only now, because its temporary folder must follow the TMPDIR set above.
  _repository = std::make_unique<RepositoryFolder>(QStringLiteral("repo"));
  QVERIFY(QFile::setPermissions(_repository->documentRoot(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                 QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                                 QFileDevice::ExeOther));
  // A max-age of 2 seconds keeps the wait for an expired answer short.
  QVERIFY2(_repository->deployScripts() && _repository->setCacheMaxAge(2) &&
               _repository->writeFile("a/data-winx86.zip", "archive a") &&
               _repository->writeFile("b/data-winx86.zip", "archive b") &&
               writeCatalogue({plugin("Alpha", "a"), plugin("Beta", "b")}),
           qPrintable(_repository->errorString()));

  QVERIFY(_varnishDir.isValid());
  _varnish.setProcessChannelMode(QProcess::MergedChannels);
  // -F keeps varnishd in the foreground, so QProcess can watch and stop it.
  _varnish.start(QStringLiteral("varnishd"), {"-F", "-a", varnishAddress, "-f", QStringLiteral(ORVIA_VARNISH_VCL), "-n",
                                              _varnishDir.path() + "/n", "-s", "malloc,32m"});
  QVERIFY2(_varnish.waitForStarted(), qPrintable(_varnish.errorString()));
  QDeadlineTimer deadline(15000);
  // Polls an archive and not a script, so that the queries of the hit test are still uncached when
  // it starts.
  while (_http.get(throughVarnish("/a/data-winx86.zip"), 1000).status != 200) {
    QVERIFY2(!deadline.hasExpired() && _varnish.state() == QProcess::Running, _varnish.readAll().constData());
    QTest::qWait(100);
  }
}

void VarnishCacheTest::cleanupTestCase() {
  _varnish.terminate();
  if (!_varnish.waitForFinished(10000))
    _varnish.kill();
  _varnish.waitForFinished();
}

void VarnishCacheTest::repeatedQueryIsAHit_data() {
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<int>("status");
  // The extra parameter gives this row a URL of its own, so its first request is a miss.
  QTest::newRow("list, all entries") << query + "&hit=all" << 200;
  QTest::newRow("list, one name") << query + "&name=beta" << 200;
  QTest::newRow("fetch") << QByteArray("/fetch.php?os=win&arch=x86&orvia=4.3&name=alpha") << 302;
}

void VarnishCacheTest::repeatedQueryIsAHit() {
  QFETCH(QByteArray, path);
  QFETCH(int, status);
  const HttpAnswer first = _http.get(throughVarnish(path));
  QCOMPARE(first.status, status);
  QCOMPARE(varnishIds(first), 1);
  // Must follow within the 2 seconds of max-age, or the answer would be fetched anew.
  const HttpAnswer second = _http.get(throughVarnish(path));
  QCOMPARE(second.status, status);
  QVERIFY2(varnishIds(second) == 2, second.header("X-Varnish").constData());
  QVERIFY(second.hasHeader("Age"));
  QCOMPARE(second.body, first.body);
  QCOMPARE(second.header("ETag"), first.header("ETag"));
  QCOMPARE(second.header("Location"), first.header("Location"));
}

// The edit keeps the size and puts the old mtime back: only the content tells.
void VarnishCacheTest::changedCatalogueShowsAfterMaxAge() {
  // Both names have five letters and both paths one, so the files are equally long, and "gamm"
  // finds either entry.
  const Catalogue before{plugin("Gamma", "a")};
  const Catalogue after{plugin("Gammb", "b")};
  QVERIFY(writeCatalogue(before));
  const QString file = _repository->path() + QStringLiteral("/server.xml");
  // Old enough for the origin to remember its checksum.
  QTest::qWait(2500);
  const QByteArray path = query + "&name=gamm";
  QElapsedTimer sinceMiss;
  const HttpAnswer miss = _http.get(throughVarnish(path));
  // Started once the miss has been answered, so the time measured does not include that request.
  sinceMiss.start();
  QCOMPARE(miss.body, expectedListing(before));
  QCOMPARE(_http.get(throughVarnish(path)).body, expectedListing(before));

  struct stat info {};
  QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
  // Writes server.xml alone: the index still describes the old bytes, and the origin has to
  // notice.
  QVERIFY(_repository->writeFile("server.xml", catalogueXml(after)));
  QCOMPARE(catalogueXml(after).size(), catalogueXml(before).size());
  struct utimbuf times {};
  times.actime = info.st_atime;
  times.modtime = info.st_mtime;
  QCOMPARE(::utime(QFile::encodeName(file).constData(), &times), 0);

  // The origin sees it at once; the cache may keep the old answer up to max-age.
  QCOMPARE(_http.get(direct(path)).body, expectedListing(after));
  HttpAnswer answer;
  // Polls for up to 6 seconds, longer than allowed, so that a late change fails on its measured
  // time and not on the body.
  do {
    answer = _http.get(throughVarnish(path));
    if (answer.body != expectedListing(after))
      QTest::qWait(100);
  } while (answer.body != expectedListing(after) && sinceMiss.elapsed() < 6000);
  QCOMPARE(answer.body, expectedListing(after));
  // The limit is the max-age of 2 seconds and one more for polling and transfer.
  QVERIFY2(sinceMiss.elapsed() <= 3000, qPrintable(QString::number(sinceMiss.elapsed())));
}

void VarnishCacheTest::archivesPassThrough() {
  // The second round is the one that tells: a stored archive would come back with two ids.
  for (int i = 0; i < 2; ++i) {
    const HttpAnswer answer = _http.get(throughVarnish("/b/data-winx86.zip"));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, QByteArray("archive b"));
    QCOMPARE(varnishIds(answer), 1);
  }
}

QTEST_GUILESS_MAIN(VarnishCacheTest)
#include "tst_varnishcache.moc"
