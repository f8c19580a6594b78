/*
 * Runs the depot builder through harness::run over plug-in folders made in a temporary directory
 * and checks what it leaves in the repository: archives, their .sha256 files, SHA256SUMS,
 * server.xml, its index and the manifest. Four of the tests share one path: build the folders, run
 * once, make the single change a data row names, run again and compare with the state before.
 * Order matters there, as file times are set back before the first run and snapshots are taken
 * after the change, so that only the second run's own writes show. checkRepository is the common
 * closing check and relies on the sha256sum and unzip programs.
 */
#include "DepotBuildHarness.h"
#include "FileTimes.h"
#include "ProcessRunner.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "CatalogueIndex.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

QString archive() { return harness::archiveName(); }

// A text file of several deflate chunks, and incompressible data, generated here.
bool writeLargeFiles(const QString &folder, quint32 seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated; callers pass
  // different seeds where folders should differ in content.
  QRandomGenerator generator(seed);
  // Slices of one block of words at random offsets: text to deflate, made quickly.
  QByteArray words;
  // The block must outlast the furthest slice: an offset of at most 131071 plus a length of at
  // most 64095 ends at 195166, below 262144, so mid() never returns a shortened piece.
  while (words.size() < 256 * 1024)
    words += "edge " + QByteArray::number(generator.bounded(100000)) + (generator.bounded(9) == 0 ? "\n" : " ");
  QByteArray text;
  while (text.size() < 6 * 1024 * 1024 + 777)
    text += words.mid(generator.bounded(128 * 1024), 4096 + generator.bounded(60000));
  // The loop overshoots by part of a slice. Cutting back gives exactly 6292233 bytes, an odd
  // number, so the text cannot end on the boundary of a chunk of even size.
  text.truncate(6 * 1024 * 1024 + 777);
  QByteArray noise(700 * 1024, Qt::Uninitialized);
  // fillRange counts 32-bit words, not bytes: 716800 / 4 = 179200. The size has to stay a multiple
  // of 4, or the last bytes would be left uninitialised.
  generator.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
  return harness::writeFile(folder + "/share/large.txt", text) && harness::writeFile(folder + "/data/noise.bin", noise);
}

// What a file looked like at one moment. The inode tells a file replaced by a new one, the time a
// file written in place, and the bytes a change of content, so even a rewrite with identical
// content counts as a difference.
struct FileState {
  quint64 inode = 0;
  qint64 mtimeNs = 0;
  QByteArray bytes;
  bool operator==(const FileState &other) const {
    return inode == other.inode && mtimeNs == other.mtimeNs && bytes == other.bytes;
  }
};

// If stat fails, for instance because a test removed the file, inode and time stay 0, and a file
// created later then compares as different.
FileState stateOf(const QString &path) {
  FileState state;
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
    state.inode = info.st_ino;
    // Nanoseconds, because a rewrite within the same second or millisecond must still show. The
    // cast comes before the multiplication so that the product is computed in 64 bits.
    state.mtimeNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
  state.bytes = harness::readFile(path);
  return state;
}

// The working directory matters: the checksum files name archives by relative path, and sha256sum
// looks those up from where it runs.
orvtest::ProcessResult runIn(const QString &folder, const QString &program, const QStringList &arguments) {
  orvtest::RunOptions options;
  options.workingDirectory = folder;
  return orvtest::runProcess(program, arguments, options);
}

