#ifndef ORV_PACKER_PACKERLIMITS_H
#define ORV_PACKER_PACKERLIMITS_H

#include <QtGlobal>

namespace orv {
namespace packer {

// Everything is deflated by libdeflate: on text it takes less than half of zlib's time and
// writes 4 % less. Entries up to this size are deflated whole.
constexpr qint64 wholeLimit = 1024 * 1024;
// Larger entries are deflated in chunks of this size, in parallel, so that one large file
// does not hold up the run: a one-folder repack is as fast as its cores allow.
constexpr qint64 chunkSize = 512 * 1024;
// Enough of a file to tell text and code from data that is already compressed.
constexpr qint64 trialSize = 128 * 1024;
// Checksum tasks of a large entry cover this much each.
constexpr qint64 crcSpan = 8 * chunkSize;
// Entries of this size need the Zip64 fields; others are spared their bytes (QuaZip
// adds the fields on its own to entries that start past 4 GiB).
constexpr qint64 zip64Threshold = Q_INT64_C(0xF0000000);
constexpr int deflateLevel = 6;

} // namespace packer
} // namespace orv

#endif
