// depotUpload --jobs N, run as the real executable against the real Apache of the
// test namespace (and a scripted server for failures), and its memory with large files.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ProcessRunner.h"
#include "TestCertificates.h"
#include "TlsTestServer.h"
#include "UploaderProcess.h"
#include "ScriptedSiteTest.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// The uploader rewrites the copy of this catalogue in the local tree when it runs, so published
// files are compared with the local file and not with this constant.
const QByteArray Description = "<server serverName=\"jobs\" lastUpdate=\"2024-01-01T00:00:00\" release=\"4.3.0\">\n"
                               " <plugins/>\n</server>\n";

// Creates missing parent folders first, so callers can name a file in a folder that does not exist
// yet. A short write counts as failure; empty content succeeds, as 0 bytes written equal a size of
// 0.
bool writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A tree of `folders` folders (every third one nested in the one before) holding
// `files` files of 1 to 20 KiB in all, plus `bigBytes` of random bytes in one more file.
bool makeTree(const QString &root, int files, int folders, int bigBytes, quint32 seed) {
  // The sizes and bytes depend on the seed alone, so a failing row can be built again exactly.
  // Callers pass the row number, which gives each row other contents.
  QRandomGenerator random(seed);
  if (!writeFile(root + QStringLiteral("/serverDescription.xml"), Description))
    return false;
  QStringList paths;
  // Every third folder goes into the one before it: with 6 folders the paths are d0, d1, d1/d2,
  // d3, d4 and d4/d5. The folder before is itself directly below root, so the nesting never gets
  // deeper than that.
  for (int i = 0; i < folders; ++i)
    paths << (i % 3 == 2 && !paths.isEmpty() ? paths.last() : root) + QStringLiteral("/d%1").arg(i);
  for (int i = 0; i < files; ++i) {
    // The upper bound is exclusive, so each file has from 1024 to 20479 bytes.
    QByteArray content(int(random.bounded(1024, 20 * 1024)), Qt::Uninitialized);
    for (char &c : content)
      c = char(random.bounded(256));
    // Files are dealt out in turn, 300 over 12 folders giving 25 each. Folders come into being
    // only through the files written to them, so callers need at least as many files as folders,
    // and at least one folder, or their folder counts would not hold. The number makes each name
    // unique in the whole tree, which the failure test relies on.
    if (!writeFile(paths.at(i % folders) + QStringLiteral("/f%1.bin").arg(i, 4, 10, QLatin1Char('0')), content))
      return false;
  }
  if (bigBytes > 0) {
    QByteArray content(bigBytes, Qt::Uninitialized);
    for (char &c : content)
      c = char(random.bounded(256));
    return writeFile(paths.first() + QStringLiteral("/big.bin"), content);
  }
  return true;
}

// Relative path -> bytes of every file below root.
QMap<QString, QByteArray> contentsBelow(const QString &root) {
  // A file that cannot be opened is left out and so shows up as missing in firstDifference.
  // Folders have no entry of their own, so an empty one goes unnoticed here. All contents are held
  // in memory, which suits the small trees but not the large sparse files.
  QMap<QString, QByteArray> contents;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
      contents.insert(QDir(root).relativeFilePath(path), file.readAll());
  }
  return contents;
}

// The first difference of two trees, "" when they are the same.
QString firstDifference(const QMap<QString, QByteArray> &a, const QMap<QString, QByteArray> &b) {
  // This pass finds files missing on the right and files whose bytes differ; the second pass then
  // only has to look for names missing on the left. Two files of equal length can still differ,
  // and then the message gives the same size twice.
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!b.contains(it.key()))
      return it.key() + QStringLiteral(" only on the left");
    else if (b.value(it.key()) != it.value())
      return it.key() + QStringLiteral(": %1 bytes against %2").arg(it.value().size()).arg(b.value(it.key()).size());
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!a.contains(it.key()))
      return it.key() + QStringLiteral(" only on the right");
  return QString();
}

// "/many-1/repo/d0/f0000.bin" gives "/many-1/repo/d0", without a final slash, the form in which
// the MKCOL targets are looked up.
QString parentOf(const QString &target) { return target.left(target.lastIndexOf(QLatin1Char('/'))); }

} // namespace

