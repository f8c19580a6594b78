#ifndef ORVIAPLUGINS_PROGRESSLINE_H
#define ORVIAPLUGINS_PROGRESSLINE_H

#include <QElapsedTimer>
#include <QString>

// "NAME: done of total MiB" on standard output, about twice a second and once at the end.
class ProgressLine {
public:
  explicit ProgressLine(const QString &name) : _name(name) { _timer.start(); }
  void update(qint64 done, qint64 total);
  void finish();

private:
  QString _name;
  QElapsedTimer _timer;
  qint64 _lastShown = -1000;
  qint64 _done = 0;
  qint64 _total = -1;
  bool _shown = false;
};

#endif
