// The availability memo ($availability_memo_seconds): off, every answer looks at the
// archives; on, under the private Apache (mod_php, OPcache, APCu), an answer may lag
// an archive change by at most that long, never a catalogue change, and is otherwise
// byte for byte the exact one. PHP without APCu stays exact whatever the setting says.
// Runs inside scripts/webdav-test-server.

#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <utime.h>

#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

const QByteArray listQuery = "/list.php?os=win&arch=x86&orvia=4.3";
const QByteArray fetchQuery = "/fetch.php?os=win&arch=x86&orvia=4.3&name=alpha";

const QPair<const char *, const char *> sharedQueries[] = {
    {"list, every entry", "/list.php?os=win&arch=x86&orvia=4.3"},
    {"list, name filter", "/list.php?os=win&arch=x86&orvia=4.3&name=ALP"},
    {"list, category filter", "/list.php?os=win&arch=x86&orvia=4.3&category=exp"},
    {"list, other release", "/list.php?os=win&arch=x86&orvia=4.2"},
    {"list, platform without archives", "/list.php?os=linux&arch=x86&orvia=4.3"},
    {"list, nothing matches", "/list.php?os=win&arch=x86&orvia=4.3&name=zeta"},
    {"list, array parameter", "/list.php?os=win&arch=x86&orvia=4.3&name[]=a"},
    {"fetch, first match", "/fetch.php?os=win&arch=x86&orvia=4.3&name=alpha"},
    {"fetch, first match has no archive", "/fetch.php?os=win&arch=x86&orvia=4.3&name=beta"},
    {"fetch, no match", "/fetch.php?os=win&arch=x86&orvia=4.3&name=zeta"},
};

CatalogueEntry plugin(const QString &name, const QString &path, const QString &orvia = QStringLiteral("4.3"),
                      const QString &category = QStringLiteral("Import")) {
  return entry({{"name", name}, {"path", path}, {"category", category}, {"orvia", orvia}});
}

enum class Server { Apache, PhpWithoutApcu };

// A repository folder served either by the private Apache (below its document root)
// or by PHP's built-in server without APCu.
class Site {
public:
  explicit Site(Server server) {
    if (server == Server::PhpWithoutApcu)
      _php = std::make_unique<PhpServer>(_repository.documentRoot());
  }
  RepositoryFolder &repository() { return _repository; }
  // Deploys the scripts with this memo age and starts the server when it is ours.
  bool start(int memoSeconds) {
    if (!QFile::setPermissions(_repository.documentRoot(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                               QFileDevice::ExeOther) ||
        !_repository.deployScripts() || !_repository.setAvailabilityMemoSeconds(memoSeconds)) {
      _error = _repository.errorString();
      return false;
    }
    if (_php && !_php->start()) {
      _error = _php->errorString();
      return false;
    }
    return true;
  }
  QUrl url(const QByteArray &path) const {
    if (_php)
      return _php->url(_repository.urlPath() + path);
    return QUrl::fromEncoded("http://127.0.0.1" + prefix() + path);
  }
  // The script folder as fetch.php puts it into its redirect.
  QByteArray prefix() const {
    if (_php)
      return _repository.urlPath();
    return '/' + QFileInfo(_repository.documentRoot()).fileName().toUtf8() + _repository.urlPath();
  }
  QString errorString() const { return _error; }
  bool removeArchive(const QString &folder) {
    return QFile::remove(_repository.path() + '/' + folder + QStringLiteral("/data-winx86.zip"));
  }
  bool addArchive(const QString &folder) {
    return _repository.writeFile(folder + QStringLiteral("/data-winx86.zip"), "zip of " + folder.toUtf8());
  }

private:
  RepositoryFolder _repository{QStringLiteral("repo")};
  std::unique_ptr<PhpServer> _php;
  QString _error;
};

// What list.php or fetch.php must answer, exactly, for these offered entries.
struct Expected {
  int status;
  QByteArray body;
  QByteArray location;
};

Expected expectedAnswer(const QByteArray &path, const Catalogue &offered, const QByteArray &prefix) {
  if (path.startsWith("/list.php"))
    return {200, expectedListing(offered), QByteArray()};
  for (const CatalogueEntry &candidate : offered) {
    if (candidate.value("name").contains("alpha", Qt::CaseInsensitive))
      return {302, QByteArray(),
              withoutTrailingSlashes(configuredSiteBaseUrl()) + prefix + '/' + candidate.value("path").toUtf8() +
                  "/data-winx86.zip"};
  }
  return {404, QByteArray("no plugin matches the request\n"), QByteArray()};
}

bool sameAs(const HttpAnswer &answer, const Expected &expected, QByteArray *why) {
  if (answer.status == expected.status && answer.body == expected.body &&
      answer.header("Location") == expected.location)
    return true;
  *why = "answer " + QByteArray::number(answer.status) + " " + answer.header("Location") + "\n" + answer.body +
         "\nexpected " + QByteArray::number(expected.status) + " " + expected.location + "\n" + expected.body;
  return false;
}

bool setModificationTime(const QString &path, const struct stat &info) {
  struct utimbuf times {};
  times.actime = info.st_atime;
  times.modtime = info.st_mtime;
  return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

} // namespace

Q_DECLARE_METATYPE(Server)

class AvailabilityMemoTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;
  // One repository for the table of queries, and its answers with the memo off.
  std::unique_ptr<Site> _shared;
  QHash<QByteArray, HttpAnswer> _exactAnswers;

private slots:
  void initTestCase();
  void cleanupTestCase();
  void memoAnswersTheExactBytes_data();
  void memoAnswersTheExactBytes();
  void memoOutlivesRemovedArchives_data();
  void memoOutlivesRemovedArchives();
  void archiveChangeShowsWithinTheMemoAge_data();
  void archiveChangeShowsWithinTheMemoAge();
  void repositoriesKeepTheirOwnMemo();
  void editedCatalogueIsAnsweredAtOnce_data();
  void editedCatalogueIsAnsweredAtOnce();
};

