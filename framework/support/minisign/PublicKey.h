#pragma once

#include <QByteArray>
#include <QString>

namespace minisign {

// An Ed25519 public key as minisign writes it: "Ed", an 8-byte key id, 32 key bytes, in Base64,
// either alone (the key's text) or as the second line of a public key file.
class PublicKey {
public:
  static constexpr int KeyIdSize = 8;
  static constexpr int KeySize = 32;

  // Accepts a whole public key file or the Base64 line alone.
  bool parse(const QByteArray &text);
  bool load(const QString &path);
  bool isValid() const { return _key.size() == KeySize; }

  QByteArray keyId() const { return _keyId; }
  QByteArray keyBytes() const { return _key; }
  // The key id as minisign prints it (hex of the id read as a little-endian number).
  QString keyIdText() const;
  // The Base64 line, the key's text.
  QByteArray text() const;
  // The two-line file minisign writes.
  QByteArray fileText() const;

  static PublicKey fromParts(const QByteArray &keyId, const QByteArray &key);
  QString errorString() const { return _error; }

private:
  QByteArray _keyId;
  QByteArray _key;
  QString _error;
};

QString keyIdHex(const QByteArray &keyId);

} // namespace minisign
