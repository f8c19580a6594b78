/*
 * Starts child programs for the tests and collects what they did. runProcess handles one run from
 * start to end: it feeds the input, waits within the time bound, kills a program that overruns,
 * and only then reads status and output into a ProcessResult. BackgroundProcess instead keeps a
 * program running while the test goes on; waitUntil in the header calls pollOnce between its
 * readiness checks, and stop also serves start and the destructor.
 */
#include "ProcessRunner.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace orvtest {

QStringList ProcessResult::lines(const QByteArray &bytes) {
  // Splitting an empty text would give one empty line instead of none. Only one final newline is
  // dropped below, so "a\n\n" becomes "a" and an empty line.
  if (bytes.isEmpty())
    return QStringList();
  QString text = QString::fromUtf8(bytes);
  if (text.endsWith(QLatin1Char('\n')))
    text.chop(1);
  return text.split(QLatin1Char('\n'));
}

QString ProcessResult::describe() const {
  return QStringLiteral("finished=%1 status=%2 code=%3\n--- stdout:\n%4--- stderr:\n%5")
      .arg(finished)
      .arg(int(exitStatus))
      .arg(exitCode)
      .arg(QString::fromUtf8(standardOutput), QString::fromUtf8(standardError));
}

ProcessResult runProcess(const QString &program, const QStringList &arguments, const RunOptions &options) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setProcessEnvironment(options.environment);
  // Null and empty differ here: a null array gives the null device, an empty one that is not null
  // goes through the write channel below and is closed at once.
  if (options.standardInput.isNull())
    process.setStandardInputFile(QProcess::nullDevice());
  if (!options.workingDirectory.isEmpty())
    process.setWorkingDirectory(options.workingDirectory);
  ProcessResult result;
  QElapsedTimer clock;
  clock.start();
  process.start();
  result.started = process.waitForStarted(30000);
  if (!result.started) {
    result.elapsedMs = clock.elapsed();
    // The start error takes the place of the program's own error output, so that describe() shows
    // why nothing ran.
    result.standardError = process.errorString().toUtf8();
    return result;
  }
  if (!options.standardInput.isNull()) {
    process.write(options.standardInput);
    // A program that reads its input to the end would otherwise wait until the time-out.
    process.closeWriteChannel();
  }
  if (options.serveEvents) {
    QEventLoop wait;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &wait, &QEventLoop::quit);
    QTimer::singleShot(options.timeoutMs, &wait, &QEventLoop::quit);
    // If the program has already ended, its finished signal may be past, and the loop would run
    // until the timer fires.
    if (process.state() != QProcess::NotRunning)
      wait.exec();
    result.finished = process.state() == QProcess::NotRunning;
  } else {
    result.finished = process.waitForFinished(options.timeoutMs);
  }
  // Taken before the kill, so the up to 5 seconds of waiting for a killed program do not count.
  result.elapsedMs = clock.elapsed();
  if (!result.finished) {
    process.kill();
    process.waitForFinished(5000);
  }
  result.exitStatus = process.exitStatus();
  result.exitCode = process.exitCode();
  result.standardOutput = process.readAllStandardOutput();
  result.standardError = process.readAllStandardError();
  return result;
}

bool BackgroundProcess::start(const QString &program, const QStringList &arguments, const RunOptions &options,
                              bool captureOutput) {
  // A QProcess cannot start a second program while its first one runs.
  stop();
  if (!captureOutput)
    _process.setProcessChannelMode(QProcess::ForwardedChannels);
  _process.setProcessEnvironment(options.environment);
  if (!options.workingDirectory.isEmpty())
    _process.setWorkingDirectory(options.workingDirectory);
  _process.setStandardInputFile(QProcess::nullDevice());
  _process.start(program, arguments);
  return _process.waitForStarted(10000);
}

bool BackgroundProcess::pollOnce(int elapsedMs, int timeoutMs) {
  // The elapsed time is the sum of the 20 ms sleeps, without the time spent in ready(): a bound of
  // 15000 allows 750 sleeps, however long the checks between them take.
  if (_process.state() == QProcess::NotRunning || elapsedMs >= timeoutMs)
    return false;
  QThread::msleep(20);
  return true;
}

void BackgroundProcess::stop(int graceMs) {
  if (_process.state() == QProcess::NotRunning)
    return;
  _process.terminate();
  if (!_process.waitForFinished(graceMs)) {
    _process.kill();
    _process.waitForFinished(3000);
  }
}

} // namespace orvtest
