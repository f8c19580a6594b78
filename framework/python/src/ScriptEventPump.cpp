#include "ScriptEventPump.h"

#include <Python.h>

// After Python.h: Qt's "slots" keyword would break its headers.
#include "PythonLog.h"

#include <QCoreApplication>
#include <QThread>

namespace orv {

namespace {
// The pump whose pending calls may still run; a queued call can outlive its pump.
std::atomic<ScriptEventPump *> livePump{nullptr};
} // namespace

ScriptEventPump::ScriptEventPump(std::chrono::milliseconds interval) : _interval(interval) { livePump.store(this); }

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
  if (!_watchdog.joinable())
    return;
  // The watchdog needs the interpreter lock to finish; do not hold it while waiting.
  if (PyGILState_Check()) {
    PyThreadState *state = PyEval_SaveThread();
    _watchdog.join();
    PyEval_RestoreThread(state);
  } else {
    _watchdog.join();
  }
}

void ScriptEventPump::watch() {
  const PyGILState_STATE threadState = PyGILState_Ensure();
  PyThreadState *state = PyEval_SaveThread();
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_wake.wait_for(lock, _interval, [this] { return _stopWatching; })) {
    if (_runningScripts.load() == 0 || _callQueued.exchange(true))
      continue;
    if (Py_AddPendingCall(&ScriptEventPump::processPendingEvents, nullptr) != 0) {
      // Python's queue of pending calls is full; the next tick tries again.
      qCDebug(lcPython, "event pump: pending call refused, retrying");
      _callQueued.store(false);
      continue;
    }
    // CPython 3.11 notices a pending call added from another thread only when
    // the interpreter lock changes hands, so ask for it once.
    lock.unlock();
    PyEval_RestoreThread(state);
    state = PyEval_SaveThread();
    lock.lock();
  }
  lock.unlock();
  PyEval_RestoreThread(state);
  PyGILState_Release(threadState);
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
