/*
 * Decides whether a signature made by a known key covers given data. verify and verifyFile prepare
 * the input and pass it to check, which picks the key by id, verifies the main signature and then
 * the one over the trusted comment, stopping at the first failure with _error set. "ED" signatures
 * are checked against the BLAKE2b hash and "Ed" ones against the raw bytes.
 */
#include "Verifier.h"

#include "FileHash.h"

#include <QFile>

#include <sodium.h>

namespace minisign {

bool Verifier::verify(const QByteArray &data, const Signature &signature) {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(data.constData()),
                     static_cast<unsigned long long>(data.size()), nullptr, 0);
  return check(data, hash, signature);
}

bool Verifier::verifyFile(const QString &path, const Signature &signature) {
  if (signature.algorithm == "Ed") {
    // The legacy form signs the file itself.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      _error = QStringLiteral("%1: %2").arg(path, file.errorString());
      return false;
    }
    return verify(file.readAll(), signature);
  }
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (!blake2bFile(path, hash, &_error))
    return false;
  // Of the two forms a parsed signature can have, only "ED" gets here, and check reads just the
  // hash for it, so the data can be empty.
  return check(QByteArray(), hash, signature);
}

bool Verifier::check(const QByteArray &data, const unsigned char *hash, const Signature &signature) {
  if (sodium_init() < 0) {
    _error = QStringLiteral("libsodium cannot start");
    return false;
  }
  const PublicKey *key = nullptr;
  // The loop runs on after a match, so of two keys with one id the later is used.
  for (const PublicKey &candidate : _keys) {
    if (candidate.keyId() == signature.keyId)
      key = &candidate;
  }
  if (!key) {
    _error = QStringLiteral("signed with key %1, which is not a trusted key").arg(keyIdHex(signature.keyId));
    return false;
  }
  // The libsodium calls take no length for the key or the signatures: 64 bytes of signature are
  // read, the size Signature::parse enforces.
  const auto *pk = reinterpret_cast<const unsigned char *>(key->keyBytes().constData());
  const auto *sig = reinterpret_cast<const unsigned char *>(signature.signature.constData());
  int result;
  if (signature.algorithm == "ED")
    result = crypto_sign_verify_detached(sig, hash, crypto_generichash_BYTES_MAX, pk);
  else
    result = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char *>(data.constData()),
                                         static_cast<unsigned long long>(data.size()), pk);
  if (result != 0) {
    _error = QStringLiteral("signature verification failed (the file is not the one that was signed)");
    return false;
  }
  // The first signature is part of this message, so a trusted comment moved over from another
  // signature fails.
  const QByteArray global = signature.signature + signature.trustedComment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.globalSignature.constData()),
                                  reinterpret_cast<const unsigned char *>(global.constData()),
                                  static_cast<unsigned long long>(global.size()), pk) != 0) {
    _error = QStringLiteral("the trusted comment's signature does not verify (altered trusted comment)");
    return false;
  }
  return true;
}

} // namespace minisign
