#include "ConsoleOutput.h"

#include <cstdio>

void printLine(const QByteArray &bytes) {
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printLine(const QString &text) { printLine(text.toUtf8()); }

QByteArray upToFirstZero(const QByteArray &bytes) {
  const int zero = bytes.indexOf('\0');
  return zero < 0 ? bytes : bytes.left(zero);
}
