#include "ArchiveOutput.h"

#include <cstring>

namespace orv {
namespace packer {
namespace {
// Large enough that the file sees few calls, small beside a worker's own buffers.
constexpr int bufferSize = 1024 * 1024;
} // namespace

ArchiveOutput::ArchiveOutput(QIODevice *target) : _target(target), _buffer(bufferSize, Qt::Uninitialized) {}

bool ArchiveOutput::writeThrough(const char *data, qint64 size) {
  if (_target->write(data, size) == size)
    return true;
  setErrorString(_target->errorString());
  return false;
}

bool ArchiveOutput::finish() {
  const int used = _used;
  _used = 0;
  return used == 0 || writeThrough(_buffer.constData(), used);
}

qint64 ArchiveOutput::writeData(const char *data, qint64 size) {
  _hash.add(data, size);
  qint64 left = size;
  while (left > 0) {
    // A piece that fills the buffer anyway goes on as it is, after what is buffered.
    if (_used == 0 && left >= bufferSize)
      return writeThrough(data, left) ? size : -1;
    const int n = int(qMin(left, qint64(bufferSize - _used)));
    std::memcpy(_buffer.data() + _used, data, std::size_t(n));
    _used += n;
    data += n;
    left -= n;
    if (_used == bufferSize && !finish())
      return -1;
  }
  return size;
}

} // namespace packer
} // namespace orv
