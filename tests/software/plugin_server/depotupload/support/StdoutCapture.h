#ifndef STDOUTCAPTURE_H
#define STDOUTCAPTURE_H

#include <QStringList>
#include <QTemporaryFile>

// Collects what the code under test writes on standard output (file descriptor
// 1) while it lives; lines() ends the capture and gives the lines, UTF-8.
class StdoutCapture {
public:
  StdoutCapture();
  ~StdoutCapture();
  QStringList lines();

private:
  void restore();

  QTemporaryFile _sink;
  int _savedStdout = -1;
};

#endif
