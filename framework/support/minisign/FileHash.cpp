/*
 * Computes the BLAKE2b hash of a file through one 64 KiB buffer, so memory use does not grow with
 * the file.
 */
#include "FileHash.h"

#include <QFile>

#include <sodium.h>

namespace minisign {

// hash64 needs room for 64 bytes and is filled only on success; error is set only on failure.
bool blake2bFile(const QString &path, unsigned char *hash64, QString *error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  crypto_generichash_state state;
  // A null key of length 0 selects the unkeyed hash.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  QByteArray block(1 << 16, Qt::Uninitialized);
  for (;;) {
    const qint64 n = file.read(block.data(), block.size());
    // A negative count is a read error and 0 the end of the file, so a broken read is not hashed
    // as a shorter file.
    if (n < 0) {
      *error = QStringLiteral("%1: %2").arg(path, file.errorString());
      return false;
    }
    if (n == 0)
      break;
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(block.constData()),
                              static_cast<unsigned long long>(n));
  }
  crypto_generichash_final(&state, hash64, crypto_generichash_BYTES_MAX);
  return true;
}

} // namespace minisign
