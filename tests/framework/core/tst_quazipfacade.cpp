/*
 * Checks that QuaZIPFacade packs a folder into an archive, unpacks it again and reports failures
 * by path. Archives are read back with QuaZip and also with the unzip program, so a mistake shared
 * by the facade and its own library still shows. The program is its own helper too: started with
 * --zip-child it performs one zipDir and prints the outcome, which zipInChild parses. That
 * separate process is used to measure peak memory and to run without root's rights. Each test
 * works in its own temporary folder and shares no state with the others.
 */
#include "FixtureFiles.h"

#include <orv/PluginProgress.h>
#include <orv/QuaZIPFacade.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The file type bits of a Unix mode, in octal, as in S_IFMT, S_IFREG and S_IFDIR. For example,
// 0100644 & 0170000 gives 0100000, a regular file.
constexpr unsigned typeMask = 0170000;
constexpr unsigned regularType = 0100000;
constexpr unsigned folderType = 0040000;

struct ArchiveEntry {
  QString name;
  // Stays empty when the entry is larger than the reader's limit or cannot be opened, so an empty
  // content alone does not prove an empty entry; size tells them apart.
  QByteArray content;
  unsigned unixType = 0;
  qint64 size = 0;
  qint64 compressedSize = 0;
  // Starts at -1 so that an entry that was never found cannot pass for a stored one, whose method
  // is 0.
  int method = -1; // 0 stored, Z_DEFLATED
};

// Reads an archive back with QuaZip's reader; contents only for entries up to maxContent bytes.
QList<ArchiveEntry> readArchive(const QString &path, qint64 maxContent = 64 * 1024 * 1024) {
  QList<ArchiveEntry> entries;
  QuaZip zip(path);
  // An archive that cannot be opened gives the same empty list as one without entries. The caller
  // that expects no entries therefore checks the file's bytes as well.
  if (!zip.open(QuaZip::mdUnzip))
    return entries;
  for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
    QuaZipFileInfo64 info;
    zip.getCurrentFileInfo(&info);
    ArchiveEntry entry;
    entry.name = info.name;
    // The upper 16 bits of the external attributes hold the Unix mode; the mask then drops the
    // permissions and leaves the type.
    entry.unixType = (info.externalAttr >> 16) & typeMask;
    entry.size = qint64(info.uncompressedSize);
    entry.compressedSize = qint64(info.compressedSize);
    entry.method = int(info.method);
    // With maxContent at 0 only empty entries are read, which lets a test inspect a huge archive
    // without loading it.
    if (entry.size <= maxContent) {
      // Declared inside the block so that the entry is closed before goToNextFile moves the
      // archive to the next one.
      QuaZipFile file(&zip);
      if (file.open(QIODevice::ReadOnly))
        entry.content = file.readAll();
    }
    entries << entry;
  }
  return entries;
}

QStringList namesOf(const QList<ArchiveEntry> &entries) {
  QStringList names;
  for (const ArchiveEntry &entry : entries)
    names << entry.name;
  // Makes comparisons independent of the order inside the archive. The order is by character code,
  // so expected lists must be written with "." before capitals and capitals before small letters,
  // as in "README.txt", "lib/".
  names.sort();
  return names;
}

// info-zip's own reader: an independent check of the archive's structure and CRCs.
QString unzipTest(const QString &archive) {
  QProcess unzip;
  // The option t tests each entry against its CRC, and qq silences normal output, so what remains
  // to be returned is the complaint.
  unzip.start("unzip", {"-tqq", archive});
  if (!unzip.waitForFinished(120000))
    return "unzip did not finish";
  // The exit code means something only after a normal exit, so a crash is tested for first. An
  // empty result stands for success, which lets callers compare with QString() and see unzip's own
  // words on failure.
  if (unzip.exitStatus() != QProcess::NormalExit || unzip.exitCode() != 0)
    return QString::fromLocal8Bit(unzip.readAllStandardOutput() + unzip.readAllStandardError());
  return QString();
}

// Entry names as info-zip lists them, in a UTF-8 locale.
QStringList unzipNames(const QString &archive) {
  QProcess unzip;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("LC_ALL", "C.UTF-8");
  unzip.setProcessEnvironment(environment);
  unzip.start("unzip", {"-Z1", archive});
  unzip.waitForFinished(120000);
  // unzip prints one name per line; skipping empty parts drops the piece after the last line
  // break.
  QStringList names = QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  names.sort();
  return names;
}

