// depotUpload's address options as a process against the Apache of the test
// namespace, which serves WebDAV also on port 8443 below /dav/ and the site
// also on port 8080 below /site/: --webdav-url, --site-url, --netrc, --dry-run.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include "ProcessRunner.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// Starts the uploader as a child process and judges each run from outside: by its exit code and
// printed lines, by the requests Apache logged and by the files under the document root. A test
// fills a temporary work folder, creates its AccessLog once that setup is done, runs the program
// through runUpload() and then compares. The tests that need a published site get it from
// prepare(), which hands out a new base folder on each call, so rows do not see one another's
// uploads.
const QByteArray Published = "<server><plugins><plugin name=\"Remote\"/></plugins></server>\n";
// Names a different plug-in than Published, so output that mentions "Remote" can only stem from
// the catalogue on the site.
const QByteArray Local = "<server><plugins><plugin name=\"Local\"/></plugins></server>\n";

// The work folder becomes the child's current directory; that is why the tests can pass relative
// paths such as "repo" or "absent.pem".
orvtest::ProcessResult runUpload(const QStringList &arguments, const QString &work) {
  orvtest::RunOptions options;
  options.workingDirectory = work;
  options.timeoutMs = 120000;
  return orvtest::runProcess(QStringLiteral(DEPOTUPLOAD_EXECUTABLE), arguments, options);
}

// The parent folders come first because opening a QFile does not create them. A short write counts
// as a failure too.
bool writeFile(const QString &path, const QByteArray &content) {
  QFile file(path);
  return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
         file.write(content) == content.size();
}

// Every entry below root with its bytes' hash (folders as "/"), for comparing trees.
QMap<QString, QByteArray> tree(const QString &root) {
  QMap<QString, QByteArray> entries;
  // Hidden entries are included so that a stray dot file left by a run would show up in the
  // comparison.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    // Stays "/" for a folder, and also for a file that cannot be opened.
    QByteArray content = "/";
    if (!it.fileInfo().isDir() && file.open(QIODevice::ReadOnly))
      content = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
    // The size is part of the key: a one-byte repo/a.txt is listed as "repo/a.txt 1", so growth or
    // shrinkage changes the key as well as the hash.
    entries.insert(QDir(root).relativeFilePath(path) + QLatin1Char(' ') + QString::number(it.fileInfo().size()),
                   content);
  }
  return entries;
}

// Counts the prepare() calls; together with the process id it keeps base folders apart between
// rows and between runs.
int freshNumber = 0;

} // namespace

// Qt Test runs the private slots in the order declared, initTestCase() first, and calls a test's
// _data() slot before the test to get its rows. prepare() and addressOptions() are plain members,
// so they are not run as tests.
class AddressesTest : public QObject {
  Q_OBJECT

private:
  // A local repository "repo" in work, and a published catalogue in a fresh base folder.
  QString prepare(const QString &work);
  // One URL ends with a slash and the other does not. otherPortsAndPaths() expects both to be
  // joined to the base folder with a single slash.
  QStringList addressOptions() const {
    return {"--webdav-url", "https://webdav." + domain() + ":8443/dav/", "--site-url",
            "http://www." + domain() + ":8080/site"};
  }

private slots:
  void initTestCase();
  void otherPortsAndPaths();
  void netrc_data();
  void netrc();
  void dryRun_data();
  void dryRun();
  void refusedAddresses_data();
  void refusedAddresses();
};

// A failure here makes Qt Test skip the test functions, so a missing environment is reported once
// and not by each test.
void AddressesTest::initTestCase() {
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
}

QString AddressesTest::prepare(const QString &work) {
  const QString base = QStringLiteral("addr%1-%2").arg(QCoreApplication::applicationPid()).arg(++freshNumber);
  // The steps stop at the first failure and the caller gets an empty string, which it must check.
  // The site receives only the catalogue; "repo" is not created there, so a later upload has to
  // create it.
  if (!prepareRemoteFolder(base) || !writeRemoteFile(base + "/serverDescription.xml", Published) ||
      !writeFile(work + "/repo/serverDescription.xml", Local) || !writeFile(work + "/repo/a.txt", "a") ||
      !writeFile(work + "/repo/sub/b.txt", "bb"))
    return QString();
  return base;
}