// Each test takes its rows from the _data slot of the same name and runs the executable afresh per
// row. The first compares a run with several jobs against one without the option, the second has a
// scripted server refuse chosen files, and the third measures peak memory. They share the row
// counter _rows, which is raised once per row and keeps local folders, remote folders and random
// seeds apart.
class ParallelJobsTest : public ScriptedSiteTest {
  Q_OBJECT

private slots:
  void initTestCase();
  void sameTreeAsOneJob_data();
  void sameTreeAsOneJob();
  void failuresCountedUnderConcurrency_data();
  void failuresCountedUnderConcurrency();
  void memoryBoundedWithLargeFiles_data();
  void memoryBoundedWithLargeFiles();
};

void ParallelJobsTest::initTestCase() {
  // A non-empty text describes what is missing. Failing here makes Qt Test skip all the test
  // functions, so a broken setup is reported once and not once per row.
  const QString problem = prepareScriptedSite({QStringLiteral("dav")});
  if (!problem.isEmpty())
    QFAIL(qPrintable(problem));
}

void ParallelJobsTest::sameTreeAsOneJob_data() {
  QTest::addColumn<int>("jobs");
  QTest::addColumn<int>("files");
  QTest::addColumn<int>("folders");
  QTest::addColumn<int>("bigBytes");

  QTest::newRow("4 jobs, 300 small files in 12 folders") << 4 << 300 << 12 << 0;
  QTest::newRow("4 jobs, small files and one of 6 MiB") << 4 << 120 << 9 << 6 * 1024 * 1024;
  // With one file per folder, every PUT depends on a folder of its own having just been created,
  // which gives a worker that runs ahead the most chances to fail.
  QTest::newRow("2 jobs, one file per folder") << 2 << 15 << 15 << 0;
  QTest::newRow("8 jobs, more jobs than files in a folder") << 8 << 40 << 20 << 0;
}

void ParallelJobsTest::sameTreeAsOneJob() {
  QFETCH(int, jobs);
  QFETCH(int, files);
  QFETCH(int, folders);
  QFETCH(int, bigBytes);

  // The counter is raised only here; the seed and both remote names below read the same value, so
  // this line has to come first.
  const QString working = _scratch.filePath(QStringLiteral("same-%1").arg(++_rows));
  QVERIFY(makeTree(working + QStringLiteral("/repo"), files, folders, bigBytes, quint32(_rows)));
  const QString one = QStringLiteral("one-%1").arg(_rows);
  const QString many = QStringLiteral("many-%1").arg(_rows);
  // Two separate remote folders, so the second run cannot meet what the first one published.
  QVERIFY(prepareRemoteFolder(one));
  QVERIFY(prepareRemoteFolder(many));

  // The reference run gets no --jobs option at all.
  const UploaderRun sequential = runUploader({QStringLiteral("repo"), domain(), credentials(), one}, working);
  QVERIFY2(sequential.succeeded(), qPrintable(sequential.describe()));
  // Created between the two runs, so that the counts at the end concern the parallel run alone;
  // PUTs of the first run would double them.
  AccessLog log;
  const UploaderRun parallel = runUploader(
      {QStringLiteral("--jobs"), QString::number(jobs), QStringLiteral("repo"), domain(), credentials(), many},
      working);
  QVERIFY2(parallel.succeeded(), qPrintable(parallel.describe()));

  // The same lines: "uploading" lines in walk order, the same summary.
  const QStringList expectedLines = sequential.outputLines().replaceInStrings(one, many);
  // The output names the remote folder, so "one-1" was replaced by "many-1" in the expected lines.
  // Only the "uploading" lines and the summary are compared.
  QStringList parallelLines = parallel.outputLines();
  QCOMPARE(parallelLines.filter(QRegularExpression(QStringLiteral("^uploading "))),
           expectedLines.filter(QRegularExpression(QStringLiteral("^uploading "))));
  QCOMPARE(parallelLines.last(), expectedLines.last());
  // One more for serverDescription.xml and one for big.bin when there is one: the row with 120
  // files expects 122 files, and 10 folders, its 9 and repo itself.
  const int expectedFiles = files + 1 + (bigBytes > 0 ? 1 : 0);
  QCOMPARE(
      parallelLines.last(),
      QStringLiteral("summary: %1 files uploaded, %2 folders created, 0 failures").arg(expectedFiles).arg(folders + 1));

  // The same tree and bytes on the server, and the same as the local one.
  const QMap<QString, QByteArray> local = contentsBelow(working + QStringLiteral("/repo"));
  QCOMPARE(local.size(), expectedFiles);
  // Each run rewrites the description (attribute order may differ between runs): it is
  // compared with the local file of the run that sent it.
  QMap<QString, QByteArray> published = contentsBelow(remotePath(many + QStringLiteral("/repo")));
  // The description can be included here because the parallel run was the last to rewrite the
  // local one. The tree of the earlier run is compared without it.
  QCOMPARE(firstDifference(published, local), QString());
  QMap<QString, QByteArray> publishedByOneJob = contentsBelow(remotePath(one + QStringLiteral("/repo")));
  published.remove(QStringLiteral("serverDescription.xml"));
  // remove() returns how many entries it took out, so this also proves that the first run
  // published its description.
  QVERIFY(publishedByOneJob.remove(QStringLiteral("serverDescription.xml")) == 1);
  QCOMPARE(firstDifference(published, publishedByOneJob), QString());

  // No PUT before its folder's MKCOL had been answered: Apache would have refused it
  // with 409. (Its log is no record of that order: each worker writes its line
  // after answering, so a quick PUT may be logged before the MKCOL that preceded it.)
  const QVector<LoggedRequest> requests = log.since(expectedFiles + 3 * (folders + 1));
  // All successful MKCOLs are collected before any PUT is looked at, since the order of the log
  // lines proves nothing. A single pass could fail on a run that did everything right.
  QSet<QString> created;
  int puts = 0;
  for (const LoggedRequest &request : requests)
    if (request.method == QLatin1String("MKCOL") && request.status == 201)
      created.insert(request.target);
  for (const LoggedRequest &request : requests) {
    if (request.method == QLatin1String("PUT")) {
      ++puts;
      QVERIFY2(request.status == 201, qPrintable(request.summary()));
      QVERIFY2(created.contains(parentOf(request.target)), qPrintable(request.summary()));
    }
  }
  // Exactly one PUT per file: a file sent twice by two workers would raise the count even though
  // the published tree came out the same.
  QCOMPARE(puts, expectedFiles);
  QCOMPARE(created.size(), folders + 1);
}