void AvailabilityMemoTest::initTestCase() {
  const QByteArray docroot = qgetenv("WEBDAV_TEST_DOCROOT");
  QVERIFY2(!docroot.isEmpty(), "run this test through scripts/webdav-test-server");
  // Repositories lie below Apache's document root, readable by its www-data children.
  qputenv("TMPDIR", docroot);
  // Without APCu in Apache's PHP the memo rows could not tell anything apart.
  Site probe(Server::Apache);
  QVERIFY2(probe.start(0) &&
               probe.repository().writeFile(
                   "apcu.php", "<?php echo function_exists('apcu_enabled') && apcu_enabled() ? 'on' : 'off';"),
           qPrintable(probe.errorString() + probe.repository().errorString()));
  QCOMPARE(_http.get(probe.url("/apcu.php")).body, QByteArray("on"));

  // Beta has no archive, "../x" is never offered, Alphabet exists for two releases.
  const Catalogue catalogue{plugin("Beta", "b"),
                            plugin("Alpha", "a"),
                            plugin("Exporter", "e", "4.3", "Export"),
                            plugin("Alphabet", "../x"),
                            plugin("Alphabet", "ab", "4.2"),
                            plugin("Alphabet", "ab")};
  _shared = std::make_unique<Site>(Server::Apache);
  QVERIFY2(_shared->start(0) && _shared->repository().writeCatalogue(catalogueXml(catalogue)) &&
               _shared->addArchive("a") && _shared->addArchive("e") && _shared->addArchive("ab"),
           qPrintable(_shared->errorString() + _shared->repository().errorString()));
  for (const auto &query : sharedQueries)
    _exactAnswers[query.second] = _http.get(_shared->url(query.second));
  // OPcache looks at a script's mtime again after opcache.revalidate_freq (2 s): the
  // edited settings get another mtime and the wait covers that.
  const QString script = _shared->repository().path() + QStringLiteral("/pluginserver.php");
  QVERIFY(_shared->repository().setAvailabilityMemoSeconds(60));
  QFile edited(script);
  QVERIFY(edited.open(QIODevice::ReadWrite));
  QVERIFY(edited.setFileTime(QDateTime::currentDateTime().addSecs(-30), QFileDevice::FileModificationTime));
  edited.close();
  QTest::qWait(2200);
}

// Apache's PHP logs its warnings and notices; none may come from the endpoints.
void AvailabilityMemoTest::cleanupTestCase() {
  QFile log(QString::fromLocal8Bit(qgetenv("WEBDAV_TEST_ERROR_LOG")));
  QVERIFY(log.open(QIODevice::ReadOnly));
  const QByteArray text = log.readAll();
  QVERIFY2(!text.contains("PHP "), text.constData());
}

void AvailabilityMemoTest::memoAnswersTheExactBytes_data() {
  QTest::addColumn<QByteArray>("path");
  for (const auto &query : sharedQueries)
    QTest::newRow(query.first) << QByteArray(query.second);
}

