/*
 * Gives disk-full tests a small file system of their own by running the mount and umount commands.
 * mount refuses to work unless inPrivateMountNamespace holds, and remembers the folder that the
 * other methods then work on. fillLeaving uses up the space with a filler file and releaseFiller
 * gives it back, both finding it by the same fixed name. Failures pass through fail, which keeps
 * the text for errorString.
 */
#include "SmallDisk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/statvfs.h>
#include <unistd.h>

namespace {

const char FillerName[] = ".smalldisk-filler";

QByteArray namespaceOf(const char *link) {
  // readlink writes no terminating zero; the zeroed array and the byte held back supply it.
  char target[128] = {};
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? QByteArray(target, int(n)) : QByteArray();
}

} // namespace

SmallDisk::~SmallDisk() { unmount(); }

bool SmallDisk::inPrivateMountNamespace() {
  const QByteArray own = namespaceOf("/proc/self/ns/mnt");
  if (own.isEmpty())
    return false;
  // The wrappers name the namespace they made; a PID namespace of its own hides PID 1's.
  if (qgetenv("ORVIA_PRIVATE_MOUNT_NAMESPACE") == own)
    return true;
  const QByteArray init = namespaceOf("/proc/1/ns/mnt");
  // An unreadable link counts as a shared namespace, so mount refuses in doubt.
  return !init.isEmpty() && own != init;
}

// Returns false so that callers can set the message and leave in one statement. A later success
// does not clear the message.
bool SmallDisk::fail(const QString &message) {
  _error = message;
  return false;
}

bool SmallDisk::mount(const QString &folder, qint64 sizeBytes) {
  if (!inPrivateMountNamespace())
    return fail(QStringLiteral("not in a private mount namespace: a tmpfs here would be seen by everyone"));
  if (!QDir().mkpath(folder))
    return fail(QStringLiteral("%1: cannot create folder").arg(folder));
  QProcess mounter;
  mounter.setProcessChannelMode(QProcess::MergedChannels);
  mounter.start(QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                 QStringLiteral("size=%1,mode=0755").arg(sizeBytes), QStringLiteral("smalldisk"), folder});
  if (!mounter.waitForFinished(30000) || mounter.exitStatus() != QProcess::NormalExit || mounter.exitCode() != 0)
    return fail(QStringLiteral("mount tmpfs on %1: %2").arg(folder, QString::fromLocal8Bit(mounter.readAll())));
  // Set only after the command succeeded, so that unmount, and with it the destructor, does not
  // touch a folder where nothing was mounted.
  _folder = folder;
  _mounted = true;
  return true;
}

bool SmallDisk::unmount() {
  if (!_mounted)
    return true;
  QProcess unmounter;
  unmounter.setProcessChannelMode(QProcess::MergedChannels);
  // With -l the mount is detached even while files in it are still open. After a failure _mounted
  // stays true, so the destructor tries once more.
  unmounter.start(QStringLiteral("umount"), {QStringLiteral("-l"), _folder});
  if (!unmounter.waitForFinished(30000) || unmounter.exitCode() != 0)
    return fail(QStringLiteral("umount %1: %2").arg(_folder, QString::fromLocal8Bit(unmounter.readAll())));
  _mounted = false;
  return true;
}

qint64 SmallDisk::freeBytes() const {
  struct statvfs info {};
  if (statvfs(QFile::encodeName(_folder).constData(), &info) != 0)
    return -1;
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 16 blocks of 4096
  // bytes give 65536.
  return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool SmallDisk::fillLeaving(qint64 leaveFree) {
  QFile filler(QDir(_folder).filePath(QString::fromLatin1(FillerName)));
  // Unbuffered, because freeBytes() must see each block as soon as it is written. Append lets a
  // further call extend the filler instead of emptying it first.
  if (!filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
    return fail(QStringLiteral("%1: %2").arg(filler.fileName(), filler.errorString()));
  const QByteArray block(4096, 'F');
  // Measured anew after each write, since a part of a page costs a whole one. With 16384 bytes
  // free, 4096-byte pages and 6000 to leave, the writes are 4096, 4096 and 2192 bytes, and 4096
  // bytes stay free.
  for (qint64 free = freeBytes(); free > leaveFree; free = freeBytes()) {
    const qint64 size = qMin<qint64>(block.size(), free - leaveFree);
    if (filler.write(block.constData(), size) != size)
      return fail(QStringLiteral("%1: %2").arg(filler.fileName(), filler.errorString()));
  }
  return true;
}

bool SmallDisk::releaseFiller() {
  const QString path = QDir(_folder).filePath(QString::fromLatin1(FillerName));
  // A filler that was never written counts as released.
  return !QFileInfo::exists(path) || QFile::remove(path) || fail(QStringLiteral("%1: cannot remove").arg(path));
}
