#pragma once

#include "Signature.h"

#include <QByteArray>
#include <QString>

namespace minisign {

class SecretKey;

// Signs data as minisign -S does (prehashed "ED" signature plus the global signature over the
// trusted comment). The key must be unlocked.
class Signer {
public:
  explicit Signer(const SecretKey &key) : _key(key) {}
  bool sign(const QByteArray &data, const QByteArray &trustedComment, Signature *signature);
  // Signs a file, streaming it through the hash.
  bool signFile(const QString &path, const QByteArray &trustedComment, Signature *signature);
  QString errorString() const { return _error; }

private:
  bool finish(const unsigned char *hash, const QByteArray &trustedComment, Signature *signature);

  const SecretKey &_key;
  QString _error;
};

} // namespace minisign
