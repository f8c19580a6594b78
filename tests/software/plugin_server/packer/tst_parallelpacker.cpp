/*
 * Builds throwaway plug-in folders and checks the archives and stamps made from them against
 * independent evidence: the unzip program, the source files, or an archive packed with one worker.
 * The slots work in pairs, the one ending in _data filling a table of rows and the other running
 * once for each row in a temporary folder of its own. Peak memory and write calls can only be
 * measured for a whole process, so two tests start this same executable again with --pack-child;
 * main then runs a single pack instead of the tests, and the figures come back as key=value lines
 * on standard output.
 */
#include "FileTimes.h"
#include "FixtureFiles.h"

#include <orv/QuaZIPFacade.h>

#include "FolderStamp.h"
#include "ParallelPacker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>

#include <zlib.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The 64-bit type carries into products such as 17 * mib + 12345, so they fit the qint64 columns
// of the data tables; QTestLib does not accept a row value of another type.
constexpr qint64 mib = 1024 * 1024;

// info-zip's own reader: an independent check of the archive's structure and CRCs.
QString unzipTest(const QString &archive) {
  // An empty result means the archive passed, so callers compare with QString() and a failure
  // shows unzip's own message.
  QProcess unzip;
  unzip.start("unzip", {"-tqq", archive});
  // The limit is five minutes. This is also false when unzip cannot be started at all, so a
  // machine without it fails here.
  if (!unzip.waitForFinished(300000))
    return "unzip did not finish";
  // The exit status is tested first because the exit code means nothing after a crash. Any code
  // but 0 counts as a failure, mere warnings included.
  if (unzip.exitStatus() != QProcess::NormalExit || unzip.exitCode() != 0)
    return QString::fromLocal8Bit(unzip.readAllStandardOutput() + unzip.readAllStandardError());
  return QString();
}

// Returns 64 lower-case hex digits, or an empty array when the file cannot be opened or read. The
// file is hashed through the device, so a large one is not held in memory as a whole.
QByteArray fileSha256(const QString &path) {
  QFile file(path);
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
    return QByteArray();
  return hash.result().toHex();
}

// A file that cannot be opened and an empty file both give an empty array, so a caller comparing
// two results must first make sure that one of them is not empty.
QByteArray readAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text of words, so that deflate finds matches near and far, as in code and data files.
QByteArray textBytes(qint64 size, quint32 seed) {
  static const char *const words[] = {"node",   "edge",   "graph",   "layout", "measure", "plug-in",
                                      "export", "degree", "cluster", "weight", "label",   "subgraph"};
  // A fixed seed makes the bytes a function of size and seed alone, so a failing row fails again
  // with the same data.
  QRandomGenerator generator(seed);
  QByteArray text;
  // The last round can start one byte short of size and add 12 bytes: 8 for the longest word, 3
  // digits and a separator. That overshoots by 11 at most, so 16 spare bytes avoid a reallocation;
  // truncate then cuts the rest.
  text.reserve(int(size + 16));
  while (text.size() < size) {
    text += words[generator.bounded(12)];
    text += QByteArray::number(generator.bounded(1000));
    text += generator.bounded(12) == 0 ? '\n' : ' ';
  }
  text.truncate(int(size));
  return text;
}

QByteArray randomBytes(qint64 size, quint32 seed) {
  QByteArray bytes(int(size), Qt::Uninitialized);
  QRandomGenerator generator(seed);
  // Fills whole 32-bit words only; the loop below adds the 0 to 3 bytes left over. For 10 MiB + 3
  // bytes that is 2,621,440 words and then 3 single bytes.
  generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), int(size / 4));
  for (qint64 i = size / 4 * 4; i < size; ++i)
    bytes[int(i)] = char(generator.bounded(256));
  return bytes;
}

// Text with random stretches from the second megabyte on, so that one entry has parts that shrink and parts that do
// not.
QByteArray mixedBytes(qint64 size, quint32 seed) {
  // The part number serves both as the seed of a stretch and as the choice of its kind. From seed
  // 12 the parts 12, 13 and 14 are text, 700 KiB each, and part 15 is random, so noise starts at
  // 2,100 KiB. Part 12 divides by 3 too, but the first stretch is text whatever its number.
  QByteArray bytes;
  quint32 part = seed;
  while (bytes.size() < size) {
    bytes += !bytes.isEmpty() && part % 3 == 0 ? randomBytes(300 * 1024, part) : textBytes(700 * 1024, part);
    ++part;
  }
  bytes.truncate(int(size));
  return bytes;
}

// Files of the kinds a plug-in folder holds: "name:text:SIZE", "name:random:SIZE",
// "name:mixed:SIZE", "name:sparse:SIZE", "name/" an empty folder, "name->target" a link.
bool buildTree(const QString &root, const QStringList &entries) {
  // Goes up by one for each file with generated content, so files in one tree differ while the
  // same list always gives the same tree. The first such file gets seed 12; folders, links and
  // sparse files leave it alone.
  quint32 seed = 11;
  for (const QString &entry : entries) {
    const QString path = root + '/' + entry.section(':', 0, 0);
    if (entry.endsWith('/')) {
      if (!QDir().mkpath(path))
        return false;
      continue;
    }
    if (entry.contains("->")) {
      const QStringList parts = entry.split("->");
      // The target is written into the link as it stands, so a relative one counts from the link's
      // own folder: "share/link.cfg->a.cfg" leads to share/a.cfg. Only the folder of the link is
      // made; the target is not checked.
      QDir().mkpath(QFileInfo(root + '/' + parts[0]).absolutePath());
      if (!QFile::link(parts[1], root + '/' + parts[0]))
        return false;
      continue;
    }
    const QString kind = entry.section(':', 1, 1);
    const qint64 size = entry.section(':', 2, 2).toLongLong();
    // Resizing an empty file makes a hole that reads as zeros, so hundreds of megabytes cost next
    // to no time, and hardly any disk space where the file system supports holes.
    if (kind == "sparse") {
      QDir().mkpath(QFileInfo(path).absolutePath());
      QFile sparse(path);
      if (!sparse.open(QIODevice::WriteOnly) || !sparse.resize(size))
        return false;
      continue;
    }
    // Just one branch runs, so the seed moves by one whatever the kind. A kind not named here
    // falls through to text.
    const QByteArray content = kind == "random"  ? randomBytes(size, ++seed)
                               : kind == "mixed" ? mixedBytes(size, ++seed)
                                                 : textBytes(size, ++seed);
    if (!writeFile(path, content))
      return false;
  }
  return true;
}