// Every request goes to the given ports and below the given paths; the
// serverURL argument names a host that does not exist.
void AddressesTest::otherPortsAndPaths() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString base = prepare(work.path());
  QVERIFY(!base.isEmpty());
  AccessLog log;
  // The .invalid domain is reserved and never resolves, so the run can only succeed if both
  // address options replace the serverURL argument.
  const orvtest::ProcessResult result =
      runUpload(addressOptions() + QStringList{"repo", "nowhere.invalid", credentials(), "/" + base}, work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QVERIFY2(result.outputLines().contains("keeping remote plugin: Remote"), qPrintable(result.describe()));
  // The three files are serverDescription.xml, a.txt and sub/b.txt; the two folders are repo and
  // repo/sub.
  QCOMPARE(result.outputLines().last(), QStringLiteral("summary: 3 files uploaded, 2 folders created, 0 failures"));
  QVERIFY2(result.outputLines().contains("folder repodoes not exists"), qPrintable(result.describe()));
  QVERIFY(result.standardError.isEmpty());
  int davRequests = 0;
  for (const LoggedRequest &request : log.since(10)) {
    // Reads of the site are the GETs; the rest must be WebDAV requests and is held to the other
    // host, port and path.
    if (request.method == QLatin1String("GET")) {
      QCOMPARE(request.host, "www." + domain() + ":8080");
      QVERIFY2(request.target.startsWith("/site/" + base + "/"), qPrintable(request.target));
      continue;
    }
    ++davRequests;
    QCOMPARE(request.host, "webdav." + domain() + ":8443");
    // The prefix ends without a slash so that requests for the repo folder itself match too.
    QVERIFY2(request.target.startsWith("/dav/" + base + "/repo"), qPrintable(request.target));
  }
  // Without this lower bound the loop would also pass on a log that holds no WebDAV request.
  QVERIFY(davRequests >= 8);
  QFile stored(remotePath(base + "/repo/sub/b.txt"));
  QVERIFY(stored.open(QIODevice::ReadOnly));
  QCOMPARE(stored.readAll(), QByteArray("bb"));
}

// Credentials from a netrc file: none on the command line.
void AddressesTest::netrc_data() {
  QTest::addColumn<bool>("rightPassword");
  QTest::newRow("the right password") << true;
  QTest::newRow("a wrong password") << false;
}

void AddressesTest::netrc() {
  QFETCH(bool, rightPassword);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString base = prepare(work.path());
  QVERIFY(!base.isEmpty());
  // Lies beside repo, not in it, so the password file is not part of what gets uploaded.
  const QString netrcFile = work.filePath("netrc");
  // The machine entry carries the host name alone, although the WebDAV URL has a port.
  QVERIFY(writeFile(netrcFile, ("machine webdav." + domain() + " login " + user() + " password " +
                                (rightPassword ? password() : QStringLiteral("wrong")) + "\n")
                                   .toUtf8()));
  AccessLog log;
  const orvtest::ProcessResult result =
      runUpload(addressOptions() + QStringList{"--netrc", netrcFile, "repo", domain(), "", "/" + base}, work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  // A refused login is a failed run with exit code 1, unlike the 2 that refusedAddresses() expects
  // for bad arguments.
  QCOMPARE(result.exitCode, rightPassword ? 0 : 1);
  QCOMPARE(QFileInfo::exists(remotePath(base + "/repo/a.txt")), rightPassword);
  // Both rows log in with the same user name, so one comparison serves both.
  for (const LoggedRequest &request : log.since(2))
    if (request.method == QLatin1String("MKCOL"))
      QCOMPARE(request.user, user());
}

// A dry run makes its reads and changes nothing, here or there; it names
// every request that it did not send.
void AddressesTest::dryRun_data() {
  QTest::addColumn<QStringList>("options");
  QTest::newRow("default walk") << QStringList{};
  QTest::newRow("--changed-only") << QStringList{"--changed-only"};
  QTest::newRow("--jobs 4") << QStringList{"--jobs", "4"};
}

void AddressesTest::dryRun() {
  QFETCH(QStringList, options);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString base = prepare(work.path());
  QVERIFY(!base.isEmpty());
  // Puts an older a.txt, and with it the repo folder, on the site. A run that did send would
  // overwrite the file, and only the sub folder is left to be created.
  QVERIFY(writeRemoteFile(base + "/repo/a.txt", "old"));
  // Both snapshots are taken after the setup and before the run, so a difference can only come
  // from the run.
  const QMap<QString, QByteArray> localBefore = tree(work.path());
  const QMap<QString, QByteArray> remoteBefore = tree(remotePath(base));
  AccessLog log;
  const orvtest::ProcessResult result = runUpload(
      addressOptions() + options + QStringList{"--dry-run", "repo", domain(), credentials(), "/" + base}, work.path());
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));
  QCOMPARE(tree(work.path()), localBefore);
  QCOMPARE(tree(remotePath(base)), remoteBefore);
  const QString dav = "https://webdav." + domain() + ":8443/dav/" + base + "/repo";
  const QStringList notSent = result.outputLines().filter(QRegularExpression("^dry run, not sent: "));
  // Three PUTs and one MKCOL are looked up one by one, so their order is free; the count of four
  // then rules out any further line.
  for (const QString &line :
       {"dry run, not sent: PUT " + dav + "/a.txt", "dry run, not sent: PUT " + dav + "/serverDescription.xml",
        "dry run, not sent: MKCOL " + dav + "/sub", "dry run, not sent: PUT " + dav + "/sub/b.txt"})
    QVERIFY2(notSent.contains(line), qPrintable(line + "\n" + result.describe()));
  QCOMPARE(notSent.size(), 4);
  for (const LoggedRequest &request : log.since(4))
    QVERIFY2(request.method == QLatin1String("GET") || request.method == QLatin1String("PROPFIND"),
             qPrintable(request.summary()));
}

