/*
 * Loads a minisign secret key and keeps key id, secret key and checksum in one block of
 * libsodium's protected memory. parse() unlocks an unprotected key at once; a password-protected
 * one stays encrypted in _sealed until unlock() derives a key stream from the password and XORs it
 * off. keyId() and publicKey() read the block directly, so for a protected key they are meaningful
 * only after unlock() has succeeded.
 */
#include "SecretKey.h"

#include "Base64Lines.h"

#include <QFile>
#include <QtEndian>

#include <sodium.h>

#include <cstring>

namespace minisign {

namespace {
// Byte layout of the decoded secret key line.
constexpr int AlgorithmSize = 2;
constexpr int SaltSize = 32;
// Three two-byte algorithm tags, the salt and two 8-byte limits: 6 + 32 + 16 = 54 bytes before the
// key block.
constexpr int HeaderSize = 3 * AlgorithmSize + SaltSize + 8 + 8;
} // namespace

SecretKey::SecretKey() {
  if (sodium_init() < 0)
    return;
  // A constructor cannot report failure, so parse() tests the pointer. sodium_malloc() does not
  // return zeroed memory, hence the memset.
  _keyNum = static_cast<unsigned char *>(sodium_malloc(KeyNumSize));
  if (_keyNum)
    std::memset(_keyNum, 0, KeyNumSize);
}

SecretKey::~SecretKey() {
  if (_keyNum)
    sodium_free(_keyNum); // wipes the bytes
}

bool SecretKey::load(const QString &path) {
  _path = path;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    _error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  QByteArray text = file.read(4096);
  const bool ok = parse(text);
  // The text of an unprotected key file contains the secret, so the buffer is wiped whether or not
  // it parsed.
  sodium_memzero(text.data(), size_t(text.size()));
  if (!ok)
    _error = QStringLiteral("%1: %2").arg(path, _error);
  return ok;
}

bool SecretKey::parse(const QByteArray &text) {
  // Reset first, because unlock() returns early while this is true and would skip the checks for a
  // newly loaded key.
  _unlocked = false;
  if (!_keyNum) {
    _error = QStringLiteral("cannot allocate protected memory for the secret key");
    return false;
  }
  const QList<QByteArray> lines = textLines(text.trimmed());
  if (lines.size() != 2 || !lines.at(0).startsWith("untrusted comment:")) {
    _error = QStringLiteral("not a minisign secret key file");
    return false;
  }
  QByteArray raw;
  if (!decodeBase64(lines.at(1), &raw) || raw.size() != HeaderSize + KeyNumSize) {
    _error = QStringLiteral("not a minisign secret key file (bad Base64 or length)");
    return false;
  }
  _signatureAlgorithm = raw.mid(0, AlgorithmSize);
  const QByteArray kdf = raw.mid(AlgorithmSize, AlgorithmSize);
  _checksumAlgorithm = raw.mid(2 * AlgorithmSize, AlgorithmSize);
  _salt = raw.mid(3 * AlgorithmSize, SaltSize);
  // Both limits are stored as little-endian 64-bit numbers and are converted to the machine's byte
  // order.
  _opsLimit = qFromLittleEndian<quint64>(raw.constData() + 3 * AlgorithmSize + SaltSize);
  _memLimit = qFromLittleEndian<quint64>(raw.constData() + 3 * AlgorithmSize + SaltSize + 8);
  if (raw.mid(AlgorithmSize, AlgorithmSize) == "Sc")
    _sealed = raw.mid(HeaderSize, KeyNumSize); // encrypted: safe to keep in ordinary memory
  else
    std::memcpy(_keyNum, raw.constData() + HeaderSize, KeyNumSize);
  // raw may hold the plain secret key. Wiping it before the algorithm checks covers their early
  // returns too.
  sodium_memzero(raw.data(), size_t(raw.size()));
  if (_signatureAlgorithm != "Ed" || _checksumAlgorithm != "B2") {
    _error = QStringLiteral("unsupported secret key algorithm");
    return false;
  }
  if (kdf == QByteArray(2, '\0')) {
    _encrypted = false;
  } else if (kdf == "Sc") {
    _encrypted = true;
  } else {
    _error = QStringLiteral("unsupported key derivation in the secret key file");
    return false;
  }
  // No password is involved here; unlock() only checks the checksum and marks the key as usable.
  if (!_encrypted)
    return unlock(QByteArray());
  return true;
}

bool SecretKey::checksumMatches() const {
  // BLAKE2b-256 over the algorithm, the key id and the secret key.
  unsigned char expected[ChecksumSize];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, ChecksumSize);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(_signatureAlgorithm.constData()),
                            AlgorithmSize);
  crypto_generichash_update(&state, _keyNum, KeyIdSize + SecretSize);
  crypto_generichash_final(&state, expected, ChecksumSize);
  // Compares in constant time against the checksum stored behind the key id and the secret key.
  const bool same = sodium_memcmp(expected, _keyNum + KeyIdSize + SecretSize, ChecksumSize) == 0;
  sodium_memzero(expected, sizeof expected);
  return same;
}

bool SecretKey::unlock(const QByteArray &password) {
  // An unlocked key returns true without looking at the password, so this is no way to test one.
  if (_unlocked)
    return true;
  if (_encrypted) {
    unsigned char *stream = static_cast<unsigned char *>(sodium_malloc(KeyNumSize));
    if (!stream) {
      _error = QStringLiteral("cannot allocate protected memory for the secret key");
      return false;
    }
    // A wrong password does not fail here: it yields a different stream, which only the checksum
    // below reveals.
    if (crypto_pwhash_scryptsalsa208sha256(
            stream, KeyNumSize, password.constData(), static_cast<unsigned long long>(password.size()),
            reinterpret_cast<const unsigned char *>(_salt.constData()), _opsLimit, size_t(_memLimit)) != 0) {
      sodium_free(stream);
      _error = QStringLiteral("cannot derive the key from the password (out of memory?)");
      return false;
    }
    // XOR undoes itself: a byte 0x5A sealed with stream byte 0x3C is stored as 0x66, and 0x66 ^
    // 0x3C gives 0x5A again.
    for (int i = 0; i < KeyNumSize; ++i)
      _keyNum[i] = static_cast<unsigned char>(_sealed.at(i)) ^ stream[i];
    sodium_free(stream);
    if (!checksumMatches()) {
      // Clears the wrongly decrypted bytes. _sealed is unchanged, so unlock() can be called again
      // with another password.
      std::memset(_keyNum, 0, KeyNumSize);
      _error = QStringLiteral("%1wrong password for the secret key")
                   .arg(_path.isEmpty() ? QString() : _path + QStringLiteral(": "));
      return false;
    }
  } else {
    // minisign -W leaves the checksum empty; a filled one must match.
    const unsigned char *checksum = _keyNum + KeyIdSize + SecretSize;
    if (!sodium_is_zero(checksum, ChecksumSize) && !checksumMatches()) {
      _error = QStringLiteral("the secret key's checksum does not match (damaged file)");
      return false;
    }
  }
  _unlocked = true;
  return true;
}

// Makes a copy in ordinary memory, which is fine for the id because it is not secret.
QByteArray SecretKey::keyId() const { return QByteArray(reinterpret_cast<const char *>(_keyNum), KeyIdSize); }

PublicKey SecretKey::publicKey() const {
  // libsodium's 64-byte secret key ends with the public key.
  return PublicKey::fromParts(keyId(), QByteArray(reinterpret_cast<const char *>(_keyNum + KeyIdSize + 32), 32));
}

} // namespace minisign