// Every file below root and its SHA-256, by relative path.
QMap<QString, QByteArray> treeHashes(const QString &root) {
  // A map keyed by relative path makes two trees comparable wherever they lie and in whatever
  // order they are walked; a file too many shows as well as one missing. Hidden files are asked
  // for by name since the iterator leaves them out otherwise. A link to a file is hashed by the
  // content it leads to, and empty folders do not appear.
  QMap<QString, QByteArray> hashes;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    hashes.insert(QDir(root).relativeFilePath(path), fileSha256(path));
  }
  return hashes;
}

// The defaults describe a failure, so a child that times out, crashes or prints nothing is never
// taken for a success.
struct ChildResult {
  bool ok = false;
  QString error;
  long maxRssKiB = 0;
  // Write calls of the whole process (all threads), from /proc/self/io; -1 when unknown.
  long writeCalls = -1;
};

// A process of its own is needed because the peak of resident memory never goes down: in the test
// process, an earlier test or the making of the fixtures could already have set it higher than the
// packer does.
ChildResult packInChild(int workers, const QString &root, const QString &archive) {
  QProcess child;
  // With the program's name these make the five arguments that main looks for. Another argument
  // here needs the same change there and in packChild.
  child.start(QCoreApplication::applicationFilePath(), {"--pack-child", QString::number(workers), root, archive});
  ChildResult result;
  // On a timeout the result stays a failure with no error text, and the QProcess destructor kills
  // the child.
  if (!child.waitForFinished(300000))
    return result;
  // Lines with an unknown key are skipped, as is the empty piece after the last newline. An error
  // message of several lines is therefore cut to its first.
  for (const QString &line : QString::fromUtf8(child.readAllStandardOutput()).split('\n')) {
    if (line.startsWith("ok="))
      result.ok = line.mid(3) == "1";
    else if (line.startsWith("error="))
      result.error = line.mid(6);
    else if (line.startsWith("maxrss="))
      result.maxRssKiB = line.mid(7).toLong();
    else if (line.startsWith("writes="))
      result.writeCalls = line.mid(7).toLong();
  }
  return result;
}

// The child's side of packInChild. The exit code is 0 even when packing failed; the outcome
// travels in the ok= line, so the reader must look there.
int packChild(const char *workers, const char *root, const char *archive) {
  orv::ParallelPacker packer(QByteArray(workers).toInt());
  const orv::ParallelPacker::Result result =
      packer.wait(packer.add(QFile::decodeName(root), QFile::decodeName(archive)));
  // Taken after wait has returned, so the peak covers the whole pack. Linux gives ru_maxrss in
  // KiB, the unit of ChildResult::maxRssKiB.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  long writes = -1;
  // The syscw line counts write system calls. It is read before anything is printed, so the report
  // does not count itself, and it stays -1 where the file cannot be opened.
  QFile io("/proc/self/io");
  if (io.open(QIODevice::ReadOnly))
    for (const QByteArray &line : io.readAll().split('\n'))
      if (line.startsWith("syscw: "))
        writes = line.mid(7).toLong();
  std::printf("ok=%d\nerror=%s\nmaxrss=%ld\nwrites=%ld\n", result.ok ? 1 : 0, result.errorString.toUtf8().constData(),
              usage.ru_maxrss, writes);
  return 0;
}

// The packer's sequential path, on this thread: the reference for any number of workers.
bool packSequentially(const QString &root, const QString &archive, QString *error = nullptr) {
  orv::ParallelPacker packer(1);
  const orv::ParallelPacker::Result result = packer.wait(packer.add(root, archive));
  if (error)
    *error = result.errorString;
  return result.ok;
}

// QFile sets times only on an open file, and ReadWrite opens it without emptying it as WriteOnly
// would. QDateTime counts in milliseconds, so finer steps need another way.
bool setModified(const QString &path, const QDateTime &time) {
  QFile file(path);
  return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

} // namespace

// The class has no fields, so rows and tests share nothing and can run alone or in any order.
// QTestLib finds the tests through the private slots and pairs them by name: a table whose name is
// not that of its test plus _data is not used.
class ParallelPackerTest : public QObject {
  Q_OBJECT

private slots:
  void sameBytesWhateverTheWorkers_data();
  void sameBytesWhateverTheWorkers();
  void largeEntryRoundTrips_data();
  void largeEntryRoundTrips();
  void keepsOnlyCurrentArchives_data();
  void keepsOnlyCurrentArchives();
  void entryListOverManyReadBlocks_data();
  void entryListOverManyReadBlocks();
  void laterArchivesKeptAfterAFailure_data();
  void laterArchivesKeptAfterAFailure();
  void stoppedPackerLeavesWholeArchives_data();
  void stoppedPackerLeavesWholeArchives();
  void memoryBoundedWhateverTheWorkers_data();
  void memoryBoundedWhateverTheWorkers();
  void writesInLargePieces_data();
  void writesInLargePieces();
  void inFlightBytesKeepToTheBudget_data();
  void inFlightBytesKeepToTheBudget();
  void storesWhatDoesNotShrink_data();
  void storesWhatDoesNotShrink();
  void stampsFollowTheEntries_data();
  void stampsFollowTheEntries();
};

