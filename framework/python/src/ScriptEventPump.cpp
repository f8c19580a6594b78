#include "ScriptEventPump.h"

#include <Python.h>

#include <QCoreApplication>
#include <QThread>

namespace orv {

namespace {
// The pump whose pending calls may still run; a queued call can outlive its pump.
std::atomic<ScriptEventPump *> livePump{nullptr};
} // namespace

ScriptEventPump::ScriptEventPump(std::chrono::milliseconds interval) : _interval(interval) {
  livePump.store(this);
}

ScriptEventPump::~ScriptEventPump() {
  setEnabled(false);
  livePump.store(nullptr);
}

void ScriptEventPump::setEnabled(bool enabled) {
  if (_enabled.exchange(enabled) == enabled)
    return;
  if (enabled) {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopWatching = false;
    _watchdog = std::thread(&ScriptEventPump::watch, this);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopWatching = true;
  }
  _wake.notify_all();
  if (_watchdog.joinable())
    _watchdog.join();
}

void ScriptEventPump::watch() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_wake.wait_for(lock, _interval, [this] { return _stopWatching; })) {
    // Python runs pending calls on its main thread at the next instruction boundary.
    if (_runningScripts.load() > 0 && !_callQueued.exchange(true)) {
      if (Py_AddPendingCall(&ScriptEventPump::processPendingEvents, nullptr) != 0)
        _callQueued.store(false);
    }
  }
}

int ScriptEventPump::processPendingEvents(void *) {
  ScriptEventPump *pump = livePump.load();
  if (pump == nullptr)
    return 0;
  pump->_callQueued.store(false);
  QCoreApplication *application = QCoreApplication::instance();
  if (pump->isEnabled() && application != nullptr && QThread::currentThread() == application->thread())
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  return 0;
}

} // namespace orv
