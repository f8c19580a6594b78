#include <orv/ReplacingFile.h>

#include <QtGlobal>

#include <unistd.h>

#include <cerrno>

namespace orv {

// Positions and writes go to the temporary file; a short write, which Qt reports
// without a reason when the disk fills up, is continued until it fails with one.
class ReplacingFile::Device : public QIODevice {
public:
  explicit Device(ReplacingFile &owner) : _owner(owner) {}
  qint64 size() const override { return _owner._file.size(); }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 size) override {
    if (!_owner._error.isEmpty() || !_owner._file.seek(pos()) || !_owner.writeAll(data, size)) {
      if (_owner._error.isEmpty())
        _owner._error = _owner._file.errorString();
      setErrorString(_owner._error);
      return -1;
    }
    return size;
  }

private:
  ReplacingFile &_owner;
};

ReplacingFile::ReplacingFile(const QString &targetPath) : _targetPath(targetPath), _file(targetPath) {}

ReplacingFile::~ReplacingFile() { cancel(); }

bool ReplacingFile::writeAll(const char *data, qint64 size) {
  while (size > 0) {
    const qint64 written = _file.write(data, size);
    if (written <= 0) {
      _error = _file.errorString();
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

bool ReplacingFile::fail(const QString &reason) {
  _error = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
  cancel();
  return false;
}

bool ReplacingFile::open() {
  // Never write the target in place, not even where no temporary file can be made.
  _file.setDirectWriteFallback(false);
  // Unbuffered: a buffered flush that comes up short reports no reason ("Unknown error");
  // writeAll continues short writes until the system names one.
  if (!_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
    return fail(_file.errorString());
  _device.reset(new Device(*this));
  _device->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  return true;
}

QIODevice *ReplacingFile::device() { return _device.get(); }

bool ReplacingFile::write(const QByteArray &bytes) {
  if (!writeAll(bytes.constData(), bytes.size()))
    return fail(_error);
  return true;
}

bool ReplacingFile::commit() {
  if (!_file.isOpen())
    return fail(_error.isEmpty() ? QStringLiteral("file not open") : _error);
  if (!_error.isEmpty())
    return fail(_error);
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
  if (_device)
    _device->close();
  if (!_file.isOpen())
    return;
  // commit() after cancelWriting() removes the temporary file and leaves the target alone.
  _file.cancelWriting();
  _file.commit();
}

} // namespace orv