void ParallelPackerTest::sameBytesWhateverTheWorkers_data() {
  QTest::addColumn<QStringList>("tree");
  QTest::addColumn<int>("workers");
  QTest::addColumn<int>("archives");

  // Brings together the odd cases at small sizes: a hidden file, a file of 0 bytes, an empty
  // folder and a link.
  const QStringList small{
      "README.txt:text:900", "lib/orvia/libx.so:random:70000", "share/a.cfg:text:3000", "share/empty/",
      ".hidden:text:12",     "share/zero.txt:text:0",          "share/link.cfg->a.cfg"};
  // Around the whole-entry limit (1 MiB) and the chunk size (512 KiB).
  const QStringList chunks{"share/big.txt:text:5500000",           "data/big.bin:random:3200000",
                           "data/mixed.dat:mixed:4718593",         "share/whole-limit.txt:text:1048576",
                           "share/past-limit.txt:text:1048577",    "share/three-chunks.txt:text:1572864",
                           "share/one-byte-more.txt:text:1572865", "small.txt:text:100"};
  // With chunks of 524,288 bytes, 1,572,864 is exactly three chunks and 1,572,865 needs a fourth
  // holding a single byte; 4,718,593 is nine chunks and one byte. The two limit files differ by
  // one byte in the same way, around 1,048,576.
  QTest::newRow("small files, 2 workers") << small << 2 << 1;
  QTest::newRow("small files, 8 workers, 6 archives") << small << 8 << 6;
  QTest::newRow("entries of many chunks, 3 workers") << chunks << 3 << 1;
  QTest::newRow("entries of many chunks, 16 workers, 4 archives") << chunks << 16 << 4;
  // One worker is also what the reference uses, so this row checks that a second archive from the
  // same packer comes out like the first.
  QTest::newRow("entries of many chunks, 1 worker of the packer") << chunks << 1 << 2;
}

void ParallelPackerTest::sameBytesWhateverTheWorkers() {
  QFETCH(QStringList, tree);
  QFETCH(int, workers);
  QFETCH(int, archives);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QVERIFY(buildTree(root, tree));

  const QString sequential = dir.filePath("sequential.zip");
  QString error;
  QVERIFY2(packSequentially(root, sequential, &error), qPrintable(error));
  // Checked for being empty at once, since two unreadable files would otherwise compare as equal.
  const QByteArray expected = readAll(sequential);
  QVERIFY(!expected.isEmpty());

  orv::ParallelPacker packer(workers);
  QCOMPARE(packer.workerCount(), workers);
  QList<int> ids;
  // All archives are added before the first wait, so the packer has several pending at the same
  // time. Waiting after each add would pack them one by one and hide any mixing between them.
  for (int i = 0; i < archives; ++i)
    ids << packer.add(root, dir.filePath(QString("parallel%1.zip").arg(i)));
  for (int i = 0; i < archives; ++i) {
    const orv::ParallelPacker::Result result = packer.wait(ids[i]);
    QVERIFY2(result.ok, qPrintable(result.errorString));
    // These names are new in a fresh folder, so there is nothing that could be kept.
    QVERIFY(!result.kept);
    const QString archive = dir.filePath(QString("parallel%1.zip").arg(i));
    QVERIFY2(readAll(archive) == expected, qPrintable(archive));
    // The checksum of the bytes as they were written is the checksum of the file.
    QCOMPARE(result.sha256, fileSha256(archive));
  }
  // One check is enough for the structure: the parallel archives were just found equal to this one
  // byte for byte.
  QCOMPARE(unzipTest(sequential), QString());

  const QString target = dir.filePath("unpacked");
  // Equality with the reference alone would miss a mistake that both paths make, so the files are
  // also unpacked and compared with their sources.
  QVERIFY2(QuaZIPFacade::unzip(target, dir.filePath("parallel0.zip"), nullptr, &error), qPrintable(error));
  QCOMPARE(treeHashes(target), treeHashes(root));
}

void ParallelPackerTest::largeEntryRoundTrips_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<qint64>("size");
  QTest::addColumn<int>("workers");
  // The method number in the zip entry: 0 for stored, Z_DEFLATED, which is 8, for deflated.
  QTest::addColumn<int>("method");

  QTest::newRow("text of 17 chunks and a bit, 6 workers") << "text" << 17 * mib + 12345 << 6 << Z_DEFLATED;
  QTest::newRow("text of 17 chunks and a bit, 1 worker") << "text" << 17 * mib + 12345 << 1 << Z_DEFLATED;
  QTest::newRow("random and text, 12 MiB, 4 workers") << "mixed" << 12 * mib << 4 << Z_DEFLATED;
  QTest::newRow("random, 10 MiB, 5 workers: stored") << "random" << 10 * mib + 3 << 5 << 0;
  QTest::newRow("sparse, 160 MiB, 8 workers") << "sparse" << 160 * mib << 8 << Z_DEFLATED;
}

void ParallelPackerTest::largeEntryRoundTrips() {
  QFETCH(QString, kind);
  QFETCH(qint64, size);
  QFETCH(int, workers);
  QFETCH(int, method);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QVERIFY(buildTree(root, {QString("data/large.bin:%1:%2").arg(kind).arg(size), "small.txt:text:500"}));

  orv::ParallelPacker packer(workers);
  const QString archive = dir.filePath("data.zip");
  const orv::ParallelPacker::Result result = packer.wait(packer.add(root, archive));
  QVERIFY2(result.ok, qPrintable(result.errorString));
  QCOMPARE(unzipTest(archive), QString());

  // Size and method are read from the archive's own entry, since a correct unpacking would not
  // show whether the data was stored or deflated.
  QuaZip zip(archive);
  QVERIFY(zip.open(QuaZip::mdUnzip));
  QVERIFY(zip.setCurrentFile("data/large.bin"));
  QuaZipFileInfo64 info;
  QVERIFY(zip.getCurrentFileInfo(&info));
  QCOMPARE(qint64(info.uncompressedSize), size);
  QCOMPARE(int(info.method), method);
  zip.close();

  QString error;
  const QString target = dir.filePath("unpacked");
  QVERIFY2(QuaZIPFacade::unzip(target, archive, nullptr, &error), qPrintable(error));
  // Hashes are compared rather than contents, so the 160 MiB row does not load the file twice.
  QCOMPARE(fileSha256(target + "/data/large.bin"), fileSha256(root + "/data/large.bin"));
}

