#include <QApplication>

#include "DepotBuildRun.h"
#include "HeadlessPlatform.h"

int main(int argc, char **argv) {
  preferOffscreenWithoutDisplay(argc, argv);
  // A GUI application because plug-ins may need one while they load; its event loop never runs.
  QApplication application(argc, argv);
  Q_INIT_RESOURCE(depotbuild);
  const int status = runDepotBuild(QApplication::arguments(), QApplication::applicationDirPath());
  Q_CLEANUP_RESOURCE(depotbuild);
  return status;
}
