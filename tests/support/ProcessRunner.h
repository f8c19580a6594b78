#ifndef ORV_TESTS_PROCESSRUNNER_H
#define ORV_TESTS_PROCESSRUNNER_H

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace orvtest {

// What one run of a program did.
struct ProcessResult {
  bool started = false;
  // Ended by itself within the time bound (it may still have crashed: see exitStatus).
  bool finished = false;
  QProcess::ExitStatus exitStatus = QProcess::CrashExit;
  int exitCode = -1;
  QByteArray standardOutput;
  QByteArray standardError;
  qint64 elapsedMs = 0;

  bool exitedNormally() const { return finished && exitStatus == QProcess::NormalExit; }
  bool succeeded() const { return exitedNormally() && exitCode == 0; }
  bool failedCleanly() const { return exitedNormally() && exitCode != 0; }
  QStringList outputLines() const { return lines(standardOutput); }
  QStringList errorLines() const { return lines(standardError); }
  // Status and both channels, for failure messages.
  QString describe() const;

  // UTF-8 lines without the final newline; no bytes, no lines.
  static QStringList lines(const QByteArray &bytes);
};

struct RunOptions {
  QString workingDirectory;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Killed after this long.
  int timeoutMs = 60000;
  // Waits in an event loop, so that servers of the test process keep serving.
  bool serveEvents = false;
  // Fed on standard input; without it standard input is closed.
  QByteArray standardInput;
};

// Runs program with arguments and waits for it (at most options.timeoutMs).
ProcessResult runProcess(const QString &program, const QStringList &arguments, const RunOptions &options = {});

// A program that runs beside the test (a server), ended when this goes.
class BackgroundProcess {
public:
  BackgroundProcess() = default;
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess &) = delete;
  BackgroundProcess &operator=(const BackgroundProcess &) = delete;

  // Starts it; its output goes where the test's goes unless captured.
  bool start(const QString &program, const QStringList &arguments, const RunOptions &options = {},
             bool captureOutput = false);
  // Polls ready() every 20 ms until it holds, the program ends or timeoutMs pass.
  template <typename Ready> bool waitUntil(Ready ready, int timeoutMs = 15000);
  bool isRunning() const { return _process.state() != QProcess::NotRunning; }
  // SIGTERM, then SIGKILL after graceMs.
  void stop(int graceMs = 3000);
  QString errorString() const { return _process.errorString(); }
  QProcess &process() { return _process; }

private:
  bool pollOnce(int elapsedMs, int timeoutMs);
  QProcess _process;
};

template <typename Ready> bool BackgroundProcess::waitUntil(Ready ready, int timeoutMs) {
  for (int elapsed = 0;; elapsed += 20) {
    if (ready())
      return true;
    if (!pollOnce(elapsed, timeoutMs))
      return false;
  }
}

} // namespace orvtest

#endif
