#ifndef ORV_PACKER_ARCHIVEOUTPUT_H
#define ORV_PACKER_ARCHIVEOUTPUT_H

#include <QByteArray>
#include <QIODevice>

#include "Sha256.h"

namespace orv {
namespace packer {

// Where QuaZip writes an archive: the bytes are hashed in order and reach the file in
// pieces of 1 MiB. QuaZip writes each entry as a dozen small pieces (header, name, extra
// fields, data, descriptor, its directory record), and each would otherwise be a seek and
// a write of its own. Sequential, so QuaZip never seeks back to patch a header (it writes
// each entry's sizes after its data instead).
class ArchiveOutput : public QIODevice {
public:
  explicit ArchiveOutput(QIODevice *target);
  bool isSequential() const override { return true; }
  // Writes what is still buffered; false and errorString() when the file refused it.
  bool finish();
  // SHA-256 of every byte written, once finished.
  QByteArray hexDigest() { return _hash.hexDigest(); }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 size) override;

private:
  bool writeThrough(const char *data, qint64 size);

  QIODevice *_target;
  Sha256 _hash;
  QByteArray _buffer;
  int _used = 0;
};

} // namespace packer
} // namespace orv

#endif
