#include <QCoreApplication>

#include "DepotUploadRun.h"
#include "WebDavManager.h"

int main(int argc, char **argv) {
  QCoreApplication application(argc, argv);
  int transferTimeout = WebDavManager::DefaultTransferTimeout;
#ifdef DEPOTUPLOAD_TRANSFER_TIMEOUT_FROM_ENVIRONMENT
  // Only the tests' build of the tool reads this; the installed one never does.
  bool given = false;
  const int fromEnvironment = qEnvironmentVariableIntValue("DEPOTUPLOAD_TEST_TRANSFER_TIMEOUT_MS", &given);
  if (given && fromEnvironment > 0)
    transferTimeout = fromEnvironment;
#endif
  return runDepotUploadCommandLine(QCoreApplication::arguments(), transferTimeout);
}