// Returns the bytes of one entry as unzip writes them to standard output. A failed run also gives
// empty output, so readsBackSameBytes tests the archive with unzipTest first.
QByteArray unzipPipe(const QString &archive, const QString &entry) {
  QProcess unzip;
  unzip.start("unzip", {"-p", archive, entry});
  unzip.waitForFinished(120000);
  return unzip.readAllStandardOutput();
}

// Derives the content from the path, so an entry stored under the wrong name is noticed. The path
// "a" gives "content of a" and a line break three times, 39 bytes in all.
QByteArray contentFor(const QString &path) { return ("content of " + path.toUtf8() + "\n").repeated(3); }

// Data that deflate cannot shrink. The seed fixes the sequence, so a failure can be repeated with
// the same bytes.
QByteArray randomBytes(int size, quint32 seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(seed);
  for (int i = 0; i < size; ++i)
    bytes[i] = char(generator.bounded(256));
  return bytes;
}

QByteArray textBytes(int size) {
  static const char *const words[] = {"node", "edge", "graph", "layout", "measure", "plug-in", "export", "degree"};
  QByteArray text;
  // The last word may run past size: the longest has 7 characters and a separator follows, so the
  // text ends at most 7 bytes over. The 16 spare bytes cover that without another allocation, and
  // truncate then cuts to the exact size.
  text.reserve(size + 16);
  QRandomGenerator generator(7);
  while (text.size() < size) {
    text += words[generator.bounded(8)];
    text += generator.bounded(10) == 0 ? '\n' : ' ';
  }
  text.truncate(size);
  return text;
}

// Builds a tree below root from entry texts: "dir/" a folder, "name->target" a symbolic link, else a file.
bool buildTree(const QString &root, const QStringList &entries) {
  for (const QString &entry : entries) {
    if (entry.endsWith('/')) {
      if (!QDir().mkpath(root + '/' + entry))
        return false;
    } else if (entry.contains("->")) {
      // For "lib/libp.so->libp.so.1" the link is lib/libp.so and its target libp.so.1. The target
      // is kept as written, so it is resolved from the link's own folder and not from root.
      const QStringList parts = entry.split("->");
      QDir().mkpath(QFileInfo(root + '/' + parts[0]).absolutePath());
      if (!QFile::link(parts[1], root + '/' + parts[0]))
        return false;
    } else {
      // The content comes from the entry's path relative to root; zipsTreeRelativeToRoot computes
      // the same path again to check it.
      if (!writeFile(root + '/' + entry, contentFor(entry)))
        return false;
    }
  }
  return true;
}

// Runs zipDir in a child process of this program, as an unprivileged user when asked.
struct ChildResult {
  // Set only once the child's "ok=" line has been read, so it means that zipDir ran and returned
  // there, not merely that a process was launched.
  bool started = false;
  bool ok = false;
  QString error;
  long maxRssKiB = 0;
};

// Starts this executable again and rebuilds the result from the lines zipChild prints. If the
// child cannot be started or does not finish within two minutes, the result keeps its defaults,
// with started false.
ChildResult zipInChild(const QString &root, const QString &archive, bool unprivileged) {
  // Together with the program name these make the four arguments that main requires before it
  // takes the child's path.
  QStringList arguments{"--zip-child", root, archive};
  QString program = QCoreApplication::applicationFilePath();
  if (unprivileged) {
    arguments.prepend(program);
    // setpriv switches to the given user and group, drops the extra groups and then runs what
    // follows "--", which is this program with the arguments from above. The caller has to make
    // sure that setpriv exists.
    arguments = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--"} + arguments;
    program = QStandardPaths::findExecutable("setpriv");
  }
  ChildResult result;
  QProcess child;
  child.start(program, arguments);
  if (!child.waitForFinished(120000))
    return result;
  // Lines with another beginning are skipped, so stray output from the child does no harm to the
  // result.
  for (const QString &line : QString::fromUtf8(child.readAllStandardOutput()).split('\n')) {
    if (line.startsWith("ok=")) {
      result.started = true;
      result.ok = line.mid(3) == "1";
    } else if (line.startsWith("error=")) {
      result.error = line.mid(6);
    } else if (line.startsWith("maxrss=")) {
      result.maxRssKiB = line.mid(7).toLong();
    }
  }
  return result;
}

