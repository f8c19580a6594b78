// Our signatures against Debian's minisign, both ways, through real key and signature files.
#include "ProcessRunner.h"

#include <minisign/PublicKey.h>
#include <minisign/SecretKey.h>
#include <minisign/Signature.h>
#include <minisign/Signer.h>
#include <minisign/Verifier.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using orvtest::runProcess;

namespace {

// Locks the "locked" key pair: initTestCase() types it to the tool, and the tests hand the same
// bytes to unlock().
const QByteArray Password = "correct horse";

// Gives an empty array when the file cannot be opened, so a file that is missing looks like an
// empty one and shows up as a failed parse or comparison in the caller.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. A short write counts as failure, and the bytes are flushed when the
// QFile goes out of scope, before the caller starts the tool on them.
bool writeFile(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// initTestCase() makes three key pairs and one SHA256SUMS that the tests share through the
// temporary folder. No test may change those files: tampering works on copies in memory and writes
// them under names of its own. Functions ending in _data supply the rows for the test of the same
// name.
class MinisignInterop : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void minisignVerifiesOurs_data();
  void minisignVerifiesOurs();
  void weVerifyMinisigns();
  void tamperingIsRefused_data();
  void tamperingIsRefused();
  void wrongPasswordIsRefused();
  void keyTextAndFileAgree();
  void keyIdIsPrintedAsMinisignDoes_data();
  void keyIdIsPrintedAsMinisignDoes();

private:
  QString path(const QString &name) const { return _dir.filePath(name); }
  // Deleted with its contents, keys included, when the test object is destroyed.
  QTemporaryDir _dir;
};

void MinisignInterop::initTestCase() {
  QVERIFY(_dir.isValid());
  // -W makes a key without a password, so the tool asks nothing and needs no standard input.
  auto plain = runProcess(ORVIA_MINISIGN, {"-G", "-W", "-p", path("plain.pub"), "-s", path("plain.key")});
  QVERIFY2(plain.succeeded(), qPrintable(plain.describe()));
  orvtest::RunOptions withPassword;
  // The tool asks for a new password and then for its confirmation, hence two identical lines.
  withPassword.standardInput = Password + "\n" + Password + "\n";
  auto locked = runProcess(ORVIA_MINISIGN, {"-G", "-p", path("locked.pub"), "-s", path("locked.key")}, withPassword);
  QVERIFY2(locked.succeeded(), qPrintable(locked.describe()));
  // A second valid pair that signs nothing here; it plays the wrong key in tamperingIsRefused().
  auto other = runProcess(ORVIA_MINISIGN, {"-G", "-W", "-p", path("other.pub"), "-s", path("other.key")});
  QVERIFY2(other.succeeded(), qPrintable(other.describe()));
  QVERIFY(writeFile(path("SHA256SUMS"), "0123  a/data-winx86.zip\n"));
}

void MinisignInterop::minisignVerifiesOurs_data() {
  QTest::addColumn<QString>("key");
  QTest::addColumn<QByteArray>("password");
  QTest::newRow("unencrypted key (-W)") << "plain" << QByteArray();
  QTest::newRow("password-protected key") << "locked" << Password;
}

void MinisignInterop::minisignVerifiesOurs() {
  QFETCH(QString, key);
  QFETCH(QByteArray, password);
  minisign::SecretKey secret;
  QVERIFY2(secret.load(path(key + ".key")), qPrintable(secret.errorString()));
  // The password column doubles as the expectation: an empty one means the key must not ask for
  // any.
  QCOMPARE(secret.needsPassword(), !password.isEmpty());
  // Called for the unencrypted key as well, with an empty password, and must succeed there too.
  QVERIFY2(secret.unlock(password), qPrintable(secret.errorString()));
  minisign::PublicKey published;
  QVERIFY(published.load(path(key + ".pub")));
  // The public key derived from the secret key file must equal the one the tool wrote to the .pub
  // file.
  QCOMPARE(secret.publicKey().text(), published.text());

  minisign::Signer signer(secret);
  minisign::Signature signature;
  const QByteArray comment = "repository=Test serial=3 signed=2026-12-21T17:00:00Z";
  QVERIFY2(signer.signFile(path("SHA256SUMS"), comment, &signature), qPrintable(signer.errorString()));
  // Without -x the tool looks for the signature beside the data under the same name plus .minisig,
  // so this name is not free to change.
  QVERIFY(writeFile(path("SHA256SUMS.minisig"), signature.fileText()));
  auto verified = runProcess(ORVIA_MINISIGN, {"-Vm", path("SHA256SUMS"), "-p", path(key + ".pub")});
  QVERIFY2(verified.succeeded(), qPrintable(verified.describe()));
  // Success alone would not show that the comment arrived intact, so the tool's printed copy is
  // compared too.
  QVERIFY(verified.standardOutput.contains("Trusted comment: " + comment));
}

void MinisignInterop::weVerifyMinisigns() {
  // -x keeps this signature away from SHA256SUMS.minisig, which minisignVerifiesOurs() writes, and
  // -t replaces the tool's default trusted comment with a known one.
  auto signedByTool = runProcess(ORVIA_MINISIGN, {"-Sm", path("SHA256SUMS"), "-s", path("plain.key"), "-x",
                                                  path("tool.minisig"), "-t", "repository=Tool serial=9"});
  QVERIFY2(signedByTool.succeeded(), qPrintable(signedByTool.describe()));
  minisign::Signature signature;
  QVERIFY2(signature.parse(readFile(path("tool.minisig"))), qPrintable(signature.errorString()));
  QCOMPARE(signature.trustedComment, QByteArray("repository=Tool serial=9"));
  minisign::PublicKey key;
  QVERIFY(key.load(path("plain.pub")));
  minisign::Verifier verifier({key});
  // Both entry points are checked on the same content: one reads the file itself, the other gets
  // the bytes.
  QVERIFY2(verifier.verifyFile(path("SHA256SUMS"), signature), qPrintable(verifier.errorString()));
  QVERIFY2(verifier.verify(readFile(path("SHA256SUMS")), signature), qPrintable(verifier.errorString()));
}

// The tamper column picks the one thing to change, and message is a part of the error that must
// result. A changed file and a changed signature fail the same check, so they share a message.
void MinisignInterop::tamperingIsRefused_data() {
  QTest::addColumn<QString>("tamper");
  QTest::addColumn<QString>("message");
  QTest::newRow("flipped byte in the file") << "file"
                                            << "not the one that was signed";
  QTest::newRow("flipped byte in the signature") << "signature"
                                                 << "not the one that was signed";
  QTest::newRow("wrong key") << "key"
                             << "not a trusted key";
  QTest::newRow("altered trusted comment") << "comment"
                                           << "altered trusted comment";
}

void MinisignInterop::tamperingIsRefused() {
  QFETCH(QString, tamper);
  QFETCH(QString, message);
  auto signedByTool = runProcess(ORVIA_MINISIGN, {"-Sm", path("SHA256SUMS"), "-s", path("plain.key"), "-x",
                                                  path("t.minisig"), "-t", "repository=Tool serial=9"});
  QVERIFY2(signedByTool.succeeded(), qPrintable(signedByTool.describe()));
  QByteArray data = readFile(path("SHA256SUMS"));
  minisign::Signature signature;
  QVERIFY(signature.parse(readFile(path("t.minisig"))));
  QString keyName = "plain";
  // Exactly one input changes per row. For "file" the first byte '0' (0x30) becomes '1' (0x31);
  // for "key" the data and signature stay valid and only the public key differs; the last branch
  // turns serial=9 into serial=99 without signing again.
  if (tamper == "file")
    data[0] = char(data.at(0) ^ 1);
  else if (tamper == "signature")
    signature.signature[5] = char(signature.signature.at(5) ^ 1);
  else if (tamper == "key")
    keyName = "other";
  else
    signature.trustedComment = "repository=Tool serial=99";

  minisign::PublicKey key;
  QVERIFY(key.load(path(keyName + ".pub")));
  minisign::Verifier verifier({key});
  QVERIFY(!verifier.verify(data, signature));
  QVERIFY2(verifier.errorString().contains(message), qPrintable(verifier.errorString()));

  // The tool refuses the same files.
  QVERIFY(writeFile(path("t.data"), data));
  // Written from the altered Signature object, so the tool sees the same change as our verifier,
  // under the name it looks for by default.
  QVERIFY(writeFile(path("t.data.minisig"), signature.fileText()));
  auto tool = runProcess(ORVIA_MINISIGN, {"-Vm", path("t.data"), "-p", path(keyName + ".pub")});
  QVERIFY2(tool.failedCleanly(), qPrintable(tool.describe()));
}

// The failed attempt must leave the key locked and name both the cause and the key file; the same
// object is then unlocked, so a failure may not spoil the loaded key.
void MinisignInterop::wrongPasswordIsRefused() {
  minisign::SecretKey secret;
  QVERIFY(secret.load(path("locked.key")));
  QVERIFY(!secret.unlock("wrong"));
  QVERIFY2(secret.errorString().contains("wrong password"), qPrintable(secret.errorString()));
  QVERIFY(secret.errorString().contains("locked.key"));
  QVERIFY(!secret.isUnlocked());
  // A later right password still opens it.
  QVERIFY2(secret.unlock(Password), qPrintable(secret.errorString()));
}

// parse() has to accept both the whole .pub file and the bare key text. The second key never saw
// the file's comment line, so fileText() can match the file only by rebuilding that line from the
// key itself.
void MinisignInterop::keyTextAndFileAgree() {
  const QByteArray file = readFile(path("plain.pub"));
  minisign::PublicKey fromFile;
  QVERIFY(fromFile.parse(file));
  minisign::PublicKey fromText;
  QVERIFY(fromText.parse(fromFile.text()));
  QCOMPARE(fromText.keyId(), fromFile.keyId());
  QCOMPARE(fromText.fileText(), file);
  minisign::PublicKey broken;
  // '!' is outside the base64 alphabet, so decoding must fail.
  QVERIFY(!broken.parse("RWQ!notbase64"));
}

// The id is given as 16 hex digits, highest byte first. Leading zeros are dropped digit by digit,
// not byte by byte: 0D64... prints 15 digits, 0064... prints 14, and zero still prints one.
void MinisignInterop::keyIdIsPrintedAsMinisignDoes_data() {
  QTest::addColumn<QByteArray>("keyIdBigEndianHex");
  QTest::addColumn<QString>("printed");
  QTest::newRow("no leading zero") << QByteArray("D644AE12D6B262A1") << "D644AE12D6B262A1";
  QTest::newRow("one leading zero") << QByteArray("0D644AE12D6B262A") << "D644AE12D6B262A";
  QTest::newRow("a leading zero byte") << QByteArray("00644AE12D6B262A") << "644AE12D6B262A";
  QTest::newRow("all zeros") << QByteArray("0000000000000000") << "0";
}

// minisign prints the id with printf's plain %X; a key file we write must match its own byte for byte.
void MinisignInterop::keyIdIsPrintedAsMinisignDoes() {
  QFETCH(QByteArray, keyIdBigEndianHex);
  QFETCH(QString, printed);
  QByteArray keyId = QByteArray::fromHex(keyIdBigEndianHex);
  // The key stores its id lowest byte first, so D6 44 ... 62 A1 must be passed as A1 62 ... 44 D6.
  std::reverse(keyId.begin(), keyId.end());
  // The 32 bytes are filler of an Ed25519 public key's length; only the id matters here.
  const auto key = minisign::PublicKey::fromParts(keyId, QByteArray(32, '\x11'));
  QCOMPARE(key.keyIdText(), printed);
  QVERIFY(key.fileText().startsWith("untrusted comment: minisign public key " + printed.toLatin1() + "\n"));
}

QTEST_GUILESS_MAIN(MinisignInterop)
#include "tst_minisign_interop.moc"
