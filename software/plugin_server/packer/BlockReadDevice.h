#ifndef ORV_PACKER_BLOCKREADDEVICE_H
#define ORV_PACKER_BLOCKREADDEVICE_H

#include <QIODevice>
#include <QString>

namespace orv {
namespace packer {

// A read-only file that answers reads from whole blocks read with pread. QuaZip reads a
// central directory a field at a time, and QFile turns each of its seeks into an lseek:
// through this, listing an archive's entries costs a read or two instead of hundreds of calls.
class BlockReadDevice : public QIODevice {
public:
  explicit BlockReadDevice(const QString &path);
  ~BlockReadDevice() override;
  BlockReadDevice(const BlockReadDevice &) = delete;
  BlockReadDevice &operator=(const BlockReadDevice &) = delete;

  // ReadOnly only; the error string names the path and the system's reason.
  bool open(OpenMode mode) override;
  void close() override;
  bool isSequential() const override { return false; }
  qint64 size() const override { return _size; }

protected:
  qint64 readData(char *data, qint64 maxSize) override;
  qint64 writeData(const char *, qint64) override { return -1; }

private:
  bool fill(qint64 position);

  QString _path;
  int _fd = -1;
  qint64 _size = 0;
  QByteArray _block;
  qint64 _blockStart = -1;
};

} // namespace packer
} // namespace orv

#endif
