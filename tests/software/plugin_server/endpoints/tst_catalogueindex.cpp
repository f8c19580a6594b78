// The compiled catalogue index: its checksum is PHP's, and the endpoints use it only
// while it belongs to the server.xml beside it; anything else answers from server.xml.

#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

#include "CatalogueIndex.h"

#include <sqlite3.h>
#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "ProcessRunner.h"
#include "RepositoryFolder.h"

namespace {

// Sets up small repositories with made-up catalogues, places a genuine, altered or damaged index
// beside server.xml, and compares the whole body of list.php with the listing expected. The
// central device is an index whose entries differ from those in server.xml, so the body shows
// which of the two was read. belongingIndexIsUsed proves that such an index is taken when its
// claims fit, which gives the cases expecting server.xml their meaning. The other tests check the
// checksum against PHP, text that needs escaping, and a failed index write.
const QByteArray query = "/list.php?os=win&arch=x86&orvia=4.3";

// The release is fixed to the one in the query above, so whether an entry is listed depends on its
// archive: "a" needs a/data-winx86.zip in the repository.
CatalogueEntry plugin(const QString &name, const QString &path, const QString &desc = QStringLiteral("d")) {
  return entry({{"name", name}, {"path", path}, {"category", "Import"}, {"desc", desc}, {"orvia", "4.3"}});
}

// What PHP itself prints for hash('xxh3') of these bytes.
QByteArray phpXxh3(const QByteArray &bytes) {
  // On failure it returns a message in place of a checksum. The comparison in checksumIsPhps then
  // fails and shows that message as the actual reason.
  QTemporaryFile file;
  // The flush matters because PHP opens the file by name and would miss bytes still held in this
  // process's buffer.
  if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
    return "cannot write the input";
  orvtest::RunOptions options;
  options.timeoutMs = 30000;
  // The file name travels as a separate argument, so it needs no quoting inside the PHP code.
  const orvtest::ProcessResult php = orvtest::runProcess(
      PhpServer::executable(), {"-r", "echo hash_file('xxh3', $argv[1]);", file.fileName()}, options);
  if (!php.finished)
    return "php did not finish";
  return php.standardOutput;
}

// An earlier release's index of these entries.
QByteArray legacyIndexOf(const Catalogue &catalogue) {
  QByteArray text;
  QString error;
  if (!CatalogueIndex::legacyIndexText(catalogueXml(catalogue), &text, &error))
    qWarning("%s", qPrintable(error));
  return text;
}

// Runs SQL on an index file; false with a warning when it fails.
bool changeIndex(const QString &path, const QByteArray &sql) {
  sqlite3 *db = nullptr;
  // Opened without the create flag, so a wrong path is an error instead of a new empty database.
  bool ok = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // SQLite normally hands out a handle even when opening fails, and the error text is read from
  // it. Only when memory runs out is the handle null.
  if (!ok)
    qWarning("%s", db ? sqlite3_errmsg(db) : "out of memory");
  // Needed after a failed open too, since the handle still has to be released; closing a null
  // handle does nothing.
  sqlite3_close(db);
  return ok;
}

// The index of one catalogue, claiming the size and checksums of another:
// used as it is only by endpoints that trust it without looking.
QByteArray forgedIndex(const Catalogue &content, const QByteArray &claimedXml) {
  // The index is made by the real writer in a folder of its own and only its header row is altered
  // afterwards, so apart from the claims it is a valid index. The folder disappears on return,
  // which is why the bytes are read out first.
  QTemporaryDir folder;
  const QString xml = folder.filePath(QStringLiteral("server.xml"));
  QFile file(xml);
  if (!file.open(QIODevice::WriteOnly) || file.write(catalogueXml(content)) < 0)
    return QByteArray();
  // Closing writes out the buffered bytes before writeIndex reads the file by name.
  file.close();
  QString error;
  if (!CatalogueIndex::writeIndex(xml, &error)) {
    qWarning("%s", qPrintable(error));
    return QByteArray();
  }
  const QString index = CatalogueIndex::indexPathFor(xml);
  // Size and both checksums are replaced together, so no single one gives the index away. The
  // values are digits and hex text, so they can be joined into the SQL without escaping.
  if (!changeIndex(index, "UPDATE catalogue SET size = " + QByteArray::number(claimedXml.size()) + ", xxh3 = '" +
                              CatalogueIndex::xxh3Hex(claimedXml) + "', md5 = '" +
                              QCryptographicHash::hash(claimedXml, QCryptographicHash::Md5).toHex() + "'"))
    return QByteArray();
  QFile forged(index);
  return forged.open(QIODevice::ReadOnly) ? forged.readAll() : QByteArray();
}

// Works in whole seconds and sets the access time as well.
bool setModificationTime(const QString &path, qint64 seconds) {
  struct utimbuf times {};
  times.actime = seconds;
  times.modtime = seconds;
  return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

// Returns -1 if the file cannot be examined.
qint64 modificationTime(const QString &path) {
  struct stat info {};
  return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_mtime) : -1;
}

} // namespace

class CatalogueIndexTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;

private slots:
  void checksumIsPhps_data();
  void checksumIsPhps();
  void belongingIndexIsUsed();
  void indexThatDoesNotBelongIsNotUsed_data();
  void indexThatDoesNotBelongIsNotUsed();
  void textNeedingEscapes();
  void writeIsAtomic();
};

void CatalogueIndexTest::checksumIsPhps_data() {
  QTest::addColumn<QByteArray>("bytes");
  QByteArray large;
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  quint32 state = 12345;
  // The extra 17 bytes keep the length, 5242897, from being a multiple of a power-of-two block, so
  // the hash also has to handle a partial last block.
  for (int i = 0; i < 5 * 1024 * 1024 + 17; ++i) {
    state = state * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    large += char(state >> 24);
  }
  QTest::newRow("empty") << QByteArray();
  QTest::newRow("one byte") << QByteArray("a");
  // The length is given because the text starts with a nul byte, where a plain C string would end.
  QTest::newRow("nul and high bytes") << QByteArray("\0\xff\x80 x", 5);
  // XXH3 handles inputs of up to 240 bytes with separate code, so this is the longest input on
  // that path.
  QTest::newRow("240 bytes (short-input path)") << QByteArray(240, 'q');
  QTest::newRow("a catalogue") << catalogueXml({plugin("Alpha", "a"), plugin("Beta", "b")});
  QTest::newRow("5 MiB") << large;
}

void CatalogueIndexTest::checksumIsPhps() {
  QFETCH(QByteArray, bytes);
  const QByteArray ours = CatalogueIndex::xxh3Hex(bytes);
  // A 64-bit hash is 16 hex digits, leading zeros included; dropping them would make some
  // checksums differ from PHP's.
  QCOMPARE(ours.size(), 16);
  QCOMPARE(ours, phpXxh3(bytes));
}

// The positive control of the cases below: an index that claims the bytes that are
// there is believed, even though the answer it gives differs from server.xml's.
void CatalogueIndexTest::belongingIndexIsUsed() {
  RepositoryFolder repository;
  const QByteArray xml = catalogueXml({plugin("Alpha", "a")});
  // Both archives exist, so neither entry can be missing for lack of a file. server.xml lists
  // Alpha and the forged index lists Beta while claiming the size and checksums of that
  // server.xml.
  QVERIFY2(repository.deployScripts() && repository.writeCatalogue(xml) &&
               repository.writeFile("a/data-winx86.zip", "z") && repository.writeFile("b/data-winx86.zip", "z") &&
               repository.writeFile(CatalogueIndex::indexFileName(), forgedIndex({plugin("Beta", "b")}, xml)),
           qPrintable(repository.errorString()));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer answer = _http.get(server.url(query));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expectedListing({plugin("Beta", "b")}));
}

enum class Change {
  SameSizeOldMtime,
  Replaced,
  UploadedAfter,
  CutShort,
  NotADatabase,
  NoHeader,
  WrongVersion,
  NotOurs,
  ArchiveGone,
  LegacyLeftBehind
};
// Lets Qt Test store the enum in its data table. The macro has to stand at global scope, after the
// complete type.
Q_DECLARE_METATYPE(Change)

void CatalogueIndexTest::indexThatDoesNotBelongIsNotUsed_data() {
  QTest::addColumn<Change>("change");
  QTest::newRow("server.xml edited to the same size, old mtime put back") << Change::SameSizeOldMtime;
  QTest::newRow("server.xml replaced by another file") << Change::Replaced;
  QTest::newRow("server.xml uploaded after the index") << Change::UploadedAfter;
  QTest::newRow("index cut short") << Change::CutShort;
  QTest::newRow("index is not a database") << Change::NotADatabase;
  QTest::newRow("index without its header") << Change::NoHeader;
  QTest::newRow("index of another format version") << Change::WrongVersion;
  QTest::newRow("index is not ours") << Change::NotOurs;
  QTest::newRow("archive of an indexed entry removed") << Change::ArchiveGone;
  // An earlier release's index that claims these bytes but lists other entries.
  QTest::newRow("earlier release's index left behind") << Change::LegacyLeftBehind;
}

