// The memo of server.xml's checksum that spares the endpoints hashing the whole
// catalogue on every request without APCu: it is kept per file identity in a
// private folder, and an edited, replaced or other file never meets it.

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CatalogueIndex.h"

#include "Catalogue.h"
#include "HttpGetter.h"
#include "PhpServer.h"
#include "RepositoryFolder.h"

namespace {

const QByteArray query = "/list.php?os=win&arch=x86&orvia=4.3";

CatalogueEntry plugin(const QString &name, const QString &path) {
  return entry({{"name", name}, {"path", path}, {"category", "Import"}, {"desc", "d"}, {"orvia", "4.3"}});
}

const Catalogue indexed{plugin("Alpha", "a"), plugin("Gamma", "g")};
// The same size as indexed, another entry.
const Catalogue edited{plugin("Alphb", "b"), plugin("Gamma", "g")};

QString memoFolder(const QTemporaryDir &memoRoot) { return memoRoot.path() + QStringLiteral("/memo"); }

// The one memo file of server.xml at catalogue, as the scripts name it.
QString memoFileOf(const QString &memoFolder, const QString &catalogue) {
  const QByteArray real = QFileInfo(catalogue).canonicalFilePath().toUtf8();
  return memoFolder + QStringLiteral("/catalogue-") +
         QString::fromLatin1(QCryptographicHash::hash(real, QCryptographicHash::Md5).toHex()) + QStringLiteral(".memo");
}

QByteArray readAll(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What PHP's serialize() writes for the identity that the scripts key a memo by.
QByteArray identityOf(const QString &catalogue) {
  struct stat info {};
  if (::stat(QFile::encodeName(catalogue).constData(), &info) != 0)
    return QByteArray();
  const QByteArray real = QFileInfo(catalogue).canonicalFilePath().toUtf8();
  const auto number = [](qint64 value) { return "i:" + QByteArray::number(value) + ';'; };
  return "a:7:{i:0;s:" + QByteArray::number(real.size()) + ":\"" + real + "\";i:1;" + number(qint64(info.st_dev)) +
         "i:2;" + number(qint64(info.st_ino)) + "i:3;" + number(qint64(info.st_size)) + "i:4;" +
         number(qint64(info.st_mtime)) + "i:5;" + number(qint64(info.st_ctime)) + "i:6;s:4:\"xxh3\";}";
}

bool modificationTime(const QString &path, struct timespec *when) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0)
    return false;
  *when = info.st_mtim;
  return true;
}

bool setModificationTime(const QString &path, const struct timespec &when) {
  const struct timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A file's times have whole seconds for the scripts: they remember the checksum
// only of a file that has been still for two of them.
void waitUntilStill() { QThread::msleep(2200); }

} // namespace

class ChecksumMemoTest : public QObject {
  Q_OBJECT

private:
  HttpGetter _http;

private slots:
  void memoIsMadeAndUsed();
  void memoNeverMeetsAnotherFile_data();
  void memoNeverMeetsAnotherFile();
  void damagedMemoIsMadeAnew_data();
  void damagedMemoIsMadeAnew();
  void memoIsTrustedOnlyInAPrivateFolder_data();
  void memoIsTrustedOnlyInAPrivateFolder();
};

// A repository whose server.xml has its index beside it and whose scripts keep
// their memo below memoRoot; its archives a, b and g exist.
bool makeRepository(RepositoryFolder &repository, const QTemporaryDir &memoRoot, const Catalogue &catalogue) {
  QString error;
  return repository.deployScripts() &&
         repository.writeFile(QStringLiteral("pluginserver-settings.php"),
                              "<?php\n$checksum_memo_folder = '" + memoFolder(memoRoot).toUtf8() + "';\n") &&
         repository.writeFile(QStringLiteral("server.xml"), catalogueXml(catalogue)) &&
         repository.writeFile(QStringLiteral("a/data-winx86.zip"), "z") &&
         repository.writeFile(QStringLiteral("b/data-winx86.zip"), "z") &&
         repository.writeFile(QStringLiteral("g/data-winx86.zip"), "z") &&
         CatalogueIndex::writeIndex(repository.path() + QStringLiteral("/server.xml"), &error);
}

