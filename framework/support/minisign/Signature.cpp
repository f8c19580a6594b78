/*
 * Converts a signature between its four-line text and separate fields. parse fills the fields and
 * checks form only, never whether a signature is genuine. fileText joins the same fields back in
 * the same order, unchecked.
 */
#include "Signature.h"

#include "Base64Lines.h"

namespace minisign {

namespace {
const QByteArray UntrustedPrefix = "untrusted comment: ";
const QByteArray TrustedPrefix = "trusted comment: ";
} // namespace

bool Signature::parse(const QByteArray &text) {
  const QList<QByteArray> lines = textLines(text);
  if (lines.size() != 4) {
    _error = QStringLiteral("not a minisign signature (expected four lines, found %1)").arg(lines.size());
    return false;
  }
  if (!lines.at(0).startsWith(UntrustedPrefix) || !lines.at(2).startsWith(TrustedPrefix)) {
    _error = QStringLiteral("not a minisign signature (comment lines missing)");
    return false;
  }
  untrustedComment = lines.at(0).mid(UntrustedPrefix.size());
  trustedComment = lines.at(2).mid(TrustedPrefix.size());
  QByteArray raw;
  // 2 + 8 + 64 makes 74 bytes; with the exact size known, the cuts at 2 and 10 below cannot come
  // up short.
  if (!decodeBase64(lines.at(1), &raw) || raw.size() != 2 + 8 + SignatureSize) {
    _error = QStringLiteral("not a minisign signature (bad signature line)");
    return false;
  }
  algorithm = raw.left(2);
  keyId = raw.mid(2, 8);
  signature = raw.mid(10);
  if (algorithm != "ED" && algorithm != "Ed") {
    _error = QStringLiteral("unsupported signature algorithm");
    return false;
  }
  // By now the other fields are already overwritten, so after a failure here the object holds a
  // partly new signature.
  if (!decodeBase64(lines.at(3), &globalSignature) || globalSignature.size() != SignatureSize) {
    _error = QStringLiteral("not a minisign signature (bad global signature line)");
    return false;
  }
  return true;
}

QByteArray Signature::fileText() const {
  return UntrustedPrefix + untrustedComment + "\n" + (algorithm + keyId + signature).toBase64() + "\n" + TrustedPrefix +
         trustedComment + "\n" + globalSignature.toBase64() + "\n";
}

} // namespace minisign
