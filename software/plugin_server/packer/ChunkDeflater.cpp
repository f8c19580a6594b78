#include "ChunkDeflater.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace orv {
namespace packer {

ChunkDeflater::ChunkDeflater()
    : _input(int(qMax(wholeLimit, chunkSize)), Qt::Uninitialized), _decoded(int(chunkSize), Qt::Uninitialized) {
  _inflate.zalloc = Z_NULL;
  _inflate.zfree = Z_NULL;
  _inflate.opaque = Z_NULL;
  _inflateReady = inflateInit2(&_inflate, -MAX_WBITS) == Z_OK;
  _libdeflate = libdeflate_alloc_compressor(deflateLevel);
  if (_libdeflate)
    _trialOutput.resize(int(libdeflate_deflate_compress_bound(_libdeflate, std::size_t(trialSize))));
}

ChunkDeflater::~ChunkDeflater() {
  if (_inflateReady)
    inflateEnd(&_inflate);
  if (_libdeflate)
    libdeflate_free_compressor(_libdeflate);
}

void ChunkDeflater::runChecksum(Entry &entry, int part, quint32 *crc, QString *error) {
  QFile source(entry.path);
  if (!source.open(QIODevice::ReadOnly) || !source.seek(part * crcSpan)) {
    *error = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
    return;
  }
  qint64 left = qMin(crcSpan, entry.size - part * crcSpan);
  uLong sum = crc32(0L, Z_NULL, 0);
  while (left > 0) {
    const qint64 n = readFully(source, _input.data(), qMin(left, chunkSize));
    if (n <= 0) {
      *error = changedOrUnreadable(source, entry);
      return;
    }
    sum = crc32(sum, reinterpret_cast<const Bytef *>(_input.constData()), uInt(n));
    left -= n;
  }
  *crc = quint32(sum);
}

qint64 ChunkDeflater::readFully(QFile &source, char *data, qint64 size) {
  qint64 done = 0;
  while (done < size) {
    const qint64 n = source.read(data + done, size - done);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

QString ChunkDeflater::changedOrUnreadable(const QFile &source, const Entry &entry) {
  if (source.error() != QFileDevice::NoError)
    return QStringLiteral("%1: %2").arg(entry.path, source.errorString());
  return QStringLiteral("%1: the file shrank while it was being packed").arg(entry.path);
}

std::size_t ChunkDeflater::deflateWhole(const char *data, qint64 size, QByteArray &output) {
  output.resize(int(libdeflate_deflate_compress_bound(_libdeflate, std::size_t(size))));
  const std::size_t packed =
      libdeflate_deflate_compress(_libdeflate, data, std::size_t(size), output.data(), std::size_t(output.size()));
  output.resize(int(packed));
  return packed;
}

// Whole entries: deflated in one call when their start shrinks (then the trial was the whole).
void ChunkDeflater::runWhole(Entry &entry, Piece &piece) {
  QFile source(entry.path);
  if (!source.open(QIODevice::ReadOnly)) {
    piece.error = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
    return;
  }
  const qint64 n = readFully(source, _input.data(), entry.size);
  if (n != entry.size) {
    piece.error = changedOrUnreadable(source, entry);
    return;
  }
  piece.crc = quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(_input.constData()), uInt(n)));
  piece.deflated = false;
  if (n > 0 && _libdeflate) {
    if (n <= trialSize) {
      const qint64 packed = qint64(deflateWhole(_input.constData(), n, piece.data));
      piece.deflated = packed > 0 && packed < n - n / 100;
    } else if (worthDeflating(_input.constData(), trialSize)) {
      piece.deflated = deflateWhole(_input.constData(), n, piece.data) > 0;
    }
  }
  if (!piece.deflated)
    piece.data = QByteArray(_input.constData(), int(n));
}

// Like zip, data that does not shrink (archives, images, compressed libraries) is stored.
bool ChunkDeflater::worthDeflating(const char *data, qint64 size) {
  if (!_libdeflate)
    return true;
  const std::size_t packed = libdeflate_deflate_compress(_libdeflate, data, std::size_t(size), _trialOutput.data(),
                                                         std::size_t(_trialOutput.size()));
  // Under one percent saved is not worth the time.
  return packed == 0 || qint64(packed) < size - size / 100;
}

void ChunkDeflater::decide(Entry &entry) {
  QFile source(entry.path);
  if (!source.open(QIODevice::ReadOnly)) {
    entry.decideError = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
    return;
  }
  const qint64 n = readFully(source, _input.data(), trialSize);
  if (n != trialSize) {
    entry.decideError = changedOrUnreadable(source, entry);
    return;
  }
  entry.deflate = worthDeflating(_input.constData(), n);
}

// Chunk k of a large entry, deflated on its own. Each chunk but the last is then opened
// at its end (see openStreamEnd), so that the chunks joined in order are one deflate stream.
void ChunkDeflater::runChunk(Entry &entry, Piece &piece) {
  std::call_once(entry.decided, [&] { decide(entry); });
  if (!entry.decideError.isEmpty()) {
    piece.error = entry.decideError;
    return;
  }
  const qint64 start = piece.index * chunkSize;
  const qint64 length = qMin(chunkSize, entry.size - start);
  QFile source(entry.path);
  if (!source.open(QIODevice::ReadOnly) || !source.seek(start)) {
    piece.error = QStringLiteral("%1: %2").arg(entry.path, source.errorString());
    return;
  }
  if (readFully(source, _input.data(), length) != length) {
    piece.error = changedOrUnreadable(source, entry);
    return;
  }
  piece.deflated = entry.deflate;
  if (!entry.deflate) {
    piece.data = QByteArray(_input.constData(), int(length));
    return;
  }
  if (!_libdeflate || !_inflateReady) {
    piece.error = QStringLiteral("%1: the compressor could not start").arg(entry.path);
    return;
  }
  if (deflateWhole(_input.constData(), length, piece.data) == 0) {
    piece.error = QStringLiteral("%1: deflate failed").arg(entry.path);
    return;
  }
  if (start + length < entry.size && !openStreamEnd(piece.data, length)) {
    piece.error =
        QStringLiteral("%1: the deflated chunk at %2 does not decode to its bytes").arg(entry.path).arg(start);
    piece.data.clear();
  }
}

// libdeflate ends every stream with a final block. Inflating the chunk finds that block's
// header, whose final bit is cleared, and the stream's last bit, after which an empty stored
// block (three zero bits, padding, 00 00 FF FF: what zlib's sync flush writes) brings the
// stream to a byte boundary, where the next chunk's first block starts. Inflating also
// proves that the chunk decodes to the bytes read.
bool ChunkDeflater::openStreamEnd(QByteArray &stream, qint64 length) {
  inflateReset(&_inflate);
  auto *const begin = reinterpret_cast<Bytef *>(stream.data());
  _inflate.next_in = begin;
  _inflate.avail_in = uInt(stream.size());
  _inflate.next_out = reinterpret_cast<Bytef *>(_decoded.data());
  _inflate.avail_out = uInt(_decoded.size());
  qint64 finalHeaderBit = 0;
  qint64 endBit = -1;
  // Returns between blocks: the unused bits count back from the bytes taken; with the final
  // flag set, the block that just ended was the final one. At the stream's end those bits are gone.
  const auto bitPosition = [&] { return qint64(_inflate.next_in - begin) * 8 - (_inflate.data_type & 63); };
  for (;;) {
    const int result = inflate(&_inflate, Z_BLOCK);
    if (result == Z_STREAM_END)
      break;
    if (result != Z_OK)
      return false;
    if ((_inflate.data_type & 128) && (_inflate.data_type & 64))
      endBit = bitPosition();
    else if (_inflate.data_type & 128)
      finalHeaderBit = bitPosition();
  }
  if (endBit < 0)
    return false;
  const qint64 decoded = qint64(_decoded.size()) - qint64(_inflate.avail_out);
  if (decoded != length || std::memcmp(_decoded.constData(), _input.constData(), std::size_t(length)) != 0)
    return false;
  stream[int(finalHeaderBit / 8)] = char(stream.at(int(finalHeaderBit / 8)) & ~(1 << (finalHeaderBit % 8)));
  const int endByte = int((endBit + 7) / 8);
  stream.resize(endByte);
  const int unused = endByte * 8 - int(endBit);
  if (unused > 0)
    stream[endByte - 1] = char(stream.at(endByte - 1) & ((1 << (8 - unused)) - 1));
  // The stored block's three header bits go where they fit, else into a byte of their own.
  if (unused < 3)
    stream.append('\0');
  stream.append("\0\0\xff\xff", 4);
  return true;
}

} // namespace packer
} // namespace orv
