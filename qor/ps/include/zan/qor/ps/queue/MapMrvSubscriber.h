#pragma once
// The most-recent-value store: the latest sample of every instance, handed out on request.

#include <zan/qor/QorException.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>
#include <zan/qor/util/Waiting.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zan::qor::ps::queue {

template <class T, class ST>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    MapMrvSubscriber() = default;
    MapMrvSubscriber(const MapMrvSubscriber&) = delete;
    MapMrvSubscriber& operator=(const MapMrvSubscriber&) = delete;
    ~MapMrvSubscriber() override { closed = true; }

    void close() override { closed.exchange(true); }

    // Sleeps the whole time-out (without the lock), then returns the stored samples, in no set order.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        if (closed.load()) throw_exception(IllegalStateException("WsnMrvSubscriber already closed"));
        if (timeout.count() < 0) {
            throw_exception(QorException("negative timeout given to Mrv subscriber readMostRecent"));
        }
        if (timeout.count() > 0) {
            // Resumes after signals; the caller's wait check runs meanwhile.
            util::waitUntil(util::deadlineAfter(timeout), [](std::chrono::steady_clock::time_point until) {
                std::this_thread::sleep_until(until);
                return false;
            });
        }
        std::lock_guard lock(mutex);
        return std::vector<std::shared_ptr<T>>(store.begin(), store.end());
    }

    // Makes `sample` its instance's most recent value; samples that arrive after close still count.
    void newData(std::unique_ptr<ST> sample) {
        std::shared_ptr<ST> entry(std::move(sample));
        std::lock_guard lock(mutex);
        store.erase(entry);
        store.insert(std::move(entry));
    }

protected:
    struct Hash {
        std::size_t operator()(const std::shared_ptr<ST>& value) const { return KeyHash<ST>{}(*value); }
    };
    struct Equal {
        bool operator()(const std::shared_ptr<ST>& a, const std::shared_ptr<ST>& b) const { return a->keyEquals(*b); }
    };

    std::mutex mutex;
    std::atomic<bool> closed{false};
    std::unordered_set<std::shared_ptr<ST>, Hash, Equal> store;
};

}  // namespace zan::qor::ps::queue
