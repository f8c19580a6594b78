// depotUpload --changed-only, run as the real executable from inside the
// repository folder ("." as pluginsPath) against the real Apache of the test
// namespace; the order of requests is read from Apache's log.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "DocrootDav.h"
#include "ProcessRunner.h"
#include "TestCertificates.h"
#include "TlsTestServer.h"
#include "UploaderProcess.h"
#include "ScriptedSiteTest.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

const QByteArray Description = "<server serverName=\"changed\" lastUpdate=\"2024-01-01T00:00:00\" release=\"4.3.0\">\n"
                               " <plugins/>\n</server>\n";
// One archive lies in each folder. The expected totals rest on these four: four archives plus
// serverDescription.xml, list.php, fetch.php and SHA256SUMS make the eight files of a full upload.
// Several tests single out Beta by name.
const QStringList Folders{"Alpha", "Beta", "Gamma", "Delta"};

// The result of mkpath() need not be checked: if the folder is missing, open() fails and the
// function returns false.
bool writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Takes the generator by reference, so successive calls give different bytes while a fixed seed
// still reproduces the whole repository.
QByteArray randomBytes(int size, QRandomGenerator &random) {
  // Leaving the buffer uninitialized is fine because the loop sets each byte; the bound 256 is
  // exclusive, so values run from 0 to 255.
  QByteArray bytes(size, Qt::Uninitialized);
  for (char &c : bytes)
    c = char(random.bounded(256));
  return bytes;
}

// sha256sum's lines for every archive of the repository.
bool writeChecksums(const QString &repository) {
  QByteArray text;
  for (const QString &folder : Folders) {
    QFile archive(repository + QLatin1Char('/') + folder + QStringLiteral("/data-winx86.zip"));
    // A folder without a readable archive gets no line, and the function still succeeds.
    if (!archive.open(QIODevice::ReadOnly))
      continue;
    // The form is the hash in hex, two spaces and the path relative to the repository, with
    // forward slashes.
    text += QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex() + "  " + folder.toUtf8() +
            "/data-winx86.zip\n";
  }
  return writeFile(repository + QStringLiteral("/SHA256SUMS"), text);
}

// The same seed gives the same repository. The checksums are written last because they are
// computed from the archives on disk.
bool makeRepository(const QString &repository, quint32 seed) {
  QRandomGenerator random(seed);
  bool written = writeFile(repository + QStringLiteral("/serverDescription.xml"), Description) &&
                 writeFile(repository + QStringLiteral("/list.php"), "<?php // list\n") &&
                 writeFile(repository + QStringLiteral("/fetch.php"), "<?php // fetch\n");
  // Once a write has failed, the remaining ones are skipped. The upper bound is exclusive, so
  // archives have 40000 to 299999 bytes, far from the 17 that sizeMismatchAfterPut() reports.
  for (const QString &folder : Folders)
    written = written && writeFile(repository + QLatin1Char('/') + folder + QStringLiteral("/data-winx86.zip"),
                                   randomBytes(int(random.bounded(40000, 300000)), random));
  return written && writeChecksums(repository);
}

// Keeps the order of the log, which the callers use to check what was sent first and last.
QStringList putTargets(const QVector<LoggedRequest> &requests) {
  QStringList targets;
  for (const LoggedRequest &request : requests)
    if (request.method == QLatin1String("PUT"))
      targets << request.target;
  return targets;
}

bool isArchive(const QString &target) { return target.endsWith(QLatin1String("/data-winx86.zip")); }

// The placeholder keeps a missing file from comparing equal to an empty one.
QByteArray contentOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QByteArray sha256Of(const QString &path) {
  return QCryptographicHash::hash(contentOf(path), QCryptographicHash::Sha256).toHex();
}

// The same list for the scripted server, covering the requests since its start or since the last
// clearRequests().
QStringList putTargets(const TlsTestServer &server) {
  QStringList targets;
  for (const TlsTestServer::Request &request : server.requests())
    if (request.method == "PUT")
      targets << QString::fromLatin1(request.target);
  return targets;
}

} // namespace

// Uses _scratch, _rows and _davFaultIdentity from its base class; initTestCase() calls
// prepareScriptedSite() before any test relies on them.
class ChangedOnlyTest : public ScriptedSiteTest {
  Q_OBJECT

private slots:
  void initTestCase();
  void republish_data();
  void republish();
  void sizeMismatchAfterPut();
  void heldBackUntilConfirmed_data();
  void heldBackUntilConfirmed();
  void untrustedPublishedSums_data();
  void untrustedPublishedSums();
  void oversizedPublishedSumsStayOutOfMemory();
  void slowArchiveAnswersAwaited_data();
  void slowArchiveAnswersAwaited();
};

