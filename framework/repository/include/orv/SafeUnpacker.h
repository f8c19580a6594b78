#ifndef ORV_SAFEUNPACKER_H
#define ORV_SAFEUNPACKER_H

#include <orv/OrviaExport.h>

#include <QByteArray>
#include <QMap>
#include <QString>

namespace orv {

// Unpacks a plug-in archive into an empty folder, after checking every entry of the central
// directory first: no entry may leave the folder (.., absolute paths, backslashes, drive letters),
// be a symbolic link, repeat a name, be encrypted, or expand beyond the limits (zip bombs). While
// unpacking, every entry's local header, size and CRC must agree with the central directory.
class ORV_EXPORT SafeUnpacker {
public:
  static constexpr qint64 DefaultMaxTotal = qint64(4) << 30;
  // Plug-ins compress a few times over; a run of zeros compresses about 1,000:1.
  static constexpr qint64 DefaultMaxRatio = 100;
  // Below this size an entry's ratio says nothing (a small text of spaces compresses well).
  static constexpr qint64 RatioFloor = 1 << 20;

  void setMaxTotal(qint64 bytes) { _maxTotal = bytes; }
  void setMaxRatio(qint64 ratio) { _maxRatio = ratio; }

  // Relative file name -> SHA-256 (lower-case hex) of every file written.
  bool unpack(const QString &archivePath, const QString &folder, QMap<QString, QByteArray> *fileHashes);
  QString errorString() const { return _error; }

  // Why a name is refused, or empty when it is a safe relative name.
  static QString unsafeNameReason(const QString &name);

private:
  bool fail(const QString &message);

  qint64 _maxTotal = DefaultMaxTotal;
  qint64 _maxRatio = DefaultMaxRatio;
  QString _archive;
  QString _error;
};

} // namespace orv

#endif