// Every data archive below the repository, relative to it.
QStringList dataArchives(const QString &repository) {
  // Looks exactly one level down and takes archives of other platforms too, since the pattern
  // leaves the platform part open. A name ending in .zip.sha256 does not match. The result is
  // sorted so that it can be compared directly with listedNames().
  QStringList found;
  for (const QString &folder : QDir(repository).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    for (const QString &name : QDir(repository + '/' + folder).entryList({"data-*.zip"}, QDir::Files))
      found << folder + '/' + name;
  found.sort();
  return found;
}

// The names SHA256SUMS lists, after checking each line's form.
QStringList listedNames(const QString &sumsPath, QString *malformed) {
  QStringList names;
  // Lowercase digits and two spaces, which is sha256sum's text form. A line in its binary form,
  // with a space and an asterisk, counts as malformed here.
  static const QRegularExpression line("^([0-9a-f]{64})  (.+)$");
  for (const QString &text : DepotBuildResult::lines(harness::readFile(sumsPath))) {
    const QRegularExpressionMatch match = line.match(text);
    // A line that does not match is collected in malformed and still adds an empty name, so
    // callers look at malformed before they rely on the names, or run checkRepository first.
    if (!match.hasMatch())
      *malformed += text + '\n';
    names << match.captured(2);
  }
  // Sorting drops the order of the lines, so that order is not checked here. Duplicates survive
  // it, and a name listed twice makes the comparison with dataArchives() fail.
  names.sort();
  return names;
}

// Returns an empty string if everything holds, otherwise a text on the first failure. Callers
// compare it with QString(), so a failing test prints the reason. With --strict, sha256sum fails
// on badly formed lines as well as on wrong sums.
QString checkRepository(const QString &repository) {
  const orvtest::ProcessResult sums = runIn(repository, "sha256sum", {"-c", "--strict", "SHA256SUMS"});
  if (!sums.succeeded())
    return "sha256sum -c SHA256SUMS: " + sums.describe();
  QString malformed;
  const QStringList names = listedNames(repository + "/SHA256SUMS", &malformed);
  if (!malformed.isEmpty())
    return "lines not in sha256sum's form:\n" + malformed;
  // sha256sum -c looks only at the files that are listed, so an archive absent from SHA256SUMS
  // would pass it. Comparing with the archives on disk closes that gap in both directions.
  if (names != dataArchives(repository))
    return "SHA256SUMS lists " + names.join(' ') + " instead of " + dataArchives(repository).join(' ');
  for (const QString &name : QDir(repository).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString folder = repository + '/' + name;
    // A folder may lack an archive for this platform, such as one whose archive a test removed and
    // no later run packed again; there is nothing to check in it then.
    if (!QFileInfo::exists(folder + '/' + archive()))
      continue;
    const QByteArray content = harness::readFile(folder + '/' + archive() + ".sha256");
    // The exact length, 64 digits, two spaces, the name and a newline, allows one line and nothing
    // more. The name is counted in characters but the file in bytes, so this holds for an ASCII
    // archive name. Whether the digits are right is left to sha256sum below.
    if (!content.endsWith("  " + archive().toUtf8() + '\n') || content.size() != 64 + 2 + archive().size() + 1)
      return folder + ": the .sha256 does not name its archive: " + QString::fromUtf8(content);
    const orvtest::ProcessResult one = runIn(folder, "sha256sum", {"-c", "--strict", archive() + ".sha256"});
    if (!one.succeeded())
      return folder + ": " + one.describe();
    // info-zip calls an archive without entries (an empty plug-in folder's) an error.
    const bool empty = QFileInfo(folder + '/' + archive()).size() == 22;
    // A zip file without entries is just its 22-byte end record, hence the size tested above. For
    // such a file the result of unzip is ignored. For others, -t unpacks every entry and checks
    // its CRC, which a matching SHA-256 does not do: that only shows the file is the one that was
    // hashed.
    const orvtest::ProcessResult unzip = runIn(folder, "unzip", {"-tqq", archive()});
    if (!empty && !unzip.succeeded())
      return folder + ": unzip -t: " + unzip.describe();
  }
  return QString();
}

// Replaces a line of the repository's manifest and seals it again, so that only that line differs.
bool rewriteManifestLine(const QString &path, const QByteArray &from, const QByteArray &to) {
  QByteArray bytes = harness::readFile(path);
  // The seal is the last line that begins with "sha256 ". Both searches include the newline before
  // the line, so the first line of the manifest cannot be replaced this way. A line that is not
  // found returns false, which stops the test instead of letting it run with an unchanged
  // manifest.
  const int seal = bytes.lastIndexOf("\nsha256 ");
  if (seal < 0 || !bytes.contains('\n' + from + '\n'))
    return false;
  // left(seal + 1) keeps the newline that ends the last line before the seal, and the hash covers
  // the bytes up to and including it. The old seal line is dropped.
  bytes = bytes.left(seal + 1).replace('\n' + from + '\n', '\n' + to + '\n');
  bytes += "sha256 " + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + '\n';
  return harness::writeFile(path, bytes);
}

// ReadWrite leaves the content alone, where WriteOnly would empty the file. The path must exist,
// because this mode would create a missing file. QDateTime counts milliseconds, so finer steps
// need another way.
bool setModified(const QString &path, const QDateTime &time) {
  QFile file(path);
  return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// Every file below folder, hidden ones too: runs that follow see them as old, unchanged files.
// An index as an earlier release wrote it: the same header, fewer tables.
bool dropTables(const QString &indexPath, const QStringList &names, QString *error) {
  // SQLite sets the handle even when opening fails, except when it has no memory for one. That is
  // why the error text below tests db, and why the handle is closed on each path.
  sqlite3 *db = nullptr;
  bool dropped =
      sqlite3_open_v2(QFile::encodeName(indexPath).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  for (const QString &name : names) {
    if (!dropped)
      break;
    // These two names are indexes and need DROP INDEX. Dropping a table takes its indexes with it,
    // so a caller has to list an index before its table, or the later DROP would fail. Names go
    // into the statement unquoted and must be plain identifiers.
    const QByteArray kind = name == "newest" || name == "dependencies_of" ? "INDEX" : "TABLE";
    dropped =
        sqlite3_exec(db, ("DROP " + kind + " " + name.toUtf8()).constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The message belongs to the connection and has to be copied before the close. The loop stops at
  // the first failure, so earlier drops may already be done.
  if (!dropped)
    *error = indexPath + ": " + QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
  sqlite3_close(db);
  return dropped;
}

// Only files get the new time, not the folders that hold them. Stops at the first file that cannot
// be changed, so false means that some files may have the new time and others not.
bool setEveryFileModified(const QString &folder, const QDateTime &time) {
  QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext())
    if (!setModified(files.next(), time))
      return false;
  return true;
}

} // namespace

// Qt Test pairs each test with the function of the same name ending in _data and runs the body
// once per row. The QFETCH names and types must match the columns added there. Each row works in a
// QTemporaryDir of its own, so rows do not depend on one another.
class TestChecksums : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void sameArchivesWhateverTheJobs_data();
  void sameArchivesWhateverTheJobs();
  void checksumsListEveryArchive_data();
  void checksumsListEveryArchive();
  void incrementalRepacksExactlyTheChangedFolder_data();
  void incrementalRepacksExactlyTheChangedFolder();
  void incrementalKeepsUnchangedCatalogueEntries_data();
  void incrementalKeepsUnchangedCatalogueEntries();
  void incrementalWritesOnlyWhatChanged_data();
  void incrementalWritesOnlyWhatChanged();
  void jobsMustBeAPositiveNumber_data();
  void jobsMustBeAPositiveNumber();
};

void TestChecksums::sameArchivesWhateverTheJobs_data() {
  QTest::addColumn<QStringList>("folders");
  QTest::addColumn<QStringList>("large"); // folders that also get large generated files
  QTest::addColumn<QString>("jobs");

  // Six folders, so the rows cover fewer jobs than folders (2), one more (7) and far more (32).
  // The reference with one job is made in the test itself.
  const QStringList mixed{"A=single", "Broken=unresolved+registersnothing", "C=pair", "Empty=", "Flat=single@flat",
                          "Z=fake"};
  QTest::newRow("2 jobs") << mixed << QStringList{"C"} << "2";
  QTest::newRow("7 jobs") << mixed << QStringList{"A", "C", "Z"} << "7";
  QTest::newRow("32 jobs, more than folders") << mixed << QStringList{"Flat"} << "32";
}

void TestChecksums::sameArchivesWhateverTheJobs() {
  QFETCH(QStringList, folders);
  QFETCH(QStringList, large);
  QFETCH(QString, jobs);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString plugins = work.filePath("plugins");
  QString error;
  QVERIFY2(harness::makePluginFolders(plugins, folders, &error), qPrintable(error));
  // Raised before each use, so every large folder gets content of its own: with A, C and Z the
  // seeds are 4, 5 and 6. Equal content could hide archives swapped between folders.
  quint32 seed = 3;
  for (const QString &folder : large)
    QVERIFY(writeLargeFiles(plugins + '/' + folder, ++seed));

  // Both runs read the same folders and write to separate repositories, so the number of jobs and
  // the destination are all that differs.
  const DepotBuildResult one = harness::run({"--progress", "--jobs", "1", plugins, work.filePath("one")});
  QVERIFY2(one.succeeded(), qPrintable(one.describe()));
  const DepotBuildResult many = harness::run({"--progress", "--jobs", jobs, plugins, work.filePath("many")});
  QVERIFY2(many.succeeded(), qPrintable(many.describe()));

  // The same lines in the same order: each folder's progress line, then its load failures.
  QCOMPARE(many.outputLines(), one.outputLines());
  QVERIFY(!one.outputLines().isEmpty());
  // Error lines are compared by number only; their text and order may differ between the runs
  // without failing the test.
  QCOMPARE(many.errorLines().size(), one.errorLines().size());
  for (const QString &folder : QDir(plugins).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString name = folder + '/' + archive();
    // The check for emptiness comes first, because two empty reads would compare as equal.
    const QByteArray bytes = harness::readFile(work.filePath("one/" + name));
    QVERIFY2(!bytes.isEmpty(), qPrintable(name));
    QVERIFY2(harness::readFile(work.filePath("many/" + name)) == bytes, qPrintable(name + " differs"));
  }
  // Compared byte for byte, which also fixes the order of the lines; checkRepository sorts the
  // names and would not notice a different order.
  QCOMPARE(harness::readFile(work.filePath("many/SHA256SUMS")), harness::readFile(work.filePath("one/SHA256SUMS")));
  QCOMPARE(checkRepository(work.filePath("many")), QString());
}

void TestChecksums::checksumsListEveryArchive_data() {
  QTest::addColumn<QString>("before");        // what the repository holds before the second run
  QTest::addColumn<QString>("change");        // what changes in the plug-in folders then
  QTest::addColumn<QStringList>("rewritten"); // .sha256 files whose content the second run changes

  // Neither run is incremental, so the folders are packed again. An empty rewritten list therefore
  // also expects that packing the same files twice gives the same archive bytes.
  QTest::newRow("a second run over the same folders") << ""
                                                      << "" << QStringList();
  QTest::newRow("a folder changed: its checksum follows") << ""
                                                          << "B" << QStringList{"B"};
  QTest::newRow("another platform's archive beside ours") << "other-platform"
                                                          << "" << QStringList();
  QTest::newRow("an archive of a folder no longer packed") << "left-over"
                                                           << "" << QStringList();
  QTest::newRow("an archive whose .sha256 is stale") << "stale-foreign"
                                                     << "" << QStringList();
  QTest::newRow("a checksum file lost") << "lost"
                                        << "" << QStringList();
}

void TestChecksums::checksumsListEveryArchive() {
  QFETCH(QString, before);
  QFETCH(QString, change);
  QFETCH(QStringList, rewritten);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString plugins = work.filePath("plugins");
  const QString repository = work.filePath("repo");
  QString error;
  QVERIFY2(harness::makePluginFolders(plugins, {"A=single", "B=pair", "C=", "Old=single"}, &error), qPrintable(error));
  QVERIFY(writeLargeFiles(plugins + "/B", 9));
  const DepotBuildResult first = harness::run({plugins, repository});
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  QCOMPARE(checkRepository(repository), QString());

  // Old is left out, since its plug-in folder is removed before the second run and no new checksum
  // is expected for it.
  QMap<QString, QByteArray> sumsBefore;
  for (const QString &folder : QStringList{"A", "B", "C"})
    sumsBefore.insert(folder, harness::readFile(repository + '/' + folder + '/' + archive() + ".sha256"));
  // From here on Old exists only in the repository. The second run does not pack it, so whether
  // SHA256SUMS names it depends on its archive still being there.
  QVERIFY(QDir(plugins + "/Old").removeRecursively());
  if (before == "other-platform") {
    QVERIFY(QFile::copy(repository + "/A/" + archive(), repository + "/A/data-linuxamd64.zip"));
  } else if (before == "stale-foreign") {
    QVERIFY(QFile::copy(repository + "/C/" + archive(), repository + "/C/data-macarm64.zip"));
    // Well formed, but not the archive's digest, and dated a day back so that it is older than the
    // archive. If the run copied this line into SHA256SUMS instead of hashing the archive,
    // sha256sum -c would fail in checkRepository.
    QVERIFY(
        harness::writeFile(repository + "/C/data-macarm64.zip.sha256", QByteArray(64, '0') + "  data-macarm64.zip\n"));
    QVERIFY(setModified(repository + "/C/data-macarm64.zip.sha256", QDateTime::currentDateTime().addDays(-1)));
  } else if (before == "lost") {
    QVERIFY(QFile::remove(repository + "/A/" + archive() + ".sha256"));
  }
  // In the other rows the archive goes as well, so that Old must not be listed.
  if (before != "left-over")
    QVERIFY(QFile::remove(repository + "/Old/" + archive()));
  if (!change.isEmpty())
    QVERIFY(harness::writeFile(plugins + '/' + change + "/share/new.txt", "a file added later\n"));

  const DepotBuildResult second = harness::run({plugins, repository});
  QVERIFY2(second.succeeded(), qPrintable(second.describe()));
  QCOMPARE(checkRepository(repository), QString());
  for (const QString &folder : QStringList{"A", "B", "C"}) {
    const QByteArray now = harness::readFile(repository + '/' + folder + '/' + archive() + ".sha256");
    // Works in both directions: a folder in rewritten must have a new checksum, and the others
    // must have kept theirs. In the "lost" row this means that A's file comes back with its former
    // content.
    QVERIFY2((now != sumsBefore.value(folder)) == rewritten.contains(folder), qPrintable(folder));
  }
  QString malformed;
  const QStringList names = listedNames(repository + "/SHA256SUMS", &malformed);
  // checkRepository compares the list with what is on disk after the run, so it would also pass if
  // the run had deleted these archives. Here each one must be listed in exactly the row that put
  // it there.
  QCOMPARE(names.contains("A/data-linuxamd64.zip"), before == "other-platform");
  QCOMPARE(names.contains("Old/" + archive()), before == "left-over");
  QCOMPARE(names.contains("C/data-macarm64.zip"), before == "stale-foreign");
}

void TestChecksums::incrementalRepacksExactlyTheChangedFolder_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("folder"); // the folder changed
  QTest::addColumn<bool>("incremental");
  QTest::addColumn<QStringList>("repacked");

  // The folder names in the order the progress lines must have, since the test compares lists and
  // not sets.
  const QStringList all{"A", "B", "C", "D"};
  QTest::newRow("nothing changed") << ""
                                   << "" << true << QStringList();
  QTest::newRow("nothing changed, without --incremental") << ""
                                                          << "" << false << all;
  QTest::newRow("a file touched") << "touch"
                                  << "B" << true << QStringList{"B"};
  QTest::newRow("a file touched, without --incremental") << "touch"
                                                         << "B" << false << all;
  QTest::newRow("a large file touched by a millisecond") << "touch-ms"
                                                         << "C" << true << QStringList{"C"};
  // A tenth of a microsecond is lost in a time kept in milliseconds, so this row passes only if
  // file times are compared more finely than that.
  QTest::newRow("a file touched by 100 ns") << "touch-100ns"
                                            << "B" << true << QStringList{"B"};
  QTest::newRow("a file added") << "add"
                                << "A" << true << QStringList{"A"};
  QTest::newRow("a file removed") << "remove"
                                  << "C" << true << QStringList{"C"};
  // Nothing is expected to be packed: with size and time as before, the folder counts as
  // unchanged.
  QTest::newRow("a file rewritten, same size and time") << "rewrite"
                                                        << "B" << true << QStringList();
  QTest::newRow("an archive damaged") << "damage"
                                      << "B" << true << QStringList{"B"};
  QTest::newRow("an archive's entry list damaged, its time put back") << "damage-hidden"
                                                                      << "A" << true << QStringList{"A"};
  QTest::newRow("an archive rewritten, its .sha256 older: hashed, kept") << "same-bytes"
                                                                         << "C" << true << QStringList();
  QTest::newRow("an archive's .sha256 lost") << "lose-checksum"
                                             << "C" << true << QStringList{"C"};
  QTest::newRow("an archive removed") << "remove-archive"
                                      << "B" << true << QStringList{"B"};
}

void TestChecksums::incrementalRepacksExactlyTheChangedFolder() {
  QFETCH(QString, change);
  QFETCH(QString, folder);
  QFETCH(bool, incremental);
  QFETCH(QStringList, repacked);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString plugins = work.filePath("plugins");
  const QString repository = work.filePath("repo");
  QString error;
  QVERIFY2(harness::makePluginFolders(plugins, {"A=single", "B=pair", "C=unresolved", "D="}, &error),
           qPrintable(error));
  QVERIFY(writeLargeFiles(plugins + "/C", 5));
  QVERIFY(harness::writeFile(plugins + "/B/share/notes.txt", "notes\n"));
  // Two hours back, so that a file the test writes later carries a clearly different time.
  const QDateTime past = QDateTime::currentDateTime().addSecs(-7200);
  QVERIFY(setEveryFileModified(plugins, past));

  const DepotBuildResult first = harness::run({plugins, repository});
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // The time of the run would make any two catalogues differ, so takeLastUpdate is applied to this
  // one and to the later one before they are compared.
  QByteArray firstCatalogue = harness::readFile(repository + "/server.xml");
  harness::takeLastUpdate(firstCatalogue);

  const QString target = repository + '/' + folder + '/' + archive();
  if (change == "touch") {
    QVERIFY(setModified(plugins + "/B/share/notes.txt", past.addSecs(3)));
  } else if (change == "touch-ms") {
    QVERIFY(setModified(plugins + "/C/share/large.txt", past.addMSecs(1)));
  } else if (change == "touch-100ns") {
    // setModified cannot express this step, as QDateTime holds whole milliseconds.
    QVERIFY(shiftModified(plugins + "/B/share/notes.txt", 100));
  } else if (change == "add") {
    QVERIFY(harness::writeFile(plugins + "/A/share/added.txt", "added\n"));
  } else if (change == "remove") {
    QVERIFY(QFile::remove(plugins + "/C/data/noise.bin"));
  } else if (change == "rewrite") {
    QVERIFY(harness::writeFile(plugins + "/B/share/notes.txt", "notes\n"));
    QVERIFY(setModified(plugins + "/B/share/notes.txt", past));
  } else if (change == "damage" || change == "damage-hidden") {
    const QDateTime modified = QFileInfo(target).lastModified();
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // In the first entry's header; with the time put back, in the entry list at the end.
    const qint64 at = change == "damage" ? 40 : file.size() - 40;
    // In a zip file the first entry's fixed header is 30 bytes long, so offset 40 lies beyond it.
    // The end record takes the last 22 bytes, so 40 from the end lies 18 bytes before it, in the
    // list of entries.
    QVERIFY(file.seek(at));
    const QByteArray byte = file.read(1);
    // Reading moved the position on by one byte, so it has to go back to overwrite the same one.
    // XOR with a value other than 0 is sure to change the byte, and the size stays the same.
    QVERIFY(file.seek(at));
    QCOMPARE(file.write(QByteArray(1, char(byte.at(0) ^ 0x21))), qint64(1));
    // Closing writes out what is buffered, and that write sets a new time. It has to happen before
    // the old time is put back.
    file.close();
    if (change == "damage-hidden")
      QVERIFY(setModified(target, modified));
  } else if (change == "same-bytes") {
    // The bytes stay the same, but the archive is now about a minute newer than its .sha256. Times
    // alone no longer show that the two belong together, yet the content still matches, so the
    // archive is to be kept.
    QVERIFY(harness::writeFile(target, harness::readFile(target)));
    QVERIFY(setModified(target + ".sha256", QDateTime::currentDateTime().addSecs(-60)));
  } else if (change == "lose-checksum") {
    QVERIFY(QFile::remove(target + ".sha256"));
  } else if (change == "remove-archive") {
    QVERIFY(QFile::remove(target));
  }

  // Taken after the change, so that the test's own writes to an archive are not blamed on the
  // second run. A removed archive is recorded with inode 0.
  QMap<QString, FileState> before;
  for (const QString &name : QStringList{"A", "B", "C", "D"})
    before.insert(name, stateOf(repository + '/' + name + '/' + archive()));
  QStringList arguments{"--progress"};
  if (incremental)
    arguments << "--incremental";
  const DepotBuildResult second = harness::run(arguments + QStringList{plugins, repository});
  QVERIFY2(second.succeeded(), qPrintable(second.describe()));

  QStringList packedLines;
  // Takes the first word after the first ": ", so a line of the form "packed x: B y" gives B.
  for (const QString &line : second.outputLines())
    if (line.startsWith("packed "))
      packedLines << line.section(": ", 1).section(' ', 0, 0);
  QVERIFY2(packedLines == repacked, qPrintable(second.describe()));
  for (const QString &name : QStringList{"A", "B", "C", "D"}) {
    // A repacked archive must be a new file, not the old one overwritten, hence the inode. For a
    // kept one the inode, time and bytes must all be as before.
    const FileState now = stateOf(repository + '/' + name + '/' + archive());
    if (repacked.contains(name))
      QVERIFY2(now.inode != before.value(name).inode, qPrintable(name + " was not written anew"));
    else
      QVERIFY2(now == before.value(name), qPrintable(name + " was touched"));
  }
  QCOMPARE(checkRepository(repository), QString());
  // The catalogue is rebuilt from the libraries all the same.
  QByteArray catalogue = harness::readFile(repository + "/server.xml");
  harness::takeLastUpdate(catalogue);
  QCOMPARE(catalogue, firstCatalogue);
  // Guards the comparison above, which two empty catalogues would also pass.
  QVERIFY(catalogue.contains("Single Plugin"));
}

void TestChecksums::incrementalKeepsUnchangedCatalogueEntries_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("logLoaded"); // the library of folder Log loaded again

  // The library in folder Log leaves a log file when it is loaded, so each row can say whether the
  // second run loaded it. Rows that touch only folder A expect no load; rows that change Log
  // itself or make the manifest unusable do.
  const QStringList incremental{"--incremental"};
  QTest::newRow("nothing changed") << "" << incremental << false;
  QTest::newRow("nothing changed, 4 jobs") << "" << (incremental + QStringList{"--jobs", "4"}) << false;
  QTest::newRow("another folder's file touched") << "touch-other" << incremental << false;
  QTest::newRow("another folder's library replaced") << "replace-other" << incremental << false;
  QTest::newRow("the library touched") << "touch-library" << incremental << true;
  QTest::newRow("a file beside the library added") << "add" << incremental << true;
  QTest::newRow("another depotBuild release in the manifest") << "depotbuild-release" << incremental << true;
  QTest::newRow("another framework release in the manifest") << "framework-release" << incremental << true;
  QTest::newRow("a damaged manifest") << "damage" << incremental << true;
  QTest::newRow("a manifest cut short") << "truncate" << incremental << true;
  QTest::newRow("no manifest") << "remove" << incremental << true;
  QTest::newRow("without --incremental") << "" << QStringList() << true;
}

