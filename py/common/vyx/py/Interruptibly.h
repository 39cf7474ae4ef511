#pragma once

// Native calls that may wait, made from Python: without the interpreter lock (a library thread may be waiting
// for it), and on the main thread with Ctrl-C ending the wait, as Python's own blocking calls end. The
// middleware's waits, and the waits of the libraries built on it, run the calling thread's wait check
// (zan::qor::util::WaitCheck) between slices of at most 50 ms; the check set here takes the lock and runs
// the program's signal handlers, and an exception a handler raises ends the call.

#include "vyx/py/ExitGate.h"

#include <pybind11/pybind11.h>

#include <zan/qor/util/Waiting.h>

#include <utility>

namespace vyx::python {

/// True when the calling thread holds the interpreter lock of a running interpreter, so that it may give
/// the lock up and take it back.
inline bool holdsLiveLock() {
  if (!Py_IsInitialized()) {
    return false;
  }
#if PY_VERSION_HEX >= 0x030D0000
  if (Py_IsFinalizing()) {
    return false;
  }
#else
  if (_Py_IsFinalizing()) {
    return false;
  }
#endif
  return PyGILState_Check() != 0;
}

/// Runs `work` without the interpreter lock if the caller holds it; with it taken back before returning
/// (also when `work` throws).
template <class Work>
decltype(auto) withoutLock(Work&& work) {
  if (holdsLiveLock()) {
    Unlocked unlocked;
    return std::forward<Work>(work)();
  }
  return std::forward<Work>(work)();
}

/// True on the main thread, the only one on which Python runs signal handlers. Called with the lock held.
inline bool onMainThread() {
  PYBIND11_CONSTINIT static pybind11::gil_safe_call_once_and_store<unsigned long> mainThread;
  const unsigned long main =
      mainThread
          .call_once_and_store_result([] {
            return pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
          })
          .get_stored();
  return PyThread_get_thread_ident() == main;
}

/// Runs `work`, a middleware call that may block in its waits, as withoutLock runs it. On the main thread
/// those waits take the lock back every 50 ms to run the signal handlers, as Python's own blocking calls do:
/// an exception a handler raises (KeyboardInterrupt for Ctrl-C) ends the call as pybind11::error_already_set.
template <class Work>
decltype(auto) interruptibly(Work&& work) {
  if (!holdsLiveLock() || !onMainThread()) {
    return withoutLock(std::forward<Work>(work));
  }
  zan::qor::util::WaitCheck signals([] {
    pybind11::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) {
      throw pybind11::error_already_set();
    }
  });
  return withoutLock(std::forward<Work>(work));
}

}  // namespace vyx::python
