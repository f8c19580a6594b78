/*
 * Wraps an OpenSSL digest context so that errors need checking just once: a failed step clears
 * _ok, later steps do nothing, and hexDigest() then returns an empty array. sha256OfFile() feeds a
 * file through it in blocks, so memory use does not grow with the file.
 */
#include "Sha256.h"

#include "Failure.h"
#include "PackerLimits.h"

#include <QFile>

#include <openssl/evp.h>

namespace orv {
namespace packer {

namespace {

// Fetched once: EVP_sha256() makes OpenSSL 3 look the algorithm up again, under a lock, at
// every initialisation, which cost more than hashing a folder's stamp or a small archive.
const EVP_MD *sha256Algorithm() {
  // Initialised once even when several threads arrive together; a failed fetch stays null for the
  // rest of the process.
  static EVP_MD *const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

} // namespace

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
  _ok = _context && sha256Algorithm() && EVP_DigestInit_ex(_context, sha256Algorithm(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(_context); }

void Sha256::add(const char *data, qint64 size) {
  _ok = _ok && EVP_DigestUpdate(_context, data, std::size_t(size)) == 1;
}

QByteArray Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising ends the context's use, so call this once, after the last add().
  if (!_ok || EVP_DigestFinal_ex(_context, digest, &length) != 1)
    return QByteArray();
  // The 32 digest bytes become 64 hex characters.
  return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

QByteArray sha256OfFile(const QString &path, QString *errorString) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    fail(errorString, QStringLiteral("%1: %2").arg(path, file.errorString()));
    return QByteArray();
  }
  Sha256 hash;
  QByteArray buffer(int(chunkSize), Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(buffer.data(), buffer.size());
    if (n < 0) {
      fail(errorString, QStringLiteral("%1: %2").arg(path, file.errorString()));
      return QByteArray();
    }
    if (n == 0)
      break;
    // A read may return less than the buffer holds, so n is hashed, not the buffer's size.
    hash.add(buffer.constData(), n);
  }
  const QByteArray digest = hash.hexDigest();
  if (digest.isEmpty())
    fail(errorString, QStringLiteral("%1: SHA-256 failed").arg(path));
  return digest;
}

} // namespace packer
} // namespace orv
