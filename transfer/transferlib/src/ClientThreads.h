#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vyx::detail {

/// Lets callbacks from a middleware thread into an object run only while the object wants them. Close()
/// waits for a callback that is running and refuses every later one, so the object can go away afterwards.
/// Thread safety: all operations may be called from any thread; a callback must not call Close().
class CallbackGate {
public:
  template <class F>
  void Run(F&& callback) {
    // Held while calling out on purpose: Close() must wait until a running callback has left.
    std::lock_guard<std::mutex> lock(mutex);
    if (open) {
      callback();
    }
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }

private:
  std::mutex mutex;
  bool open = true;  // guarded by mutex
};

/// Runs one body at a time on a thread of its own. A trigger while the body runs makes it run once more
/// afterwards (the link went down and up again meanwhile); Stop() asks the body to give up, wakes its
/// pauses and waits for the thread. Thread safety: all operations may be called from any thread except
/// the worker's own thread (Stop() and Restart() from the body would wait for themselves).
class SingleFlightWorker {
public:
  SingleFlightWorker() = default;
  SingleFlightWorker(const SingleFlightWorker&) = delete;
  SingleFlightWorker& operator=(const SingleFlightWorker&) = delete;
  ~SingleFlightWorker() { Stop(); }

  void Trigger(std::function<void()> body) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopping) {
      return;
    }
    if (running) {
      again = true;
      return;
    }
    if (thread.joinable()) {
      thread.join();  // a finished run: returns at once
    }
    running = true;
    again = false;
    thread = std::thread([this, body = std::move(body)] {
      for (;;) {
        body();
        std::lock_guard<std::mutex> lock(mutex);
        if (!again || stopping) {
          running = false;
          break;
        }
        again = false;
      }
    });
  }

  /// Pauses the body; false when it should give up at once.
  bool Pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, duration, [this] { return stopping; });
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  /// Stops a running body and refuses new ones until Restart().
  void Stop() {
    // Serialises stoppers: none returns while the thread may still run.
    std::lock_guard<std::mutex> stop_lock(stop_mutex);
    std::thread finished;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      finished = std::move(thread);
    }
    wake.notify_all();
    if (finished.joinable()) {
      finished.join();
    }
  }

  void Restart() {
    Stop();
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
  }

private:
  std::mutex stop_mutex;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;     // guarded by mutex
  bool running = false;   // guarded by mutex
  bool again = false;     // guarded by mutex
  bool stopping = false;  // guarded by mutex
};

}  // namespace vyx::detail