// The returned text is empty on success; otherwise it becomes the failure message and Qt Test
// skips the tests.
void ChangedOnlyTest::initTestCase() {
  const QString problem = prepareScriptedSite();
  if (!problem.isEmpty())
    QFAIL(qPrintable(problem));
}

void ChangedOnlyTest::republish_data() {
  // change: "none"; "edit:FOLDER" a new archive there; "remote-gone:FOLDER" the published
  // copy deleted; "sums-gone" the published SHA256SUMS deleted; "jobs" the second run with --jobs 3.
  QTest::addColumn<QStringList>("changes");
  QTest::addColumn<QStringList>("archivesSent"); // folders whose archive the second run sends
  // Archives the second run leaves alone: the four folders less those in archivesSent.
  QTest::addColumn<int>("unchanged");

  QTest::newRow("nothing changed: no archive is sent") << QStringList{} << QStringList{} << 4;
  QTest::newRow("one archive changed: exactly that one") << QStringList{"edit:Gamma"} << QStringList{"Gamma"} << 3;
  QTest::newRow("two changed, with 3 jobs")
      << QStringList{"edit:Alpha", "edit:Delta", "jobs"} << QStringList{"Alpha", "Delta"} << 2;
  // The published hash still matches the local archive here, so a matching hash alone must not
  // count as unchanged.
  QTest::newRow("a published copy gone: sent again though its hash is published")
      << QStringList{"remote-gone:Beta"} << QStringList{"Beta"} << 3;
  QTest::newRow("no published SHA256SUMS: nothing is known, every archive is sent")
      << QStringList{"sums-gone"} << Folders << 0;
}

