#include <QApplication>
#include <QThread>

#include <clocale>
#include <malloc.h>
#include <memory>

#include "DepotBuildRun.h"
#include "HeadlessPlatform.h"
#include "QtNotices.h"

int main(int argc, char **argv) {
  // The packer's threads take and return buffers of megabytes. Left to mmap, each return is
  // an munmap that interrupts every core running one of them (a TLB shootdown): in a run
  // that repacks one folder that cost more than the deflating. Kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  // What the application object would do first: this thread is Qt's main thread, and
  // arguments and file names are read in the locale's encoding.
  QThread::currentThread();
  std::setlocale(LC_ALL, "");
  preferOffscreenWithoutDisplay(argc, argv);
  dropRuntimeFolderNotice();
  // A GUI application because plug-ins may need one while they load; its event loop never
  // runs. Its platform start-up, and its fonts at exit, are most of a run that keeps every
  // folder, so it is made only before the first library loads; at once when the command
  // line holds Qt's own options, which it takes out.
  std::unique_ptr<QApplication> application;
  const auto startApplication = [&] {
    if (!application)
      application.reset(new QApplication(argc, argv));
  };
  if (qtOptionsGiven(argc, argv))
    startApplication();
  Q_INIT_RESOURCE(depotbuild);
  const QStringList arguments = application ? QCoreApplication::arguments() : argumentsOf(argc, argv);
  const QString applicationDirPath = application ? QCoreApplication::applicationDirPath() : executableFolder();
  const int status = runDepotBuild(arguments, applicationDirPath, startApplication);
  Q_CLEANUP_RESOURCE(depotbuild);
  return status;
}
