#pragma once
// The transport-independent front of a queued subscriber: the middleware's subscriber interface, served by
// the subscriber queue, and one entry (`newData`) through which a transport's sample sources deliver.

#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>

namespace zan::qor::ps::queue {

template <class T, class ST>
class QueuedSubscriber : public Subscriber<T> {
public:
    using Impl = detail::QueuedSubscriberImpl<T, ST>;
    using typename Subscriber<T>::Listener;
    using typename Subscriber<T>::Notifier;

    // Latency and Deadline come from `qos`; the queue's limits from `properties` (QueuedSubscriberImpl.h).
    explicit QueuedSubscriber(const qos::QosList& qos, const Qor::Properties& properties = {})
        : impl(std::make_shared<Impl>(qos, properties)) {}

    // A sample with its source time (seconds since the Unix epoch, 0.0 for none) and alive 1, or an empty
    // sample with alive 0 when the source was lost. Stamps the reception time; never throws.
    void newData(std::unique_ptr<T> data, double sourceTime, long alive) {
        impl->newData(std::move(data), sourceTime, alive, util::currentTimeMillis());
    }

    std::shared_ptr<T> createDataEntity() override { return impl->createDataEntity(); }
    void close() override { impl->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override { return impl->read(maxCount); }
    std::shared_ptr<T> readInstance(const T& instance) override { return impl->readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return impl->readInstance(instance, value); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return impl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return impl->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return impl->readDataEvents(filter, events, maxCount, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        return impl->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return impl->poll(maxCount, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return impl->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return impl->subscribeAsync(filter, std::move(notifier));
    }

    // Events refused so far because the queue or an instance was full.
    std::uint64_t refusedEvents() const { return impl->refusedEvents(); }

protected:
    std::shared_ptr<Impl> impl;  // shared with every subscription handed out
};

}  // namespace zan::qor::ps::queue
