#ifndef UPLOADERPROCESS_H
#define UPLOADERPROCESS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// One run of the depotUpload executable, standard input closed. The wait runs
// the caller's event loop, so servers of the test process keep serving.
struct UploaderRun {
  bool finished = false;
  int exitCode = -1;
  QByteArray output;
  QByteArray errors;
  qint64 elapsedMs = 0;

  // Standard output as UTF-8 lines.
  QStringList lines() const;
};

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