void ChangedOnlyTest::republish() {
  QFETCH(QStringList, changes);
  QFETCH(QStringList, archivesSent);
  QFETCH(int, unchanged);

  // A new number per row keeps repositories and base folders apart, so what one row publishes
  // cannot look already published to the next.
  const QString repository = _scratch.filePath(QStringLiteral("repo-%1").arg(++_rows));
  QVERIFY(makeRepository(repository, quint32(_rows)));
  const QString base = QStringLiteral("site-%1").arg(_rows);
  QVERIFY(prepareRemoteFolder(base));
  const QStringList arguments{QStringLiteral("--changed-only"), QStringLiteral("."), domain(), credentials(),
                              QLatin1Char('/') + base};

  // The first publication: nothing is published yet, so every archive goes.
  const UploaderRun first = runUploader(arguments, repository);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // Four archives and four other files make eight. The base folder was made by
  // prepareRemoteFolder(), so only the four plug-in folders are created.
  QCOMPARE(first.outputLines().last(),
           QStringLiteral("summary: 8 files uploaded, 4 folders created, 0 failures, 0 unchanged"));

  // Seeded away from makeRepository(), which got _rows itself, so an edited archive gets new
  // bytes.
  QRandomGenerator random(quint32(1000 + _rows));
  bool moreJobs = false;
  for (const QString &change : changes) {
    // mid() cuts off the prefix: "edit:" has 5 characters and "remote-gone:" has 12, so
    // "edit:Gamma" leaves "Gamma".
    if (change.startsWith(QLatin1String("edit:")))
      QVERIFY(writeFile(repository + QLatin1Char('/') + change.mid(5) + QStringLiteral("/data-winx86.zip"),
                        randomBytes(123457, random)));
    else if (change.startsWith(QLatin1String("remote-gone:")))
      QVERIFY(QFile::remove(remotePath(base + QLatin1Char('/') + change.mid(12) + QStringLiteral("/data-winx86.zip"))));
    else if (change == QLatin1String("sums-gone"))
      QVERIFY(QFile::remove(remotePath(base + QStringLiteral("/SHA256SUMS"))));
    else if (change == QLatin1String("jobs"))
      moreJobs = true;
  }
  // Brings the local manifest in line with the edits; without it the new archives would still
  // carry their old hashes. In rows without an edit it writes the same content again.
  QVERIFY(writeChecksums(repository));

  // Created after the first publication and the changes, so only the second run's requests are
  // read.
  AccessLog log;
  const UploaderRun second = runUploader(
      moreJobs ? QStringList{QStringLiteral("--jobs"), QStringLiteral("3")} + arguments : arguments, repository);
  QVERIFY2(second.succeeded(), qPrintable(second.describe()));
  const QStringList lines = second.outputLines();
  // The 4 stands for the catalogue, the two PHP files and SHA256SUMS, which are sent each time.
  // With Alpha and Delta edited that gives 6 files uploaded and 2 unchanged.
  QCOMPARE(lines.last(), QStringLiteral("summary: %1 files uploaded, 0 folders created, 0 failures, %2 unchanged")
                             .arg(archivesSent.size() + 4)
                             .arg(unchanged));
  QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^unchanged \\./.+/data-winx86\\.zip$"))).size(), unchanged);

  // Exactly the changed archives, then the small files, the catalogue and SHA256SUMS last.
  const QVector<LoggedRequest> requests = log.since(0, 2000);
  // Holds the PUTs in log order; the checks below need that order, so only the extracted archive
  // lists get sorted.
  const QStringList puts = putTargets(requests);
  QStringList archives;
  for (const QString &target : puts)
    if (isArchive(target))
      archives << target;
  QStringList expectedArchives;
  for (const QString &folder : archivesSent)
    expectedArchives << QLatin1Char('/') + base + QLatin1Char('/') + folder + QStringLiteral("/data-winx86.zip");
  // With several jobs the archives may finish in any order, so both lists are sorted before they
  // are compared.
  archives.sort();
  expectedArchives.sort();
  QCOMPARE(archives, expectedArchives);
  // Together with the archive comparison this leaves room for exactly four other PUTs.
  QCOMPARE(puts.size(), archivesSent.size() + 4);
  // As many leading PUTs as there are expected archives must be archives, which puts each of them
  // ahead of the small files.
  for (int i = 0; i < archivesSent.size(); ++i)
    QVERIFY2(isArchive(puts.at(i)), qPrintable(puts.join(QLatin1Char('\n'))));
  QCOMPARE(puts.last(), QLatin1Char('/') + base + QStringLiteral("/SHA256SUMS"));
  QCOMPARE(puts.at(puts.size() - 2), QLatin1Char('/') + base + QStringLiteral("/serverDescription.xml"));

  // Each archive sent was confirmed by a PROPFIND after its PUT had been answered.
  for (const QString &target : expectedArchives) {
    // Both hold indexes into the log, with -1 for not seen.
    int put = -1;
    int confirmed = -1;
    for (int i = 0; i < requests.size(); ++i) {
      if (requests.at(i).target == target && requests.at(i).method == QLatin1String("PUT"))
        put = i;
      // A PROPFIND counts only once a PUT has been seen, so a check made before the upload is
      // ignored. With PROPFIND at 3, PUT at 7 and PROPFIND at 9, put is 7 and confirmed is 9.
      if (requests.at(i).target == target && requests.at(i).method == QLatin1String("PROPFIND") && put >= 0)
        confirmed = i;
    }
    QVERIFY2(put >= 0 && confirmed > put, qPrintable(target));
  }

  // What the site holds is what the repository holds.
  for (const QString &name : QStringList{"SHA256SUMS", "serverDescription.xml", "list.php"} +
                                 QStringList(Folders).replaceInStrings(QRegularExpression(QStringLiteral("$")),
                                                                       QStringLiteral("/data-winx86.zip"))) {
    // The names in the loop include the archives: replacing the match of "$", the end of the
    // string, appends the file name, so "Alpha" becomes "Alpha/data-winx86.zip". This is done on a
    // copy because replaceInStrings() changes its list in place.
    QFile local(repository + QLatin1Char('/') + name);
    QFile published(remotePath(base + QLatin1Char('/') + name));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QVERIFY2(published.open(QIODevice::ReadOnly), qPrintable(name));
    QVERIFY2(local.readAll() == published.readAll(), qPrintable(name));
  }
}

