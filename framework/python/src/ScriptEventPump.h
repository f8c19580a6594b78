#ifndef ORV_PYTHON_SCRIPTEVENTPUMP_H
#define ORV_PYTHON_SCRIPTEVENTPUMP_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orv {

// Keeps the Qt event loop turning while Python code runs on the Qt thread.
// A watchdog thread asks the interpreter, every interval, to run a pending call
// in the running Python code; that call processes the pending Qt events on the
// interpreter's main thread, which must be the Qt thread.
class ScriptEventPump {
public:
  explicit ScriptEventPump(std::chrono::milliseconds interval = std::chrono::milliseconds(20));
  ~ScriptEventPump();
  ScriptEventPump(const ScriptEventPump &) = delete;
  ScriptEventPump &operator=(const ScriptEventPump &) = delete;

  void setEnabled(bool enabled);
  bool isEnabled() const { return _enabled.load(); }

  // Brackets Python code run through the framework; nests.
  class Scope {
  public:
    explicit Scope(ScriptEventPump &pump) : _pump(pump) { ++_pump._runningScripts; }
    ~Scope() { --_pump._runningScripts; }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

  private:
    ScriptEventPump &_pump;
  };

private:
  void watch();
  static int processPendingEvents(void *);

  const std::chrono::milliseconds _interval;
  std::atomic<bool> _enabled{false};
  std::atomic<int> _runningScripts{0};
  std::atomic<bool> _callQueued{false};
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopWatching = false;
  std::thread _watchdog;
};

} // namespace orv

#endif
