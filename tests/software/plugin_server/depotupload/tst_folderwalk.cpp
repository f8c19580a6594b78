// The folder walk of depotUpload, run as the real executable against the real
// Apache of the test namespace; the order of requests is read from Apache's log.
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "UploaderProcess.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// The three requests that make a missing folder: two tests, one MKCOL.
QStringList created(const QString &folder) {
  // Written as method, path and status, the form in which AccessLog::summaries is compared. The
  // caller passes "@" for the tree's remote folder, which walk() replaces once the row's folder is
  // known.
  return {QStringLiteral("PROPFIND ") + folder + QStringLiteral(" 404"),
          QStringLiteral("PROPFIND ") + folder + QStringLiteral(" 404"),
          QStringLiteral("MKCOL ") + folder + QStringLiteral(" 201")};
}

// The requests that find an existing folder: Apache redirects to the path with
// its trailing slash, and the test is repeated there.
QStringList found(const QString &folder) {
  return {QStringLiteral("PROPFIND ") + folder + QStringLiteral(" 301"),
          QStringLiteral("PROPFIND ") + folder + QStringLiteral("/ 207")};
}

// The default status 201 means that the file was created, which fits rows that start without any
// remote files.
QString put(const QString &file, int status = 201) {
  return QStringLiteral("PUT ") + file + QLatin1Char(' ') + QString::number(status);
}

// Holds no plugins, so the walk alone decides what is sent. The uploader rewrites the file, which
// is why walk() compares the stored copy with the file on disk and not with this text.
const QByteArray Description = "<server serverName=\"walk\" lastUpdate=\"2024-01-01T00:00:00\" release=\"4.3.0\">\n"
                               " <plugins/>\n</server>\n";

} // namespace

// Each row builds a local tree, runs the uploader once and checks the run from several sides: exit
// code and summary, the exact requests in Apache's log, the bytes stored on the server and the
// lines printed.
class FolderWalkTest : public QObject {
  Q_OBJECT

private:
  // One folder for all rows; _rows numbers them, so each row has its own local and remote folder
  // and finds nothing left by an earlier one.
  QTemporaryDir _scratch;
  int _rows = 0;

private slots:
  void initTestCase();
  void walk_data();
  void walk();
};

void FolderWalkTest::initTestCase() {
  // A failure in initTestCase keeps the data rows from running, so a missing environment is
  // reported once.
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
  QVERIFY(_scratch.isValid());
}