// A server that keeps fewer bytes than were sent: the run says so, counts it,
// and publishes no catalogue that would name the broken archive.
void ChangedOnlyTest::sizeMismatchAfterPut() {
  const QString repository = _scratch.filePath(QStringLiteral("mismatch"));
  QVERIFY(makeRepository(repository, 99));
  QVERIFY(prepareRemoteFolder(QStringLiteral("dav-size")));

  // This server only remembers sizes; the bytes it receives are not written to the document root.
  TlsTestServer server(TlsTestServer::Behaviour::Respond, _davFaultIdentity);
  // Keeps what each PUT brought; reports it back, except for Beta's archive.
  auto stored = std::make_shared<QMap<QByteArray, qint64>>();
  // The order of the cases matters: a PROPFIND for something already PUT gets a size, and only
  // then does any other PROPFIND get 404. That 404 tells the uploader that a folder is not there
  // yet. Remaining methods, such as MKCOL, are answered with 201.
  server.setHandler([stored](const TlsTestServer::Request &request) {
    if (request.method == "PUT") {
      stored->insert(request.target, request.body.size());
      return TlsTestServer::httpResponse(201, "Created", QByteArray());
    }
    if (request.method == "PROPFIND" && stored->contains(request.target)) {
      // No generated archive is as small as 17 bytes, so Beta's reported size is sure to differ
      // from what was sent.
      const qint64 size = request.target.endsWith("/Beta/data-winx86.zip") ? 17 : stored->value(request.target);
      return TlsTestServer::httpResponse(
          207, "Multi-Status",
          "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x</D:href><D:propstat>"
          "<D:prop><D:getcontentlength>" +
              QByteArray::number(size) +
              "</D:getcontentlength></D:prop>"
              "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
    }
    if (request.method == "PROPFIND")
      return TlsTestServer::httpResponse(404, "Not Found", QByteArray());
    return TlsTestServer::httpResponse(201, "Created", QByteArray());
  });
  // The handler is set before listening starts, so no request can arrive without it.
  QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.9")), 443));

  const UploaderRun run =
      runUploader({QStringLiteral("--changed-only"), QStringLiteral("."), QStringLiteral("davfault.example.test"),
                   credentials(), QStringLiteral("/dav-size")},
                  repository, FilePermissions::Overridden, 60000, 10000);
  QVERIFY2(run.failedCleanly(), qPrintable(run.describe()));
  // In the summary checked below, the 6 uploads are four archives and two PHP files: Beta's PUT
  // counts as uploaded and its mismatch as the one failure. The 5 folders are the four plug-in
  // folders and the base folder, for which this server also answers 404.
  const QStringList lines = run.outputLines();
  const QString output = lines.join(QLatin1Char('\n'));
  // The message must name the real size of the local file, which is therefore read from disk and
  // not fixed here.
  QVERIFY2(lines.contains(QStringLiteral("size mismatch after uploading ./Beta/data-winx86.zip: the server holds 17 "
                                         "bytes, %1 were sent")
                              .arg(QFileInfo(repository + QStringLiteral("/Beta/data-winx86.zip")).size())),
           qPrintable(output));
  QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^not sending the catalogues and SHA256SUMS: "))).size() == 1,
           qPrintable(output));
  // The other three archives were confirmed; the small files still went.
  QCOMPARE(
      lines.last(),
      QStringLiteral("summary: 6 files uploaded, 5 folders created, 1 failures, 0 unchanged, SHA256SUMS not sent"));

  QStringList puts;
  for (const TlsTestServer::Request &request : server.requests())
    if (request.method == "PUT")
      puts << QString::fromLatin1(request.target);
  // The mismatch must not stop the run: all four archives are still sent.
  QCOMPARE(puts.filter(QRegularExpression(QStringLiteral("/data-winx86\\.zip$"))).size(), Folders.size());
  QVERIFY2(!puts.contains(QStringLiteral("/dav-size/serverDescription.xml")), qPrintable(puts.join(QLatin1Char('\n'))));
  QVERIFY2(!puts.contains(QStringLiteral("/dav-size/SHA256SUMS")), qPrintable(puts.join(QLatin1Char('\n'))));
}

// A folder test or an archive that fails keeps SHA256SUMS (and, with
// --changed-only, the catalogue) off the site, so that nothing published claims
// an archive that is not there; the next healthy run then converges.
void ChangedOnlyTest::heldBackUntilConfirmed_data() {
  QTest::addColumn<bool>("changedOnly");
  QTest::addColumn<QByteArray>("method"); // of the request that fails in the second run
  QTest::addColumn<QByteArray>("target"); // below the base path
  QTest::addColumn<int>("status");

  // The target has no trailing slash, and the handler compares it exactly, so only the request for
  // the folder itself fails and not those for the files below it.
  QTest::newRow("--changed-only, 503 to the folder test of one plug-in folder")
      << true << QByteArray("PROPFIND") << QByteArray("/Beta") << 503;
  QTest::newRow("--changed-only, 500 to the folder test of one plug-in folder")
      << true << QByteArray("PROPFIND") << QByteArray("/Beta") << 500;
  QTest::newRow("default order, 503 to the folder test of one plug-in folder")
      << false << QByteArray("PROPFIND") << QByteArray("/Beta") << 503;
  // Here the folder test succeeds and the archive's own upload is refused.
  QTest::newRow("default order, 500 to the PUT of one archive")
      << false << QByteArray("PUT") << QByteArray("/Beta/data-winx86.zip") << 500;
}