// Starts from a repository with a genuine, matching index, applies one change and then asks
// list.php once. Expected is what server.xml and the archives say after the change.
void CatalogueIndexTest::indexThatDoesNotBelongIsNotUsed() {
  QFETCH(Change, change);
  RepositoryFolder repository;
  const Catalogue before{plugin("Alpha", "a"), plugin("Gamma", "g")};
  const QByteArray xml = catalogueXml(before);
  // The archive of "b" is there although the first catalogue does not list it. Some cases add such
  // an entry, and a forged index that was wrongly used would show Beta instead of hiding it for
  // lack of a file.
  QVERIFY2(repository.deployScripts() && repository.writeFile("server.xml", xml) &&
               repository.writeFile("a/data-winx86.zip", "z") && repository.writeFile("b/data-winx86.zip", "z") &&
               repository.writeFile("g/data-winx86.zip", "z"),
           qPrintable(repository.errorString()));
  const QString catalogue = repository.path() + QStringLiteral("/server.xml");
  QString error;
  QVERIFY2(CatalogueIndex::writeIndex(catalogue, &error), qPrintable(error));
  QFile indexFile(CatalogueIndex::indexPathFor(catalogue));
  QVERIFY(indexFile.open(QIODevice::ReadOnly));
  const QByteArray index = indexFile.readAll();
  indexFile.close();

  // Stays as it is for the cases that touch only the index, where the answer must be that of the
  // unchanged server.xml.
  Catalogue expected = before;
  switch (change) {
  case Change::SameSizeOldMtime: {
    const qint64 mtime = modificationTime(catalogue);
    // "Alpha" with "a" becomes "Alphb" with "b", so the file keeps its length; with the old time
    // put back, only the content tells the two apart.
    expected = {plugin("Alphb", "b"), plugin("Gamma", "g")};
    const QByteArray edited = catalogueXml(expected);
    // Guards the case itself: with a different length it would no longer test what its name says.
    QCOMPARE(edited.size(), xml.size());
    QVERIFY(repository.writeFile("server.xml", edited));
    QVERIFY(setModificationTime(catalogue, mtime));
    break;
  }
  case Change::Replaced: {
    expected = {plugin("Gamma", "g")};
    QVERIFY(repository.writeFile("server.xml.new", catalogueXml(expected)));
    // QFile::rename does not overwrite, so the old file has to go first.
    QVERIFY(QFile::remove(catalogue));
    QVERIFY(QFile::rename(catalogue + ".new", catalogue));
    break;
  }
  case Change::UploadedAfter:
    expected = {plugin("Alpha", "a"), plugin("Beta", "b"), plugin("Gamma", "g")};
    QVERIFY(repository.writeFile("server.xml", catalogueXml(expected)));
    break;
  case Change::CutShort:
    // The first half still begins like a database, so the damage may show only when the contents
    // are read.
    QVERIFY(repository.writeFile(CatalogueIndex::indexFileName(), index.left(index.size() / 2)));
    break;
  case Change::NotADatabase:
    // If this file were run as PHP, the word it echoes would appear in the body and break the
    // comparison.
    QVERIFY(repository.writeFile(CatalogueIndex::indexFileName(), "<?php\necho 'leak';\nreturn 'server.xml';\n"));
    break;
  case Change::NoHeader:
    // Starts from a forged index whose claims fit, so the missing table is the only reason to
    // reject it. The next two cases do the same with the version and the format name.
    QVERIFY(repository.writeFile(CatalogueIndex::indexFileName(), forgedIndex({plugin("Beta", "b")}, xml)));
    QVERIFY(changeIndex(CatalogueIndex::indexPathFor(catalogue), "DROP TABLE catalogue"));
    break;
  case Change::WrongVersion:
    QVERIFY(repository.writeFile(CatalogueIndex::indexFileName(), forgedIndex({plugin("Beta", "b")}, xml)));
    QVERIFY(changeIndex(CatalogueIndex::indexPathFor(catalogue), "UPDATE catalogue SET version = 3"));
    break;
  case Change::NotOurs:
    QVERIFY(repository.writeFile(CatalogueIndex::indexFileName(), forgedIndex({plugin("Beta", "b")}, xml)));
    QVERIFY(
        changeIndex(CatalogueIndex::indexPathFor(catalogue), "UPDATE catalogue SET format = 'someone-elses-index'"));
    break;
  case Change::LegacyLeftBehind: {
    // Removes the current index so that the earlier one is the only index left beside server.xml.
    QVERIFY(QFile::remove(CatalogueIndex::indexPathFor(catalogue)));
    QByteArray legacy = legacyIndexOf({plugin("Beta", "b")});
    QByteArray claimed;
    QVERIFY(CatalogueIndex::legacyIndexText(xml, &claimed, &error));
    static const QRegularExpression header(QStringLiteral("'size' => \\d+,\\n'checksums' => array\\([^)]*\\)"));
    // Takes the size and checksum block from a genuine earlier index of this server.xml and puts
    // it into the one that lists Beta. Its claims then fit, and Beta in the answer would mean that
    // the old file had been read.
    legacy = QString::fromUtf8(legacy).replace(header, header.match(QString::fromUtf8(claimed)).captured(0)).toUtf8();
    QVERIFY(repository.writeFile(CatalogueIndex::legacyIndexFileName(), legacy));
    break;
  }
  case Change::ArchiveGone:
    // Index and server.xml still agree here, so the entry can only drop out if the archive is
    // looked for when the request is answered. Gamma stays because its archive does.
    QVERIFY(QFile::remove(repository.path() + QStringLiteral("/a/data-winx86.zip")));
    expected = {plugin("Gamma", "g")};
    break;
  }

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer answer = _http.get(server.url(query));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expectedListing(expected));
}

