#pragma once

// Threads and the interpreter's end.
//
// Once the interpreter is finalising, a thread other than the finalising one that takes the interpreter
// lock is ended by the interpreter with a forced unwind, which aborts the process as soon as it meets a
// native frame that does not expect it (a destructor, a noexcept function). Two kinds of threads can get
// there: library threads that call into Python (slots, released references), and Python threads returning
// from a native call that ran without the lock. Both go through one gate, shared by all modules of the
// process. It closes once every exit handler of the program has run, just before finalisation begins, and
// waits for the threads inside to leave: until then an exit handler may still stop and join a thread that
// is in a call, whatever the order in which the handlers and the modules came. After that a library thread
// stays out of the interpreter, and a Python thread returning from a native call waits for the process to
// end (as the interpreter ends a thread that runs Python code then), so the program ends with its own exit
// status.

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vyx::python {

namespace detail {

struct ExitGate {
  std::atomic<bool> leaving{false};
  std::atomic<int> inside{0};
  /// The thread that closed the gate: the one that goes on to finalise the interpreter.
  std::atomic<std::thread::id> closer{};
  /// Per thread: how many passages it holds (a library thread calling Python that calls a module again).
  pthread_key_t depth{};
  /// Whether the closing at exit is arranged: once per process, by the first module loaded. Guarded by the
  /// interpreter lock.
  bool closingArranged = false;
};

/// The process's one gate, kept in the registry all modules share. First reached with the interpreter
/// lock, from a module's definition (CloseToLibraryThreadsAtExit).
inline ExitGate& Gate() {
  static ExitGate* const gate = [] {
    pybind11::gil_scoped_acquire lock;
    constexpr const char* key = "vyx_python_exit_gate";
    auto* found = static_cast<ExitGate*>(pybind11::get_shared_data(key));
    if (found == nullptr) {
      found = new ExitGate;  // for the life of the process
      pthread_key_create(&found->depth, nullptr);
      pybind11::set_shared_data(key, found);
    }
    return found;
  }();
  return *gate;
}

inline std::intptr_t Depth() { return reinterpret_cast<std::intptr_t>(pthread_getspecific(Gate().depth)); }
inline void SetDepth(std::intptr_t depth) { pthread_setspecific(Gate().depth, reinterpret_cast<void*>(depth)); }

/// One thread's passage into the interpreter: false once the interpreter is leaving, unless the thread is
/// inside already (the atexit handler waits for it). Take the interpreter lock only while a true Entry lives.
class Entry {
public:
  Entry() {
    Gate().inside.fetch_add(1);
    const std::intptr_t depth = Depth();
    usable = (depth > 0 || !Gate().leaving.load()) && Py_IsInitialized() && !Finalizing();
    if (usable) {
      SetDepth(depth + 1);
    } else {
      Gate().inside.fetch_sub(1);
    }
  }
  ~Entry() {
    if (usable) {
      SetDepth(Depth() - 1);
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

}  // namespace detail

namespace detail {

/// Closes the gate and waits, a few seconds at most, for the threads inside to leave. Called with the
/// interpreter lock held by the thread that goes on to finalise the interpreter.
inline void Close() {
  Gate().closer = std::this_thread::get_id();
  Gate().leaving = true;
  pybind11::gil_scoped_release unlocked;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Gate().inside.load() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace detail

/// Arranges that the gate closes when the interpreter ends (see the top of this file). Call from the module
/// definition of every module that uses the gate (slots, held Python references, Unlocked); the first call
/// of the process arranges it, so a callback that outlasts the wait delays the exit once, however many
/// modules are loaded.
///
/// An exit handler registered by the first module, whatever its place among the program's handlers, holds
/// a token: the interpreter lets go of its handlers' arguments only after the last handler has run, and
/// before it begins to finalise; the token's release closes the gate. The handler itself marks the token
/// as due, so that clearing the handlers while the program runs closes nothing.
inline void CloseToLibraryThreadsAtExit() {
  detail::ExitGate& gate = detail::Gate();
  if (gate.closingArranged) {
    return;
  }
  pybind11::capsule token(new bool(false), [](void* due) {
    const bool close = *static_cast<bool*>(due);
    delete static_cast<bool*>(due);
    if (close) {
      detail::Close();
    }
  });
  pybind11::module_::import("atexit").attr("register")(
      pybind11::cpp_function([](const pybind11::capsule& held) { *held.get_pointer<bool>() = true; }), token);
  gate.closingArranged = true;
}

/// Gives up the interpreter lock for a native call, as pybind11::gil_scoped_release does, and takes it back
/// through the gate: a thread that finds the interpreter leaving does not return into it but waits for the
/// process to end. Usable as a call guard.
class Unlocked {
public:
  Unlocked() : state(PyEval_SaveThread()) {}
  ~Unlocked() {
    if (detail::Gate().closer.load() == std::this_thread::get_id()) {
      PyEval_RestoreThread(state);
      return;
    }
    detail::Entry entry;
    if (!entry) {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
    PyEval_RestoreThread(state);
  }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

private:
  PyThreadState* state;
};

}  // namespace vyx::python
