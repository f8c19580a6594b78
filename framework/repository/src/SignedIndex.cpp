/*
 * Turns a SHA256SUMS list into a map from file name to hash, with or without proof of its origin.
 * verify() checks the signature, then the serial and expiry in its trusted comment, and reads the
 * list's lines only after all of these pass; readUnsigned() goes straight to the lines. _signed
 * becomes true only at the end of a successful verify(), while _serial, _name and _expires may
 * already hold the values of a refused list.
 */
#include <orv/SignedIndex.h>

#include <minisign/PublicKey.h>
#include <minisign/Signature.h>
#include <minisign/TrustedComment.h>
#include <minisign/Verifier.h>

namespace orv {

bool SignedIndex::readLines(const QByteArray &sums) {
  _hashes.clear();
  int number = 0;
  for (const QByteArray &line : sums.split('\n')) {
    ++number;
    // A final newline makes split() return an empty last item. Blank lines are skipped but still
    // counted, so the number in an error matches the text.
    if (line.isEmpty())
      continue;
    // sha256sum's format: 64 hex digits, two spaces (or space and '*'), the name.
    if (line.size() < 67 || (line.at(65) != ' ' && line.at(65) != '*') || line.at(64) != ' ') {
      _error = QStringLiteral("SHA256SUMS line %1 is not in sha256sum's format").arg(number);
      return false;
    }
    // Upper-case digits are accepted but stored in lower case, the form toHex() produces.
    const QByteArray hash = line.left(64).toLower();
    for (char c : hash) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        _error = QStringLiteral("SHA256SUMS line %1 is not in sha256sum's format").arg(number);
        return false;
      }
    }
    // Bytes 0 to 63 are the hash, 64 and 65 the separator, and the name starts at 66; hence the
    // minimum of 67 bytes for a line.
    _hashes.insert(QString::fromUtf8(line.mid(66)), hash);
  }
  return true;
}

bool SignedIndex::readUnsigned(const QByteArray &sums) {
  _signed = false;
  return readLines(sums);
}

bool SignedIndex::verify(const QByteArray &sums, const QByteArray &signatureText, const QStringList &keyTexts,
                         qint64 lastSerial, const QDateTime &now) {
  _signed = false;
  QList<minisign::PublicKey> keys;
  for (const QString &text : keyTexts) {
    minisign::PublicKey key;
    // A key that does not parse is skipped, so one bad entry does not keep the others from being
    // tried.
    if (key.parse(text.toLatin1()))
      keys.append(key);
  }
  minisign::Signature signature;
  if (!signature.parse(signatureText)) {
    _error = QStringLiteral("SHA256SUMS.minisig: %1").arg(signature.errorString());
    return false;
  }
  minisign::Verifier verifier(keys);
  if (!verifier.verify(sums, signature)) {
    _error = QStringLiteral("SHA256SUMS: %1").arg(verifier.errorString());
    return false;
  }
  // The comment's fields are used only after the verifier has accepted the signature.
  minisign::TrustedComment comment;
  if (!comment.parse(signature.trustedComment)) {
    _error = QStringLiteral("SHA256SUMS.minisig: %1").arg(comment.errorString());
    return false;
  }
  bool numeric = false;
  _serial = comment.value("serial").toLongLong(&numeric);
  if (!numeric || _serial < 0) {
    _error = QStringLiteral("SHA256SUMS.minisig: the signed comment carries no serial");
    return false;
  }
  _name = comment.value("repository");
  _expires = QDateTime::fromString(comment.value("expires"), Qt::ISODate);
  if (!_expires.isValid()) {
    _error = QStringLiteral("SHA256SUMS.minisig: the signed comment carries no expiry");
    return false;
  }
  // An equal serial passes, so the same list can be read again: after 7 was accepted, 7 is fine
  // and 6 is refused.
  if (_serial < lastSerial) {
    _error = QStringLiteral("refusing SHA256SUMS with serial %1: serial %2 was accepted before (an old list replayed)")
                 .arg(_serial)
                 .arg(lastSerial);
    return false;
  }
  if (_expires < now) {
    _error =
        QStringLiteral("refusing SHA256SUMS: its signature expired on %1").arg(_expires.toUTC().toString(Qt::ISODate));
    return false;
  }
  if (!readLines(sums))
    return false;
  _signed = true;
  return true;
}

} // namespace orv
