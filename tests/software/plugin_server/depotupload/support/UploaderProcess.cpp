#include "UploaderProcess.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

QStringList UploaderRun::lines() const {
  QString text = QString::fromUtf8(output);
  if (text.endsWith(QLatin1Char('\n')))
    text.chop(1);
  return text.isEmpty() && output.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

UploaderRun runUploader(const QStringList &arguments, const QString &workingDirectory,
                        FilePermissions permissions, int timeoutMs, int transferTimeoutMs) {
  QProcess process;
  process.setWorkingDirectory(workingDirectory);
  process.setStandardInputFile(QProcess::nullDevice());
  QString program = QStringLiteral(DEPOTUPLOAD_EXECUTABLE);
  if (transferTimeoutMs > 0) {
    program = QStringLiteral(DEPOTUPLOAD_TEST_EXECUTABLE);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEPOTUPLOAD_TEST_TRANSFER_TIMEOUT_MS"), QString::number(transferTimeoutMs));
    process.setProcessEnvironment(environment);
  }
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
  // Waits in an event loop: fault servers of the test process serve from it.
  QEventLoop wait;
  QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &wait, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::errorOccurred, &wait, [&wait](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      wait.quit();
  });
  QTimer::singleShot(timeoutMs, &wait, &QEventLoop::quit);
  if (process.state() != QProcess::NotRunning)
    wait.exec();
  run.finished = process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit &&
                 process.error() != QProcess::FailedToStart;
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
