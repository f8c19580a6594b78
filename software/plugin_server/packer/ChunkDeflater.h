#ifndef ORV_PACKER_CHUNKDEFLATER_H
#define ORV_PACKER_CHUNKDEFLATER_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <libdeflate.h>
#include <zlib.h>

#include <cstddef>

#include "FolderWalk.h"

namespace orv {
namespace packer {

// One piece of an entry's stored bytes: the whole entry, or one chunk of a large one.
struct Piece {
  Entry *entry = nullptr;
  int index = 0;
  QByteArray data;
  quint32 crc = 0;
  bool deflated = false;
  bool done = false;
  QString error;
};

// Reads and deflates pieces, and sums the CRC spans of large entries: what a worker
// needs, made once per thread. A piece's bytes depend on the piece alone.
class ChunkDeflater {
public:
  ChunkDeflater();
  ~ChunkDeflater();
  ChunkDeflater(const ChunkDeflater &) = delete;
  ChunkDeflater &operator=(const ChunkDeflater &) = delete;

  void run(Piece &piece) {
    Entry &entry = *piece.entry;
    if (entry.large())
      runChunk(entry, piece);
    else
      runWhole(entry, piece);
  }

  void runChecksum(Entry &entry, int part, quint32 *crc, QString *error);

private:
  static qint64 readFully(QFile &source, char *data, qint64 size);
  static QString changedOrUnreadable(const QFile &source, const Entry &entry);
  std::size_t deflateWhole(const char *data, qint64 size, QByteArray &output);
  void runWhole(Entry &entry, Piece &piece);
  bool worthDeflating(const char *data, qint64 size);
  void decide(Entry &entry);
  void runChunk(Entry &entry, Piece &piece);
  bool openStreamEnd(QByteArray &stream, qint64 length);

  z_stream _inflate{};
  bool _inflateReady = false;
  libdeflate_compressor *_libdeflate = nullptr;
  QByteArray _input;
  QByteArray _decoded;
  QByteArray _trialOutput;
};

} // namespace packer
} // namespace orv

#endif
