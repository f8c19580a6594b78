#ifndef ORV_TESTS_SMALLDISK_H
#define ORV_TESTS_SMALLDISK_H

#include <QString>

// A size-limited tmpfs mounted over a folder, for the disk-full cases. Needs root
// inside a private mount namespace (run the test through private-mount-namespace,
// or inside webdav-test-server), so that nothing outside sees the mount.
class SmallDisk {
public:
  SmallDisk() = default;
  ~SmallDisk();
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;

  // True when this process does not share its mount namespace with PID 1.
  static bool inPrivateMountNamespace();

  bool mount(const QString &folder, qint64 sizeBytes);
  bool unmount();
  QString folder() const { return _folder; }

  // Free bytes left on the file system.
  qint64 freeBytes() const;
  // Writes a filler file until at most leaveFree bytes are free (tmpfs counts whole pages).
  bool fillLeaving(qint64 leaveFree);
  // Deletes the filler again.
  bool releaseFiller();

  QString errorString() const { return _error; }

private:
  bool fail(const QString &message);

  QString _folder;
  QString _error;
  bool _mounted = false;
};

#endif