void FolderWalkTest::walk_data() {
  // Tree entries: "f:PATH" a file, "d:PATH" a folder, "h:PATH" a hidden file,
  // "l:PATH>TARGET" a symbolic link, "u:PATH" a file that cannot be opened,
  // "b:PATH" a file of 3 MiB of random bytes. serverDescription.xml is always there.
  QTest::addColumn<QStringList>("tree");
  QTest::addColumn<bool>("absoluteOrigin");
  QTest::addColumn<QStringList>("existingRemoteFolders"); // below the remote folder of the tree
  QTest::addColumn<QStringList>("requests");              // "@" is the tree's remote folder
  QTest::addColumn<QStringList>("notOnServer");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("summary");

  // Ignoring case puts a-dir before C, while byte order would put C first. The files of a folder
  // go before its subfolders: C/big.bin and C/x precede C/deeper. Seven files include the
  // description, and four folders include the tree's own.
  QTest::newRow("files by name ignoring case, then each subfolder depth first")
      << QStringList{"f:b.txt", "f:A.txt", "f:C/x", "f:C/deeper/z", "f:a-dir/y", "b:C/big.bin"} << false
      << QStringList{}
      << (created("@") + QStringList{put("@/A.txt"), put("@/b.txt"), put("@/serverDescription.xml")} +
          created("@/a-dir") + QStringList{put("@/a-dir/y")} + created("@/C") +
          QStringList{put("@/C/big.bin"), put("@/C/x")} + created("@/C/deeper") + QStringList{put("@/C/deeper/z")})
      << QStringList{} << 0 << "summary: 7 files uploaded, 4 folders created, 0 failures";
  // Entries left out on purpose are not failures: the exit code stays 0 and they do not appear in
  // the summary's counts.
  QTest::newRow("hidden entries and symbolic links are left out")
      << QStringList{"f:A.txt", "h:.hidden", "h:.hiddendir/f", "l:link>A.txt", "f:sub/f", "l:sublink>sub"} << false
      << QStringList{}
      << (created("@") + QStringList{put("@/A.txt"), put("@/serverDescription.xml")} + created("@/sub") +
          QStringList{put("@/sub/f")})
      << QStringList{".hidden", ".hiddendir", "link", "sublink"} << 0
      << "summary: 3 files uploaded, 2 folders created, 0 failures";
  QTest::newRow("depotBuild's lock in the root and a stray mark in a subfolder are not uploaded")
      << QStringList{"f:A.txt", "h:.depotbuild.lock", "f:sub/f", "h:sub/.depotbuild-incomplete",
                     "h:sub/.depotbuild.lock"}
      << false << QStringList{}
      << (created("@") + QStringList{put("@/A.txt"), put("@/serverDescription.xml")} + created("@/sub") +
          QStringList{put("@/sub/f")})
      << QStringList{".depotbuild.lock", "sub/.depotbuild-incomplete", "sub/.depotbuild.lock"} << 0
      << "summary: 3 files uploaded, 2 folders created, 0 failures";
  // The path outer/inner stands for two folders, which with "empty" and the tree's own folder
  // makes the four created.
  QTest::newRow("an empty folder is only created")
      << QStringList{"d:empty", "d:outer/inner"} << false << QStringList{}
      << (created("@") + QStringList{put("@/serverDescription.xml")} + created("@/empty") + created("@/outer") +
          created("@/outer/inner"))
      << QStringList{} << 0 << "summary: 1 files uploaded, 4 folders created, 0 failures";
  // The empty string stands for the tree's own remote folder. Together with sub it exists
  // beforehand, so "new" is the one folder created.
  QTest::newRow("existing remote folders are tested, not created")
      << QStringList{"f:a", "f:sub/b", "f:new/c"} << false << QStringList{"", "sub"}
      << (found("@") + QStringList{put("@/a"), put("@/serverDescription.xml")} + created("@/new") +
          QStringList{put("@/new/c")} + found("@/sub") + QStringList{put("@/sub/b")})
      << QStringList{} << 0 << "summary: 4 files uploaded, 1 folders created, 0 failures";
  // No PUT is sent for a file that cannot be opened. Both failures are counted and turn the exit
  // code to 1, but a.txt, c.txt, sub/e.txt and the description still arrive.
  QTest::newRow("a file that does not open is skipped, the rest goes on")
      << QStringList{"f:a.txt", "u:b.txt", "f:c.txt", "u:sub/d.txt", "f:sub/e.txt"} << false << QStringList{}
      << (created("@") + QStringList{put("@/a.txt"), put("@/c.txt"), put("@/serverDescription.xml")} +
          created("@/sub") + QStringList{put("@/sub/e.txt")})
      << QStringList{"b.txt", "sub/d.txt"} << 1 << "summary: 4 files uploaded, 2 folders created, 2 failures";
  QTest::newRow("an absolute pluginsPath is repeated below the base path")
      << QStringList{"f:x.zip", "f:sub/y"} << true << QStringList{}
      << (created("@") + QStringList{put("@/serverDescription.xml"), put("@/x.zip")} + created("@/sub") +
          QStringList{put("@/sub/y")})
      << QStringList{} << 0 << "summary: 3 files uploaded, 2 folders created, 0 failures";
}

