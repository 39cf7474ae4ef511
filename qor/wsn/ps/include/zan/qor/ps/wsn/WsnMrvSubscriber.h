#pragma once
// Most-recent-value subscriber of the wsn flavour: keeps the latest sample of every instance (by key; one
// value for a type without a key) from a subscription of its own, so that a slow reader never sees more than
// one sample per instance and nothing piles up in between.

#include "zan/qor/ps/wsn/WsnPubSub.h"

#include <zan/qor/util/Waiting.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zan::qor::ps::wsn {

template <class T, class Codec>
class WsnMrvSubscriber : public MrvSubscriber<T> {
public:
    WsnMrvSubscriber(const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                     std::shared_ptr<Qor> qor)
        : store_(std::make_shared<Store>()),
          subscriber_(std::make_unique<WsnSubscriber<T, Codec>>(uri, qos, noJoinWait(properties), std::move(qor))) {
        subscription_ = subscriber_->subscribeAsync(
            DataEventFilter<T>(), [store = store_](Subscriber<T>&, const DataEvent<T>& event) {
                if (auto data = event.getData()) store->keep(std::const_pointer_cast<T>(data));
            });
    }

    ~WsnMrvSubscriber() override { shutdown(); }

    void close() override {
        {
            std::lock_guard lock(store_->mutex);
            checkOpen();
        }
        shutdown();
    }

    /// The latest sample of every instance seen so far, in the order the instances first appeared. With
    /// nothing seen yet, waits at most `timeout` for the first sample.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        if (timeout.count() < 0) {
            throw_exception(QorException("negative timeout given to Mrv subscriber readMostRecent"));
        }
        {
            std::lock_guard lock(store_->mutex);
            checkOpen();
        }
        // The calling thread's wait check runs meanwhile, without the store's mutex.
        util::waitUntil(util::deadlineAfter(timeout), [this](std::chrono::steady_clock::time_point until) {
            std::unique_lock lock(store_->mutex);
            return store_->changed.wait_until(lock, until,
                                              [this] { return !store_->latest.empty() || store_->closed; });
        });
        std::lock_guard lock(store_->mutex);
        checkOpen();
        return store_->latest;
    }

private:
    struct Store {
        std::mutex mutex;  // guards latest and closed
        std::condition_variable changed;
        std::vector<std::shared_ptr<T>> latest;
        bool closed = false;

        void keep(std::shared_ptr<T> data) {
            {
                std::lock_guard lock(mutex);
                if (closed) return;
                auto same = std::find_if(latest.begin(), latest.end(), [&](const std::shared_ptr<T>& known) {
                    return !data->hasKey() || known->keyEquals(*data);
                });
                if (same == latest.end()) {
                    latest.push_back(std::move(data));
                } else {
                    *same = std::move(data);
                }
            }
            changed.notify_all();
        }
    };

    static Qor::Properties noJoinWait(Qor::Properties properties) {
        // The subscription is made in the constructor, before any publisher needs to be up.
        properties["wsn.ps.joinWaitMs"] = "0";
        return properties;
    }

    void checkOpen() const {
        if (store_->closed) throw_exception(IllegalStateException("WsnMrvSubscriber already closed"));
    }

    void shutdown() {
        {
            std::lock_guard lock(store_->mutex);
            store_->closed = true;
            store_->latest.clear();
        }
        store_->changed.notify_all();
        subscription_.reset();
        subscriber_.reset();
    }

    std::shared_ptr<Store> store_;
    std::unique_ptr<WsnSubscriber<T, Codec>> subscriber_;
    std::unique_ptr<Subscription> subscription_;
};

}  // namespace zan::qor::ps::wsn
