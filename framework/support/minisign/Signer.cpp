/*
 * Produces minisign signatures in the prehashed form. sign and signFile each reduce their input to
 * a 64-byte unkeyed BLAKE2b hash, one from memory and one from disk, and hand it to finish. finish
 * signs that hash, then signs the result together with the trusted comment, so the second
 * signature depends on the first.
 */
#include "Signer.h"

#include "FileHash.h"
#include "SecretKey.h"

#include <sodium.h>

namespace minisign {

bool Signer::sign(const QByteArray &data, const QByteArray &trustedComment, Signature *signature) {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(data.constData()),
                     static_cast<unsigned long long>(data.size()), nullptr, 0);
  return finish(hash, trustedComment, signature);
}

bool Signer::signFile(const QString &path, const QByteArray &trustedComment, Signature *signature) {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (!blake2bFile(path, hash, &_error))
    return false;
  return finish(hash, trustedComment, signature);
}

// Both refusals come before the first write to signature, so a failed call leaves the caller's
// object as it was.
bool Signer::finish(const unsigned char *hash, const QByteArray &trustedComment, Signature *signature) {
  if (!_key.isUnlocked()) {
    _error = QStringLiteral("the secret key is locked");
    return false;
  }
  // A line end would add a line to the four that Signature::parse accepts.
  if (trustedComment.contains('\n') || trustedComment.contains('\r')) {
    _error = QStringLiteral("a trusted comment is one line");
    return false;
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, hash, crypto_generichash_BYTES_MAX, _key.keyBytes());
  signature->algorithm = "ED";
  signature->keyId = _key.keyId();
  signature->signature = QByteArray(reinterpret_cast<const char *>(sig), crypto_sign_BYTES);
  signature->untrustedComment = "signature from minisign secret key";
  signature->trustedComment = trustedComment;
  // For a 20-byte comment the signed message is 64 + 20 = 84 bytes.
  const QByteArray global = signature->signature + trustedComment;
  unsigned char globalSig[crypto_sign_BYTES];
  crypto_sign_detached(globalSig, nullptr, reinterpret_cast<const unsigned char *>(global.constData()),
                       static_cast<unsigned long long>(global.size()), _key.keyBytes());
  signature->globalSignature = QByteArray(reinterpret_cast<const char *>(globalSig), crypto_sign_BYTES);
  return true;
}

} // namespace minisign