void FolderWalkTest::walk() {
  QFETCH(QStringList, tree);
  QFETCH(bool, absoluteOrigin);
  QFETCH(QStringList, existingRemoteFolders);
  QFETCH(QStringList, requests);
  QFETCH(QStringList, notOnServer);
  QFETCH(int, exitCode);
  QFETCH(QString, summary);

  // The counter is raised once per row here and used again for the remote name below, so row 3
  // works in row-3 and walk-3.
  const QString rowFolder = _scratch.filePath(QStringLiteral("row-%1").arg(++_rows));
  const QString local = rowFolder + QStringLiteral("/repo");
  QVERIFY(QDir().mkpath(local));
  QFile description(local + QStringLiteral("/serverDescription.xml"));
  QVERIFY(description.open(QIODevice::WriteOnly));
  description.write(Description);
  description.close();

  QStringList uploaded{QStringLiteral("serverDescription.xml")};
  bool permissionsMatter = false;
  for (const QString &entry : tree) {
    const QChar kind = entry.at(0);
    // The kind is one letter and a colon, so the path starts at index 2. For links it is split at
    // ">": "l:link>A.txt" gives the path link and the target A.txt.
    QString path = entry.mid(2);
    QString linkTarget;
    if (kind == QLatin1Char('l')) {
      linkTarget = path.section(QLatin1Char('>'), 1);
      path = path.section(QLatin1Char('>'), 0, 0);
    }
    const QString full = local + QLatin1Char('/') + path;
    // Creates the folder itself for "d", otherwise the parent of the entry, so the list needs no
    // separate entries for folders that hold something.
    QVERIFY(QDir().mkpath(kind == QLatin1Char('d') ? full : QFileInfo(full).path()));
    if (kind == QLatin1Char('d'))
      continue;
    if (kind == QLatin1Char('l')) {
      // The target is relative and is resolved from the folder of the link, so both links in the
      // rows point at existing entries of the tree.
      QVERIFY(QFile::link(linkTarget, full));
      continue;
    }
    // The zero byte and the byte 0xff, which is not valid UTF-8, would expose content that passes
    // through a string conversion or is cut at the first zero.
    QByteArray content = "content of " + path.toUtf8() + '\0' + '\xff' + '\n';
    if (kind == QLatin1Char('b')) {
      content.resize(3 * 1024 * 1024);
      // The 3,145,728 bytes are filled as 786,432 words of four bytes, with no remainder.
      QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    }
    QFile file(full);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    if (kind == QLatin1Char('u')) {
      // Without any permission the owner cannot open the file, but a process with root's rights
      // still can. The flag therefore has the uploader run with permissions respected in such a
      // row.
      QVERIFY(file.setPermissions(QFileDevice::Permissions()));
      permissionsMatter = true;
    } else if (kind == QLatin1Char('f') || kind == QLatin1Char('b')) {
      uploaded << path;
    }
  }

  // The tree's remote folder is the origin text below the base path.
  const QString base = QStringLiteral("walk-%1").arg(_rows);
  const QString origin = absoluteOrigin ? local : QStringLiteral("repo");
  // An absolute origin begins with a slash itself, so the path has two in a row, such as
  // /walk-7//..., and the expected requests contain them too.
  const QString remoteFolder = QLatin1Char('/') + base + QLatin1Char('/') + origin;
  // Only the tree's own folder is made; what lies above it must be there.
  QVERIFY(prepareRemoteFolder(absoluteOrigin ? base + QFileInfo(local).path() : base));
  for (const QString &folder : existingRemoteFolders)
    QVERIFY(prepareRemoteFolder(base + QLatin1Char('/') + origin + QLatin1Char('/') + folder));

  AccessLog log;
  // The row's folder is passed along with the arguments because the relative origin "repo" is to
  // be found there.
  const UploaderRun run = runUploader({origin, domain(), credentials(), QLatin1Char('/') + base}, rowFolder,
                                      permissionsMatter ? FilePermissions::Respected : FilePermissions::Overridden);
  QVERIFY2(run.exitedNormally(), run.standardError.constData());
  const QStringList lines = run.outputLines();
  QCOMPARE(run.exitCode, exitCode);
  QCOMPARE(lines.last(), summary);
  const int unreadable = lines.count(QStringLiteral("could not open file! :'("));
  // In a row with unreadable files notOnServer lists exactly those, so its size is the number of
  // messages expected. In other rows it may list hidden entries and links, about which no such
  // message may appear.
  QCOMPARE(unreadable, permissionsMatter ? notOnServer.size() : 0);

  for (QString &request : requests)
    request.replace(QLatin1Char('@'), remoteFolder);
  QVector<LoggedRequest> dav;
  // One request more than the row lists is asked for, and what went to another virtual host is
  // then left out of the comparison.
  for (const LoggedRequest &request : log.since(requests.size() + 1))
    if (request.vhost.startsWith(QLatin1String("webdav.")))
      dav.append(request);
  // The whole list is compared, so an additional, missing or misplaced request fails the row even
  // if the right files arrive.
  QCOMPARE(AccessLog::summaries(dav), requests);

  // Every uploaded file holds the local bytes (the description as rewritten), byte for byte.
  const QString remoteRoot = remotePath(base + QLatin1Char('/') + origin);
  for (const QString &path : uploaded) {
    QFile stored(remoteRoot + QLatin1Char('/') + path);
    QFile original(local + QLatin1Char('/') + path);
    QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
    QVERIFY(original.open(QIODevice::ReadOnly));
    // Compared with QVERIFY2 so that a mismatch reports the path and not the content, which can be
    // 3 MiB of random bytes.
    QVERIFY2(stored.readAll() == original.readAll(), qPrintable(path));
  }
  for (const QString &path : notOnServer)
    QVERIFY2(!QFileInfo::exists(remoteRoot + QLatin1Char('/') + path), qPrintable(path));
  // The walk printed one "uploading " line per PUT, in the same order.
  QStringList putLines;
  // The prefix is ten characters long and what follows is the origin with the file's path: in the
  // first row "uploading repo/A.txt" becomes "PUT /walk-1/repo/A.txt 201".
  for (const QString &line : lines)
    if (line.startsWith(QLatin1String("uploading ")))
      putLines << QStringLiteral("PUT /") + base + QLatin1Char('/') + line.mid(10) + QStringLiteral(" 201");
  QCOMPARE(putLines, requests.filter(QRegularExpression(QStringLiteral("^PUT "))));
}

QTEST_GUILESS_MAIN(FolderWalkTest)
#include "tst_folderwalk.moc"
