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

// depotUpload (the installed build) under /usr/bin/time -v, which writes the run's
// figures into timeOutput for maximumResidentKiB().
UploaderRun runUploaderMeasured(const QStringList &arguments, const QString &workingDirectory,
                                const QString &timeOutput, int timeoutMs);
// Peak resident memory of a run under /usr/bin/time -v, in KiB; -1 when not found.
qint64 maximumResidentKiB(const QString &timeOutput);
// What a streaming run may take at its peak. AddressSanitizer's shadow memory and
// quarantine come on top; one large file held whole (256 MiB or more) would still exceed it.
extern const qint64 PeakLimitKiB;

#endif
