#ifndef DEPOTBUILD_DESTINATIONLOCK_H
#define DEPOTBUILD_DESTINATIONLOCK_H

#include <QString>

// One depotBuild run at a time on a repository folder: an flock on the hidden file
// ".depotbuild.lock" in it, which holds the pid, host and start time of the holder so
// that a second run can name it. The file stays; the lock goes with the process, also
// when it is killed.
class DestinationLock {
public:
  enum Mode { Exclusive, Shared };

  explicit DestinationLock(const QString &folder);
  ~DestinationLock();
  DestinationLock(const DestinationLock &) = delete;
  DestinationLock &operator=(const DestinationLock &) = delete;

  // Does not wait. False with a message naming the holder, or the path and the system's reason.
  // A shared lock of a folder that no run ever locked succeeds without a lock file.
  bool acquire(Mode mode);
  QString errorString() const { return _error; }

  static QString fileName();

private:
  QString holder() const;

  QString _path;
  int _fd = -1;
  QString _error;
};

#endif
