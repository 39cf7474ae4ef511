#pragma once

// A Python callable connected to a signal of the system's libraries, which fire on their own threads (the
// ring's reader thread, the remote-control server thread, a widget's emitting thread).
//
// Rules every form keeps:
// - The callable is touched only with the interpreter lock held: in the call operator and in the release
//   of the last copy. Copies share one reference through an atomic count and need no lock.
// - No Python exception leaves the call operator: it goes to sys.unraisablehook (with the callable as the
//   object of the report) and the signal goes on.
// - A module that connects slots calls CloseToLibraryThreadsAtExit() once from its definition.
// - Once the interpreter is leaving (from its atexit handlers on), a late call does nothing and a late
//   release leaks the reference: taking the lock then would end or hang the calling thread.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vyx::python {

namespace detail {

/// Library threads entering the interpreter. A thread that waits for the interpreter lock when
/// finalisation begins is ended by the interpreter as it takes the lock (unwinding native frames that do
/// not expect it), so the module's atexit handler closes the gate and lets the threads inside leave first.
struct ExitGate {
  std::atomic<bool> leaving{false};
  std::atomic<int> inside{0};
};

inline ExitGate& Gate() {
  static ExitGate gate;
  return gate;
}

/// One library thread's passage into the interpreter: false once the interpreter is leaving. Take the
/// interpreter lock only while a true Entry lives.
class Entry {
public:
  Entry() {
    Gate().inside.fetch_add(1);
    usable = !Gate().leaving.load() && Py_IsInitialized() && !Finalizing();
    if (!usable) {
      Gate().inside.fetch_sub(1);
    }
  }
  ~Entry() {
    if (usable) {
      Gate().inside.fetch_sub(1);
    }
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  explicit operator bool() const { return usable; }

private:
  static bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
  }
  bool usable;
};

struct ReleaseUnderLock {
  void operator()(pybind11::object* held) const noexcept {
    Entry entry;
    if (!entry) {
      held->release();  // leaked on purpose: see the header comment
      delete held;
      return;
    }
    pybind11::gil_scoped_acquire lock;
    delete held;
  }
};

}  // namespace detail

/// Registers the module's atexit handler that closes the interpreter to library threads and waits (a few
/// seconds at most) for those inside to leave. Call once from the module definition.
inline void CloseToLibraryThreadsAtExit() {
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
    detail::Gate().leaving = true;
    pybind11::gil_scoped_release unlocked;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (detail::Gate().inside.load() > 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }));
}

/// A copyable slot holding one strong reference to a Python callable; calling it calls the callable with
/// the arguments converted to Python values (strings strictly as UTF-8, a vector of strings as a list).
/// Forms in use: PySlot<> (data available), PySlot<std::string, std::string, std::vector<std::string>>
/// (a remote command), PySlot<std::string> (a remote-command response).
template <typename... Args>
class PySlot {
public:
  /// The constructing thread holds the interpreter lock.
  explicit PySlot(const pybind11::object& callable)
      : callable(new pybind11::object(callable), detail::ReleaseUnderLock{}) {}

  void operator()(Args... args) const { Call(std::move(args)...); }

  /// Calls the callable as the call operator does. Returns the text of the failure that was reported, or
  /// "the interpreter is leaving" when the callable was not called; nothing when the call succeeded. For
  /// signals whose emitter must learn that the slot failed.
  std::optional<std::string> Call(Args... args) const {
    detail::Entry entry;
    if (!entry) {
      return std::string("the interpreter is leaving");
    }
    pybind11::gil_scoped_acquire lock;
    try {
      (*callable)(std::move(args)...);
      return std::nullopt;
    } catch (pybind11::error_already_set& error) {
      std::string text = error.what();
      error.discard_as_unraisable(*callable);
      return text;
    } catch (const std::exception& error) {
      // A conversion that failed in native code: reported like a Python error.
      PyErr_SetString(PyExc_RuntimeError, error.what());
      PyErr_WriteUnraisable(callable->ptr());
      return std::string(error.what());
    }
  }

private:
  std::shared_ptr<pybind11::object> callable;
};

}  // namespace vyx::python