// A folder that did not change keeps its catalogue entries without its libraries being
// loaded, and the catalogue is byte for byte the one a full run writes.
void TestChecksums::incrementalKeepsUnchangedCatalogueEntries() {
  QFETCH(QString, change);
  QFETCH(QStringList, options);
  QFETCH(bool, logLoaded);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString plugins = work.filePath("plugins");
  const QString repository = work.filePath("repo");
  QString error;
  QVERIFY2(harness::makePluginFolders(plugins, {"A=single", "B=pair+dependent", "Log=loadlog", "Empty="}, &error),
           qPrintable(error));
  QVERIFY(harness::writeFile(plugins + "/A/share/notes.txt", "notes\n"));
  const QDateTime past = QDateTime::currentDateTime().addSecs(-7200);
  QVERIFY(setEveryFileModified(plugins, past));
  const QString log = work.filePath("load.log");
  QProcessEnvironment environment = harness::environment();
  // Passed to every run of this test, so each run that loads the library writes the same file.
  environment.insert("ORVIA_FIXTURE_LOAD_LOG", log);

  const DepotBuildResult first = harness::run({plugins, repository}, QString(), environment);
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  const QString manifest = repository + "/.depotbuild-manifest";
  QVERIFY(QFileInfo::exists(manifest));
  // Fails if the first run left no log. That proves the fixture reports its loading, without which
  // a missing log would mean nothing later on.
  QVERIFY(QFile::remove(log));

  if (change == "touch-other") {
    QVERIFY(setModified(plugins + "/A/share/notes.txt", past.addSecs(5)));
  } else if (change == "replace-other") {
    // QFile::copy does not overwrite an existing file, so the old library has to go first.
    QVERIFY(QFile::remove(plugins + "/A/lib/orvia/libsingle.so"));
    QVERIFY(QFile::copy(harness::fixtureLibrary("registersnothing"), plugins + "/A/lib/orvia/libsingle.so"));
  } else if (change == "touch-library") {
    QVERIFY(setModified(plugins + "/Log/lib/orvia/libloadlog.so", past.addSecs(5)));
  } else if (change == "add") {
    QVERIFY(harness::writeFile(plugins + "/Log/lib/orvia/README", "read me\n"));
  } else if (change == "depotbuild-release") {
    // The literal must be the line the builder writes; if it is not found, this fails. A new
    // release of the builder or the framework therefore needs these strings changed. The seal is
    // renewed, so the release line alone can make the run reject the manifest.
    QVERIFY(rewriteManifestLine(manifest, "depotbuild 4.3.0", "depotbuild 4.2.9"));
  } else if (change == "framework-release") {
    QVERIFY(rewriteManifestLine(manifest, "framework 4.3.0", "framework 4.4.0"));
  } else if (change == "damage") {
    QByteArray bytes = harness::readFile(manifest);
    // In the kept catalogue text of Log's plug-in, which the stamps do not cover.
    const int at = bytes.indexOf("\nplugin Logged ") + 17;
    // The searched text is 15 bytes long, so + 17 is the third byte after it. One bit is flipped
    // and the seal is left as it was, so the seal no longer matches.
    bytes[at] = char(bytes.at(at) ^ 0x01);
    QVERIFY(harness::writeFile(manifest, bytes));
  } else if (change == "truncate") {
    QFile file(manifest);
    // The seal line has 7 + 64 + 1 = 72 bytes, so cutting 30 leaves 42 of them: the entries are
    // whole, but the digest is incomplete.
    QVERIFY(file.resize(file.size() - 30));
  } else if (change == "remove") {
    QVERIFY(QFile::remove(manifest));
  }

  const DepotBuildResult second =
      harness::run(QStringList{"--progress"} + options + QStringList{plugins, repository}, QString(), environment);
  QVERIFY2(second.succeeded(), qPrintable(second.describe()));
  // Checked before the full run below, which uses the same environment and can write the log
  // again.
  QCOMPARE(QFileInfo::exists(log), logLoaded);
  QCOMPARE(checkRepository(repository), QString());

  // What a full run into a new repository writes from the same folders.
  const QString fresh = work.filePath("fresh");
  const DepotBuildResult full = harness::run({plugins, fresh}, QString(), environment);
  QVERIFY2(full.succeeded(), qPrintable(full.describe()));
  QByteArray expected = harness::readFile(fresh + "/server.xml");
  harness::takeLastUpdate(expected);
  // The catalogue names the repository folder as given.
  expected.replace(fresh.toUtf8(), repository.toUtf8());
  QByteArray catalogue = harness::readFile(repository + "/server.xml");
  harness::takeLastUpdate(catalogue);
  QCOMPARE(catalogue, expected);
  QVERIFY(catalogue.contains("Logged"));
  // The manifest of the second run serves a third one just as well.
  QVERIFY(QFile::remove(log) || !logLoaded);
  // The log had to be removed first, as the runs before may have written it. If none appears now,
  // the manifest written by the second run was good enough to load nothing, even in rows where
  // that run could not use the old one or was not incremental.
  const DepotBuildResult third = harness::run({"--incremental", plugins, repository}, QString(), environment);
  QVERIFY2(third.succeeded(), qPrintable(third.describe()));
  QVERIFY(!QFileInfo::exists(log));
}

