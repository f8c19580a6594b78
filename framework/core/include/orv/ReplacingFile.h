#ifndef ORV_REPLACINGFILE_H
#define ORV_REPLACINGFILE_H

#include <QString>

#include <memory>

#include <orv/OrviaExport.h>

class QIODevice;

namespace orv {

// A file written to a hidden temporary file beside its target (".NAME.XXXXXX") and
// renamed over it only when every byte has reached the disk; the folder is synced after
// the rename. Every write, the fsync, the close and the rename are checked: when one
// fails, the target stays as it was. QSaveFile is not used: in Qt 5.15 its commit()
// ignores a failed flush of the last buffer, and its unnamed temporary file leaves no
// name by which a leftover could be told from the target's.
class ORV_EXPORT ReplacingFile {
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
  // Fsyncs, closes, renames and syncs the folder. On failure the temporary file is gone.
  // Only a failed sync of the folder comes after the rename: the target is replaced then,
  // but the rename may not outlast a crash, and commit() says so.
  bool commit();
  // Drops the temporary file.
  void cancel();

  QString targetPath() const { return _targetPath; }
  // The system's reason of the last failure ("No space left on device").
  QString errorString() const { return _error; }

  // True for the name of a temporary file that a ReplacingFile of targetName makes
  // (".targetName." and six characters): what a killed process may leave behind.
  static bool isTemporaryFileOf(const QString &fileName, const QString &targetName);

private:
  bool fail(const QString &reason);
  bool writeAt(qint64 position, const char *data, qint64 size);

  class Device;
  friend class Device;

  QString _targetPath;
  QString _temporaryPath;
  int _fd = -1;
  qint64 _size = 0;
  QString _error;
  std::unique_ptr<Device> _device;
};

} // namespace orv

#endif
