#include <QCoreApplication>

#include "DepotUploadRun.h"

int main(int argc, char **argv) {
  if (argc < 4) {
    printUsage();
    return UsageShown;
  }
  QCoreApplication application(argc, argv);
  return runDepotUpload(QCoreApplication::arguments().mid(1));
}
