#pragma once
// Python objects kept by native code, and native work that may wait.
//
// Middleware threads drop what they hold whenever they are done with it (a service when its server goes,
// a listener on the next notification, a promise with its last future). A Python reference may only be
// released with the interpreter lock, so the holder takes it; once the interpreter is leaving, the
// reference leaks instead (see vyx/py/PySlot.h for the exit gate each module closes at exit).
//
// Native calls that can wait for a middleware thread run without the interpreter lock: that thread may be
// waiting for the lock itself, to call a listener or to drop a Python object.

#include <zan/qor/bindings/QosLists.h>

#include <vyx/py/PySlot.h>
#include <zan/qor/util/Waiting.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace zan::qor::bindings {

namespace py = pybind11;

/// One strong reference to a Python object; copies share it. Construct and read with the lock held; the
/// last copy may go on any thread.
class PyHeld {
public:
  PyHeld() = default;
  explicit PyHeld(const py::object& object)
      : held(new py::object(object), vyx::python::detail::ReleaseUnderLock{}) {}
  const py::object& get() const { return *held; }
  explicit operator bool() const { return static_cast<bool>(held); }

private:
  std::shared_ptr<py::object> held;
};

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
    vyx::python::Unlocked unlocked;
    return std::forward<Work>(work)();
  }
  return std::forward<Work>(work)();
}

/// How often a wait of the Python program looks for signals: Ctrl-C ends a wait within this time.
inline constexpr std::chrono::milliseconds kSignalCheckPeriod{50};

/// Waits without the interpreter lock until `done(most)`, which waits at most `most` and says whether the
/// awaited thing has happened, is true, or until `limit` has passed (false then). A caller holding the lock
/// gets it back between slices to run the signal handlers, as Python's own blocking calls do: an exception
/// they raise (KeyboardInterrupt for Ctrl-C) ends the wait as py::error_already_set. A limit beyond what the
/// clock can count waits without end, one below zero not at all.
template <class Done>
bool waitInterruptibly(Done&& done, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  using std::chrono::steady_clock;
  const bool checkSignals = holdsLiveLock();
  const std::chrono::milliseconds period = checkSignals ? kSignalCheckPeriod : std::chrono::hours(1);
  const steady_clock::time_point end = limit ? zan::qor::util::deadlineAfter(*limit) : steady_clock::time_point::max();
  for (;;) {
    std::chrono::milliseconds slice = period;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(0), period);
    }
    if (withoutLock([&] { return done(slice); })) {
      return true;
    }
    if (limit && steady_clock::now() >= end) {
      return false;
    }
    if (checkSignals && PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

/// True on the main thread, the only one on which Python runs signal handlers. Called with the lock held.
inline bool onMainThread() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<unsigned long> mainThread;
  const unsigned long main =
      mainThread
          .call_once_and_store_result([] {
            return py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
          })
          .get_stored();
  return PyThread_get_thread_ident() == main;
}

/// Runs `work`, a middleware call that may block in its waits, as withoutLock runs it. On the main thread
/// those waits take the lock back every 50 ms to run the signal handlers, as Python's own blocking calls do:
/// an exception a handler raises (KeyboardInterrupt for Ctrl-C) ends the call as py::error_already_set.
template <class Work>
decltype(auto) interruptibly(Work&& work) {
  if (!holdsLiveLock() || !onMainThread()) {
    return withoutLock(std::forward<Work>(work));
  }
  zan::qor::util::WaitCheck signals([] {
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  });
  return withoutLock(std::forward<Work>(work));
}

/// Deleter of Python-owned native objects whose destruction can wait for a middleware thread.
template <class T>
struct DeleteWithoutLock {
  void operator()(T* object) const noexcept {
    withoutLock([object] { delete object; });
  }
};

template <class T>
using UniqueWithoutLock = std::unique_ptr<T, DeleteWithoutLock<T>>;

}  // namespace zan::qor::bindings