void ChangedOnlyTest::heldBackUntilConfirmed() {
  QFETCH(bool, changedOnly);
  QFETCH(QByteArray, method);
  QFETCH(QByteArray, target);
  QFETCH(int, status);

  const QString repository = _scratch.filePath(QStringLiteral("held-%1").arg(++_rows));
  QVERIFY(makeRepository(repository, quint32(_rows)));
  const QString base = QStringLiteral("held-%1").arg(_rows);
  QVERIFY(prepareRemoteFolder(base));

  // Shared with the handler, which reads it on each request, so the test can switch the failure on
  // and off between runs of the same server.
  auto failing = std::make_shared<bool>(false);
  // The full request path, for example "/held-5/Beta" for the row numbered 5.
  const QByteArray failingTarget = '/' + base.toUtf8() + target;
  TlsTestServer server(TlsTestServer::Behaviour::Respond, _davFaultIdentity);
  // An empty return value leaves the request to docrootDavHandler(), which works on the document
  // root; that is why the published files can be read through remotePath() afterwards.
  server.setHandler(docrootDavHandler([failing, method, failingTarget, status](const TlsTestServer::Request &request) {
    if (*failing && request.method == method && request.target == failingTarget)
      return TlsTestServer::httpResponse(status, "Failing", "<html><body>failing</body></html>");
    return QByteArray();
  }));
  QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.9")), 443));
  const QStringList arguments =
      (changedOnly ? QStringList{QStringLiteral("--changed-only")} : QStringList{}) +
      QStringList{QStringLiteral("."), QStringLiteral("davfault.example.test"), credentials(), QLatin1Char('/') + base};
  const QString sums = QLatin1Char('/') + base + QStringLiteral("/SHA256SUMS");
  const QString catalogue = QLatin1Char('/') + base + QStringLiteral("/serverDescription.xml");

  // A healthy first publication: SHA256SUMS is the last file to go up, in either mode.
  const UploaderRun first = runUploader(arguments, repository, FilePermissions::Overridden, 60000, 10000);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // Relies on the server's list holding only this first run so far.
  QCOMPARE(putTargets(server).last(), sums);
  QCOMPARE(contentOf(remotePath(base + QStringLiteral("/SHA256SUMS"))),
           contentOf(repository + QStringLiteral("/SHA256SUMS")));

  // Beta's archive changes; the run that publishes it meets the failure.
  const QByteArray publishedSums = contentOf(repository + QStringLiteral("/SHA256SUMS"));
  // The published manifest has been kept before this point, as the local one is about to be
  // rewritten. The seed differs from makeRepository()'s, so Beta really changes.
  QRandomGenerator random(quint32(500 + _rows));
  QVERIFY(writeFile(repository + QStringLiteral("/Beta/data-winx86.zip"), randomBytes(54321, random)));
  QVERIFY(writeChecksums(repository));
  // Cleared before the second run; otherwise the SHA256SUMS and catalogue PUTs of the first run
  // would fail the checks below.
  server.clearRequests();
  *failing = true;
  const UploaderRun second = runUploader(arguments, repository, FilePermissions::Overridden, 60000, 10000);
  QVERIFY2(second.failedCleanly(), qPrintable(second.describe()));
  const QStringList lines = second.outputLines();
  const QString output = lines.join(QLatin1Char('\n'));
  QVERIFY2(lines.last().endsWith(QLatin1String(", SHA256SUMS not sent")), qPrintable(output));
  QVERIFY2(!putTargets(server).contains(sums), qPrintable(putTargets(server).join(QLatin1Char('\n'))));
  // The catalogue is held back only with --changed-only, so the default order makes no demand on
  // it here.
  if (changedOnly)
    QVERIFY2(!putTargets(server).contains(catalogue), qPrintable(putTargets(server).join(QLatin1Char('\n'))));
  // The site still describes what it holds.
  QCOMPARE(contentOf(remotePath(base + QStringLiteral("/SHA256SUMS"))), publishedSums);

  // The next healthy run sends Beta's archive and the manifest.
  *failing = false;
  const UploaderRun third = runUploader(arguments, repository, FilePermissions::Overridden, 60000, 10000);
  QVERIFY2(third.succeeded(), qPrintable(third.describe()));
  // The site still has the manifest of the first run, with Beta's old hash, so the changed archive
  // must not be taken for unchanged.
  QVERIFY2(!third.outputLines().contains(QStringLiteral("unchanged ./Beta/data-winx86.zip")),
           qPrintable(third.outputLines().join(QLatin1Char('\n'))));
  for (const QString &name : {QStringLiteral("SHA256SUMS"), QStringLiteral("serverDescription.xml"),
                              QStringLiteral("Beta/data-winx86.zip"), QStringLiteral("Alpha/data-winx86.zip")})
    QVERIFY2(contentOf(remotePath(base + QLatin1Char('/') + name)) == contentOf(repository + QLatin1Char('/') + name),
             qPrintable(name));
}

