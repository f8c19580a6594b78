/*
 * Decides before any application object exists whether a display can be used, and selects Qt's
 * offscreen platform through the environment if not. An explicit platform choice wins; otherwise
 * the X11 and Wayland variables are turned into socket addresses and a connection to them is
 * tried. The remaining functions read the raw command line and the program's folder without Qt's
 * application classes, using the same dash rules as Qt's own options.
 */
#include "HeadlessPlatform.h"

#include <QByteArray>
#include <QFileInfo>
#include <QtGlobal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

// abstractName: the Linux abstract socket namespace, where X servers also listen.
bool unixSocketAccepts(const QByteArray &path, bool abstractName) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const int offset = abstractName ? 1 : 0;
  // One byte must stay free in sun_path: the leading zero of an abstract name or the closing zero
  // of a file path. The memset above has already set either one.
  if (path.isEmpty() || std::size_t(path.size() + offset) >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
  // An abstract name is delimited by this length alone, so a closing zero must not be counted or
  // it would become part of the name. For "/tmp/.X11-unix/X0", 17 characters, both kinds add 18 to
  // the offset of sun_path: 1 + 17 for the abstract name, 17 + 1 for the file path.
  const socklen_t length =
      socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(offset + path.size()) + (abstractName ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  // Connecting, rather than testing that the file exists, tells a listening server from a socket
  // file left behind by a dead one.
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
  ::close(fd);
  return connected;
}

bool x11DisplayReachable() {
  const QByteArray display = qgetenv("DISPLAY");
  if (display.isEmpty())
    return false;
  // The last colon separates the display number, since the host part may hold colons itself.
  // ":0.0" gives an empty host and "0.0", cut below to "0", hence the socket path
  // "/tmp/.X11-unix/X0"; "localhost:10.0" has a host and counts as reachable without a test.
  const int colon = display.lastIndexOf(':');
  if (colon < 0)
    return true; // not a form we know: let the X library judge it
  const QByteArray host = display.left(colon);
  if (!host.isEmpty() && host != "unix")
    return true;
  QByteArray number = display.mid(colon + 1);
  const int dot = number.indexOf('.');
  if (dot >= 0)
    number.truncate(dot);
  const QByteArray socketPath = "/tmp/.X11-unix/X" + number;
  // A server may listen on only one of the two sockets, so either one is enough.
  return unixSocketAccepts(socketPath, true) || unixSocketAccepts(socketPath, false);
}

bool waylandDisplayReachable() {
  const QByteArray name = qgetenv("WAYLAND_DISPLAY");
  if (name.isEmpty())
    return false;
  // An absolute name is the socket path itself; any other name is relative to XDG_RUNTIME_DIR and
  // cannot be resolved when that is unset.
  if (name.startsWith('/'))
    return unixSocketAccepts(name, false);
  const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
  return !runtimeDir.isEmpty() && unixSocketAccepts(runtimeDir + '/' + name, false);
}

// One dash or two, with the value after '=' or as the next argument.
QByteArray optionName(const char *argument) {
  // "--style=fusion" and "-style" both give "style". An argument without a leading dash gives an
  // empty name, as do "-" and "--", and callers must not take that for an option.
  QByteArray name(argument);
  if (!name.startsWith('-'))
    return QByteArray();
  name = name.mid(name.startsWith("--") ? 2 : 1);
  const int equals = name.indexOf('=');
  return equals < 0 ? name : name.left(equals);
}

bool platformChosen(int argc, char **argv) {
  // A variable that is set but empty counts as no choice.
  if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    return true;
  for (int i = 1; i < argc; ++i) {
    // Qt accepts its options with one dash or two.
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
      return true;
  }
  return false;
}

} // namespace

bool qtOptionsGiven(int argc, char **argv) {
  // QCoreApplication's, QGuiApplication's (with the X11 ones its platform reads) and QApplication's.
  static const char *const options[] = {"qmljsdebugger",
                                        "platform",
                                        "platformpluginpath",
                                        "platformtheme",
                                        "plugin",
                                        "qwindowgeometry",
                                        "qwindowicon",
                                        "qwindowtitle",
                                        "reverse",
                                        "session",
                                        "display",
                                        "geometry",
                                        "title",
                                        "name",
                                        "visual",
                                        "ncols",
                                        "cmap",
                                        "im",
                                        "inputstyle",
                                        "nograb",
                                        "dograb",
                                        "sync",
                                        "style",
                                        "stylesheet",
                                        "widgetcount",
                                        "testability",
                                        "fn",
                                        "font",
                                        "bg",
                                        "background",
                                        "fg",
                                        "foreground",
                                        "btn",
                                        "button"};
  for (int i = 1; i < argc; ++i) {
    // Names are compared whole, so "--styles" does not match "style". Each argument is judged
    // alone: a value that follows its option as a separate argument is tested like the rest.
    const QByteArray name = optionName(argv[i]);
    for (const char *option : options)
      if (!name.isEmpty() && name == option)
        return true;
  }
  return false;
}

QStringList argumentsOf(int argc, char **argv) {
  QStringList arguments;
  // Starts at 0, unlike the option scans, because the program name belongs in the list.
  for (int i = 0; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

// Resolving the link in /proc yields the real location of the binary, whatever argv[0] or the
// working directory says.
QString executableFolder() { return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).path(); }

bool displayReachable() { return x11DisplayReachable() || waylandDisplayReachable(); }

bool preferOffscreenWithoutDisplay(int argc, char **argv) {
  // The platform choice is tested first, so no socket is opened when the user has already decided.
  if (platformChosen(argc, argv) || displayReachable())
    return false;
  // Qt reads this variable while the GUI application is constructed. Child processes inherit it,
  // and a second call here finds a platform chosen and returns false.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return true;
}