// The memo holds the file's identity and its checksum, in a folder of the user's
// own; an answer from it is the answer from the index.
void ChecksumMemoTest::memoIsMadeAndUsed() {
  QTemporaryDir memoRoot;
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository, memoRoot, indexed), qPrintable(repository.errorString()));
  const QString catalogue = repository.path() + QStringLiteral("/server.xml");
  waitUntilStill();
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  QCOMPARE(_http.get(server.url(query)).body, expectedListing(indexed));

  const QString memo = memoFileOf(memoFolder(memoRoot), catalogue);
  QCOMPARE(readAll(memo), identityOf(catalogue) + '\n' + CatalogueIndex::xxh3Hex(catalogueXml(indexed)));
  QCOMPARE(QFileInfo(memoFolder(memoRoot)).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                             QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
           QFile::Permissions());
  QCOMPARE(QDir(memoFolder(memoRoot)).entryList(QDir::Files | QDir::Hidden).size(), 1);
  QCOMPARE(_http.get(server.url(query)).body, expectedListing(indexed));
}

enum class Change { EditedInPlace, Replaced, WrittenAnew, AnotherFile };
Q_DECLARE_METATYPE(Change)

void ChecksumMemoTest::memoNeverMeetsAnotherFile_data() {
  QTest::addColumn<Change>("change");
  QTest::newRow("server.xml edited in place, same size, same mtime") << Change::EditedInPlace;
  QTest::newRow("server.xml replaced by a file of the same size and mtime") << Change::Replaced;
  QTest::newRow("server.xml deleted and written anew, same size and mtime") << Change::WrittenAnew;
  QTest::newRow("the memo of another repository's server.xml") << Change::AnotherFile;
}

// After the memo is made, server.xml changes in ways that keep its size and mtime;
// the index beside it is then stale and must not be used.
void ChecksumMemoTest::memoNeverMeetsAnotherFile() {
  QFETCH(Change, change);
  QTemporaryDir memoRoot;
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository, memoRoot, indexed), qPrintable(repository.errorString()));
  const QString catalogue = repository.path() + QStringLiteral("/server.xml");
  struct timespec mtime {};
  QVERIFY(modificationTime(catalogue, &mtime));
  waitUntilStill();
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  QCOMPARE(_http.get(server.url(query)).body, expectedListing(indexed));
  const QString memo = memoFileOf(memoFolder(memoRoot), catalogue);
  QVERIFY(QFileInfo::exists(memo));

  const QByteArray editedXml = catalogueXml(edited);
  QCOMPARE(editedXml.size(), catalogueXml(indexed).size());
  RepositoryFolder other;
  QString asked = catalogue;
  switch (change) {
  case Change::EditedInPlace:
    QVERIFY(writeAll(catalogue, editedXml));
    QVERIFY(setModificationTime(catalogue, mtime));
    break;
  case Change::Replaced:
    QVERIFY(writeAll(catalogue + QStringLiteral(".new"), editedXml));
    QVERIFY(setModificationTime(catalogue + QStringLiteral(".new"), mtime));
    QVERIFY(::rename(QFile::encodeName(catalogue + QStringLiteral(".new")).constData(),
                     QFile::encodeName(catalogue).constData()) == 0);
    break;
  case Change::WrittenAnew:
    // The file system may well hand the freed inode number to the new file.
    QVERIFY(QFile::remove(catalogue));
    QVERIFY(writeAll(catalogue, editedXml));
    QVERIFY(setModificationTime(catalogue, mtime));
    break;
  case Change::AnotherFile: {
    // Another repository: the index of the first one beside a server.xml of the
    // same size and mtime, and the first one's memo under its own memo's name.
    QVERIFY2(makeRepository(other, memoRoot, edited), qPrintable(other.errorString()));
    asked = other.path() + QStringLiteral("/server.xml");
    QVERIFY(QFile::remove(CatalogueIndex::indexPathFor(asked)));
    QVERIFY(QFile::copy(CatalogueIndex::indexPathFor(catalogue), CatalogueIndex::indexPathFor(asked)));
    QVERIFY(setModificationTime(asked, mtime));
    QVERIFY(QFile::copy(memo, memoFileOf(memoFolder(memoRoot), asked)));
    break;
  }
  }
  PhpServer otherServer(other.documentRoot());
  PhpServer &answering = change == Change::AnotherFile ? otherServer : server;
  if (change == Change::AnotherFile)
    QVERIFY2(otherServer.start(), qPrintable(otherServer.errorString()));
  const HttpAnswer answer = _http.get(answering.url(query));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expectedListing(edited));
  // Once still, the new file is remembered with its own checksum.
  waitUntilStill();
  QCOMPARE(_http.get(answering.url(query)).body, expectedListing(edited));
  QCOMPARE(readAll(memoFileOf(memoFolder(memoRoot), asked)),
           identityOf(asked) + '\n' + CatalogueIndex::xxh3Hex(editedXml));
}