// Runs in the child before any QCoreApplication exists. It returns 0 even when zipping fails,
// since the failure travels in the "ok=" and "error=" lines that zipInChild reads.
int zipChild(const char *root, const char *archive) {
  QString error;
  const bool ok =
      QuaZIPFacade::zipDir(QFile::decodeName(root), QFile::decodeName(archive), nullptr, QStringList(), &error);
  rusage usage{};
  // Asked after zipDir has returned, so the peak includes its work. Linux gives ru_maxrss in KiB,
  // the unit that ChildResult keeps.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("ok=%d\nerror=%s\nmaxrss=%ld\n", ok ? 1 : 0, error.toUtf8().constData(), usage.ru_maxrss);
  return 0;
}

// QTemporaryDir creates its folder for the owner alone; another user needs these rights to enter
// it and to write the archive there.
bool makeAccessibleToAll(const QString &path) { return ::chmod(QFile::encodeName(path).constData(), 0777) == 0; }

} // namespace

class QuaZIPFacadeTest : public QObject {
  Q_OBJECT

private slots:
  void zipsTreeRelativeToRoot_data();
  void zipsTreeRelativeToRoot();
  void readsBackSameBytes_data();
  void readsBackSameBytes();
  void zipsBigFileWithFlatMemory();
  void failsNamingThePath_data();
  void failsNamingThePath();
  void roundTripsThroughUnzip();
  void unzipRefusesEntriesLeavingTarget_data();
  void unzipRefusesEntriesLeavingTarget();
  void unzipRejectsDamagedEntry();
};

void QuaZIPFacadeTest::zipsTreeRelativeToRoot_data() {
  QTest::addColumn<QStringList>("tree");
  QTest::addColumn<QString>("archive");
  QTest::addColumn<bool>("archiveExists");
  QTest::addColumn<QStringList>("excluded");
  QTest::addColumn<QStringList>("expected");

  // Taken relative to the root, so this lands beside it, in the temporary folder itself.
  const QString outside = "../data.zip";
  // Every folder on the way to a file is expected as an entry of its own, with a trailing slash.
  QTest::newRow("nested files") << QStringList{"top.txt", "a/b/c.txt"} << outside << false << QStringList{}
                                << QStringList{"a/", "a/b/", "a/b/c.txt", "top.txt"};
  QTest::newRow("empty folders kept") << QStringList{"empty/", "deep/er/", "f"} << outside << false << QStringList{}
                                      << QStringList{"deep/", "deep/er/", "empty/", "f"};
  QTest::newRow("hidden files and folders")
      << QStringList{".hidden", ".config/settings", "visible"} << outside << false << QStringList{}
      << QStringList{".config/", ".config/settings", ".hidden", "visible"};
  // The archive being written lies in the folder being packed and must not take itself in; the
  // same goes for the two rows that follow.
  QTest::newRow("archive inside the root")
      << QStringList{"lib/orvia/libx.so", "README.txt"} << "data-winx86.zip" << false << QStringList{}
      << QStringList{"README.txt", "lib/", "lib/orvia/", "lib/orvia/libx.so"};
  QTest::newRow("archive in a sub-folder of the root") << QStringList{"out/", "x.txt"} << "out/data-winx86.zip" << false
                                                       << QStringList{} << QStringList{"out/", "x.txt"};
  QTest::newRow("archive left by an earlier run")
      << QStringList{"x.txt"} << "data-winx86.zip" << true << QStringList{} << QStringList{"x.txt"};
  // A folder stays in the archive even when its only file is excluded.
  QTest::newRow("excluded files inside the root")
      << QStringList{"other/data-winx86.zip", "secret.txt", "kept.txt"} << outside << false
      << QStringList{"other/data-winx86.zip", "secret.txt"} << QStringList{"kept.txt", "other/"};
  // Exclusion goes by full path: "../kept.txt" names a file beside the root, so the file of the
  // same name inside it must stay.
  QTest::newRow("excluded file outside the root")
      << QStringList{"kept.txt"} << outside << false << QStringList{"../kept.txt"} << QStringList{"kept.txt"};
  QTest::newRow("spaces and non-ASCII names")
      << QStringList{QString::fromUtf8("Gr\xc3\xa4phen/f\xc3\xbcr mich.txt")} << outside << false << QStringList{}
      << QStringList{QString::fromUtf8("Gr\xc3\xa4phen/"), QString::fromUtf8("Gr\xc3\xa4phen/f\xc3\xbcr mich.txt")};
  QTest::newRow("link to a file stored as that file")
      << QStringList{"lib/libp.so.1", "lib/libp.so->libp.so.1"} << outside << false << QStringList{}
      << QStringList{"lib/", "lib/libp.so", "lib/libp.so.1"};
  QTest::newRow("dangling link and link to a folder left out")
      << QStringList{"a/f", "dangling->nowhere", "folderlink->a"} << outside << false << QStringList{}
      << QStringList{"a/", "a/f"};
  QTest::newRow("empty root") << QStringList{} << outside << false << QStringList{} << QStringList{};
}

