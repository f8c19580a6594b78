/*
 * Walks the process's open descriptors in /proc/self/fd and sets TCP_NODELAY on the IPv4 and IPv6
 * stream sockets; sockets opened later need another call.
 */
#include "LowDelaySockets.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void setLowDelay(int descriptor) {
  int type = 0;
  socklen_t length = sizeof type;
  // Fails for files and pipes, which ends them here.
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return;
  // Unix domain sockets can be SOCK_STREAM too, so the address family decides.
  sockaddr_storage address{};
  length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6))
    return;
  const int on = 1;
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

void setLowDelayOnTcpSockets() {
  DIR *descriptors = opendir("/proc/self/fd");
  if (!descriptors)
    return;
  const int own = dirfd(descriptors);
  while (const dirent *entry = readdir(descriptors)) {
    char *end = nullptr;
    const long descriptor = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are no numbers, and the descriptor of this listing.
    if (end != entry->d_name && *end == '\0' && descriptor != own)
      setLowDelay(int(descriptor));
  }
  closedir(descriptors);
}
