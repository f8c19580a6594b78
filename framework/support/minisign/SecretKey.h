#pragma once

#include "PublicKey.h"

#include <QByteArray>
#include <QString>

namespace minisign {

// A minisign secret key file, unencrypted (minisign -G -W) or protected with a password through
// scrypt as minisign does. The key bytes live in locked memory and are wiped on destruction.
class SecretKey {
public:
  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey &) = delete;
  SecretKey &operator=(const SecretKey &) = delete;

  // Reads the file; whether it needs a password is known afterwards.
  bool load(const QString &path);
  bool parse(const QByteArray &text);
  bool needsPassword() const { return _encrypted; }
  // Decrypts the key with the password (no-op for an unencrypted key). A wrong password fails the
  // key's checksum.
  bool unlock(const QByteArray &password);
  bool isUnlocked() const { return _unlocked; }

  QByteArray keyId() const;
  // The Ed25519 secret key (libsodium's 64-byte form); valid only once unlocked.
  const unsigned char *keyBytes() const { return _keyNum + KeyIdSize; }
  PublicKey publicKey() const;
  QString errorString() const { return _error; }

private:
  static constexpr int KeyIdSize = 8;
  static constexpr int SecretSize = 64;
  static constexpr int ChecksumSize = 32;
  static constexpr int KeyNumSize = KeyIdSize + SecretSize + ChecksumSize;

  bool checksumMatches() const;

  unsigned char *_keyNum = nullptr; // key id, secret key, checksum
  QByteArray _sealed;               // the encrypted key id, key and checksum
  QByteArray _signatureAlgorithm;
  QByteArray _checksumAlgorithm;
  QByteArray _salt;
  quint64 _opsLimit = 0;
  quint64 _memLimit = 0;
  bool _encrypted = false;
  bool _unlocked = false;
  QString _path;
  QString _error;
};

} // namespace minisign
