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
//   release leaks the reference: taking the lock then would end or hang the calling thread (ExitGate.h).

#include "vyx/py/ExitGate.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vyx::python {

namespace detail {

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
