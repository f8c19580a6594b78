/*
 * Prints progress as whole lines at least half a second apart; update() keeps the latest figures,
 * and finish() prints them once more past that limit.
 */
#include "ProgressLine.h"

#include <cstdio>

namespace {
QString mebibytes(qint64 bytes) { return QString::number(double(bytes) / (1024 * 1024), 'f', 1); }
} // namespace

void ProgressLine::update(qint64 done, qint64 total) {
  _done = done;
  _total = total;
  if (_timer.elapsed() - _lastShown < 500)
    return;
  _lastShown = _timer.elapsed();
  _shown = true;
  const QString line = _total > 0 ? QStringLiteral("%1: %2 of %3 MiB").arg(_name, mebibytes(_done), mebibytes(_total))
                                  : QStringLiteral("%1: %2 MiB").arg(_name, mebibytes(_done));
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

void ProgressLine::finish() {
  if (!_shown && _done == 0)
    return;
  // Puts the last print far enough back that update() cannot skip this line.
  _lastShown = -1000;
  update(_done, _total);
}
