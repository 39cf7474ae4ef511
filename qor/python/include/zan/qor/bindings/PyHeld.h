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

#include <memory>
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
    py::gil_scoped_release unlocked;
    return std::forward<Work>(work)();
  }
  return std::forward<Work>(work)();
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
