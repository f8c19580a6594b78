#ifndef ORV_TESTS_OUTPUTCAPTURE_H
#define ORV_TESTS_OUTPUTCAPTURE_H

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace orvtest {

// Sends everything written on one file descriptor (C stdio and Python's
// sys.stdout / sys.stderr alike) to a file until bytes(), text() or lines() is asked for.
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
  // The same as UTF-8 lines, without the final newline.
  QStringList lines() {
    QString all = text();
    if (all.endsWith(QLatin1Char('\n')))
      all.chop(1);
    return all.isEmpty() ? QStringList() : all.split(QLatin1Char('\n'));
  }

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
