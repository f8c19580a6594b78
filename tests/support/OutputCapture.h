#ifndef ORV_TESTS_OUTPUTCAPTURE_H
#define ORV_TESTS_OUTPUTCAPTURE_H

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace orvtest {

// Sends everything written on one file descriptor (C stdio and Python's
// sys.stdout / sys.stderr alike) to a file until text() is asked for.
class OutputCapture {
public:
  explicit OutputCapture(int descriptor = STDERR_FILENO) : _descriptor(descriptor) {
    std::fflush(nullptr);
    if (_file.open()) {
      _saved = ::dup(_descriptor);
      ::dup2(_file.handle(), _descriptor);
    }
  }
  ~OutputCapture() { restore(); }
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  // What was written since construction, as bytes; stops capturing.
  QByteArray bytes() {
    restore();
    QFile file(_file.fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QString text() { return QString::fromUtf8(bytes()); }

private:
  void restore() {
    if (_saved < 0)
      return;
    std::fflush(nullptr);
    ::dup2(_saved, _descriptor);
    ::close(_saved);
    _saved = -1;
  }

  int _descriptor;
  QTemporaryFile _file;
  int _saved = -1;
};

} // namespace orvtest

#endif
