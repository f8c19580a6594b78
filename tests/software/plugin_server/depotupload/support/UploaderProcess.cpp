/*
 * Starts the uploader through the shared process runner, either directly, with fewer capabilities,
 * or under a tool that measures its memory. The measured run leaves a report that
 * maximumResidentKiB() reads afterwards.
 */
#include "UploaderProcess.h"

#include <QFile>
#include <QRegularExpression>

#if defined(__SANITIZE_ADDRESS__)
// 160 MiB, written in KiB to match what maximumResidentKiB() returns.
const qint64 PeakLimitKiB = 160 * 1024;
#else
const qint64 PeakLimitKiB = 64 * 1024;
#endif

UploaderRun runUploader(const QStringList &arguments, const QString &workingDirectory, FilePermissions permissions,
                        int timeoutMs, int transferTimeoutMs) {
  orvtest::RunOptions options;
  options.workingDirectory = workingDirectory;
  options.timeoutMs = timeoutMs;
  // Fault servers of the test process serve from the wait.
  options.serveEvents = true;
  QString program = QStringLiteral(DEPOTUPLOAD_EXECUTABLE);
  // Only the test build is run with the environment variable; at 0 the installed program runs with
  // its own time-out.
  if (transferTimeoutMs > 0) {
    program = QStringLiteral(DEPOTUPLOAD_TEST_EXECUTABLE);
    options.environment.insert(QStringLiteral("DEPOTUPLOAD_TEST_TRANSFER_TIMEOUT_MS"),
                               QString::number(transferTimeoutMs));
  }
  // A root process regains capabilities at exec from its bounding set, so clearing the other sets
  // alone would not make file modes count.
  if (permissions == FilePermissions::Respected)
    // Root's bounding set, and the ambient set that a user namespace's test server hands down.
    return orvtest::runProcess(
        QStringLiteral("setpriv"),
        QStringList{QStringLiteral("--inh-caps"), QStringLiteral("-dac_override,-dac_read_search"),
                    QStringLiteral("--ambient-caps"), QStringLiteral("-dac_override,-dac_read_search"),
                    QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
                    QStringLiteral("--"), program} +
            arguments,
        options);
  return orvtest::runProcess(program, arguments, options);
}

UploaderRun runUploaderMeasured(const QStringList &arguments, const QString &workingDirectory,
                                const QString &timeOutput, int timeoutMs) {
  orvtest::RunOptions options;
  options.workingDirectory = workingDirectory;
  options.timeoutMs = timeoutMs;
  // -o sends the figures to their own file, which keeps them out of the uploader's standard error.
  return orvtest::runProcess(
      QStringLiteral("/usr/bin/time"),
      QStringList{QStringLiteral("-v"), QStringLiteral("-o"), timeOutput, QStringLiteral(DEPOTUPLOAD_EXECUTABLE)} +
          arguments,
      options);
}

qint64 maximumResidentKiB(const QString &timeOutput) {
  QFile file(timeOutput);
  if (!file.open(QIODevice::ReadOnly))
    return -1;
  // The brackets around "kbytes" are literal; only the digits are captured, so "(kbytes): 51200"
  // gives 51200.
  const QRegularExpression line(QStringLiteral("Maximum resident set size \\(kbytes\\): (\\d+)"));
  const QRegularExpressionMatch match = line.match(QString::fromLatin1(file.readAll()));
  return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}