void ParallelPackerTest::keepsOnlyCurrentArchives_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<bool>("current");
  // What isCurrent says and what a pack then does with the recorded hash are separate
  // expectations. They differ only in the row with the damaged byte: the entries still match the
  // folder, but the archive's hash no longer matches the recorded one.
  QTest::addColumn<bool>("kept");

  QTest::newRow("nothing changed") << "" << true << true;
  QTest::newRow("a file touched") << "touch" << false << false;
  QTest::newRow("a file touched by a millisecond") << "touch-ms" << false << false;
  // The entry keeps the time to 100 ns (its NTFS field); a compare in milliseconds misses this.
  QTest::newRow("a file touched by 100 ns") << "touch-100ns" << false << false;
  QTest::newRow("a file rewritten at the same size and time") << "rewrite-same" << true << true;
  QTest::newRow("a file grown") << "grow" << false << false;
  QTest::newRow("a file added") << "add" << false << false;
  QTest::newRow("a file removed") << "remove" << false << false;
  QTest::newRow("an empty folder added") << "folder" << false << false;
  QTest::newRow("the archive replaced by another one") << "other-archive" << false << false;
  QTest::newRow("the archive cut short") << "truncate" << false << false;
  QTest::newRow("a damaged byte in an entry's data") << "damage" << true << false;
  QTest::newRow("no archive") << "no-archive" << false << false;
}

void ParallelPackerTest::keepsOnlyCurrentArchives() {
  QFETCH(QString, change);
  QFETCH(bool, current);
  QFETCH(bool, kept);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QVERIFY(buildTree(root, {"a.txt:text:5000", "lib/b.bin:random:3000", "big.txt:text:2500000", "empty/"}));
  // A known time in the past, set before packing so that the archive records it. A file written
  // later gets the present time, so a row that must not differ in time has to set this one again.
  const QDateTime base = QDateTime::currentDateTime().addSecs(-3600);
  for (const char *file : {"a.txt", "lib/b.bin", "big.txt"})
    QVERIFY(setModified(root + '/' + QLatin1String(file), base));
  const QString archive = dir.filePath("data.zip");
  QString error;
  QVERIFY2(packSequentially(root, archive, &error), qPrintable(error));
  // Without this, an isCurrent that always answered false would pass every row that expects false.
  QVERIFY2(orv::ParallelPacker::isCurrent(root, archive, QStringList(), &error), qPrintable(error));
  // Taken before the change is made, so in the damage row it describes the archive as it was.
  // SHA-256 is 32 bytes, hence 64 hex digits.
  const QByteArray recorded = orv::ParallelPacker::sha256OfFile(archive, &error);
  QVERIFY2(recorded.size() == 64, qPrintable(error));

  if (change == "touch") {
    QVERIFY(setModified(root + "/lib/b.bin", base.addSecs(1)));
  } else if (change == "touch-ms") {
    QVERIFY(setModified(root + "/a.txt", base.addMSecs(1)));
  } else if (change == "touch-100ns") {
    // A tenth of a microsecond is below what QDateTime can hold, so setModified cannot make this
    // change.
    QVERIFY(shiftModified(root + "/a.txt", 100));
  } else if (change == "rewrite-same") {
    QVERIFY(writeFile(root + "/a.txt", readAll(root + "/a.txt")));
    QVERIFY(setModified(root + "/a.txt", base));
  } else if (change == "grow") {
    // One byte is added and the old time put back, so only the size can give the change away.
    QVERIFY(writeFile(root + "/a.txt", readAll(root + "/a.txt") + "x"));
    QVERIFY(setModified(root + "/a.txt", base));
  } else if (change == "add") {
    QVERIFY(writeFile(root + "/lib/c.txt", "new"));
  } else if (change == "remove") {
    QVERIFY(QFile::remove(root + "/a.txt"));
  } else if (change == "folder") {
    QVERIFY(QDir().mkpath(root + "/share/new"));
  } else if (change == "other-archive") {
    // The first generated file gets the same seed in every tree, so this a.txt has the very bytes
    // of the one in Plugin. The archive is a valid one that differs in its list of entries and in
    // the file's time.
    QVERIFY(buildTree(dir.filePath("Other"), {"a.txt:text:5000"}));
    QVERIFY(QFile::remove(archive));
    QVERIFY(packSequentially(dir.filePath("Other"), archive));
  } else if (change == "truncate") {
    QFile file(archive);
    // A zip archive keeps its list of entries at the end, so half a file has lost it.
    QVERIFY(file.resize(file.size() / 2));
  } else if (change == "damage") {
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Near the start of the archive, far from the entry list at its end. The read moves the
    // position on by one, so the second seek is needed to write over the same byte.
    QVERIFY(file.seek(200));
    const QByteArray byte = file.read(1);
    QVERIFY(file.seek(200));
    // XOR with a value other than zero changes the byte whatever it was. The file's length stays
    // the same, so only the hash can tell.
    QCOMPARE(file.write(QByteArray(1, char(byte.at(0) ^ 0x5a))), qint64(1));
  } else if (change == "no-archive") {
    QVERIFY(QFile::remove(archive));
  }

  // Cleared so that the message checked below comes from this call and not from an earlier one.
  error.clear();
  QCOMPARE(orv::ParallelPacker::isCurrent(root, archive, QStringList(), &error), current);
  if (!current)
    QVERIFY2(error.contains(archive), qPrintable(error));

  // An archive kept is left untouched; one that is not is written anew and is then current.
  const qint64 sizeBefore = QFileInfo(archive).size();
  const QByteArray before = readAll(archive);
  orv::ParallelPacker packer(3);
  // The last argument is left out here, unlike below, so the recorded hash is not taken on trust:
  // the damage row expects the archive to be written again.
  const orv::ParallelPacker::Result result = packer.wait(packer.add(root, archive, QStringList(), recorded));
  QVERIFY2(result.ok, qPrintable(result.errorString));
  QCOMPARE(result.kept, kept);
  // Trusted, the recorded hash spares the reading: only the entries decide.
  if (current && !kept) {
    // Only the damage row gets here. The archive has been written anew by now, so the hash passed
    // is the one of that new file.
    orv::ParallelPacker trusting(2);
    QVERIFY(trusting.wait(trusting.add(root, archive, QStringList(), result.sha256, true)).kept);
  }
  // A kept archive reports no hash, so a caller must go on using the one it recorded before.
  if (kept) {
    QCOMPARE(QFileInfo(archive).size(), sizeBefore);
    QVERIFY(readAll(archive) == before);
    QVERIFY(result.sha256.isEmpty());
  } else {
    QCOMPARE(result.sha256, fileSha256(archive));
    QCOMPARE(unzipTest(archive), QString());
  }
  QVERIFY2(orv::ParallelPacker::isCurrent(root, archive, QStringList(), &error), qPrintable(error));
}

