// orviaPlugins against a signed repository served by the real list.php and fetch.php: the round
// trip (add, list, install, update, verify, remove), unsigned repositories, and a hostile mirror
// whose every trick must leave the installed version byte for byte as it was.
#include "PhpServer.h"
#include "ProcessRunner.h"
#include "RepositoryFolder.h"
#include "SmallDisk.h"
#include "TlsTestServer.h"

#include <minisign/SecretKey.h>
#include <minisign/Signer.h>
#include <minisign/TrustedComment.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using orvtest::ProcessResult;
using orvtest::runProcess;

namespace {

const QString PluginName = QStringLiteral("Fixture Single");
// Path relative to the repository folder. The same text names the archive inside SHA256SUMS, so
// file and list entry always agree.
const QString Archive = QStringLiteral("fixplugin/data-winx86.zip");

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the caller.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below folder, relative name -> content hash: "byte for byte as it was".
QMap<QString, QByteArray> snapshot(const QString &folder) {
  // A QMap is sorted by key, so two snapshots compare equal whatever order the folder was walked
  // in.
  QMap<QString, QByteArray> files;
  // Hidden entries are included so that a leftover temporary file or folder shows up, and folders
  // so that an empty one does too.
  QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    const QString path = walk.next();
    // Folders get the mark "dir", which is three bytes long and can never equal a 32-byte SHA-256
    // value.
    files.insert(QDir(folder).relativeFilePath(path),
                 QFileInfo(path).isDir() ? QByteArray("dir")
                                         : QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256));
  }
  return files;
}

} // namespace

// Each case publishes a repository state with publish(), runs the client as a separate process
// through client(), and judges it by exit code, output and the files left on disk. The keys, the
// repository and the server are made once in initTestCase. init() gives every case and every data
// row a fresh client with release 1.0 installed.
class PluginClientTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void init();
  void roundTrip();
  void unsignedRepository();
  void hostileMirror_data();
  void hostileMirror();
  void truncatedDownloadIsResumed();
  void diskFillsDuringUnpack();
  void usageErrors_data();
  void usageErrors();

private:
  // What publish() is to put in the repository. Tests fill it by position, as in {"1.1", "good",
  // GOOD_LIBRARY, 0, 30, false}, so the order of the fields must not change.
  struct Publication {
    QString release = QStringLiteral("1.0");
    // Handed to the archive script, which builds the archive accordingly.
    QString twist = QStringLiteral("good");
    QString library = QStringLiteral(GOOD_LIBRARY);
    qint64 serial = 0; // 0: one more than the last
    // Counted from now; -1 gives a signature that expired a day ago.
    int validDays = 30;
    // If false, the repository is left without any SHA256SUMS.minisig.
    bool sign = true;
  };
  bool publish(const Publication &publication);
  ProcessResult client(const QStringList &arguments, const orvtest::RunOptions &options = {});
  QString path(const QString &name) const { return _dir.filePath(name); }
  QString pluginsFolder() const { return path("plugins"); }
  QString stateFolder() const { return path("state"); }

  QTemporaryDir _dir;
  RepositoryFolder _repository{QStringLiteral("repo")};
  // Created in initTestCase, once the scripts are deployed. Declared after _repository, so it is
  // destroyed before it.
  std::unique_ptr<PhpServer> _server;
  QString _url;
  // Serial of the last signed list. It is not reset between cases.
  qint64 _serial = 0;
};

// The scripts are deployed before the server starts on their folder, and the origin is read after
// the start, for both the site base URL and _url.
void PluginClientTest::initTestCase() {
  QVERIFY(_dir.isValid());
  // -G makes a key pair and -W leaves the secret key without a password, so publish() can load it
  // unattended.
  auto keys = runProcess(ORVIA_MINISIGN, {"-G", "-W", "-p", path("repository.pub"), "-s", path("repository.key")});
  QVERIFY2(keys.succeeded(), qPrintable(keys.describe()));
  // A second key pair whose public half is never given to the client. Only the "other-key" trick
  // signs with it.
  auto other = runProcess(ORVIA_MINISIGN, {"-G", "-W", "-p", path("other.pub"), "-s", path("other.key")});
  QVERIFY2(other.succeeded(), qPrintable(other.describe()));
  QVERIFY2(_repository.deployScripts(), qPrintable(_repository.errorString()));
  _server.reset(new PhpServer(_repository.documentRoot()));
  QVERIFY2(_server->start(), qPrintable(_server->errorString()));
  QVERIFY(_repository.setSiteBaseUrl(_server->origin()));
  _url = QString::fromLatin1(_server->origin() + _repository.urlPath());
}