void QuaZIPFacadeTest::zipsTreeRelativeToRoot() {
  QFETCH(QStringList, tree);
  QFETCH(QString, archive);
  QFETCH(bool, archiveExists);
  QFETCH(QStringList, excluded);
  QFETCH(QStringList, expected);

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("root");
  QVERIFY(QDir().mkpath(root));
  QVERIFY(buildTree(root, tree));
  // Folds the "..": root/../data.zip becomes data.zip next to root. The excluded paths are
  // resolved in the same way.
  const QString archivePath = QDir::cleanPath(root + '/' + archive);
  if (archiveExists)
    QVERIFY(writeFile(archivePath, "left from an earlier run"));
  QStringList excludedPaths;
  for (const QString &file : excluded)
    excludedPaths << QDir::cleanPath(root + '/' + file);

  orv::PluginProgress progress;
  QString error;
  QVERIFY2(QuaZIPFacade::zipDir(root, archivePath, &progress, excludedPaths, &error), qPrintable(error));

  const QList<ArchiveEntry> entries = readArchive(archivePath);
  QCOMPARE(namesOf(entries), expected);
  if (expected.isEmpty()) {
    // Nothing but the end-of-central-directory record.
    QFile file(archivePath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // An end record without a comment is exactly 22 bytes long, so this size rules out both
    // entries and leading data.
    QCOMPARE(bytes.size(), 22);
    QVERIFY(bytes.startsWith("PK\x05\x06"));
  } else {
    QCOMPARE(unzipTest(archivePath), QString());
    QCOMPARE(unzipNames(archivePath), expected);
  }
  for (const ArchiveEntry &entry : entries) {
    if (entry.name.endsWith('/')) {
      QCOMPARE(entry.unixType, folderType);
      continue;
    }
    QCOMPARE(entry.unixType, regularType);
    // A link's entry holds the bytes of the file it names.
    const QString named = QFileInfo(root + '/' + entry.name).canonicalFilePath();
    // For the link lib/libp.so the canonical path ends in lib/libp.so.1, so the content made for
    // that name is expected. Root is resolved as well, because the temporary folder may itself be
    // reached through a link, and the relative path would then come out wrong.
    QVERIFY2(entry.content == contentFor(QDir(QFileInfo(root).canonicalFilePath()).relativeFilePath(named)),
             qPrintable(entry.name));
  }
  // A finished run must have brought the progress to its end, also for an empty root.
  QCOMPARE(progress.step(), progress.maxStep());
}

void QuaZIPFacadeTest::readsBackSameBytes_data() {
  QTest::addColumn<QByteArray>("content");
  // True means that the entry must shrink to less than half its size, not just that it becomes
  // smaller.
  QTest::addColumn<bool>("compressible");
  QTest::addColumn<int>("method"); // judged by the file's start: 0 stored, Z_DEFLATED

  const int mib = 1024 * 1024;
  QTest::newRow("empty file") << QByteArray() << false << 0;
  QTest::newRow("one byte") << QByteArray("x") << false << 0;
  QTest::newRow("text") << textBytes(300 * 1024) << true << Z_DEFLATED;
  QTest::newRow("random over several chunks") << randomBytes(3 * mib + 17, 1) << false << 0;
  QTest::newRow("exactly one chunk of text") << textBytes(mib) << true << Z_DEFLATED;
  // Most of this file would compress well, yet it is expected to be stored, because only the start
  // decides the method.
  QTest::newRow("random start, text after") << randomBytes(128 * 1024, 2) + textBytes(2 * mib) << false << 0;
  // The opposite case: 2048 of the 2304 KiB are random, so the entry cannot get below half, but
  // what the text saves must still outweigh what deflate adds to the random part.
  QTest::newRow("text start, random after") << textBytes(256 * 1024) + randomBytes(2 * mib, 3) << false << Z_DEFLATED;
  QTest::newRow("zeros") << QByteArray(2 * mib + 5, '\0') << true << Z_DEFLATED;
}

void QuaZIPFacadeTest::readsBackSameBytes() {
  QFETCH(QByteArray, content);
  QFETCH(bool, compressible);
  QFETCH(int, method);

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("root");
  QVERIFY(writeFile(root + "/lib/orvia/data.bin", content));
  const QString archive = dir.filePath("data.zip");
  QString error;
  QVERIFY2(QuaZIPFacade::zipDir(root, archive, nullptr, QStringList(), &error), qPrintable(error));

  const QList<ArchiveEntry> entries = readArchive(archive);
  QCOMPARE(namesOf(entries), (QStringList{"lib/", "lib/orvia/", "lib/orvia/data.bin"}));
  // If the loop finds no match, this keeps its defaults, and the method of -1 fails against both
  // expected values.
  ArchiveEntry entry;
  for (const ArchiveEntry &candidate : entries)
    if (candidate.name == "lib/orvia/data.bin")
      entry = candidate;
  QCOMPARE(entry.size, qint64(content.size()));
  QVERIFY(entry.content == content);
  QCOMPARE(unzipTest(archive), QString());
  QVERIFY(unzipPipe(archive, "lib/orvia/data.bin") == content);
  // Data that does not shrink is stored, not deflated: deflating it only adds bytes.
  QCOMPARE(entry.method, method);
  // Three levels of strictness: compressible data must shrink by more than half, stored data must
  // keep its exact size, and deflated data that is mostly random must at least not grow.
  if (compressible)
    QVERIFY2(entry.compressedSize < entry.size / 2, qPrintable(QString::number(entry.compressedSize)));
  else if (method == 0)
    QCOMPARE(entry.compressedSize, entry.size);
  else
    QVERIFY2(entry.compressedSize <= entry.size, qPrintable(QString::number(entry.compressedSize)));
}

void QuaZIPFacadeTest::zipsBigFileWithFlatMemory() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const qint64 bigSize = Q_INT64_C(256) * 1024 * 1024;
  // The tiny folder gives the memory a child needs just to run, so that the difference between the
  // two children is what the big file costs.
  const QString small = dir.filePath("small");
  QVERIFY(writeFile(small + "/tiny.txt", "tiny"));
  const QString big = dir.filePath("big");
  QVERIFY(QDir().mkpath(big));
  {
    // resize sets the length without writing any data, so the file reads as 256 MiB of zeros at
    // hardly any disk cost. The surrounding block closes it before the child reads it.
    QFile sparse(big + "/sparse.bin");
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    QVERIFY(sparse.resize(bigSize));
  }

  // Each measurement needs its own process, since the peak a process reports never goes down
  // again.
  const ChildResult baseline = zipInChild(small, dir.filePath("small.zip"), false);
  QVERIFY(baseline.started && baseline.ok);
  const ChildResult result = zipInChild(big, dir.filePath("big.zip"), false);
  QVERIFY(result.started);
  QVERIFY2(result.ok, qPrintable(result.error));
  const long growthKiB = result.maxRssKiB - baseline.maxRssKiB;
  // The limit is 32 MiB, an eighth of the file, so a version that reads the file whole cannot
  // pass.
  QVERIFY2(growthKiB < 32 * 1024, qPrintable(QString("peak memory grew by %1 KiB").arg(growthKiB)));

  // The limit of 0 keeps this process from loading the 256 MiB back; unzipTest checks the data
  // instead.
  const QList<ArchiveEntry> entries = readArchive(dir.filePath("big.zip"), 0);
  QCOMPARE(entries.size(), 1);
  QCOMPARE(entries.first().size, bigSize);
  QCOMPARE(unzipTest(dir.filePath("big.zip")), QString());
}