void ParallelPackerTest::entryListOverManyReadBlocks_data() {
  QTest::addColumn<QString>("touched"); // the file touched after packing, or none
  QTest::addColumn<bool>("current");
  QTest::newRow("nothing changed") << "" << true;
  // These names follow the pattern the test builds, with the number padded to four digits; a
  // change to one needs the same change to the other.
  QTest::newRow("the first entry touched") << "many/0000-an-entry-with-a-long-name-to-fill-the-list.txt" << false;
  QTest::newRow("an entry in the middle touched")
      << "many/0777-an-entry-with-a-long-name-to-fill-the-list.txt" << false;
  QTest::newRow("the last entry touched") << "many/1499-an-entry-with-a-long-name-to-fill-the-list.txt" << false;
}

// The entry list of 1,500 entries spans several of the blocks in which it is read.
void ParallelPackerTest::entryListOverManyReadBlocks() {
  QFETCH(QString, touched);
  QFETCH(bool, current);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QStringList tree;
  // The padding makes the order by name the order by number, so 0000, 0777 and 1499 are the first,
  // a middle and the last name.
  for (int i = 0; i < 1500; ++i)
    tree << QString("many/%1-an-entry-with-a-long-name-to-fill-the-list.txt:text:20").arg(i, 4, 10, QChar('0'));
  QVERIFY(buildTree(root, tree));
  const QDateTime base = QDateTime::currentDateTime().addSecs(-3600);
  for (const QString &entry : tree)
    QVERIFY(setModified(root + '/' + entry.section(':', 0, 0), base));
  const QString archive = dir.filePath("data.zip");
  QString error;
  QVERIFY2(packSequentially(root, archive, &error), qPrintable(error));
  // Guards the premise of the test. A record in a zip's entry list takes 46 bytes plus the name,
  // which has 56 characters here, so the list alone is at least 1,500 * 102 = 153,000 bytes.
  QVERIFY(QFileInfo(archive).size() > 3 * 64 * 1024);
  if (!touched.isEmpty())
    QVERIFY(setModified(root + '/' + touched, base.addSecs(1)));

  error.clear();
  QCOMPARE(orv::ParallelPacker::isCurrent(root, archive, QStringList(), &error), current);
  // The message has to name the file that changed, which shows that the comparison got as far as
  // the right entry.
  if (!current)
    QVERIFY2(error.contains(touched), qPrintable(error));
}

void ParallelPackerTest::laterArchivesKeptAfterAFailure_data() {
  QTest::addColumn<int>("workers");
  // The archives after the failing one are already current, so they would be kept.
  QTest::addColumn<bool>("laterCurrent");
  QTest::newRow("1 worker") << 1 << false;
  QTest::newRow("4 workers") << 4 << false;
  QTest::newRow("12 workers") << 12 << false;
  QTest::newRow("1 worker, later archives current") << 1 << true;
  QTest::newRow("4 workers, later archives current") << 4 << true;
  QTest::newRow("12 workers, later archives current") << 12 << true;
}

void ParallelPackerTest::laterArchivesKeptAfterAFailure() {
  QFETCH(int, workers);
  QFETCH(bool, laterCurrent);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString good = dir.filePath("Good");
  QVERIFY(buildTree(good, {"a.txt:text:3000000", "b.bin:random:200000"}));
  QStringList archives;
  QList<QByteArray> sums;
  for (int i = 0; i < 5; ++i) {
    archives << dir.filePath(QString("data%1.zip").arg(i));
    // The archive at index 2 is the one that fails, so 3 and 4 are the later ones. They are packed
    // from the same folder by another packer beforehand, and their hashes are saved to be handed
    // over as recorded.
    if (laterCurrent && i > 2) {
      orv::ParallelPacker first(1);
      const orv::ParallelPacker::Result result = first.wait(first.add(good, archives.last()));
      QVERIFY2(result.ok, qPrintable(result.errorString));
      sums << result.sha256;
    } else {
      // Plain text that is no archive, with no recorded hash: a file like this can only be
      // replaced or left alone, and either is easy to see.
      QVERIFY(writeFile(archives.last(), "the old archive"));
      sums << QByteArray();
    }
  }
  QList<QByteArray> before;
  for (const QString &archive : archives)
    before << readAll(archive);

  orv::ParallelPacker packer(workers);
  QList<int> ids;
  // The hashes are passed as trusted, so the entries alone would be enough to keep archives 3 and
  // 4 if the failure before them did not count.
  for (int i = 0; i < 5; ++i)
    ids << packer.add(i == 2 ? dir.filePath("Missing") : good, archives[i], QStringList(), sums[i], true);
  for (int i = 0; i < 5; ++i) {
    const orv::ParallelPacker::Result result = packer.wait(ids[i]);
    // Results follow the order of adding and not the order in which workers finish: 0 and 1
    // succeed, 2 fails for its missing folder, and 3 and 4 fail because of it, however many
    // workers there are.
    QCOMPARE(result.ok, i < 2);
    // Holds for archives 3 and 4 even when they were current: after a failure they are reported as
    // failed, not as kept.
    QVERIFY(!result.kept);
    if (i < 2) {
      QCOMPARE(unzipTest(archives[i]), QString());
    } else {
      QVERIFY2(result.errorString.contains(i == 2 ? dir.filePath("Missing") : archives[i]),
               qPrintable(result.errorString));
      // The failing archive and the ones after it must still hold the bytes they had before the
      // packer started.
      QVERIFY2(readAll(archives[i]) == before[i], qPrintable(archives[i]));
    }
  }
  // No temporary file is left beside the archives.
  QCOMPARE(QDir(dir.path()).entryList({"data*"}, QDir::Files).size(), 5);
}

