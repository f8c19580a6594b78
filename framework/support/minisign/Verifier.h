#pragma once

#include "PublicKey.h"
#include "Signature.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace minisign {

// Verifies a signature against one of a set of trusted keys: the key id must name one of them,
// the signature must cover the data and the global signature the trusted comment.
class Verifier {
public:
  explicit Verifier(const QList<PublicKey> &keys) : _keys(keys) {}
  bool verify(const QByteArray &data, const Signature &signature);
  bool verifyFile(const QString &path, const Signature &signature);
  QString errorString() const { return _error; }

private:
  bool check(const QByteArray &data, const unsigned char *hash, const Signature &signature);

  QList<PublicKey> _keys;
  QString _error;
};

} // namespace minisign