void QuaZIPFacadeTest::failsNamingThePath_data() {
  QTest::addColumn<QString>("setup");
  // The path that the error must contain, relative to the temporary folder.
  QTest::addColumn<QString>("named");
  // True for rows that rest on file permissions, which do not hold root back.
  QTest::addColumn<bool>("needsUnprivileged");

  QTest::newRow("missing folder") << "missing"
                                  << "root" << false;
  QTest::newRow("root is a file") << "file"
                                  << "root" << false;
  QTest::newRow("archive folder missing") << "no-archive-folder"
                                          << "nowhere/data.zip" << false;
  QTest::newRow("unreadable root") << "unreadable-root"
                                   << "root" << true;
  QTest::newRow("unreadable file inside") << "unreadable-file"
                                          << "root/lib/secret.so" << true;
  QTest::newRow("unreadable sub-folder") << "unreadable-folder"
                                         << "root/locked" << true;
}

void QuaZIPFacadeTest::failsNamingThePath() {
  QFETCH(QString, setup);
  QFETCH(QString, named);
  QFETCH(bool, needsUnprivileged);

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("root");
  QString archive = dir.filePath("data.zip");
  if (setup == "file") {
    QVERIFY(writeFile(root, "a file, not a folder"));
  } else if (setup == "no-archive-folder") {
    QVERIFY(writeFile(root + "/x.txt", "x"));
    archive = dir.filePath("nowhere/data.zip");
  } else if (setup != "missing") {
    QVERIFY(writeFile(root + "/lib/secret.so", "secret"));
    QVERIFY(writeFile(root + "/locked/inner.txt", "inner"));
    // Both files are written before anything is locked, since a locked folder could no longer be
    // filled.
    const QString locked = setup == "unreadable-root"   ? root
                           : setup == "unreadable-file" ? root + "/lib/secret.so"
                                                        : root + "/locked";
    QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0) == 0);
  }

  const bool asRoot = ::geteuid() == 0;
  ChildResult result;
  if (needsUnprivileged && asRoot) {
    // Root reads everything: run the zip as an unprivileged user instead.
    if (QStandardPaths::findExecutable("setpriv").isEmpty())
      QSKIP("setpriv is needed to test unreadable files as root");
    // Opens only the temporary folder itself, so the path locked above keeps its mode of 0 and
    // still stops the other user.
    QVERIFY(makeAccessibleToAll(dir.path()));
    result = zipInChild(root, archive, true);
    // The other user may be unable to reach or run this executable, for instance inside a private
    // build folder. That says nothing about zipDir, so the row is skipped and does not fail.
    if (!result.started)
      QSKIP("the unprivileged user cannot run this test program here");
  } else {
    result.started = true;
    result.ok = QuaZIPFacade::zipDir(root, archive, nullptr, QStringList(), &result.error);
  }
  QVERIFY(!result.ok);
  QVERIFY2(result.error.contains(dir.filePath(named)), qPrintable(result.error));

  // Let QTemporaryDir clean up.
  for (const QString &path : {root, root + "/lib/secret.so", root + "/locked"})
    ::chmod(QFile::encodeName(path).constData(), 0755);
}

