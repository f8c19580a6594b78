/*
 * Serves QIODevice reads from one cached block of up to 64 KiB, which is replaced when a read
 * moves outside it. Opening records the file's size, and that size bounds each later read and
 * block. The position is kept by QIODevice alone, since pread leaves the descriptor's own offset
 * untouched, so a seek costs no system call.
 */
#include "BlockReadDevice.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv {
namespace packer {
namespace {
// The end of a small archive, central directory and all, fits in one block.
constexpr qint64 blockSize = 64 * 1024;
} // namespace

BlockReadDevice::BlockReadDevice(const QString &path) : _path(path) {}

BlockReadDevice::~BlockReadDevice() { close(); }

bool BlockReadDevice::open(OpenMode mode) {
  if ((mode & ReadWrite) != ReadOnly || _fd >= 0) {
    setErrorString(QStringLiteral("%1: can only be opened once, for reading").arg(_path));
    return false;
  }
  _fd = ::open(QFile::encodeName(_path).constData(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (_fd < 0 || ::fstat(_fd, &info) != 0) {
    // The message is built before close(), whose system call could overwrite errno.
    setErrorString(QStringLiteral("%1: %2").arg(_path, QString::fromLocal8Bit(std::strerror(errno))));
    close();
    return false;
  }
  _size = info.st_size;
  // Unbuffered: the blocks are the buffer.
  return QIODevice::open(ReadOnly | Unbuffered);
}

void BlockReadDevice::close() {
  if (isOpen())
    QIODevice::close();
  if (_fd >= 0)
    ::close(_fd);
  _fd = -1;
  _blockStart = -1;
  _block.clear();
}

bool BlockReadDevice::fill(qint64 position) {
  // Blocks start at multiples of 64 KiB: in a file of 100000 bytes, position 70000 loads from
  // 65536, and the block is cut to the remaining 34464 bytes.
  const qint64 start = position - position % blockSize;
  _block.resize(int(qMin(blockSize, _size - start)));
  qint64 done = 0;
  while (done < _block.size()) {
    const ssize_t n = ::pread(_fd, _block.data() + done, std::size_t(_block.size() - done), off_t(start + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      setErrorString(n < 0 ? QStringLiteral("%1: %2").arg(_path, QString::fromLocal8Bit(std::strerror(errno)))
                           : QStringLiteral("%1: the file shrank while it was read").arg(_path));
      // The buffer is partly overwritten by now, so it must not count as a cached block.
      _blockStart = -1;
      return false;
    }
    done += n;
  }
  _blockStart = start;
  return true;
}

qint64 BlockReadDevice::readData(char *data, qint64 maxSize) {
  qint64 position = pos();
  qint64 done = 0;
  while (done < maxSize && position < _size) {
    if (_blockStart < 0 || position < _blockStart || position >= _blockStart + _block.size()) {
      // Bytes already copied are returned first; the next read tries the block again and reports
      // -1 if it still fails.
      if (!fill(position))
        return done > 0 ? done : -1;
    }
    const qint64 offset = position - _blockStart;
    const qint64 n = qMin(maxSize - done, qint64(_block.size()) - offset);
    std::memcpy(data + done, _block.constData() + offset, std::size_t(n));
    done += n;
    position += n;
  }
  return done;
}

} // namespace packer
} // namespace orv