void AddressesTest::refusedAddresses_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("credentials");
  QTest::addColumn<QString>("line");
  // The "x" stands in for credentials. It only matters in the last row, where any non-empty value
  // conflicts with --netrc.
  QTest::newRow("ftp") << QStringList{"--webdav-url", "ftp://webdav.example.test/"} << "x"
                       << "depotUpload: --webdav-url takes an http or https URL with a host and no query, not "
                          "\"ftp://webdav.example.test/\"";
  QTest::newRow("no host") << QStringList{"--site-url", "http:///path"} << "x"
                           << "depotUpload: --site-url takes an http or https URL with a host and no query, not "
                              "\"http:///path\"";
  QTest::newRow("a query") << QStringList{"--site-url", "http://www.example.test/?a=1"} << "x"
                           << "depotUpload: --site-url takes an http or https URL with a host and no query, not "
                              "\"http://www.example.test/?a=1\"";
  QTest::newRow("missing CA file") << QStringList{"--ca-cert", "absent.pem"} << "x"
                                   << "depotUpload: --ca-cert: absent.pem is not a readable file";
  // Points --netrc at a file that exists, so the conflict with the credentials is the only reason
  // left to refuse.
  QTest::newRow("netrc and credentials") << QStringList{"--netrc", "repo/serverDescription.xml"} << "x"
                                         << "depotUpload: with --netrc, give \"\" as base64EncodedCredentials";
}

void AddressesTest::refusedAddresses() {
  QFETCH(QStringList, options);
  QFETCH(QString, credentials);
  QFETCH(QString, line);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(writeFile(work.filePath("repo/serverDescription.xml"), Local));
  AccessLog log;
  // Uses the real test domain, so a run that went on despite the bad option would leave requests
  // in Apache's log.
  const orvtest::ProcessResult result = runUpload(options + QStringList{"repo", domain(), credentials}, work.path());
  QVERIFY2(result.exitedNormally(), qPrintable(result.describe()));
  // Exit code 2 tells refused arguments from a run that failed on the way, which gives 1 in
  // netrc().
  QCOMPARE(result.exitCode, 2);
  QVERIFY2(!result.errorLines().isEmpty(), qPrintable(result.describe()));
  QCOMPARE(result.errorLines().first(), line);
  QCOMPARE(log.since(0).size(), 0);
}

// Creates a QCoreApplication without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(AddressesTest)
#include "tst_addresses.moc"
