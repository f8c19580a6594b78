#ifndef UPLOADERPROCESS_H
#define UPLOADERPROCESS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// One run of the depotUpload executable, standard input closed.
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

UploaderRun runUploader(const QStringList &arguments, const QString &workingDirectory,
                              FilePermissions permissions = FilePermissions::Overridden, int timeoutMs = 120000);

#endif
