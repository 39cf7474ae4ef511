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

#include <vyx/py/Interruptibly.h>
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

// The interpreter lock given up around native calls, and Ctrl-C while they wait: shared with the
// hand-written modules.
using vyx::python::holdsLiveLock;
using vyx::python::interruptibly;
using vyx::python::onMainThread;
using vyx::python::withoutLock;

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