// The shared repository answered every query with the memo off; now it is on. Its
// answers, tags and caching headers are those, on the memo's first look and from it.
void AvailabilityMemoTest::memoAnswersTheExactBytes() {
  QFETCH(QByteArray, path);
  const HttpAnswer &exact = _exactAnswers[path];
  QVERIFY(exact.transportError.isEmpty());
  for (const char *when : {"first look", "from the memo"}) {
    const HttpAnswer memo = _http.get(_shared->url(path));
    QVERIFY2(memo.status == exact.status, when);
    QVERIFY2(memo.body == exact.body, when);
    for (const QByteArray name : {"ETag", "Cache-Control", "Content-Type", "Location"})
      QVERIFY2(memo.header(name) == exact.header(name), qPrintable(name + " " + when));
  }
  if (exact.hasHeader("ETag")) {
    const HttpAnswer current = _http.get(_shared->url(path), {{"If-None-Match", exact.header("ETag")}});
    QCOMPARE(current.status, 304);
    QCOMPARE(current.body, QByteArray());
  }
}

void AvailabilityMemoTest::memoOutlivesRemovedArchives_data() { memoAnswersTheExactBytes_data(); }

// Within its 60 s the memo still answers as before the archives went: the rows above
// really came from it.
void AvailabilityMemoTest::memoOutlivesRemovedArchives() {
  QFETCH(QByteArray, path);
  for (const char *folder : {"a", "e", "ab"}) {
    if (QFile::exists(_shared->repository().path() + '/' + folder + "/data-winx86.zip"))
      QVERIFY(_shared->removeArchive(folder));
  }
  const HttpAnswer memo = _http.get(_shared->url(path));
  QCOMPARE(memo.status, _exactAnswers[path].status);
  QCOMPARE(memo.body, _exactAnswers[path].body);
  QCOMPARE(memo.header("Location"), _exactAnswers[path].header("Location"));
}

enum class Change { Removed, Added };
Q_DECLARE_METATYPE(Change)

void AvailabilityMemoTest::archiveChangeShowsWithinTheMemoAge_data() {
  QTest::addColumn<Server>("server");
  QTest::addColumn<int>("memoSeconds");
  QTest::addColumn<QByteArray>("path");
  QTest::addColumn<Change>("change");
  QTest::addColumn<bool>("lags");
  const auto rows = [](const char *server, Server kind, int memo, bool lags) {
    for (const QByteArray &path : {listQuery, fetchQuery}) {
      for (const Change change : {Change::Removed, Change::Added})
        QTest::addRow("%s, memo %d s, %s, %s", server, memo, path.startsWith("/list") ? "list" : "fetch",
                      change == Change::Removed ? "archive removed" : "archive added")
            << kind << memo << path << change << lags;
    }
  };
  rows("Apache", Server::Apache, 0, false);
  rows("Apache", Server::Apache, 2, true);
  rows("PHP without APCu", Server::PhpWithoutApcu, 2, false);
}

void AvailabilityMemoTest::archiveChangeShowsWithinTheMemoAge() {
  QFETCH(Server, server);
  QFETCH(int, memoSeconds);
  QFETCH(QByteArray, path);
  QFETCH(Change, change);
  QFETCH(bool, lags);
  const Catalogue catalogue{plugin("Alpha", "a"), plugin("Beta", "b")};
  Site site(server);
  QVERIFY2(site.start(memoSeconds) && site.repository().writeCatalogue(catalogueXml(catalogue)) &&
               site.addArchive("b") && (change == Change::Added || site.addArchive("a")),
           qPrintable(site.errorString() + site.repository().errorString()));
  const Catalogue withAlpha = catalogue;
  const Catalogue withoutAlpha{plugin("Beta", "b")};
  const Expected before = expectedAnswer(path, change == Change::Removed ? withAlpha : withoutAlpha, site.prefix());
  const Expected after = expectedAnswer(path, change == Change::Removed ? withoutAlpha : withAlpha, site.prefix());

  QElapsedTimer sinceFirstLook;
  sinceFirstLook.start();
  QByteArray why;
  const HttpAnswer first = _http.get(site.url(path));
  QVERIFY2(sameAs(first, before, &why), why.constData());
  QVERIFY(change == Change::Removed ? site.removeArchive("a") : site.addArchive("a"));

  const HttpAnswer soon = _http.get(site.url(path));
  if (lags && sinceFirstLook.elapsed() >= memoSeconds * 1000)
    QSKIP("the machine took longer than the memo age between two requests");
  QVERIFY2(sameAs(soon, lags ? before : after, &why), why.constData());
  // A tag always names the bytes it comes with.
  QCOMPARE(soon.header("ETag") == first.header("ETag"), lags);
  if (!lags)
    return;

  QTest::qWait(int(memoSeconds * 1000 - sinceFirstLook.elapsed()) + 300);
  const HttpAnswer late = _http.get(site.url(path));
  QVERIFY2(sameAs(late, after, &why), why.constData());
  QVERIFY(late.header("ETag") != first.header("ETag"));
}

