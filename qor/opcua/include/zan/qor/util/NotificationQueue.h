#pragma once
// Callbacks registered with an OPC UA client (connection changes, monitored items). Each registration is a
// move-only Handle; once its release (destructor or release()) returns, the entry's callback is not running
// and never runs again. The one exception is a release made from inside that very callback: it cannot wait
// for itself, so it marks the entry and returns, and the callback is not called again afterwards. A release
// that must not wait (the running callback may wait for what the releasing thread holds) is release(false):
// no new call starts, one that runs may still end after it.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zan::qor::util {

template <class E>
class NotificationQueue {
  struct Entry {
    explicit Entry(E v) : value(std::move(v)) {}
    std::recursive_mutex mutex;  // held while the entry's callback runs
    std::atomic<bool> removed{false};  // set with mutex held, unless by release(false)
    E value;
  };
  struct State {
    std::mutex mutex;  // guards entries
    std::vector<std::shared_ptr<Entry>> entries;
    std::atomic<int> changed{0};
  };

 public:
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
      }
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { release(); }

    void release(bool waitForCallback = true) noexcept {
      if (!entry_) return;
      if (waitForCallback) {
        std::lock_guard lock(entry_->mutex);
        entry_->removed = true;
      } else {
        entry_->removed = true;
      }
      state_->changed.store(1);
      entry_.reset();
      state_.reset();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(entry_); }
    // The registered value; valid while the handle holds the registration.
    E& value() const noexcept { return entry_->value; }

   private:
    friend class NotificationQueue;
    Handle(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  NotificationQueue() : state_(std::make_shared<State>()) {}
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  Handle add(E value) {
    auto entry = std::make_shared<Entry>(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      state_->entries.push_back(entry);
    }
    state_->changed.store(1);
    return Handle(state_, std::move(entry));
  }

  // Calls f(value) for every registered entry, each with its entry lock held, so that a release from
  // another thread waits for it. Entries released meanwhile are skipped. f must not throw.
  template <class F>
  void forEach(F&& f) {
    for (auto& entry : snapshot()) {
      std::lock_guard lock(entry->mutex);
      if (!entry->removed) f(entry->value);
    }
  }

  // Calls f(value) for one entry found by `match`, under its entry lock, unless it was released.
  template <class Match, class F>
  bool visitIf(Match&& match, F&& f) {
    for (auto& entry : snapshot()) {
      std::lock_guard lock(entry->mutex);
      if (!entry->removed && match(entry->value)) {
        f(entry->value);
        return true;
      }
    }
    return false;
  }

  // Drops released entries; calls gone(value) for each (without its lock: nobody else uses it any more).
  // Returns whether anything changed since the last call.
  template <class F>
  bool collect(F&& gone) {
    if (state_->changed.exchange(0) == 0) return false;
    std::vector<std::shared_ptr<Entry>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      auto& entries = state_->entries;
      for (auto it = entries.begin(); it != entries.end();) {
        if ((*it)->removed.load()) {
          dropped.push_back(std::move(*it));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& entry : dropped) gone(entry->value);
    return true;
  }

 private:
  std::vector<std::shared_ptr<Entry>> snapshot() {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }
  std::shared_ptr<State> state_;
};

}  // namespace zan::qor::util
