/*
 * Points descriptor 1 at a temporary file and back again, so output that bypasses stdio is caught
 * too.
 */
#include "StdoutCapture.h"

#include <cstdio>
#include <unistd.h>

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  if (_sink.open()) {
    _savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(_sink.handle(), STDOUT_FILENO);
  }
}

StdoutCapture::~StdoutCapture() {
  restore();
}

void StdoutCapture::restore() {
  if (_savedStdout < 0)
    return;
  // Text still buffered belongs to the capture; flushed after the switch, it would reach the real
  // output.
  std::fflush(stdout);
  ::dup2(_savedStdout, STDOUT_FILENO);
  ::close(_savedStdout);
  _savedStdout = -1;
}

QStringList StdoutCapture::lines() {
  restore();
  _sink.seek(0);
  QString text = QString::fromUtf8(_sink.readAll());
  if (text.endsWith(QLatin1Char('\n')))
    text.chop(1);
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}
