#ifndef ORV_TESTS_FILETIMES_H
#define ORV_TESTS_FILETIMES_H

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>

// Moves a file's modification time by a number of nanoseconds, below what QDateTime
// (milliseconds) can say. False when the file cannot be read or changed.
inline bool shiftModified(const QString &path, long nanoseconds) {
  const QByteArray name = QFile::encodeName(path);
  struct stat info {};
  if (::stat(name.constData(), &info) != 0)
    return false;
  timespec times[2] = {info.st_atim, info.st_mtim};
  times[1].tv_nsec += nanoseconds;
  while (times[1].tv_nsec >= 1000000000L) {
    times[1].tv_nsec -= 1000000000L;
    ++times[1].tv_sec;
  }
  while (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000L;
    --times[1].tv_sec;
  }
  return ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0;
}

#endif