// Quotes, backslashes and PHP's own syntax in catalogue text end up as data.
void CatalogueIndexTest::textNeedingEscapes() {
  // The texts try to end a PHP string, finish on a backslash, insert variables, and open or close
  // a PHP tag. The last description holds U+2028, written as its UTF-8 bytes.
  const Catalogue catalogue{plugin("It's \\ done", "a", "'); echo 'x'; //"),
                            plugin("Tail\\", "b", "\\'\\\\' $x {$y} ?>"),
                            plugin("<?php", "c", QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xe2\x80\xa8"))};
  RepositoryFolder repository;
  QVERIFY2(repository.deployScripts() && repository.writeFile("server.xml", catalogueXml(catalogue)) &&
               repository.writeFile("a/data-winx86.zip", "z") && repository.writeFile("b/data-winx86.zip", "z") &&
               repository.writeFile("c/data-winx86.zip", "z"),
           qPrintable(repository.errorString()));
  QString error;
  QVERIFY2(CatalogueIndex::writeIndex(repository.path() + QStringLiteral("/server.xml"), &error), qPrintable(error));
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));

  const HttpAnswer listing = _http.get(server.url(query));
  QCOMPARE(listing.status, 200);
  QCOMPARE(listing.body, expectedListing(catalogue));
  // Quotes and the wildcards of SQL's LIKE in a name filter are text to find.
  for (const QByteArray &name : {QByteArray("it%27s"), QByteArray("%22"), QByteArray("%25"), QByteArray("_"),
                                 QByteArray("s%20%5C"), QByteArray("%3C%3Fp"), QByteArray("l%5C")}) {
    // The names are already percent-encoded. "%25" and "_" are wildcards in LIKE and would list
    // all three entries if passed on as such, but no name contains them, so the expected listing
    // is empty. "l%5C" has to find only the name ending in a backslash.
    const HttpAnswer filtered = _http.get(server.url(query + "&name=" + name));
    QCOMPARE(filtered.status, 200);
    const QString needle = QUrl::fromPercentEncoding(name).toLower();
    Catalogue expected;
    for (const CatalogueEntry &entry : catalogue)
      if (entry.value(QStringLiteral("name")).toLower().contains(needle))
        expected.append(entry);
    QCOMPARE(filtered.body, expectedListing(expected));
  }
}

// A failed write names the index and leaves the previous one in place.
void CatalogueIndexTest::writeIsAtomic() {
  RepositoryFolder repository;
  QVERIFY(repository.writeFile("server.xml", catalogueXml({plugin("Alpha", "a")})));
  const QString catalogue = repository.path() + QStringLiteral("/server.xml");
  QString error;
  QVERIFY2(CatalogueIndex::writeIndex(catalogue, &error), qPrintable(error));
  QFile before(CatalogueIndex::indexPathFor(catalogue));
  QVERIFY(before.open(QIODevice::ReadOnly));
  // Kept as bytes, so that even a rewrite with equivalent content would be noticed below.
  const QByteArray previous = before.readAll();
  before.close();

  // Two opened elements that are not closed, so reading the catalogue must fail after a good index
  // already exists.
  QVERIFY(repository.writeFile("server.xml", "<server><plugins>"));
  QVERIFY(!CatalogueIndex::writeIndex(catalogue, &error));
  // The fault lies in server.xml, but the message must also say which index was not written.
  QVERIFY2(error.contains(CatalogueIndex::indexPathFor(catalogue)), qPrintable(error));
  QVERIFY2(error.contains(QStringLiteral("not well-formed")), qPrintable(error));
  QFile after(CatalogueIndex::indexPathFor(catalogue));
  QVERIFY(after.open(QIODevice::ReadOnly));
  QCOMPARE(after.readAll(), previous);
  // Just server.xml and its index, as no scripts were deployed here; a temporary file left by the
  // failed write would make it three.
  QCOMPARE(QDir(repository.path()).entryList(QDir::Files).size(), 2);
}

QTEST_GUILESS_MAIN(CatalogueIndexTest)
#include "tst_catalogueindex.moc"