void TestChecksums::incrementalWritesOnlyWhatChanged_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("platform");
  // Which of the repository's files the second run writes anew.
  QTest::addColumn<bool>("catalogueWritten");
  QTest::addColumn<bool>("indexWritten");
  QTest::addColumn<bool>("sumsWritten");
  QTest::newRow("nothing changed") << ""
                                   << "offscreen" << false << false << false;
  // No GUI application is made when no library loads, so no platform is needed either.
  QTest::newRow("nothing changed, no GUI platform to be had") << ""
                                                              << "orvia-no-such-platform" << false << false << false;
  QTest::newRow("a file touched: new archive, same entries") << "touch"
                                                             << "offscreen" << false << false << true;
  // A change of mode leaves size and modification time alone, so this row expects the mode to
  // count when a folder is compared with its last state.
  QTest::newRow("a file's mode changed") << "chmod"
                                         << "offscreen" << false << false << true;
  QTest::newRow("the library touched: loaded, same entries") << "touch-library"
                                                             << "offscreen" << false << false << true;
  // The catalogue contains the repository's name as given, so its text changes and the index has
  // to follow, while the archives and their sums stay.
  QTest::newRow("the repository named otherwise") << "other-name"
                                                  << "offscreen" << true << true << false;
  QTest::newRow("the catalogue edited") << "edit-catalogue"
                                        << "offscreen" << true << true << false;
  QTest::newRow("the index lost") << "remove-index"
                                  << "offscreen" << false << true << false;
  QTest::newRow("the index of other bytes") << "stale-index"
                                            << "offscreen" << false << true << false;
  QTest::newRow("an index of an earlier release, without the page's tables") << "older-index"
                                                                             << "offscreen" << false << true << false;
}