// QtTest calls this before every test function and every data row, so no case sees what an earlier
// one installed.
void PluginClientTest::init() {
  // Each case starts from a fresh client and release 1.0 installed.
  QDir(stateFolder()).removeRecursively();
  QDir(pluginsFolder()).removeRecursively();
  // Some cases point the site base URL at another host, so it is set back before anything is
  // installed.
  QVERIFY(_repository.setSiteBaseUrl(_server->origin()));
  QVERIFY(publish(Publication()));
  // The state folder was just deleted, so the client has to learn the repository and its public
  // key again before it can install.
  auto added = client({"add", _url, "--key", path("repository.pub")});
  QVERIFY2(added.succeeded(), qPrintable(added.describe()));
  auto installed = client({"install", PluginName});
  QVERIFY2(installed.succeeded(), qPrintable(installed.describe()));
}

// Writes the catalogue, the archive, the hash list and the signature in this order, since the list
// needs the archive's bytes and the signature needs the list. Stops with false at the first
// failure and leaves what was already written.
bool PluginClientTest::publish(const Publication &publication) {
  const QByteArray xml = "<?xml version=\"1.0\"?>\n<server><plugins>"
                         "<plugin name=\"" +
                         PluginName.toUtf8() + "\" path=\"fixplugin\" category=\"Layout\" release=\"" +
                         publication.release.toUtf8() +
                         "\" orvia=\"" ORV_TEST_RELEASE "\"/>"
                         "</plugins></server>\n";
  if (!_repository.writeCatalogue(xml))
    return false;
  const QString archive = path("archive.zip");
  // Removes the previous archive, so that an old one can never be published in place of one the
  // script failed to write.
  QFile::remove(archive);
  auto made = runProcess("/usr/bin/python3",
                         {MAKE_ARCHIVE, publication.twist, archive, publication.library, publication.release});
  if (!made.succeeded()) {
    qWarning("%s", qPrintable(made.describe()));
    return false;
  }
  const QByteArray bytes = readFile(archive);
  if (!_repository.writeFile(Archive, bytes))
    return false;
  // One line as sha256sum writes it: the hash in hex, two spaces, the file name. The signature
  // below covers exactly these bytes.
  const QByteArray sums =
      QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "  " + Archive.toUtf8() + "\n";
  if (!_repository.writeFile("SHA256SUMS", sums))
    return false;
  // Must come before the return for unsigned publications. Otherwise the signature of the previous
  // list would remain beside the new one.
  QFile::remove(_repository.path() + "/SHA256SUMS.minisig");
  if (!publication.sign)
    return true;
  // With _serial at 7, the default 0 signs with 8, while an explicit 7 signs with 7 again. Later
  // publications count on from whichever was used.
  _serial = publication.serial > 0 ? publication.serial : _serial + 1;
  minisign::SecretKey key;
  if (!key.load(path("repository.key")))
    return false;
  // A minisign signature also covers its trusted comment, so serial and expiry cannot be changed
  // without breaking it.
  minisign::TrustedComment comment;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  comment.set("repository", "test");
  comment.set("serial", QString::number(_serial));
  comment.set("signed", now.toString(Qt::ISODate));
  comment.set("expires", now.addDays(publication.validDays).toString(Qt::ISODate));
  minisign::Signer signer(key);
  minisign::Signature signature;
  // The signature file is written only if signing succeeded.
  return signer.sign(sums, comment.text(), &signature) &&
         _repository.writeFile("SHA256SUMS.minisig", signature.fileText());
}

// The folders come first and the command with its own options after them. diskFillsDuringUnpack
// uses that order to name another plug-ins folder with a second --plugins.
ProcessResult PluginClientTest::client(const QStringList &arguments, const orvtest::RunOptions &options) {
  return runProcess(ORVIAPLUGINS, QStringList{"--state", stateFolder(), "--plugins", pluginsFolder()} + arguments,
                    options);
}

