/*
 * Converts Ed25519 public keys between minisign's text and their parts. parse() cuts the 42
 * decoded bytes into algorithm, key id and key, and text() joins the same parts again. load() and
 * fileText() add the file and its comment line around these two.
 */
#include "PublicKey.h"

#include "Base64Lines.h"

#include <QFile>

namespace minisign {

QString keyIdHex(const QByteArray &keyId) {
  QByteArray reversed;
  // Reversing puts the most significant byte first: the id bytes 34 12 00 00 00 00 00 00 become
  // 0000000000001234 and are shown as "1234".
  for (int i = keyId.size() - 1; i >= 0; --i)
    reversed.append(keyId.at(i));
  // minisign prints the id as a plain hex number, without leading zeros.
  QByteArray hex = reversed.toHex().toUpper();
  // Stops at one digit, so an id of zero is shown as "0".
  while (hex.size() > 1 && hex.startsWith('0'))
    hex.remove(0, 1);
  return QString::fromLatin1(hex);
}

bool PublicKey::parse(const QByteArray &text) {
  // Cleared first, so isValid() is false after a failed parse instead of describing an earlier
  // key.
  _keyId.clear();
  _key.clear();
  const QList<QByteArray> lines = textLines(text.trimmed());
  QByteArray line;
  if (lines.size() == 1) {
    line = lines.at(0);
  } else if (lines.size() == 2 && lines.at(0).startsWith("untrusted comment:")) {
    line = lines.at(1);
  } else {
    _error = QStringLiteral("not a minisign public key (expected one Base64 line, or a comment line and one)");
    return false;
  }
  QByteArray raw;
  if (!decodeBase64(line, &raw) || raw.size() != 2 + KeyIdSize + KeySize) {
    _error = QStringLiteral("not a minisign public key (bad Base64 or length)");
    return false;
  }
  if (raw.left(2) != "Ed") {
    _error = QStringLiteral("unsupported public key algorithm (only Ed25519 keys are known)");
    return false;
  }
  _keyId = raw.mid(2, KeyIdSize);
  _key = raw.mid(2 + KeyIdSize, KeySize);
  return true;
}

bool PublicKey::load(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    _error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  // 4096 bytes is ample, since the key itself takes 56 Base64 characters.
  if (!parse(file.read(4096))) {
    _error = QStringLiteral("%1: %2").arg(path, _error);
    return false;
  }
  return true;
}

QString PublicKey::keyIdText() const { return keyIdHex(_keyId); }

QByteArray PublicKey::text() const { return (QByteArray("Ed") + _keyId + _key).toBase64(); }

QByteArray PublicKey::fileText() const {
  return "untrusted comment: minisign public key " + keyIdText().toLatin1() + "\n" + text() + "\n";
}

// Takes the parts unchecked; isValid() still looks at the key's length, but not at the id's.
PublicKey PublicKey::fromParts(const QByteArray &keyId, const QByteArray &key) {
  PublicKey publicKey;
  publicKey._keyId = keyId;
  publicKey._key = key;
  return publicKey;
}

} // namespace minisign