// A run that changes no catalogue entry leaves server.xml and its index as they are (bytes,
// inode and time, lastUpdate included); SHA256SUMS and the manifest change only with an archive.
void TestChecksums::incrementalWritesOnlyWhatChanged() {
  QFETCH(QString, change);
  QFETCH(QString, platform);
  QFETCH(bool, catalogueWritten);
  QFETCH(bool, indexWritten);
  QFETCH(bool, sumsWritten);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString plugins = work.filePath("plugins");
  const QString repository = work.filePath("repo");
  QString error;
  QVERIFY2(harness::makePluginFolders(plugins, {"A=single", "B=pair"}, &error), qPrintable(error));
  QVERIFY(harness::writeFile(plugins + "/A/share/notes.txt", "notes\n"));
  const QDateTime past = QDateTime::currentDateTime().addSecs(-7200);
  QVERIFY(setEveryFileModified(plugins, past));
  // The repository does not exist yet, so this also shows that --incremental works with nothing to
  // build on.
  const DepotBuildResult first = harness::run({"--incremental", plugins, repository});
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));

  const QString catalogue = repository + "/server.xml";
  const QString index = repository + "/server.xml.index.sqlite";
  const QString sums = repository + "/SHA256SUMS";
  QString destination = repository;
  if (change == "touch") {
    // Five seconds are more than the two-second step of the basic time field in a zip entry, so
    // the new archive differs and SHA256SUMS must change with it.
    QVERIFY(setModified(plugins + "/A/share/notes.txt", past.addSecs(5)));
  } else if (change == "chmod") {
    QVERIFY(QFile::setPermissions(plugins + "/A/share/notes.txt",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup));
  } else if (change == "touch-library") {
    QVERIFY(setModified(plugins + "/A/lib/orvia/libsingle.so", past.addSecs(5)));
  } else if (change == "other-name") {
    // The same directory under another spelling. The paths set above still reach the files that
    // the second run writes.
    destination = repository + "/.";
  } else if (change == "edit-catalogue") {
    // Only the case of one letter changes, so the size stays the same. The last check of the test
    // looks for the original spelling, which shows that the catalogue was written again.
    QVERIFY(harness::writeFile(catalogue, harness::readFile(catalogue).replace("Single Plugin", "Single plugin")));
  } else if (change == "remove-index") {
    QVERIFY(QFile::remove(index));
  } else if (change == "stale-index") {
    // A complete and valid index, but for a catalogue one byte longer, so only its header shows
    // that it does not belong to this server.xml.
    QVERIFY(harness::writeFile(work.filePath("other.xml"), harness::readFile(catalogue) + "\n"));
    QVERIFY2(CatalogueIndex::writeIndex(work.filePath("other.xml"), &error), qPrintable(error));
    // QFile::rename does not replace an existing file, so the old index is removed first.
    QVERIFY(QFile::remove(index));
    QVERIFY(QFile::rename(CatalogueIndex::indexPathFor(work.filePath("other.xml")), index));
  } else if (change == "older-index") {
    // The two indexes come before the tables, as dropTables needs. The header still matches the
    // catalogue, so only the lack of tables can tell the run to write the index anew.
    QVERIFY2(dropTables(index, {"newest", "dependencies_of", "days", "dependencies"}, &error), qPrintable(error));
  }
  // Taken after the change, so that the edits above do not count as writes of the second run. A
  // removed index is recorded with inode 0, so a new one shows as written.
  const FileState catalogueBefore = stateOf(catalogue);
  const FileState indexBefore = stateOf(index);
  const FileState sumsBefore = stateOf(sums);

  QProcessEnvironment environment = harness::environment();
  // Only the second run gets this platform; the first one had to load the libraries and ran with
  // the harness's own environment.
  environment.insert("QT_QPA_PLATFORM", platform);
  const DepotBuildResult second = harness::run({"--incremental", plugins, destination}, QString(), environment);
  QVERIFY2(second.succeeded(), qPrintable(second.describe()));
  // Any difference in inode, time or bytes counts as written, so replacing a file by an identical
  // copy fails a row that expects false.
  QCOMPARE(!(stateOf(catalogue) == catalogueBefore), catalogueWritten);
  QCOMPARE(!(stateOf(index) == indexBefore), indexWritten);
  QCOMPARE(!(stateOf(sums) == sumsBefore), sumsWritten);
  QCOMPARE(checkRepository(repository), QString());
  // The index always answers for the catalogue beside it.
  CatalogueIndex::Header header;
  QVERIFY2(CatalogueIndex::readHeader(index, &header, &error), qPrintable(error));
  // Read again after the second run, because the index must match the catalogue as it is now, in
  // size and in hash.
  const QByteArray bytes = harness::readFile(catalogue);
  QCOMPARE(header.size, qint64(bytes.size()));
  QCOMPARE(header.xxh3, CatalogueIndex::xxh3Hex(bytes));
  QVERIFY(bytes.contains("Single Plugin"));
}

