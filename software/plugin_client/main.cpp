/*
 * Passes Qt's argument list to runOrviaPlugins() and returns its status.
 */
#include "PluginClientRun.h"

#include <QCoreApplication>

int main(int argc, char **argv) {
  QCoreApplication application(argc, argv);
  return runOrviaPlugins(QCoreApplication::arguments());
}
