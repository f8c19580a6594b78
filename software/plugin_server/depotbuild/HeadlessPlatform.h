#ifndef DEPOTBUILD_HEADLESSPLATFORM_H
#define DEPOTBUILD_HEADLESSPLATFORM_H

#include <QString>
#include <QStringList>

// depotBuild is a GUI application but usually runs on build servers. When the
// user chose no platform (-platform, QT_QPA_PLATFORM) and no display can be
// reached, select the offscreen platform so that QApplication does not abort.
// Call before the application object is created. True when it chose offscreen.
bool preferOffscreenWithoutDisplay(int argc, char **argv);

// Whether an X11 or Wayland display named by the environment accepts connections.
// A display on another host is taken as reachable: only the display library can tell.
bool displayReachable();

// Whether the command line holds an option that Qt's GUI application takes for itself
// ("-platform xcb", "--style=fusion"), so that only that application can read it.
bool qtOptionsGiven(int argc, char **argv);

// The command line as QCoreApplication::arguments() gives it when no Qt option is in it,
// and the folder of the running program, for a run made before any application object.
QStringList argumentsOf(int argc, char **argv);
QString executableFolder();

#endif