void ParallelJobsTest::failuresCountedUnderConcurrency_data() {
  QTest::addColumn<int>("jobs");
  QTest::addColumn<QStringList>("refused"); // file names answered 500
  QTest::addColumn<int>("files");

  // The names must exist in the tree, so the numbers stay below the 80 files. With 8 folders f0037
  // lies in d5, as 37 % 8 is 5, and d5 is nested in d4.
  QTest::newRow("one PUT answered 500 among 80, 4 jobs") << 4 << QStringList{"f0037.bin"} << 80;
  QTest::newRow("three answered 500, 4 jobs") << 4 << QStringList{"f0001.bin", "f0002.bin", "f0060.bin"} << 80;
  QTest::newRow("the first and the last, 8 jobs") << 8 << QStringList{"f0000.bin", "f0079.bin"} << 80;
}

void ParallelJobsTest::failuresCountedUnderConcurrency() {
  QFETCH(int, jobs);
  QFETCH(QStringList, refused);
  QFETCH(int, files);

  const int folders = 8;
  const QString working = _scratch.filePath(QStringLiteral("fail-%1").arg(++_rows));
  QVERIFY(makeTree(working + QStringLiteral("/repo"), files, folders, 0, quint32(_rows)));

  TlsTestServer server(TlsTestServer::Behaviour::Respond, _davFaultIdentity);
  server.setResponder([refused](const QByteArray &head, const QByteArray &) {
    const QByteArray method = head.left(head.indexOf(' '));
    // The target stands between the first space and " HTTP/": in "PUT /a HTTP/1.1" these are at 3
    // and 6, so 2 characters are taken from position 4.
    const QByteArray target = head.mid(head.indexOf(' ') + 1, head.indexOf(" HTTP/") - head.indexOf(' ') - 1);
    // Nothing exists as far as the uploader can tell, so it has to create every folder, and the
    // summary can be expected to count them all.
    if (method == "PROPFIND")
      return TlsTestServer::httpResponse(404, "Not Found", QByteArray());
    if (method == "MKCOL")
      return TlsTestServer::httpResponse(201, "Created", QByteArray());
    for (const QString &name : refused)
      if (target.endsWith('/' + name.toLatin1()))
        return TlsTestServer::httpResponse(500, "Internal Server Error", "refused on purpose");
    return TlsTestServer::httpResponse(201, "Created", QByteArray());
  });
  // The uploader is given only a host name and asks for port 443, as the request lines checked
  // below show, so the server has to listen there.
  QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.9")), 443));

  const UploaderRun run = runUploader({QStringLiteral("--jobs"), QString::number(jobs), QStringLiteral("repo"),
                                       QStringLiteral("davfault.example.test"), credentials(), QStringLiteral("/dav")},
                                      working, FilePermissions::Overridden, 60000, 10000);
  QVERIFY2(run.failedCleanly(), qPrintable(run.describe()));
  QCOMPARE(run.exitCode, 1);
  const QStringList lines = run.outputLines();
  // A refused file must not stop the others: with three of 80 refused, 78 files are uploaded (81
  // with the description, less 3), 9 folders created and 3 failures counted.
  QCOMPARE(lines.last(), QStringLiteral("summary: %1 files uploaded, %2 folders created, %3 failures")
                             .arg(files + 1 - refused.size())
                             .arg(folders + 1)
                             .arg(refused.size()));
  QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^error: server replied 500 Internal Server Error$"))).size(),
           refused.size());
  // Each refused file is named in exactly one request line, so messages of concurrent workers are
  // neither lost nor repeated.
  for (const QString &name : refused)
    QCOMPARE(lines
                 .filter(QRegularExpression(
                     QStringLiteral("^request: https://webdav\\.davfault\\.example\\.test:443/dav/repo/.*/") +
                     QRegularExpression::escape(name) + QLatin1Char('$')))
                 .size(),
             1);
  // Refused files are announced as well, hence no subtraction here.
  QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^uploading "))).size(), files + 1);

  // Every PUT reached the server after its folder's MKCOL.
  QSet<QByteArray> created;
  int puts = 0;
  // Unlike the Apache log, this list is checked in its own order in one pass: a PUT listed before
  // the MKCOL of its folder fails.
  for (const TlsTestServer::Request &request : server.requests()) {
    if (request.method == "MKCOL")
      created.insert(request.target);
    if (request.method == "PUT") {
      ++puts;
      QVERIFY2(created.contains(request.target.left(request.target.lastIndexOf('/'))), request.target.constData());
    }
  }
  QCOMPARE(puts, files + 1);
}

