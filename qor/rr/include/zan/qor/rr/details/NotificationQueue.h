#pragma once
// Listeners of one client's connection changes. Registrations may outlive the client: they refer to the
// queue's state through a weak handle.
//
// Thread safety: add, the registration's end and visit may run on any threads at once. Listeners are
// called with only the visit mutex held, so they may add listeners or end registrations themselves.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <zan/qor/rr/ListenerRegistration.h>

namespace zan::qor::rr::details {

template <typename Listener>
class NotificationQueue {
public:
  NotificationQueue() : state_(std::make_shared<State>()) {}
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // The listener is called from the next notification on, never at once.
  ListenerRegistration add(Listener listener) {
    auto owned = std::make_unique<Listener>(std::move(listener));
    Listener* key = owned.get();
    {
      std::lock_guard lock(state_->modifyMutex);
      state_->added.emplace(key, std::move(owned));
    }
    std::weak_ptr<State> weak = state_;
    return ListenerRegistration(std::function<void()>([weak, key] {
      auto state = weak.lock();
      if (!state) return;
      std::unique_ptr<Listener> neverVisited;
      {
        std::lock_guard lock(state->modifyMutex);
        auto it = state->added.find(key);
        if (it != state->added.end()) {
          neverVisited = std::move(it->second);
          state->added.erase(it);
        } else {
          state->removed.push_back(key);
        }
      }
    }));
  }

  // Calls every active listener with the arguments, in ascending order of address. A listener that throws
  // does not keep the others from being called.
  template <typename... Args>
  void visit(const Args&... args) {
    std::unique_lock modifyLock(state_->modifyMutex, std::defer_lock);
    std::unique_lock visitLock(state_->visitMutex, std::defer_lock);
    std::lock(modifyLock, visitLock);
    state_->active.merge(state_->added);
    std::list<std::unique_ptr<Listener>> ended;
    while (!state_->removed.empty()) {
      auto it = state_->active.find(state_->removed.back());
      if (it != state_->active.end()) {
        ended.push_back(std::move(it->second));
        state_->active.erase(it);
      }
      state_->removed.pop_back();
    }
    modifyLock.unlock();
    ended.clear();
    for (auto& [key, listener] : state_->active) {
      try {
        (*listener)(args...);
      } catch (...) {
      }
    }
  }

private:
  struct State {
    std::mutex modifyMutex;
    std::mutex visitMutex;
    std::map<Listener*, std::unique_ptr<Listener>> added;   // guarded by modifyMutex
    std::map<Listener*, std::unique_ptr<Listener>> active;  // guarded by visitMutex (and modifyMutex to change)
    std::list<Listener*> removed;                           // guarded by modifyMutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace zan::qor::rr::details
