#pragma once
// Middleware futures seen from Python, and Python futures seen by the middleware.
//
// FutureDelegate waits without the interpreter lock: the thread that completes the future may need the
// lock (to run a listener or a continuation) before it gets there. Its waits end with KeyboardInterrupt on
// Ctrl-C (see waitInterruptibly). Its result can be read again: a second
// get() returns the same value (or raises the same exception) as the first.
//
// pyFutToQor converts the Python future's outcome under the lock and completes the middleware future
// without it, since completing runs the middleware's continuations there and then. A failure is stored as
// a native exception (see Exceptions.h), never as a Python object.

#include <zan/qor/bindings/Exceptions.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace zan::qor::bindings {

class FutureBaseDelegate {
public:
  virtual ~FutureBaseDelegate() = default;
  /// Whether there is a shared state.
  virtual bool valid() = 0;
  /// Until ready; does not raise a stored exception.
  virtual void wait() = 0;
  /// Until ready or the time has passed: ready 0, timeout 1, deferred 2.
  virtual boost::future_status wait_for(std::chrono::milliseconds time) = 0;
  /// Ready now (no wait).
  virtual bool ready() = 0;
};

template <class T, class U>
class FutureDelegate : public FutureBaseDelegate {
public:
  explicit FutureDelegate(boost::future<T>&& future) {
    if (future.valid()) {
      shared = future.share();
    }
  }
  explicit FutureDelegate(boost::shared_future<T> future) : shared(std::move(future)) {}
  FutureDelegate(FutureDelegate&&) noexcept = default;
  /// Dropping the last handle of a state can wait (a state made by an asynchronous launch joins its thread).
  ~FutureDelegate() override {
    withoutLock([this] { shared = boost::shared_future<T>(); });
  }

  bool valid() override {
    return withoutLock([this] { return shared.valid(); });
  }
  void wait() override {
    requireState();
    waitInterruptibly([this](std::chrono::milliseconds most) { return readyWithin(most); });
    withoutLock([this] { shared.wait(); });  // at once when ready; runs a deferred function
  }
  boost::future_status wait_for(std::chrono::milliseconds time) override {
    requireState();
    if (!waitInterruptibly([this](std::chrono::milliseconds most) { return readyWithin(most); }, time)) {
      return boost::future_status::timeout;
    }
    return withoutLock([this] { return shared.wait_for(boost::chrono::milliseconds(0)); });
  }
  /// Takes the state's mutex, which a thread may hold while it waits for the lock (see README).
  bool ready() override {
    return withoutLock([this] { return shared.valid() && shared.is_ready(); });
  }

  /// The result, or the stored exception raised; the same again on every call.
  T get() {
    wait();
    return withoutLock([this]() -> T {
      if constexpr (std::is_void_v<T>) {
        shared.get();
      } else {
        return shared.get();
      }
    });
  }

  const boost::shared_future<T>& future() const { return shared; }

private:
  /// Ready, or deferred (which no slice of waiting would change), within `most`.
  bool readyWithin(std::chrono::milliseconds most) {
    return shared.wait_for(boost::chrono::milliseconds(most.count())) != boost::future_status::timeout;
  }
  void requireState() const {
    if (!shared.valid()) {
      boost::throw_exception(boost::future_uninitialized());
    }
  }
  boost::shared_future<T> shared;
};

namespace detail {

/// Done-callback of a Python future (lock held): reads the outcome, then completes the promise unlocked.
template <class T>
void completeFromPython(boost::promise<T>& promise, const py::object& done) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  boost::exception_ptr failure;
  try {
    py::object result = done.attr("result")();
    if constexpr (!std::is_void_v<T>) {
      value = result.cast<T>();
    }
  } catch (py::error_already_set& error) {
    failure = nativeFromPython(error, "Python future");
  } catch (const py::cast_error& error) {
    failure = boost::copy_exception(std::runtime_error(error.what()));
  }
  withoutLock([&] {
    if (failure) {
      promise.set_exception(failure);
    } else if constexpr (std::is_void_v<T>) {
      promise.set_value();
    } else {
      promise.set_value(std::move(*value));
    }
  });
}

}  // namespace detail

/// A middleware future completed by the Python future-like `future` (anything with add_done_callback and
/// result: asyncio or concurrent.futures). Lock held. An object without add_done_callback raises
/// AttributeError (as py::error_already_set) and makes no promise; so does an asyncio future of a closed loop
/// (RuntimeError).
template <class T>
boost::future<T> pyFutToQor(py::object& future) {
  py::object addDoneCallback = future.attr("add_done_callback");
  // Dropped unset (the Python future went without completing), the promise completes its future with
  // "broken promise" and runs the middleware's continuations there and then: without the lock too.
  std::shared_ptr<boost::promise<T>> promise(new boost::promise<T>(), DeleteWithoutLock<boost::promise<T>>{});
  boost::future<T> result = promise->get_future();
  py::cpp_function callback([promise](py::object done) { detail::completeFromPython<T>(*promise, done); });
  // An asyncio future is not thread-safe: one of a loop that runs elsewhere (a service's loop, called on a
  // middleware thread) gets its callback on that loop's own thread, or a callback of an already finished
  // future would wait in a queue the sleeping loop never looks at.
  py::module_ asyncio = py::module_::import("asyncio");
  if (asyncio.attr("isfuture")(future).cast<bool>()) {
    py::object loop = future.attr("get_loop")();
    if (!loop.is(asyncio.attr("_get_running_loop")())) {
      loop.attr("call_soon_threadsafe")(addDoneCallback, callback);
      return result;
    }
  }
  addDoneCallback(callback);
  return result;
}

}  // namespace zan::qor::bindings