void QuaZIPFacadeTest::roundTripsThroughUnzip() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("root");
  QVERIFY(buildTree(root, {"lib/orvia/libx.so", "empty/", ".hidden", "docs/README.txt", "docs/deep/er/"}));
  QVERIFY(writeFile(root + "/data/random.bin", randomBytes(1500 * 1024, 9)));
  const QString archive = dir.filePath("data.zip");
  QString error;
  QVERIFY2(QuaZIPFacade::zipDir(root, archive, nullptr, QStringList(), &error), qPrintable(error));

  const QString target = dir.filePath("target");
  orv::PluginProgress progress;
  QVERIFY2(QuaZIPFacade::unzip(target, archive, &progress, &error), qPrintable(error));
  QCOMPARE(progress.step(), progress.maxStep());

  // Maps relative paths to contents. Folders get a trailing slash and no content, so empty folders
  // are compared too and a folder cannot pass for a file. The Hidden filter is needed for the
  // entry ".hidden".
  auto snapshot = [](const QString &folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString relative = QDir(folder).relativeFilePath(path);
      QFile file(path);
      if (it.fileInfo().isDir())
        files.insert(relative + '/', QByteArray());
      else if (file.open(QIODevice::ReadOnly))
        files.insert(relative, file.readAll());
    }
    return files;
  };
  const QMap<QString, QByteArray> original = snapshot(root);
  const QMap<QString, QByteArray> extracted = snapshot(target);
  // Comparing the names first gives a readable failure; the next check covers the contents.
  QCOMPARE(extracted.keys(), original.keys());
  QVERIFY(extracted == original);
  // One step per entry, folders included: the 4 files and 7 folders of this tree make 11.
  QCOMPARE(progress.maxStep(), original.size());
}