enum class Damage { CutShort, Garbage, ChecksumCut, Empty };
Q_DECLARE_METATYPE(Damage)

void ChecksumMemoTest::damagedMemoIsMadeAnew_data() {
  QTest::addColumn<Damage>("damage");
  QTest::newRow("cut short in the identity") << Damage::CutShort;
  QTest::newRow("bytes that are no memo") << Damage::Garbage;
  QTest::newRow("checksum cut short") << Damage::ChecksumCut;
  QTest::newRow("empty") << Damage::Empty;
}

// A damaged memo is never an error: the catalogue is hashed and the memo written anew.
void ChecksumMemoTest::damagedMemoIsMadeAnew() {
  QFETCH(Damage, damage);
  QTemporaryDir memoRoot;
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository, memoRoot, indexed), qPrintable(repository.errorString()));
  const QString catalogue = repository.path() + QStringLiteral("/server.xml");
  waitUntilStill();
  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  QCOMPARE(_http.get(server.url(query)).body, expectedListing(indexed));
  const QString memo = memoFileOf(memoFolder(memoRoot), catalogue);
  const QByteArray made = readAll(memo);
  QVERIFY(!made.isEmpty());

  QByteArray damaged;
  switch (damage) {
  case Damage::CutShort:
    damaged = made.left(made.indexOf('\n') / 2);
    break;
  case Damage::Garbage:
    damaged = QByteArray("\0\xff<?php echo 'x'; ?>\n", 21);
    break;
  case Damage::ChecksumCut:
    damaged = made.left(made.size() - 3);
    break;
  case Damage::Empty:
    break;
  }
  QVERIFY(writeAll(memo, damaged));
  const HttpAnswer answer = _http.get(server.url(query));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expectedListing(indexed));
  QCOMPARE(readAll(memo), made);
}

enum class Folder { Private, OthersMayWrite, OthersMayRead, Link };
Q_DECLARE_METATYPE(Folder)

void ChecksumMemoTest::memoIsTrustedOnlyInAPrivateFolder_data() {
  QTest::addColumn<Folder>("folder");
  QTest::addColumn<bool>("trusted");
  QTest::newRow("a folder of the user's own") << Folder::Private << true;
  QTest::newRow("a folder others may write") << Folder::OthersMayWrite << false;
  QTest::newRow("a folder others may enter") << Folder::OthersMayRead << false;
  QTest::newRow("a link to a folder of the user's own") << Folder::Link << false;
}

// A memo that claims the stale index's checksum for the edited server.xml's very
// identity: read from a folder of the user's own it is believed (no hashing, the
// point of the memo), from anywhere else it is never read.
void ChecksumMemoTest::memoIsTrustedOnlyInAPrivateFolder() {
  QFETCH(Folder, folder);
  QFETCH(bool, trusted);
  QTemporaryDir memoRoot;
  RepositoryFolder repository;
  QVERIFY2(makeRepository(repository, memoRoot, indexed), qPrintable(repository.errorString()));
  const QString catalogue = repository.path() + QStringLiteral("/server.xml");
  QVERIFY(writeAll(catalogue, catalogueXml(edited)));

  const QString configured = memoFolder(memoRoot);
  const QString real = folder == Folder::Link ? memoRoot.path() + QStringLiteral("/real") : configured;
  QVERIFY(QDir().mkpath(real));
  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
  if (folder == Folder::OthersMayWrite)
    permissions |=
        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup;
  if (folder == Folder::OthersMayRead)
    permissions |= QFile::ReadOther | QFile::ExeOther;
  QVERIFY(QFile::setPermissions(real, permissions));
  if (folder == Folder::Link)
    QVERIFY(QFile::link(real, configured));
  QVERIFY(writeAll(memoFileOf(real, catalogue),
                   identityOf(catalogue) + '\n' + CatalogueIndex::xxh3Hex(catalogueXml(indexed))));

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer answer = _http.get(server.url(query));
  QCOMPARE(answer.status, 200);
  QCOMPARE(answer.body, expectedListing(trusted ? indexed : edited));
}

QTEST_GUILESS_MAIN(ChecksumMemoTest)
#include "tst_checksummemo.moc"
