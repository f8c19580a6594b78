#ifndef ORV_REPLACINGFILE_H
#define ORV_REPLACINGFILE_H

#include <QSaveFile>
#include <QString>

#include <memory>


namespace orv {

// A file written to a temporary file beside its target and renamed over it only
// when every byte has reached the disk. QSaveFile alone is not enough in Qt 5.15:
// its commit() ignores a failed flush of the last buffer and a failed fsync, and
// so renames a truncated file over a good one when the disk is full.
class ReplacingFile {
public:
  explicit ReplacingFile(const QString &targetPath);
  // An uncommitted temporary file is removed; the target stays as it was.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile &) = delete;
  ReplacingFile &operator=(const ReplacingFile &) = delete;

  bool open();
  // The temporary file, for writers that stream into a device of their own (QuaZip).
  // A write to it either writes everything or fails with the system's reason.
  QIODevice *device();
  bool write(const QByteArray &bytes);
  // Flushes, checks, fsyncs and renames. On failure the temporary file is gone.
  bool commit();
  // Drops the temporary file.
  void cancel();

  QString targetPath() const { return _targetPath; }
  // The system's reason of the last failure ("No space left on device").
  QString errorString() const { return _error; }

private:
  bool fail(const QString &reason);
  bool writeAll(const char *data, qint64 size);

  class Device;
  friend class Device;

  QString _targetPath;
  QSaveFile _file;
  QString _error;
  std::unique_ptr<Device> _device;
};

} // namespace orv

#endif
