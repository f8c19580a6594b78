#pragma once

#include <QByteArray>
#include <QString>

namespace minisign {

// A signature file's four lines: untrusted comment, Base64 of algorithm + key id + signature,
// trusted comment, Base64 of the global signature over signature and trusted comment.
class Signature {
public:
  static constexpr int SignatureSize = 64;

  bool parse(const QByteArray &text);
  QByteArray fileText() const;

  // "ED": over the BLAKE2b-512 hash of the file (minisign's default); "Ed": over the file itself.
  QByteArray algorithm;
  QByteArray keyId;
  QByteArray signature;
  QByteArray untrustedComment;
  QByteArray trustedComment;
  QByteArray globalSignature;

  QString errorString() const { return _error; }

private:
  QString _error;
};

} // namespace minisign
