#include <QApplication>

#include <malloc.h>

#include "DepotBuildRun.h"
#include "HeadlessPlatform.h"
#include "QtNotices.h"

int main(int argc, char **argv) {
  // The packer's threads take and return buffers of megabytes. Left to mmap, each return is
  // an munmap that interrupts every core running one of them (a TLB shootdown): in a run
  // that repacks one folder that cost more than the deflating. Kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  preferOffscreenWithoutDisplay(argc, argv);
  dropRuntimeFolderNotice();
  // A GUI application because plug-ins may need one while they load; its event loop never runs.
  QApplication application(argc, argv);
  Q_INIT_RESOURCE(depotbuild);
  const int status = runDepotBuild(QApplication::arguments(), QApplication::applicationDirPath());
  Q_CLEANUP_RESOURCE(depotbuild);
  return status;
}