void TestChecksums::jobsMustBeAPositiveNumber_data() {
  QTest::addColumn<QString>("jobs");
  QTest::newRow("zero") << "0";
  QTest::newRow("negative") << "-3";
  QTest::newRow("not a number") << "many";
}

void TestChecksums::jobsMustBeAPositiveNumber() {
  QFETCH(QString, jobs);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(harness::makePluginFolders(work.filePath("plugins"), {"A=single"}));
  const DepotBuildResult result = harness::run({"--jobs", jobs, work.filePath("plugins"), work.filePath("repo")});
  // The value must be rejected with exit code 2, not replaced by some default number of jobs.
  QVERIFY2(result.failedCleanly() && result.exitCode == 2, qPrintable(result.describe()));
  // value(0) gives an empty string if there are no error lines, so the test then fails with the
  // description instead of reading past the end. The first line has to name both the option and
  // the value given.
  QVERIFY2(result.errorLines().value(0).contains("--jobs") && result.errorLines().value(0).contains(jobs),
           qPrintable(result.describe()));
  // The plug-in folder itself is valid, so a missing archive shows that the run stopped before
  // packing.
  QVERIFY(!QFileInfo::exists(work.filePath("repo/A/" + archive())));
}

// Creates a QCoreApplication, so the test program itself needs no display. The include below it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestChecksums)
#include "tst_depotbuild_checksums.moc"