void QuaZIPFacadeTest::unzipRefusesEntriesLeavingTarget_data() {
  QTest::addColumn<QString>("entryName");
  QTest::addColumn<bool>("refused");
  // Where the entry would end up, relative to the temporary folder that holds target:
  // "../evil.txt" leads to evil.txt beside it.
  QTest::addColumn<QString>("landing");

  QTest::newRow("parent folder") << "../evil.txt" << true << "evil.txt";
  QTest::newRow("parent after a folder") << "a/../../evil.txt" << true << "evil.txt";
  // The temporary folder is not known yet when the rows are made, so the test puts its path in
  // place of the marker.
  QTest::newRow("absolute path") << "@BASE@/absolute.txt" << true << "absolute.txt";
  // The path of target-sibling begins with the text of the target's path, so a plain comparison of
  // prefixes would wrongly accept this entry.
  QTest::newRow("sibling sharing the target's prefix")
      << "../target-sibling/evil.txt" << true << "target-sibling/evil.txt";
  QTest::newRow("folder entry outside") << "../outside/" << true << "outside";
  // Going up is fine as long as the resolved path stays inside: a/../inside.txt is
  // target/inside.txt.
  QTest::newRow("dot-dot that stays inside") << "a/../inside.txt" << false << "target/inside.txt";
  QTest::newRow("plain nested entry") << "a/b.txt" << false << "target/a/b.txt";
}

void QuaZIPFacadeTest::unzipRefusesEntriesLeavingTarget() {
  QFETCH(QString, entryName);
  QFETCH(bool, refused);
  QFETCH(QString, landing);

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  entryName.replace("@BASE@", dir.path());
  const QString archive = dir.filePath("hostile.zip");
  {
    // Written with QuaZip directly, because zipDir names entries relative to its root and would
    // not produce such names.
    QuaZip zip(archive);
    QVERIFY(zip.open(QuaZip::mdCreate));
    QuaZipFile entry(&zip);
    QVERIFY(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(entryName)));
    if (!entryName.endsWith('/'))
      entry.write("payload");
    // The entry has to be closed before the archive, and closing the archive writes its directory,
    // without which unzip could not read it.
    entry.close();
    zip.close();
  }

  const QString target = dir.filePath("target");
  QString error;
  const bool ok = QuaZIPFacade::unzip(target, archive, nullptr, &error);

  QCOMPARE(ok, !refused);
  const QString landed = dir.filePath(landing);
  if (refused) {
    QVERIFY2(error.contains(entryName), qPrintable(error));
    // An error is not enough: nothing may have been written at the place outside the target
    // either.
    QVERIFY(!QFileInfo::exists(landed));
  } else {
    QFile file(landed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("payload"));
  }
}

void QuaZIPFacadeTest::unzipRejectsDamagedEntry() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Random bytes are stored unchanged, so the payload can be found in the archive as it is.
  // Compressible data would be deflated and the search below would fail.
  const QByteArray payload = randomBytes(64 * 1024, 5);
  QVERIFY(writeFile(dir.filePath("root/payload.bin"), payload));
  const QString archive = dir.filePath("data.zip");
  QVERIFY(QuaZIPFacade::zipDir(dir.filePath("root"), archive));

  // Flip one byte inside the stored data, leaving the headers intact.
  QFile file(archive);
  QVERIFY(file.open(QIODevice::ReadWrite));
  QByteArray bytes = file.readAll();
  const int at = bytes.indexOf(payload.left(32));
  // A header comes before the data, so a match at 0 is impossible, and -1 would mean that the
  // payload was not found.
  QVERIFY(at > 0);
  // Offset 1000 is well within the 65536 bytes of payload. XOR with a nonzero value changes the
  // byte for certain and keeps the length, so the sizes still agree and only the CRC can reveal
  // the damage.
  bytes[at + 1000] = char(bytes[at + 1000] ^ 0x5a);
  file.seek(0);
  file.write(bytes);
  file.close();

  QString error;
  QVERIFY(!QuaZIPFacade::unzip(dir.filePath("target"), archive, nullptr, &error));
  QVERIFY2(error.contains("payload.bin"), qPrintable(error));
}

// Written out instead of using a Qt Test macro because the child call must be caught first; Qt
// Test would try to read "--zip-child" as an option of its own.
int main(int argc, char **argv) {
  if (argc == 4 && qstrcmp(argv[1], "--zip-child") == 0)
    return zipChild(argv[2], argv[3]);
  QCoreApplication app(argc, argv);
  QuaZIPFacadeTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_quazipfacade.moc"
