#include <orv/ReplacingFile.h>

#include <QtGlobal>

#include <unistd.h>

#include <cerrno>

namespace orv {

ReplacingFile::ReplacingFile(const QString &targetPath) : _targetPath(targetPath), _file(targetPath) {}

ReplacingFile::~ReplacingFile() { cancel(); }

bool ReplacingFile::fail(const QString &reason) {
  _error = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
  cancel();
  return false;
}

bool ReplacingFile::open() {
  // Never write the target in place, not even where no temporary file can be made.
  _file.setDirectWriteFallback(false);
  if (!_file.open(QIODevice::WriteOnly))
    return fail(_file.errorString());
  return true;
}

QIODevice *ReplacingFile::device() { return &_file; }

bool ReplacingFile::write(const QByteArray &bytes) {
  if (_file.write(bytes) != bytes.size())
    return fail(_file.errorString());
  return true;
}

bool ReplacingFile::commit() {
  if (!_file.isOpen())
    return fail(_error.isEmpty() ? QStringLiteral("file not open") : _error);
  if (_file.error() != QFileDevice::NoError || !_file.flush())
    return fail(_file.errorString());
  if (::fsync(_file.handle()) != 0)
    return fail(qt_error_string(errno));
  if (!_file.commit()) {
    _error = _file.errorString();
    return false;
  }
  return true;
}

void ReplacingFile::cancel() {
  if (!_file.isOpen())
    return;
  // commit() after cancelWriting() removes the temporary file and leaves the target alone.
  _file.cancelWriting();
  _file.commit();
}

} // namespace orv