// What the published SHA256SUMS claims only counts when its line is sound.
void ChangedOnlyTest::untrustedPublishedSums_data() {
  // published: "nul" Beta's line with a zero byte and more after its name; "twice-wrong-first",
  // "twice-same" Beta listed twice; "cut-short" Beta's published archive cut to half;
  // "too-large" valid lines, then more than 64 MiB of padding.
  QTest::addColumn<QString>("published");
  // Folders whose archive the second run must send again; the others have to be reported as
  // unchanged.
  QTest::addColumn<QStringList>("archivesSent");

  QTest::newRow("a zero byte after the name: the line is invalid") << "nul" << QStringList{"Beta"};
  QTest::newRow("a name listed twice, a wrong hash first: unknown") << "twice-wrong-first" << QStringList{"Beta"};
  QTest::newRow("a name listed twice with one hash: unknown") << "twice-same" << QStringList{"Beta"};
  // The manifest line is right in this row; only the size of the published file gives the damage
  // away.
  QTest::newRow("the published copy cut short: its size is wrong, not zero") << "cut-short" << QStringList{"Beta"};
  // The lines at the start are valid, yet none may be used, so even the unchanged archives go
  // again.
  QTest::newRow("past 64 MiB: refused unread, every archive is sent") << "too-large" << Folders;
}

// Publishes normally, then replaces the manifest or an archive directly in the document root, and
// checks that the second run resends just the doubtful archives and leaves a sound site behind.
void ChangedOnlyTest::untrustedPublishedSums() {
  QFETCH(QString, published);
  QFETCH(QStringList, archivesSent);

  const QString repository = _scratch.filePath(QStringLiteral("untrusted-%1").arg(++_rows));
  QVERIFY(makeRepository(repository, quint32(_rows)));
  const QString base = QStringLiteral("untrusted-%1").arg(_rows);
  QVERIFY(prepareRemoteFolder(base));
  const QStringList arguments{QStringLiteral("--changed-only"), QStringLiteral("."), domain(), credentials(),
                              QLatin1Char('/') + base};
  // Puts sound copies of everything on the site, so whatever the second run resends is due to the
  // tampering that follows.
  const UploaderRun first = runUploader(arguments, repository);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));

  // Every line right but the row's: the hashes match what the site holds.
  QByteArray sums;
  for (const QString &folder : Folders) {
    const QByteArray name = folder.toUtf8() + "/data-winx86.zip";
    const QByteArray hash = sha256Of(repository + QLatin1Char('/') + QString::fromUtf8(name));
    // Only Beta's line varies. The zero byte needs the explicit length 7, since a QByteArray built
    // from a plain C string would end there. In "twice-wrong-first" the right hash comes second,
    // so a reader that simply let the last line win would wrongly find Beta unchanged.
    if (folder != QLatin1String("Beta"))
      sums += hash + "  " + name + '\n';
    else if (published == QLatin1String("nul"))
      sums += hash + "  " + name + QByteArray("\0 stray", 7) + '\n';
    else if (published == QLatin1String("twice-wrong-first"))
      sums += QByteArray(64, 'a') + "  " + name + '\n' + hash + "  " + name + '\n';
    else if (published == QLatin1String("twice-same"))
      sums += hash + "  " + name + '\n' + hash + "  " + name + '\n';
    else
      sums += hash + "  " + name + '\n';
  }
  // Each round adds exactly 1 MiB, newline included. 65 of them make 68157440 bytes, just past the
  // limit of 67108864.
  if (published == QLatin1String("too-large"))
    for (int i = 0; i < 65; ++i)
      sums += QByteArray(1024 * 1024 - 1, ' ') + '\n';
  QVERIFY(writeRemoteFile(base + QStringLiteral("/SHA256SUMS"), sums));
  // Halves the archive after the manifest was written, so the published hash still names the whole
  // file.
  if (published == QLatin1String("cut-short")) {
    const QString archive = base + QStringLiteral("/Beta/data-winx86.zip");
    const QByteArray whole = contentOf(remotePath(archive));
    QVERIFY(writeRemoteFile(archive, whole.left(whole.size() / 2)));
  }

  AccessLog log;
  const UploaderRun second = runUploader(arguments, repository);
  QVERIFY2(second.succeeded(), qPrintable(second.describe()));
  const QStringList lines = second.outputLines();
  QStringList archives;
  // The second last part of the path is the folder: "/untrusted-7/Beta/data-winx86.zip" gives
  // "Beta".
  for (const QString &target : putTargets(log.since(0, 2000)))
    if (isArchive(target))
      archives << target.section(QLatin1Char('/'), -2, -2);
  archives.sort();
  // Folders is not in alphabetical order (Gamma comes before Delta), so the expected list has to
  // be sorted as well.
  archivesSent.sort();
  QCOMPARE(archives, archivesSent);
  QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^unchanged "))).size(),
           Folders.size() - archivesSent.size());
  const QString refusal = QStringLiteral("depotUpload: http://www.") + domain() + QLatin1Char('/') + base +
                          QStringLiteral("/SHA256SUMS is larger than 67108864 bytes: nothing of it is trusted, every "
                                         "archive is sent");
  // Works both ways: the refusal must appear in the "too-large" row and must be absent in the
  // others.
  QCOMPARE(second.errorLines().contains(refusal), published == QLatin1String("too-large"));
  // The site ends up with the sound manifest and archives.
  QCOMPARE(contentOf(remotePath(base + QStringLiteral("/SHA256SUMS"))),
           contentOf(repository + QStringLiteral("/SHA256SUMS")));
  QCOMPARE(contentOf(remotePath(base + QStringLiteral("/Beta/data-winx86.zip"))),
           contentOf(repository + QStringLiteral("/Beta/data-winx86.zip")));
}