void ParallelJobsTest::memoryBoundedWithLargeFiles_data() {
  QTest::addColumn<int>("jobs");
  QTest::addColumn<int>("largeFiles");
  QTest::addColumn<qint64>("size");

  QTest::newRow("one job, one sparse file of 512 MiB") << 1 << 1 << qint64(512) * 1024 * 1024;
  // Four jobs send 1 GiB in all, so buffering whole files would show up in the peak whether one
  // worker did it or all four.
  QTest::newRow("4 jobs, four sparse files of 256 MiB") << 4 << 4 << qint64(256) * 1024 * 1024;
}

void ParallelJobsTest::memoryBoundedWithLargeFiles() {
  QFETCH(int, jobs);
  QFETCH(int, largeFiles);
  QFETCH(qint64, size);

  const QString working = _scratch.filePath(QStringLiteral("memory-%1").arg(++_rows));
  QVERIFY(writeFile(working + QStringLiteral("/repo/serverDescription.xml"), Description));
  QStringList names;
  for (int i = 0; i < largeFiles; ++i) {
    QFile file(working + QStringLiteral("/repo/large-%1.bin").arg(i));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Sets the length without writing data; the file reads as zeros and, where the file system
    // supports sparse files, takes hardly any disk space.
    QVERIFY(file.resize(size));
    names << file.fileName();
  }
  const QString base = QStringLiteral("memory-%1").arg(_rows);
  QVERIFY(prepareRemoteFolder(base));

  // Kept beside repo and not in it, or it would be part of the uploaded tree.
  const QString timeOutput = working + QStringLiteral("/time.txt");
  const UploaderRun run = runUploaderMeasured(
      {QStringLiteral("--jobs"), QString::number(jobs), QStringLiteral("repo"), domain(), credentials(), base}, working,
      timeOutput, 240000);
  QVERIFY2(run.succeeded(), qPrintable(run.describe()));
  // Only sizes are compared; reading the files back as contentsBelow does would load up to 1 GiB
  // into the test itself.
  for (int i = 0; i < largeFiles; ++i)
    QCOMPARE(QFileInfo(remotePath(base + QStringLiteral("/repo/large-%1.bin").arg(i))).size(), size);
  const qint64 peak = maximumResidentKiB(timeOutput);
  // A missing or unreadable measurement must not pass as a small one, so zero and negative values
  // are ruled out before the limit is applied.
  QVERIFY2(peak > 0, qPrintable(timeOutput));
  // Held in memory, one file alone would be 256 MiB or more.
  QVERIFY2(peak < PeakLimitKiB, qPrintable(QStringLiteral("peak resident memory %1 KiB").arg(peak)));
}

// Runs on QCoreApplication, so no display is needed. The moc file has to be included because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(ParallelJobsTest)
#include "tst_paralleljobs.moc"
