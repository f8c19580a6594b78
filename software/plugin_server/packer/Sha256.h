#ifndef ORV_PACKER_SHA256_H
#define ORV_PACKER_SHA256_H

#include <QByteArray>
#include <QString>

// OpenSSL's type, named here so that only Sha256.cpp includes OpenSSL.
struct evp_md_ctx_st;

namespace orv {
namespace packer {

// OpenSSL's SHA-256: the processor's SHA instructions make it about ten times as fast as Qt's.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void add(const char *data, qint64 size);
  // Lower-case hex; empty when OpenSSL failed.
  QByteArray hexDigest();

private:
  evp_md_ctx_st *_context;
  bool _ok = false;
};

// SHA-256 (lower-case hex) of a file's bytes; empty and a message naming the path on failure.
QByteArray sha256OfFile(const QString &path, QString *errorString);

} // namespace packer
} // namespace orv

#endif
