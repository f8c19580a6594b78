#include "UploaderProcess.h"

#include <QElapsedTimer>
#include <QProcess>

QStringList UploaderRun::lines() const {
  QString text = QString::fromUtf8(output);
  if (text.endsWith(QLatin1Char('\n')))
    text.chop(1);
  return text.isEmpty() && output.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

UploaderRun runUploader(const QStringList &arguments, const QString &workingDirectory,
                              FilePermissions permissions, int timeoutMs) {
  QProcess process;
  process.setWorkingDirectory(workingDirectory);
  process.setStandardInputFile(QProcess::nullDevice());
  const QString program = QStringLiteral(DEPOTUPLOAD_EXECUTABLE);
  if (permissions == FilePermissions::Respected)
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
                              QStringLiteral("--"), program} +
                      arguments);
  else
    process.start(program, arguments);

  UploaderRun run;
  QElapsedTimer clock;
  clock.start();
  run.finished = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
  run.elapsedMs = clock.elapsed();
  if (process.state() != QProcess::NotRunning) {
    process.kill();
    process.waitForFinished(5000);
  }
  run.exitCode = process.exitCode();
  run.output = process.readAllStandardOutput();
  run.errors = process.readAllStandardError();
  return run;
}