// A published SHA256SUMS of 100 MiB is refused before its body is read.
void ChangedOnlyTest::oversizedPublishedSumsStayOutOfMemory() {
  // Measures the uploader's peak memory while the site offers a huge manifest. There is no earlier
  // publication, so everything has to be sent anyway.
  const QString repository = _scratch.filePath(QStringLiteral("oversized"));
  QVERIFY(makeRepository(repository, 77));
  const QString base = QStringLiteral("oversized");
  // Starts with the correct lines and is then padded by 100 blocks of 1 MiB each.
  QByteArray sums = contentOf(repository + QStringLiteral("/SHA256SUMS"));
  for (int i = 0; i < 100; ++i)
    sums += QByteArray(1024 * 1024 - 1, ' ') + '\n';
  QVERIFY(writeRemoteFile(base + QStringLiteral("/SHA256SUMS"), sums));
  sums.clear();

  // The measured run leaves its memory figure in this file, from which maximumResidentKiB() reads
  // it.
  const QString timeOutput = _scratch.filePath(QStringLiteral("oversized-time.txt"));
  const UploaderRun run = runUploaderMeasured(
      {QStringLiteral("--changed-only"), QStringLiteral("."), domain(), credentials(), QLatin1Char('/') + base},
      repository, timeOutput, 120000);
  QVERIFY2(run.succeeded(), qPrintable(run.describe()));
  // The same totals as for a first publication: nothing from the oversized manifest led to an
  // archive being skipped.
  QCOMPARE(run.outputLines().last(),
           QStringLiteral("summary: 8 files uploaded, 4 folders created, 0 failures, 0 unchanged"));
  const qint64 peak = maximumResidentKiB(timeOutput);
  // Checked before the limit, because a figure of zero would otherwise pass as low memory use.
  QVERIFY2(peak > 0, qPrintable(timeOutput));
  QVERIFY2(peak < PeakLimitKiB, qPrintable(QStringLiteral("peak resident memory %1 KiB").arg(peak)));
}

// With several jobs, archive PUTs that the server answers late are still
// awaited before anything that follows them in the order, and before the summary.
void ChangedOnlyTest::slowArchiveAnswersAwaited_data() {
  QTest::addColumn<bool>("changedOnly");
  QTest::addColumn<int>("jobs");

  QTest::newRow("--changed-only, 4 jobs") << true << 4;
  QTest::newRow("default order, 4 jobs") << false << 4;
}

