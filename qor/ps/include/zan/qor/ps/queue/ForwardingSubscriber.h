/*
 * Every override casts this object to Derived and calls the same member on whatever target()
 * returns, so the forwarder keeps no state of its own. The target's checks, locks, exceptions and
 * return values reach the caller unchanged. The target must have a member of matching signature
 * for each forwarded operation.
 */
#pragma once
// A subscriber that hands every operation of the middleware's subscriber interface, unchanged, to another
// one: `Derived::target()` returns it. The queue's front and the OPC UA subscriber's delegator are two.

#include <zan/qor/ps/Subscriber.h>

#include <chrono>
#include <memory>
#include <vector>

namespace zan::qor::ps::queue {

// Derived must inherit from ForwardingSubscriber<T, Derived> and provide target(); otherwise the
// static_cast in to() is undefined.
template <class T, class Derived>
class ForwardingSubscriber : public Subscriber<T> {
public:
    using typename Subscriber<T>::Listener;
    using typename Subscriber<T>::Notifier;

    std::shared_ptr<T> createDataEntity() override { return to().createDataEntity(); }
    void close() override { to().close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override { return to().read(maxCount); }
    std::shared_ptr<T> readInstance(const T& instance) override { return to().readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return to().readInstance(instance, value); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return to().loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return to().loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return to().readDataEvents(filter, events, maxCount, timeout);
    }
    // Listeners and notifiers are moved through, so the forwarder keeps no copy and the target
    // owns them.
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        return to().subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return to().poll(maxCount, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return to().subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return to().subscribeAsync(filter, std::move(notifier));
    }

private:
    // target() is asked again on each call, so Derived decides per call where operations go; auto&
    // keeps the returned reference rather than a copy.
    auto& to() { return static_cast<Derived&>(*this).target(); }
};

}  // namespace zan::qor::ps::queue