// One Apache, one APCu, two repositories with the same server.xml bytes but not the
// same archives.
void AvailabilityMemoTest::repositoriesKeepTheirOwnMemo() {
  const Catalogue catalogue{plugin("Alpha", "a"), plugin("Beta", "b")};
  Site withAlpha(Server::Apache);
  Site withoutAlpha(Server::Apache);
  for (Site *site : {&withAlpha, &withoutAlpha})
    QVERIFY2(site->start(60) && site->repository().writeCatalogue(catalogueXml(catalogue)) && site->addArchive("b"),
             qPrintable(site->errorString() + site->repository().errorString()));
  QVERIFY(withAlpha.addArchive("a"));
  QCOMPARE(_http.get(withAlpha.url(listQuery)).body, expectedListing(catalogue));
  QCOMPARE(_http.get(withoutAlpha.url(listQuery)).body, expectedListing({plugin("Beta", "b")}));
  QCOMPARE(_http.get(withAlpha.url(listQuery)).body, expectedListing(catalogue));
}

void AvailabilityMemoTest::editedCatalogueIsAnsweredAtOnce_data() {
  QTest::addColumn<Catalogue>("edited");
  QTest::addColumn<Catalogue>("offered");
  // Each edit keeps the file's size; the mtime is put back after it.
  QTest::newRow("entry leaves the release")
      << Catalogue{plugin("Alpha", "a"), plugin("Beta", "b", "4.2"), plugin("Gamma", "g", "4.2")}
      << Catalogue{plugin("Alpha", "a")};
  QTest::newRow("entry moves to a folder without archive")
      << Catalogue{plugin("Alpha", "a"), plugin("Beta", "c"), plugin("Gamma", "g", "4.2")}
      << Catalogue{plugin("Alpha", "a")};
  QTest::newRow("entry joins the release")
      << Catalogue{plugin("Alpha", "a"), plugin("Beta", "b"), plugin("Gamma", "g", "4.3")}
      << Catalogue{plugin("Alpha", "a"), plugin("Beta", "b"), plugin("Gamma", "g", "4.3")};
  QTest::newRow("entries swap places") << Catalogue{plugin("Beta", "b"), plugin("Alpha", "a"),
                                                    plugin("Gamma", "g", "4.2")}
                                       << Catalogue{plugin("Beta", "b"), plugin("Alpha", "a")};
}

// The memo is 60 s here: only the catalogue's identity in its key can make it let go.
void AvailabilityMemoTest::editedCatalogueIsAnsweredAtOnce() {
  QFETCH(Catalogue, edited);
  QFETCH(Catalogue, offered);
  const Catalogue original{plugin("Alpha", "a"), plugin("Beta", "b"), plugin("Gamma", "g", "4.2")};
  QCOMPARE(catalogueXml(edited).size(), catalogueXml(original).size());
  Site site(Server::Apache);
  QVERIFY2(site.start(60) && site.repository().writeCatalogue(catalogueXml(original)) && site.addArchive("a") &&
               site.addArchive("b") && site.addArchive("g"),
           qPrintable(site.errorString() + site.repository().errorString()));
  // Old enough for the origin to remember the catalogue's checksum too.
  QTest::qWait(2100);
  const Catalogue before{plugin("Alpha", "a"), plugin("Beta", "b")};
  for (int i = 0; i < 2; ++i)
    QCOMPARE(_http.get(site.url(listQuery)).body, expectedListing(before));

  const QString file = site.repository().path() + QStringLiteral("/server.xml");
  struct stat info {};
  QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
  QVERIFY(site.repository().writeCatalogue(catalogueXml(edited)));
  QVERIFY(setModificationTime(file, info));
  const HttpAnswer answer = _http.get(site.url(listQuery));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expectedListing(offered));
}

QTEST_GUILESS_MAIN(AvailabilityMemoTest)
#include "tst_availabilitymemo.moc"