void ParallelPackerTest::stoppedPackerLeavesWholeArchives_data() {
  QTest::addColumn<int>("workers");
  QTest::addColumn<int>("waitedFor"); // archives waited for before the packer goes
  QTest::newRow("3 workers, none waited for") << 3 << 0;
  QTest::newRow("6 workers, one waited for") << 6 << 1;
  QTest::newRow("16 workers, two waited for") << 16 << 2;
}

void ParallelPackerTest::stoppedPackerLeavesWholeArchives() {
  QFETCH(int, workers);
  QFETCH(int, waitedFor);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QVERIFY(buildTree(root, {"share/a.txt:text:6000000", "data/b.bin:random:2500000", "c.txt:text:4000"}));
  QStringList archives;
  for (int i = 0; i < 8; ++i) {
    archives << dir.filePath(QString("data%1.zip").arg(i));
    QVERIFY(writeFile(archives.last(), "the old archive"));
  }
  {
    // The packer lives only in this block, so its destructor runs while archives may still be
    // unfinished, and the checks below read the files after it has gone.
    orv::ParallelPacker packer(workers);
    QList<int> ids;
    for (const QString &archive : archives)
      ids << packer.add(root, archive);
    for (int i = 0; i < waitedFor; ++i)
      QVERIFY(packer.wait(ids[i]).ok);
  }
  // Each archive is either the old file or a whole new one, and none before a new one is old.
  bool oldSeen = false;
  for (int i = 0; i < archives.size(); ++i) {
    const bool old = readAll(archives[i]) == "the old archive";
    // An archive that was waited for had reported success, so stopping the packer afterwards must
    // not leave the old file there.
    QVERIFY2(!(old && i < waitedFor), qPrintable(archives[i]));
    // Archives are committed in the order of adding. New, new, old, old is allowed; new, old, new
    // is not, because the third would have overtaken the second.
    QVERIFY2(old || !oldSeen, qPrintable(archives[i] + " committed after an older one was left"));
    oldSeen = oldSeen || old;
    if (!old)
      QCOMPARE(unzipTest(archives[i]), QString());
  }
  QCOMPARE(QDir(dir.path()).entryList({"data*"}, QDir::Files).size(), archives.size());
}

void ParallelPackerTest::memoryBoundedWhateverTheWorkers_data() {
  QTest::addColumn<int>("workers");
  QTest::newRow("1 worker") << 1;
  QTest::newRow("4 workers") << 4;
  QTest::newRow("12 workers") << 12;
}

void ParallelPackerTest::memoryBoundedWhateverTheWorkers() {
  QFETCH(int, workers);
#if defined(__SANITIZE_ADDRESS__)
  QSKIP("AddressSanitizer keeps freed buffers in quarantine: the peak says nothing about the packer");
#endif
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString small = dir.filePath("small");
  QVERIFY(buildTree(small, {"tiny.txt:text:10"}));
  const QString big = dir.filePath("big");
  QVERIFY(buildTree(big, {"sparse.bin:sparse:402653184", "random.bin:random:25165824", "text.txt:text:16777216"}));

  // A tiny pack with the same number of workers measures what the process, its libraries and its
  // threads take anyway. Subtracting it leaves the memory that comes with the amount of data.
  const ChildResult baseline = packInChild(workers, small, dir.filePath("small.zip"));
  QVERIFY2(baseline.ok, qPrintable(baseline.error));
  const ChildResult result = packInChild(workers, big, dir.filePath("big.zip"));
  QVERIFY2(result.ok, qPrintable(result.error));
  const long growthKiB = result.maxRssKiB - baseline.maxRssKiB;
  // The bound is 48 MiB for 1 worker, 96 for 4 and 224 for 12. All of these are below the 384 MiB
  // of the sparse file, so a packer that held that file as a whole would fail in every row.
  const long boundKiB = 32 * 1024 + 16 * 1024 * long(workers);
  QVERIFY2(growthKiB < boundKiB, qPrintable(QString("peak memory grew by %1 KiB").arg(growthKiB)));
  QCOMPARE(unzipTest(dir.filePath("big.zip")), QString());
}

void ParallelPackerTest::writesInLargePieces_data() {
  QTest::addColumn<QStringList>("tree");
  QTest::addColumn<int>("workers");
  QStringList many;
  // The sizes run through 200, 500 and so on up to 2,000 bytes and then start again, so the
  // entries are small but not all alike.
  for (int i = 0; i < 1500; ++i)
    many << QString("share/%1.txt:text:%2").arg(i, 4, 10, QChar('0')).arg(200 + i % 7 * 300);
  const QStringList large{"share/large.txt:text:20971520", "data/noise.bin:random:6291456", "small.txt:text:10"};
  QTest::newRow("1,500 small entries, 1 worker") << many << 1;
  QTest::newRow("1,500 small entries, 6 workers") << many << 6;
  QTest::newRow("entries of many chunks, 4 workers") << large << 4;
}

// Each entry is a dozen small writes inside QuaZip; the file must see them in large pieces.
void ParallelPackerTest::writesInLargePieces() {
  QFETCH(QStringList, tree);
  QFETCH(int, workers);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QVERIFY(buildTree(root, tree));
  const QString archive = dir.filePath("data.zip");
  // The system counts writes for a whole process, and this one has just written the tree, so the
  // pack needs a child to be counted alone.
  const ChildResult result = packInChild(workers, root, archive);
  QVERIFY2(result.ok, qPrintable(result.error));
  if (result.writeCalls < 0)
    QSKIP("/proc/self/io is not readable here");
  // A write per MiB of archive, and a few for the rest of the process.
  const long bound = long(QFileInfo(archive).size() / mib) + 16;
  // An archive of 10.5 MiB may take 10 + 16 = 26 calls. A single write for each of 1,500 small
  // entries would already be far beyond the bound.
  QVERIFY2(result.writeCalls <= bound,
           qPrintable(QString("%1 write calls for %2 bytes").arg(result.writeCalls).arg(QFileInfo(archive).size())));
  QCOMPARE(unzipTest(archive), QString());
}

