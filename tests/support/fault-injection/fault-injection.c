/* Makes one system call fail on a named file, for tests of what a tool does when
 * the disk or the file system refuses a write. Loaded with LD_PRELOAD and set up
 * through the environment:
 *
 *   ORVIA_FAULT_CALL   fsync, rename or write (pwrite too)
 *   ORVIA_FAULT_FILE   the target: a file name, or an absolute path (then only the file of
 *                      that name in that folder); a call on a temporary file made
 *                      for it ("NAME.XXXXXX", ".NAME.XXXXXX") counts as a call on the
 *                      target. rename matches its new name.
 *   ORVIA_FAULT_NTH    which matching call fails, counted from 1 (default 1)
 *   ORVIA_FAULT_ERRNO  the error it fails with, a number (default EIO)
 *   ORVIA_FAULT_LOG    when set, a line per failed call is appended to this file
 *
 * Only the n-th matching call fails; all others go to the system unchanged.
 * The count is shared by the process's threads. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static pthread_mutex_t counting = PTHREAD_MUTEX_INITIALIZER;
static long matches;

static const char *setting(const char *name) {
  const char *value = getenv(name);
  return value && *value ? value : NULL;
}

/* path is the target, or a temporary file beside it whose name ends in a 6-character suffix. */
static int namesTarget(const char *path, const char *target) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  const char *targetSlash = strrchr(target, '/');
  if (targetSlash) {
    const size_t folder = (size_t)(targetSlash - target);
    if (!slash || (size_t)(slash - path) != folder || strncmp(path, target, folder) != 0)
      return 0;
    target = targetSlash + 1;
  }
  const size_t length = strlen(target);
  if (name[0] == '.' && strncmp(name + 1, target, length) == 0 && name[1 + length] == '.' &&
      strlen(name + 2 + length) == 6)
    return 1;
  if (strncmp(name, target, length) != 0)
    return 0;
  return name[length] == '\0' || (name[length] == '.' && strlen(name + length + 1) == 6);
}

static int fdNamesTarget(int fd, const char *target) {
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0)
    return 0;
  path[n] = '\0';
  return namesTarget(path, target);
}

/* True when this call is the one to fail; errno is then set. */
static int shouldFail(const char *call, const char *path, int fd) {
  const char *wanted = setting("ORVIA_FAULT_CALL");
  const char *target = setting("ORVIA_FAULT_FILE");
  if (!wanted || !target || strcmp(wanted, call) != 0)
    return 0;
  if (path ? !namesTarget(path, target) : !fdNamesTarget(fd, target))
    return 0;
  const char *nth = setting("ORVIA_FAULT_NTH");
  const long failing = nth ? atol(nth) : 1;
  pthread_mutex_lock(&counting);
  const long count = ++matches;
  pthread_mutex_unlock(&counting);
  if (count != failing)
    return 0;
  const char *log = setting("ORVIA_FAULT_LOG");
  if (log) {
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
      char line[PATH_MAX + 64];
      const int length = snprintf(line, sizeof line, "%s %s\n", call, path ? path : target);
      if (length > 0 && write(out, line, (size_t)length) < 0)
        errno = 0;
      close(out);
    }
  }
  const char *code = setting("ORVIA_FAULT_ERRNO");
  errno = code ? atoi(code) : EIO;
  return 1;
}

#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

int fsync(int fd) {
  if (shouldFail("fsync", NULL, fd))
    return -1;
  return NEXT(int (*)(int), "fsync")(fd);
}

int fdatasync(int fd) {
  if (shouldFail("fsync", NULL, fd))
    return -1;
  return NEXT(int (*)(int), "fdatasync")(fd);
}

ssize_t write(int fd, const void *data, size_t size) {
  /* The log and the standard channels never count. */
  if (fd > 2 && shouldFail("write", NULL, fd))
    return -1;
  return NEXT(ssize_t(*)(int, const void *, size_t), "write")(fd, data, size);
}

/* SQLite writes its pages with pwrite: those are writes too. */
ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  if (fd > 2 && shouldFail("write", NULL, fd))
    return -1;
  return NEXT(ssize_t(*)(int, const void *, size_t, off_t), "pwrite")(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
  if (fd > 2 && shouldFail("write", NULL, fd))
    return -1;
  return NEXT(ssize_t(*)(int, const void *, size_t, off64_t), "pwrite64")(fd, data, size, offset);
}

int rename(const char *from, const char *to) {
  if (shouldFail("rename", to, -1))
    return -1;
  return NEXT(int (*)(const char *, const char *), "rename")(from, to);
}

int renameat(int fromFolder, const char *from, int toFolder, const char *to) {
  if (shouldFail("rename", to, -1))
    return -1;
  return NEXT(int (*)(int, const char *, int, const char *), "renameat")(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags) {
  if (shouldFail("rename", to, -1))
    return -1;
  return NEXT(int (*)(int, const char *, int, const char *, unsigned int), "renameat2")(fromFolder, from, toFolder, to,
                                                                                        flags);
}