// Starts from the release 1.0 that init() installed and walks one plug-in through its whole life.
// Each step builds on the one before, so their order matters.
void PluginClientTest::roundTrip() {
  QVERIFY(QFileInfo(pluginsFolder() + "/fixplugin/lib/orvia/libfixture.so").isFile());
  auto listed = client({"list"});
  QVERIFY2(listed.succeeded(), qPrintable(listed.describe()));
  // The columns are name@release, category, repository URL and state, separated by tabs.
  QVERIFY2(listed.standardOutput.contains("Fixture Single@1.0\tLayout\t" + _url.toUtf8() + "\tinstalled"),
           qPrintable(listed.describe()));

  // Nothing new has been published yet, and an update with nothing to do must still count as
  // success.
  auto current = client({"update"});
  QVERIFY2(current.succeeded(), qPrintable(current.describe()));
  QVERIFY(current.standardOutput.contains("everything is up to date"));

  QVERIFY(publish({QStringLiteral("1.1")}));
  auto updated = client({"update"});
  QVERIFY2(updated.succeeded(), qPrintable(updated.describe()));
  QVERIFY2(updated.standardOutput.contains("updated Fixture Single@1.1"), qPrintable(updated.describe()));
  // The archive script was given the release number, so this text shows that the files themselves
  // were replaced and not just the record of them.
  QCOMPARE(readFile(pluginsFolder() + "/fixplugin/README.txt"), QByteArray("release 1.1\n"));

  // Verifying the untouched plug-in first shows that the later failure comes from the appended
  // line alone.
  auto verified = client({"verify"});
  QVERIFY2(verified.succeeded(), qPrintable(verified.describe()));
  QFile changed(pluginsFolder() + "/fixplugin/README.txt");
  QVERIFY(changed.open(QIODevice::Append));
  changed.write("tampered\n");
  changed.close();
  auto tampered = client({"verify", PluginName});
  QVERIFY2(tampered.failedCleanly(), qPrintable(tampered.describe()));
  QVERIFY(tampered.standardError.contains("orviaPlugins: Fixture Single: README.txt changed since it was installed"));

  auto removed = client({"remove", PluginName});
  QVERIFY2(removed.succeeded(), qPrintable(removed.describe()));
  QVERIFY(!QFileInfo::exists(pluginsFolder() + "/fixplugin"));
  // Hidden entries count too, so a leftover working folder would fail this.
  QCOMPARE(QDir(pluginsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// Listing an unsigned repository works and installing from it does not, unless --allow-unsigned is
// given.
void PluginClientTest::unsignedRepository() {
  // The last field turns signing off. publish() then returns before it touches _serial, so the
  // count does not move.
  QVERIFY(publish({QStringLiteral("1.1"), "good", GOOD_LIBRARY, 0, 30, false}));
  auto listed = client({"list"});
  QVERIFY2(listed.succeeded(), qPrintable(listed.describe()));
  QVERIFY(listed.standardOutput.contains("Fixture Single@1.1"));
  const auto before = snapshot(pluginsFolder());
  auto refused = client({"install", PluginName});
  QVERIFY2(refused.failedCleanly(), qPrintable(refused.describe()));
  QVERIFY2(refused.standardError.contains("publishes no signature"), qPrintable(refused.describe()));
  QCOMPARE(snapshot(pluginsFolder()), before);
  auto allowed = client({"--allow-unsigned", "install", PluginName});
  QVERIFY2(allowed.succeeded(), qPrintable(allowed.describe()));
  // Exactly one line on standard error: the permission replaces the refusal with one warning and
  // nothing else.
  QCOMPARE(allowed.errorLines().size(), 1);
  QVERIFY(allowed.errorLines().at(0).startsWith("orviaPlugins: warning: " + _url + " is not signed"));
  QCOMPARE(readFile(pluginsFolder() + "/fixplugin/README.txt"), QByteArray("release 1.1\n"));
}

// A trick is either an archive twist passed on to the script or a name that hostileMirror()
// handles itself. message is a part of the expected error text, so each row must be refused for
// its own reason and not just refused.
void PluginClientTest::hostileMirror_data() {
  QTest::addColumn<QString>("trick");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("message");
  const QStringList none;
  QTest::newRow("swapped archive") << "swap-archive" << none << "differs from the signed";
  QTest::newRow("swapped SHA256SUMS") << "swap-sums" << none << "signature verification failed";
  QTest::newRow("signed by another key") << "other-key" << none << "not a trusted key";
  QTest::newRow("old SHA256SUMS replayed") << "replay" << none << "an old list replayed";
  QTest::newRow("expired signature") << "expired" << none << "its signature expired";
  QTest::newRow("redirect to another host") << "redirect" << none << "neither the repository's site";
  QTest::newRow("entry with ..") << "dotdot" << none << "leaves the plug-in folder";
  QTest::newRow("absolute entry") << "absolute" << none << "is an absolute path";
  QTest::newRow("backslash entry") << "backslash" << none << "contains a backslash";
  QTest::newRow("drive letter entry") << "drive" << none << "starts with a drive letter";
  QTest::newRow("symbolic link entry") << "symlink" << none << "is a symbolic link";
  QTest::newRow("duplicate entry") << "duplicate" << none << "appears twice";
  QTest::newRow("encrypted entry") << "encrypted" << none << "is encrypted";
  QTest::newRow("zip bomb (ratio)") << "bomb" << none << "a zip bomb";
  // The archive itself is the good one; the low limit given on the command line is what stops it.
  QTest::newRow("total above --max-size")
      << "good" << QStringList{"--max-size", "100"} << "unpacks to more than 100 bytes";
  QTest::newRow("local header disagrees") << "crc" << none << "disagrees with the central directory";
  QTest::newRow("library the framework cannot load") << "unloadable" << none << "the framework cannot load the plug-in";
}

// Notes the installed state, publishes release 1.1 with one trick applied, and expects the install
// to be refused with nothing changed. The repository tricks are applied after publish(), so that
// everything except the altered piece is still consistent.
void PluginClientTest::hostileMirror() {
  QFETCH(QString, trick);
  QFETCH(QStringList, options);
  QFETCH(QString, message);
  const auto before = snapshot(pluginsFolder());
  const QByteArray stateBefore = readFile(stateFolder() + "/installed.json");
  // Makes sure that there is something to protect; two empty snapshots would also compare equal.
  QVERIFY(before.contains("fixplugin/README.txt"));

  Publication next{QStringLiteral("1.1")};
  if (trick == "unloadable")
    next.library = UNLOADABLE_LIBRARY;
  else if (trick != "swap-archive" && trick != "swap-sums" && trick != "other-key" && trick != "replay" &&
           trick != "expired" && trick != "redirect")
    next.twist = trick;
  if (trick == "expired")
    next.validDays = -1;
  if (trick == "replay") {
    // A newer list was accepted once; the mirror then serves an older, genuinely signed one.
    const qint64 old = _serial;
    // With old at 7, this publishes serial 12 and the install shows it to the client. The next
    // list is then signed with 7: a genuine signature, but a lower serial than the one already
    // accepted.
    QVERIFY(publish({QStringLiteral("1.0"), "good", GOOD_LIBRARY, old + 5}));
    QVERIFY(client({"install", PluginName}).succeeded());
    next.serial = old;
  }
  QVERIFY(publish(next));
  if (trick == "swap-archive") {
    QByteArray bytes = readFile(_repository.path() + "/" + Archive);
    // Flips one bit in the middle byte. The size stays the same and the signed list is untouched,
    // so only the archive's hash gives the change away.
    bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x20);
    QVERIFY(_repository.writeFile(Archive, bytes));
  } else if (trick == "swap-sums") {
    QByteArray sums = readFile(_repository.path() + "/SHA256SUMS");
    // Changes the first digit of the hash whatever it was, and to another valid hex digit, so the
    // list stays well formed and only its signature fails.
    sums[0] = sums.at(0) == 'a' ? 'b' : 'a';
    QVERIFY(_repository.writeFile("SHA256SUMS", sums));
  } else if (trick == "other-key") {
    minisign::SecretKey key;
    QVERIFY(key.load(path("other.key")));
    minisign::Signer signer(key);
    minisign::Signature signature;
    // The signature is correct for this list, with a high serial and a distant expiry, so the key
    // is the only thing left to object to.
    QVERIFY(signer.sign(readFile(_repository.path() + "/SHA256SUMS"), "serial=99 expires=2099-01-01T00:00:00Z",
                        &signature));
    QVERIFY(_repository.writeFile("SHA256SUMS.minisig", signature.fileText()));
  } else if (trick == "redirect") {
    // Sends the archive download to a host that the client was not told about. The .invalid domain
    // is reserved and never resolves, and init() sets the base URL back.
    QVERIFY(_repository.setSiteBaseUrl("http://mirror.invalid"));
  }
  const auto snapshotAfterPublish = snapshot(pluginsFolder());
  QCOMPARE(snapshotAfterPublish, snapshot(pluginsFolder()));

  auto refused = client(options + QStringList{"install", PluginName});
  QVERIFY2(refused.failedCleanly(), qPrintable(refused.describe()));
  // 1 stands for a refused operation; usageErrors() expects 2 for a wrong command line.
  QCOMPARE(refused.exitCode, 1);
  QVERIFY2(refused.standardError.startsWith("orviaPlugins: "), qPrintable(refused.describe()));
  QVERIFY2(refused.standardError.contains(message.toUtf8()), qPrintable(refused.describe()));
  // The previous version byte for byte, nothing beside it, no download left.
  if (trick != "replay")
    QCOMPARE(snapshot(pluginsFolder()), before);
  // The replay row skips the snapshot comparison because its own install in between rewrote the
  // folder after the snapshot was taken. This check and the next two apply to it as well.
  QVERIFY(QFileInfo::exists(pluginsFolder() + "/fixplugin/lib/orvia/libfixture.so"));
  // Exactly one entry, hidden ones included, so a half-unpacked folder left beside the plug-in
  // would show.
  QCOMPARE(QDir(pluginsFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
           QStringList{"fixplugin"});
  QCOMPARE(QDir(stateFolder() + "/downloads").entryList(QDir::Files | QDir::Hidden), QStringList());
  if (trick != "replay")
    QCOMPARE(readFile(stateFolder() + "/installed.json"), stateBefore);
  // _dir is the parent of the plug-ins folder, so this is where a file that climbs out of that
  // folder could land.
  QVERIFY(!QFileInfo::exists(_dir.path() + "/escaped.txt"));
}

// Runs the same install twice against a mirror in this process. The first run gets half the
// archive and fails, and the second must ask for the missing half only.
void PluginClientTest::truncatedDownloadIsResumed() {
  // The archives come from a mirror at the site base URL, which cuts the first answer short.
  TlsTestServer mirror;
  mirror.setPlainText(true);
  mirror.setCloseAfterAnswer(true);
  QVERIFY(mirror.listen(QHostAddress::LocalHost));
  const QByteArray mirrorOrigin = "http://127.0.0.1:" + QByteArray::number(mirror.serverPort());
  QVERIFY(publish({QStringLiteral("1.1")}));
  const QByteArray full = readFile(_repository.path() + "/" + Archive);
  // Integer division: an archive of 1001 bytes is cut after 500.
  const int half = full.size() / 2;
  // The Range value of each request in order, empty if the request had none.
  QList<QByteArray> ranges;
  mirror.setHandler([&](const TlsTestServer::Request &request) {
    const QList<QByteArray> lines = request.head.split('\n');
    QByteArray range;
    for (const QByteArray &line : lines) {
      // Header names may come in any letter case. mid(6) drops "range:", and trimmed() removes the
      // space and the "\r" that splitting at "\n" leaves behind.
      if (line.toLower().startsWith("range:"))
        range = line.mid(6).trimmed();
    }
    ranges.append(range);
    if (range.isEmpty()) {
      // Promises the whole archive, sends half of it and hangs up.
      return QByteArray("HTTP/1.1 200 OK\r\nContent-Length: ") + QByteArray::number(full.size()) +
             "\r\nConnection: close\r\n\r\n" + full.left(half);
    }
    // From "bytes=500-" this skips the six characters of "bytes=" and reads up to the dash, giving
    // 500.
    const qint64 from = range.mid(6, range.indexOf('-') - 6).toLongLong();
    // The last position in Content-Range is inclusive, hence size - 1. For 1001 bytes resumed at
    // 500 the header reads "bytes 500-1000/1001" and the body has 501 bytes.
    return TlsTestServer::httpResponse(206, "Partial Content", full.mid(int(from)),
                                       {"Content-Range: bytes " + QByteArray::number(from) + "-" +
                                        QByteArray::number(full.size() - 1) + "/" + QByteArray::number(full.size())});
  });
  QVERIFY(_repository.setSiteBaseUrl(mirrorOrigin));
  // Names the mirror as the site base URL. It has another origin than the repository, and the
  // redirect row shows that an unknown one is refused.
  auto added = client({"add", _url, "--site-base-url", QString::fromLatin1(mirrorOrigin)});
  QVERIFY2(added.succeeded(), qPrintable(added.describe()));
  const auto before = snapshot(pluginsFolder());

  orvtest::RunOptions serving;
  // The mirror lives in this process, so its events must be handled while the client runs, or it
  // would never answer.
  serving.serveEvents = true;
  auto cut = client({"install", PluginName}, serving);
  QVERIFY2(cut.failedCleanly(), qPrintable(cut.describe()));
  QVERIFY2(cut.standardError.contains("run again to resume"), qPrintable(cut.describe()));
  QCOMPARE(snapshot(pluginsFolder()), before);
  // Unlike the refusals in hostileMirror(), an interrupted download keeps its partial file, since
  // the next run continues from it.
  QCOMPARE(QDir(stateFolder() + "/downloads").entryList(QDir::Files).size(), 1);

  auto resumed = client({"install", PluginName}, serving);
  QVERIFY2(resumed.succeeded(), qPrintable(resumed.describe()));
  // Exactly two requests: the first for the whole file, the second from the cut onwards,
  // "bytes=500-" in the example of 1001 bytes. Starting over would show up as a second empty
  // entry.
  QCOMPARE(ranges, (QList<QByteArray>{QByteArray(), "bytes=" + QByteArray::number(half) + "-"}));
  QCOMPARE(readFile(pluginsFolder() + "/fixplugin/README.txt"), QByteArray("release 1.1\n"));
  QCOMPARE(QDir(stateFolder() + "/downloads").entryList(QDir::Files | QDir::Hidden), QStringList());
}

// Only the plug-ins folder is on the small disk. The state folder with its downloads is not, so
// the download can finish and the shortage hits the unpacking.
void PluginClientTest::diskFillsDuringUnpack() {
  if (!SmallDisk::inPrivateMountNamespace())
    QSKIP("needs a private mount namespace (the test's variant through private-mount-namespace)");
  // A plug-ins folder on a small disk of its own, release 1.0 installed on it.
  const QString small = path("small");
  QVERIFY(QDir().mkpath(small));
  SmallDisk disk;
  // 8 << 20 is 8 MiB for the whole disk; the filler below leaves 512 << 10 bytes of it, which is
  // 512 KiB.
  QVERIFY2(disk.mount(small, 8 << 20), qPrintable(disk.errorString()));
  QVERIFY(publish({QStringLiteral("1.0")}));
  auto first = client({"--plugins", small, "install", PluginName});
  QVERIFY2(first.succeeded(), qPrintable(first.describe()));
  // Taken before the filler exists and compared only after it is released, so the filler is in
  // neither snapshot.
  const auto before = snapshot(small);
  QVERIFY(disk.fillLeaving(512 << 10));

  // The "large" archive has to need more room than the filler left, or the install would succeed.
  QVERIFY(publish({QStringLiteral("1.1"), "large"}));
  auto refused = client({"--plugins", small, "install", PluginName});
  QVERIFY2(refused.failedCleanly(), qPrintable(refused.describe()));
  QVERIFY2(refused.standardError.contains("cannot write"), qPrintable(refused.describe()));
  QVERIFY2(refused.standardError.contains("nothing installed"), qPrintable(refused.describe()));
  QVERIFY(disk.releaseFiller());
  auto after = snapshot(small);
  QCOMPARE(after, before);
  QCOMPARE(QDir(stateFolder() + "/downloads").entryList(QDir::Files | QDir::Hidden), QStringList());
}

// client() puts its folder options in front, so even the "no command" row passes those to the
// program.
void PluginClientTest::usageErrors_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("no command") << QStringList{};
  QTest::newRow("unknown command") << QStringList{"frobnicate"};
  QTest::newRow("add without URL") << QStringList{"add"};
  // An unsupported scheme counts as a wrong command line, not as a failed download.
  QTest::newRow("add ftp URL") << QStringList{"add", "ftp://example.test/repo"};
  QTest::newRow("install without name") << QStringList{"install"};
  // "list" alone would be valid, so the unknown option is what has to be rejected.
  QTest::newRow("unknown option") << QStringList{"--password", "x", "list"};
}

void PluginClientTest::usageErrors() {
  QFETCH(QStringList, arguments);
  auto result = client(arguments);
  // The normal exit is checked along with the code, so a crash cannot pass for a usage error.
  QVERIFY2(result.exitedNormally() && result.exitCode == 2, qPrintable(result.describe()));
  QVERIFY(result.standardError.startsWith("orviaPlugins: "));
}

// Provides an event loop without widgets, which the mirror in truncatedDownloadIsResumed needs.
QTEST_GUILESS_MAIN(PluginClientTest)
#include "tst_pluginclient.moc"