void ParallelPackerTest::inFlightBytesKeepToTheBudget_data() {
  QTest::addColumn<int>("workers");
  QTest::addColumn<int>("archives"); // of one folder of 20 MiB, all added at once
  // 12 MiB for one archive, 24 MiB in all, two writers: the archive budget binds.
  QTest::newRow("4 workers") << 4 << 2;
  // 24 MiB for one archive, 48 MiB in all, four writers at once: the overall budget binds.
  QTest::newRow("8 workers") << 8 << 4;
}

// Pieces are issued only while both budgets have room, and a writer with nothing issued
// takes one piece more: over a budget by at most one piece (1 MiB) per writer.
void ParallelPackerTest::inFlightBytesKeepToTheBudget() {
  QFETCH(int, workers);
  QFETCH(int, archives);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  // One mebibyte of text made once and written again: quick to make, slow enough to deflate.
  const QByteArray text = textBytes(mib, 7);
  // Eight files of 1 MiB and one of 12 MiB make the 20 MiB folder, so both entries of a single
  // piece and an entry of many pieces draw on the budgets.
  for (int i = 0; i < 8; ++i)
    QVERIFY(writeFile(root + QStringLiteral("/whole-%1.txt").arg(i), text));
  QVERIFY(writeFile(root + "/chunked.txt", text.repeated(12)));

  orv::ParallelPacker packer(workers);
  QVector<int> ids;
  for (int i = 0; i < archives; ++i)
    ids << packer.add(root, dir.filePath(QStringLiteral("data-%1.zip").arg(i)));
  // Every archive is waited for before the figures are read, so the peaks cover the whole run and
  // no longer change.
  for (int id : ids) {
    const orv::ParallelPacker::Result result = packer.wait(id);
    QVERIFY2(result.ok, qPrintable(result.errorString));
  }
  const orv::ParallelPacker::InFlight bytes = packer.inFlight();
  // Half the workers, but at least 2 and at most 8: 4 workers give 2 writers, 8 give 4, and from
  // 16 on it stays at 8.
  const qint64 writers = qBound(2, workers / 2, 8);
  QCOMPARE(bytes.budget, 6 * mib * workers);
  // The floor of 8 MiB counts for 1 or 2 workers only, since 3 workers already give 9 MiB.
  QCOMPARE(bytes.archiveBudget, qMax(8 * mib, 3 * mib * workers));
  const QString seen = QStringLiteral("peak %1 MiB in all (budget %2), %3 MiB for one archive (budget %4)")
                           .arg(double(bytes.peak) / mib)
                           .arg(bytes.budget / mib)
                           .arg(double(bytes.archivePeak) / mib)
                           .arg(bytes.archiveBudget / mib);
  // For 4 workers one archive may reach 12 + 1 = 13 MiB, for 8 workers 24 + 1 = 25. The test for
  // more than zero catches a peak that was never recorded, which would pass any upper bound.
  QVERIFY2(bytes.archivePeak > 0 && bytes.archivePeak <= bytes.archiveBudget + mib, qPrintable(seen));
  // Each writer may be one piece over, so the limits are 24 + 2 = 26 MiB for 4 workers and 48 + 4
  // = 52 MiB for 8.
  QVERIFY2(bytes.peak <= bytes.budget + writers * mib, qPrintable(seen));
  QCOMPARE(unzipTest(dir.filePath("data-0.zip")), QString());
}

void ParallelPackerTest::storesWhatDoesNotShrink_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<qint64>("size");
  QTest::addColumn<bool>("deflated");
  // Up to 128 KiB an entry is deflated whole and kept when it shrank; up to 1 MiB the
  // first 128 KiB decide; past that, the head decides for every chunk.
  for (const qint64 size : {qint64(100 * 1000), qint64(500 * 1000), qint64(mib), qint64(3 * mib)}) {
    // The sizes cover each case: 100,000 is below 128 KiB (131,072), 500,000 lies between the
    // limits, 1 MiB is the upper limit itself and 3 MiB lies beyond it.
    QTest::addRow("random, %lld bytes", size) << "random" << size << false;
    QTest::addRow("text, %lld bytes", size) << "text" << size << true;
  }
}

// Like zip, data that deflate cannot shrink is stored, so no entry is bigger than its file.
void ParallelPackerTest::storesWhatDoesNotShrink() {
  QFETCH(QString, kind);
  QFETCH(qint64, size);
  QFETCH(bool, deflated);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString root = dir.filePath("Plugin");
  QVERIFY(buildTree(root, {"entry.bin:" + kind + ":" + QString::number(size)}));
  // Both counts run within one row, each with its own archive, since the choice between storing
  // and deflating must not depend on the number of workers.
  for (const int workers : {1, 4}) {
    const QString archive = dir.filePath(QStringLiteral("data-%1.zip").arg(workers));
    orv::ParallelPacker packer(workers);
    const orv::ParallelPacker::Result result = packer.wait(packer.add(root, archive));
    QVERIFY2(result.ok, qPrintable(result.errorString));
    QuaZip zip(archive);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    QVERIFY(zip.setCurrentFile("entry.bin"));
    QuaZipFileInfo64 info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(qint64(info.uncompressedSize), size);
    const QString seen = QStringLiteral("%1 workers: method %2, %3 bytes stored for %4")
                             .arg(workers)
                             .arg(info.method)
                             .arg(info.compressedSize)
                             .arg(size);
    if (deflated) {
      // Text must save more than one percent: 100,000 bytes have to end up below 99,000. The
      // method alone would not show that deflating was worth it.
      QVERIFY2(info.method == Z_DEFLATED && qint64(info.compressedSize) < size - size / 100, qPrintable(seen));
    } else {
      // Stored data has exactly the length of the file; one byte more or less would mean it had
      // been changed on the way.
      QVERIFY2(info.method == 0 && qint64(info.compressedSize) == size, qPrintable(seen));
    }
    zip.close();
    QCOMPARE(unzipTest(archive), QString());
  }
}