// The handler notes when each archive PUT arrives and records any later PUT that comes in too
// soon, while the server holds back the archive answers. The order is right if nothing was
// recorded.
void ChangedOnlyTest::slowArchiveAnswersAwaited() {
  QFETCH(bool, changedOnly);
  QFETCH(int, jobs);

  const QString repository = _scratch.filePath(QStringLiteral("slow-%1").arg(++_rows));
  QVERIFY(makeRepository(repository, quint32(_rows)));
  const QString base = QStringLiteral("slow-%1").arg(_rows);
  QVERIFY(prepareRemoteFolder(base));

  // Milliseconds. The handler's check and the answer delay have to use the same value, or the
  // check would no longer match the time of the answers.
  const int delay = 1200;
  // Captured by reference in the handler, so it is declared before the server and outlives it.
  QElapsedTimer clock;
  clock.start();
  // When each archive PUT came in, and every PUT that came while an archive was still unanswered.
  auto archiveArrivals = std::make_shared<QMap<QByteArray, qint64>>();
  auto early = std::make_shared<QStringList>();
  TlsTestServer server(TlsTestServer::Behaviour::Respond, _davFaultIdentity);
  const bool archivesFirst = changedOnly;
  // The shared pointers are captured by value, so handler and test work on the same map and list.
  // The handler only observes: it returns an empty answer in each case and leaves the storing to
  // docrootDavHandler().
  server.setHandler(docrootDavHandler([=, &clock](const TlsTestServer::Request &request) {
    if (request.method != "PUT")
      return QByteArray();
    if (request.target.endsWith("/data-winx86.zip")) {
      archiveArrivals->insert(request.target, clock.elapsed());
      return QByteArray();
    }
    // With --changed-only every PUT that is not an archive must wait for the archives; in the
    // default order only SHA256SUMS has to.
    const bool ordered = archivesFirst || request.target.endsWith("/SHA256SUMS");
    // An archive that arrived at 300 ms is answered no earlier than 1500 ms. A dependent PUT at
    // 900 ms is therefore recorded as early, while one at 1600 ms is not.
    for (auto it = archiveArrivals->constBegin(); it != archiveArrivals->constEnd(); ++it)
      if (ordered && clock.elapsed() < it.value() + delay)
        *early << QString::fromLatin1(request.target + " before the answer to " + it.key());
    return QByteArray();
  }));
  // Only archive PUTs are delayed; other requests get 0 and are answered at once.
  server.setAnswerDelay([delay](const TlsTestServer::Request &request) {
    return request.method == "PUT" && request.target.endsWith("/data-winx86.zip") ? delay : 0;
  });
  QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.9")), 443));

  const UploaderRun run =
      runUploader((changedOnly ? QStringList{QStringLiteral("--changed-only")} : QStringList{}) +
                      QStringList{QStringLiteral("--jobs"), QString::number(jobs), QStringLiteral("."),
                                  QStringLiteral("davfault.example.test"), credentials(), QLatin1Char('/') + base},
                  repository, FilePermissions::Overridden, 60000, 10000);
  QVERIFY2(run.succeeded(), qPrintable(run.describe()));
  // Makes sure the empty list below means something: all four archives must have been seen by the
  // handler.
  QCOMPARE(archiveArrivals->size(), Folders.size());
  QVERIFY2(early->isEmpty(), qPrintable(early->join(QLatin1Char('\n'))));
  // The count of unchanged archives is part of the summary only with --changed-only.
  QCOMPARE(run.outputLines().last(),
           changedOnly ? QStringLiteral("summary: 8 files uploaded, 4 folders created, 0 failures, 0 unchanged")
                       : QStringLiteral("summary: 8 files uploaded, 4 folders created, 0 failures"));
  QCOMPARE(putTargets(server).last(), QLatin1Char('/') + base + QStringLiteral("/SHA256SUMS"));
  // The late answers must not cost any content: each published archive is compared byte for byte
  // with the local one.
  for (const QString &folder : Folders)
    QCOMPARE(contentOf(remotePath(base + QLatin1Char('/') + folder + QStringLiteral("/data-winx86.zip"))),
             contentOf(repository + QLatin1Char('/') + folder + QStringLiteral("/data-winx86.zip")));
}

// Supplies main() with a QCoreApplication, which is enough here as no test needs a GUI.
QTEST_GUILESS_MAIN(ChangedOnlyTest)
#include "tst_changedonly.moc"
