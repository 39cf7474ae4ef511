#pragma once
// The transport-independent front of a queued subscriber: the middleware's subscriber interface, served by
// the subscriber queue, and one entry (`newData`) through which a transport's sample sources deliver.

#include <zan/qor/ps/queue/ForwardingSubscriber.h>
#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>

namespace zan::qor::ps::queue {

template <class T, class ST>
class QueuedSubscriber : public ForwardingSubscriber<T, QueuedSubscriber<T, ST>> {
public:
    using Impl = detail::QueuedSubscriberImpl<T, ST>;

    // Latency and Deadline come from `qos`; the queue's limits from `properties` (QueuedSubscriberImpl.h).
    explicit QueuedSubscriber(const qos::QosList& qos, const Qor::Properties& properties = {})
        : impl(std::make_shared<Impl>(qos, properties)) {}

    // A sample with its source time (seconds since the Unix epoch, 0.0 for none) and alive 1, or an empty
    // sample with alive 0 when the source was lost. Stamps the reception time; never throws.
    void newData(std::unique_ptr<T> data, double sourceTime, long alive) {
        impl->newData(std::move(data), sourceTime, alive, util::currentTimeMillis());
    }

    // What every operation of the interface is handed to.
    Impl& target() const { return *impl; }

    // Events refused so far because the queue or an instance was full.
    std::uint64_t refusedEvents() const { return impl->refusedEvents(); }

protected:
    std::shared_ptr<Impl> impl;  // shared with every subscription handed out
};

}  // namespace zan::qor::ps::queue