void ParallelPackerTest::stampsFollowTheEntries_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<bool>("same");
  QTest::newRow("nothing") << "" << true;
  // Through a link the root is walked the long way; the stamp must not depend on the way.
  QTest::newRow("the folder named through a link") << "root-link" << true;
  QTest::newRow("a file's content, same size and time") << "rewrite" << true;
  QTest::newRow("a socket beside the files") << "socket" << true;
  QTest::newRow("the archive written into the folder") << "archive-inside" << true;
  QTest::newRow("a file's mode") << "chmod" << false;
  QTest::newRow("a file's time by 100 ns") << "touch-100ns" << false;
  QTest::newRow("a file's size") << "grow" << false;
  QTest::newRow("a file renamed") << "rename" << false;
  QTest::newRow("an empty folder added") << "mkdir" << false;
  QTest::newRow("a file named as a folder's prefix") << "prefix" << false;
}

void ParallelPackerTest::stampsFollowTheEntries() {
  QFETCH(QString, change);
  QFETCH(bool, same);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString root = work.filePath("plugin");
  QVERIFY(buildTree(root, {"README.txt:text:900", "lib/orvia/libx.so:random:7000", "share/a.cfg:text:300",
                           "share/empty/", ".hidden:text:12", "share/sub/deep.txt:text:40"}));
  const QString archive = work.filePath("out/plugin/data.zip");
  QVERIFY(QDir().mkpath(QFileInfo(archive).path()));
  // The stamp is told of the archive and of the .sha256 file beside it. Both lie outside the
  // folder here; one row puts them inside and expects the same stamp.
  const QByteArray before = orv::FolderStamp({archive + ".sha256"}).of(root, archive);
  QCOMPARE(before.size(), 64);

  // The second stamp uses these two names. They differ from the first only in the rows that reach
  // the folder through a link or move the archive into it.
  QString stamped = root;
  QString archiveThere = archive;
  const QString file = root + "/share/a.cfg";
  // Times to the nanosecond, put back where a change must not count.
  struct stat fileBefore {};
  struct stat shareBefore {};
  QVERIFY(::stat(QFile::encodeName(file).constData(), &fileBefore) == 0);
  QVERIFY(::stat(QFile::encodeName(root + "/share").constData(), &shareBefore) == 0);
  // Sets access and modification time to the nanosecond, which QFile cannot do. The status change
  // time cannot be set this way, so it differs after a row that puts times back.
  const auto putBack = [](const QString &path, const struct stat &info) {
    const timespec times[2] = {info.st_atim, info.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
  };
  if (change == "root-link") {
    stamped = work.filePath("link");
    QVERIFY(QFile::link(root, stamped));
  } else if (change == "rewrite") {
    // The length must stay the 300 bytes the tree was built with. With the time put back as well,
    // only the content differs, and the stamp is expected not to see that.
    QVERIFY(writeFile(file, QByteArray(300, 'x')));
    QVERIFY(putBack(file, fileBefore));
  } else if (change == "socket") {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(root + "/share/control.socket");
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    // bind creates the socket as an entry in the folder, and it stays there after the descriptor
    // is closed.
    QVERIFY(fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
    ::close(fd);
    // Creating the socket moved the modification time of share, so it is put back to leave the
    // socket itself as the difference.
    QVERIFY(putBack(root + "/share", shareBefore));
  } else if (change == "archive-inside") {
    archiveThere = root + "/data.zip";
    // Writing into the folder moves its modification time, which is not put back here, so the row
    // also needs the time of the root to stay out of the stamp.
    QVERIFY(writeFile(archiveThere, "PK"));
    QVERIFY(writeFile(archiveThere + ".sha256", "0"));
  } else if (change == "chmod") {
    // Mode 0740. The execute bit for the owner is what a plainly written file lacks, and changing
    // the mode leaves size and modification time alone.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup));
  } else if (change == "touch-100ns") {
    struct stat later = fileBefore;
    // The nanoseconds must stay below one billion for utimensat to accept them. 999,999,950 wraps
    // to 50, which moves the time back by almost a second, but it is still a different time.
    later.st_mtim.tv_nsec = (later.st_mtim.tv_nsec + 100) % 1000000000;
    QVERIFY(putBack(file, later));
  } else if (change == "grow") {
    QVERIFY(writeFile(file, QByteArray(301, 'x')));
    QVERIFY(putBack(file, fileBefore));
  } else if (change == "rename") {
    // Renaming keeps the size, mode and modification time of the file, so only its path can change
    // the stamp.
    QVERIFY(QFile::rename(file, root + "/share/b.cfg"));
  } else if (change == "mkdir") {
    QVERIFY(QDir().mkpath(root + "/share/new"));
  } else if (change == "prefix") {
    // By full path share/sub.txt comes before share/sub/deep.txt, since '.' sorts before '/',
    // while by name the folder sub comes before sub.txt. The new file must change the stamp in
    // spite of such a neighbour.
    QVERIFY(writeFile(root + "/share/sub.txt", ""));
  }
  const QByteArray after = orv::FolderStamp({archiveThere + ".sha256"}).of(stamped, archiveThere);
  // Both stamps are checked for full length, so two empty ones cannot count as the same.
  QCOMPARE(after.size(), 64);
  QCOMPARE(after == before, same);
}

int main(int argc, char **argv) {
  // Decided before any Qt application or test object exists, so the measured child does little
  // besides packing. Any other arguments go on to QTestLib, which reads them as its own options.
  if (argc == 5 && qstrcmp(argv[1], "--pack-child") == 0)
    return packChild(argv[2], argv[3], argv[4]);
  QCoreApplication app(argc, argv);
  ParallelPackerTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_parallelpacker.moc"
