#ifndef UPLOADERPROCESS_H
#define UPLOADERPROCESS_H

#include <QString>
#include <QStringList>

#include "ProcessRunner.h"

// One run of the depotUpload executable, standard input closed. The wait runs
// the caller's event loop, so servers of the test process keep serving.
using UploaderRun = orvtest::ProcessResult;

enum class FilePermissions {
  // As root: every file opens, whatever its mode.
  Overridden,
  // Without CAP_DAC_OVERRIDE / CAP_DAC_READ_SEARCH: modes count, as for any user.
  Respected,
};

// transferTimeoutMs > 0 runs the tests' build of the tool with that transfer
// time-out instead of the 60 s of the installed one.
UploaderRun runUploader(const QStringList &arguments, const QString &workingDirectory,
                        FilePermissions permissions = FilePermissions::Overridden, int timeoutMs = 120000,
                        int transferTimeoutMs = 0);

#endif
