#pragma once
// Typed publishers and subscribers of the wsn flavour, over the endpoints of Endpoints.h. A mapping plug-in
// instantiates them for each of its topic types with a codec:
//
//   struct Codec {
//     static std::uint32_t typeHash();                          // tells the topic types apart on the wire
//     static std::shared_ptr<T> create();                       // a new entity of the mapping's class
//     static void encode(const T& value, std::vector<zmq::message_t>& frames);   // appends payload frames
//     static std::shared_ptr<T> decode(std::vector<zmq::message_t>& frames);     // throws when malformed
//     static void copy(const T& from, T& to);                   // values of `from` into `to`
//   };
//
// Properties read (whole numbers): "wsn.ps.highWaterMark" (messages queued per peer, default 100000),
// "wsn.ps.joinWaitMs" (how long subscribeAsync waits for the publisher to route to it, default 5000),
// "wsn.ps.queueLimit" (events a subscriber keeps for its readers, default 1000; the oldest goes first).
//
// Quality of service: on a subscriber, Latency and Deadline drop a sample whose age on arrival (now minus
// its user time) exceeds the limit; a queued event older than the deadline is discarded. On a publisher
// they have no effect.

#include "zan/qor/ps/wsn/Endpoints.h"

#include <zan/qor/Qor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/Uri.h>
#include <zan/qor/ps/Publisher.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/util/Util.h>
#include <zan/qor/util/Waiting.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zan::qor::ps::wsn {

/// Settings of one endpoint from the middleware properties.
EndpointSettings endpointSettings(const Qor::Properties& properties);
long joinWaitMs(const Qor::Properties& properties);
long queueLimit(const Qor::Properties& properties);
/// The first Latency and Deadline entries of a QoS list, in milliseconds; 0 when absent.
std::int64_t latencyOf(const qos::QosList& qos);
std::int64_t deadlineOf(const qos::QosList& qos);
/// Seconds since the Unix epoch, now.
double nowSeconds();

/// Publishes the samples of one instance (or of any instance, for the plain publisher below).
template <class T, class Codec>
class WsnInstancePublisher : public virtual InstancePublisher<T> {
public:
    /// `key` is empty for a publisher of every instance.
    WsnInstancePublisher(std::shared_ptr<PubEndpoint> endpoint, std::shared_ptr<Qor> qor, std::unique_ptr<T> key)
        : qor_(std::move(qor)), key_(std::move(key)), endpoint_(std::move(endpoint)) {}

    std::shared_ptr<T> createDataEntity() override { return Codec::create(); }
    std::shared_ptr<Qor> getQor() const override { return qor_; }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        publish(nowSeconds(), data, timeout);
    }

    void publish(double userTime, const T& data, const std::chrono::milliseconds& timeout) override {
        auto endpoint = openEndpoint();
        if (key_ && key_->hasKey() && !key_->keyEquals(data)) {
            throw_exception(QorException("sample does not belong to the instance of this publisher"));
        }
        std::vector<zmq::message_t> frames;
        Codec::encode(data, frames);
        endpoint->send(userTime, frames, timeout);
    }

    void close() override {
        std::lock_guard lock(endpointMutex_);
        endpoint_.reset();
    }

protected:
    std::shared_ptr<PubEndpoint> openEndpoint() const {
        std::lock_guard lock(endpointMutex_);
        if (!endpoint_) throw_exception(IllegalStateException("Entity closed."));
        return endpoint_;
    }

    std::shared_ptr<Qor> qor_;
    std::unique_ptr<T> key_;

private:
    mutable std::mutex endpointMutex_;  // guards endpoint_
    std::shared_ptr<PubEndpoint> endpoint_;  // shared by a publisher and its instance publishers
};

template <class T, class Codec>
class WsnPublisher : public Publisher<T>, public WsnInstancePublisher<T, Codec> {
public:
    /// Binds at once, so that the port is taken when the constructor returns.
    WsnPublisher(const network::uri& uri, const qos::QosList&, const Qor::Properties& properties,
                 std::shared_ptr<Qor> qor)
        : WsnInstancePublisher<T, Codec>(
              std::make_shared<PubEndpoint>(TopicAddress::parse(uri.string(), TopicAddress::Role::Publisher),
                                            Codec::typeHash(), endpointSettings(properties)),
              std::move(qor), nullptr) {}

    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        return std::make_unique<WsnInstancePublisher<T, Codec>>(this->openEndpoint(), this->qor_,
                                                                instance.cloneKey());
    }
    using Publisher<T>::createInstancePublisher;

    /// The bound port (the chosen one when the URI asked for port 0).
    int port() const { return this->openEndpoint()->port(); }
};

namespace detail {

template <class T>
class WsnDataEvent : public DataEvent<T> {
public:
    /// `arrival` orders the events of one subscriber's queue.
    WsnDataEvent(std::shared_ptr<T> data, InstanceEvent event, double sourceTime, std::uint64_t arrival)
        : data_(std::move(data)), event_(event), sourceTime_(sourceTime), arrival_(arrival) {}
    bool hasValidData() const override { return static_cast<bool>(data_); }
    std::shared_ptr<const T> getData() const override { return data_; }
    InstanceState getInstanceState() const override { return ALIVE; }
    InstanceEvent getInstanceEvent() const override { return event_; }
    double getSourceTimestamp() const override { return sourceTime_; }
    const std::shared_ptr<T>& data() const { return data_; }
    std::uint64_t arrival() const { return arrival_; }

private:
    std::shared_ptr<T> data_;
    InstanceEvent event_;
    double sourceTime_;
    std::uint64_t arrival_;
};

template <class T>
bool matches(const DataEventFilter<T>& filter, const WsnDataEvent<T>& event) {
    if (const auto& instance = filter.getInstance()) {
        if (!event.data() || !instance->keyEquals(*event.data())) return false;
    }
    if (filter.getInstanceState() != ANY && filter.getInstanceState() != event.getInstanceState()) return false;
    const auto& events = filter.getInstanceEvents();
    return events.empty() || events.count(event.getInstanceEvent()) != 0;
}

template <class T>
class LoanedSample : public LoanedDataEntity<T> {
public:
    explicit LoanedSample(std::shared_ptr<T> data) : data_(std::move(data)) {}
    T& getData() override { return *data_; }
    void close() override {}

private:
    std::shared_ptr<T> data_;
};

/// One asynchronous subscription: its own delivery thread and queue. Shared by the subscriber, the handle
/// and the thread, so that a handle closed from inside its own callback stays valid.
template <class T>
struct AsyncDelivery {
    using Event = std::shared_ptr<WsnDataEvent<T>>;
    DataEventFilter<T> filter;
    typename Subscriber<T>::Listener listener;
    typename Subscriber<T>::Notifier notifier;
    Subscriber<T>* subscriber = nullptr;

    std::mutex mutex;  // guards pending and closed
    std::condition_variable wake;
    std::deque<Event> pending;
    bool closed = false;
    std::mutex threadMutex;  // guards thread
    std::thread thread;

    void push(Event event) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            pending.push_back(std::move(event));
        }
        wake.notify_one();
    }

    void run() {
        for (;;) {
            Event event;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return closed || !pending.empty(); });
                if (closed) return;
                event = std::move(pending.front());
                pending.pop_front();
            }
            try {
                if (listener) {
                    listener(*subscriber, *event);
                } else if (notifier) {
                    notifier(*subscriber);
                }
            } catch (const std::exception& e) {
                std::cerr << "Exception occured in listener: " << e.what() << std::endl;
            } catch (...) {
                std::cerr << "Exception occurred in listener \n";
            }
        }
    }

    /// Ends deliveries and waits for a running callback, unless called from that callback.
    void stop() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            pending.clear();
        }
        wake.notify_all();
        std::lock_guard lock(threadMutex);
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the thread's closure keeps this object until the callback returns
        } else {
            thread.join();
        }
    }
};

/// What a subscriber shares with its receiving thread and its subscription handles, which may outlive it.
template <class T>
struct SubscriberCore {
    using Event = std::shared_ptr<WsnDataEvent<T>>;
    struct SyncRecord {
        DataEventFilter<T> filter;
        typename Subscriber<T>::Listener listener;
    };

    SubscriberCore(std::int64_t latency, std::int64_t deadline, std::size_t queueLimit)
        : latency(latency), deadline(deadline), queueLimit(queueLimit) {}

    const std::int64_t latency;    // ms, 0: none
    const std::int64_t deadline;   // ms, 0: none
    const std::size_t queueLimit;  // events kept for readers

    std::mutex mutex;  // guards everything below
    std::condition_variable arrived;
    std::uint64_t arrivals = 0;  // queuings so far, given-back events again: waiting readers watch it; orders the queue
    bool closed = false;
    bool seenAny = false;
    std::deque<Event> queue;
    std::vector<std::unique_ptr<T>> instances;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<AsyncDelivery<T>>> async;
    std::map<std::uint64_t, SyncRecord> sync;

    /// One received sample; runs on the endpoint's receiving thread.
    void intake(std::shared_ptr<T> data, double userTime) {
        const std::int64_t now = util::currentTimeMillis();
        const std::int64_t sourceMs = util::timestampFromDouble(userTime);
        std::lock_guard lock(mutex);
        if (closed) return;
        const InstanceEvent instanceEvent = noteInstance(*data);
        if ((latency != 0 && now - sourceMs > latency) || (deadline != 0 && sourceMs + deadline < now)) return;
        auto event = std::make_shared<WsnDataEvent<T>>(std::move(data), instanceEvent, userTime, arrivals + 1);
        bool taken = false;
        for (auto& [id, delivery] : async) {
            if (!matches(delivery->filter, *event)) continue;
            delivery->push(event);
            taken = taken || !delivery->notifier;
        }
        if (taken) return;
        purge();
        if (queue.size() >= queueLimit) queue.pop_front();
        queue.push_back(std::move(event));
        ++arrivals;
        arrived.notify_all();
    }

    /// CREATED for the first sample of a key, UPDATED after. Mutex held.
    InstanceEvent noteInstance(const T& data) {
        if (!data.hasKey()) return std::exchange(seenAny, true) ? UPDATED : CREATED;
        for (const auto& key : instances) {
            if (key->keyEquals(data)) return UPDATED;
        }
        instances.push_back(data.cloneKey());
        return CREATED;
    }

    /// Drops queued events older than the deadline. Mutex held.
    void purge() {
        if (deadline == 0) return;
        const double cutoff = util::timestampToDouble(util::currentTimeMillis() - deadline);
        while (!queue.empty() && queue.front()->getSourceTimestamp() < cutoff) queue.pop_front();
    }
};

template <class T>
class SyncHandle : public Subscription {
public:
    SyncHandle(std::weak_ptr<SubscriberCore<T>> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    ~SyncHandle() override { close(); }
    void close() override {
        if (auto core = core_.lock()) {
            std::lock_guard lock(core->mutex);
            core->sync.erase(id_);
        }
        core_.reset();
    }

private:
    std::weak_ptr<SubscriberCore<T>> core_;
    std::uint64_t id_;
};

template <class T>
class AsyncHandle : public Subscription {
public:
    AsyncHandle(std::weak_ptr<SubscriberCore<T>> core, std::uint64_t id, std::shared_ptr<AsyncDelivery<T>> delivery)
        : core_(std::move(core)), id_(id), delivery_(std::move(delivery)) {}
    ~AsyncHandle() override { close(); }
    void close() override {
        if (!delivery_) return;
        if (auto core = core_.lock()) {
            std::lock_guard lock(core->mutex);
            core->async.erase(id_);
        }
        delivery_->stop();
        delivery_.reset();
    }

private:
    std::weak_ptr<SubscriberCore<T>> core_;
    std::uint64_t id_;
    std::shared_ptr<AsyncDelivery<T>> delivery_;
};

}  // namespace detail

/// A subscriber of a wsn topic: a SUB endpoint whose receiving thread sorts each sample into the
/// asynchronous subscriptions that want it, or else into a bounded queue for the reading operations.
/// Thread-safe: the core's mutex guards the queue, the instance keys and the subscription tables.
template <class T, class Codec>
class WsnSubscriber : public Subscriber<T> {
    using Core = detail::SubscriberCore<T>;
    using Event = typename Core::Event;
    using Delivery = detail::AsyncDelivery<T>;

public:
    using typename Subscriber<T>::Listener;
    using typename Subscriber<T>::Notifier;

    /// Connects at once; the publisher may come later.
    WsnSubscriber(const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                  std::shared_ptr<Qor> qor)
        : qor_(std::move(qor)), joinWait_(joinWaitMs(properties)),
          core_(std::make_shared<Core>(latencyOf(qos), deadlineOf(qos),
                                       static_cast<std::size_t>(std::max(1L, queueLimit(properties))))) {
        endpoint_ = std::make_shared<SubEndpoint>(
            TopicAddress::parse(uri.string(), TopicAddress::Role::Subscriber), Codec::typeHash(),
            endpointSettings(properties),
            [core = core_](const FrameHeader& header, std::vector<zmq::message_t>& payload) {
                core->intake(Codec::decode(payload), header.userTime);
            });
    }

    ~WsnSubscriber() override { shutdown(); }

    std::shared_ptr<T> createDataEntity() override { return Codec::create(); }

    void close() override {
        {
            std::lock_guard lock(core_->mutex);
            checkOpen();
        }
        shutdown();
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        std::lock_guard lock(core_->mutex);
        checkOpen();
        purge();
        std::vector<std::shared_ptr<T>> result;
        while (!core_->queue.empty() && (maxCount == 0 || result.size() < maxCount)) {
            result.push_back(core_->queue.front()->data());
            core_->queue.pop_front();
        }
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        std::lock_guard lock(core_->mutex);
        checkOpen();
        purge();
        auto& queue = core_->queue;
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (instance.keyEquals(*(*it)->data())) {
                auto data = (*it)->data();
                queue.erase(it);
                return data;
            }
        }
        return nullptr;
    }

    bool readInstance(const T& instance, T& value) override {
        auto data = readInstance(instance);
        if (!data) return false;
        Codec::copy(*data, value);
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        auto samples = read(1);
        if (samples.empty()) return nullptr;
        return std::make_shared<detail::LoanedSample<T>>(samples.front());
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        auto data = readInstance(instance);
        if (!data) return nullptr;
        return std::make_shared<detail::LoanedSample<T>>(data);
    }

    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        const auto deadline = util::deadlineAfter(timeout);
        const std::size_t first = events.size();  // what the caller held before
        std::size_t taken = 0;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(core_->mutex);
                checkOpen();
                purge();
                auto& queue = core_->queue;
                for (auto it = queue.begin(); it != queue.end() && (maxCount == 0 || taken < maxCount);) {
                    if (detail::matches(filter, **it)) {
                        events.push_back(*it);
                        it = queue.erase(it);
                        ++taken;
                    } else {
                        ++it;
                    }
                }
                if (maxCount != 0 && taken >= maxCount) return taken;
                seen = core_->arrivals;
            }
            try {
                if (!waitForArrival(seen, deadline)) return taken;
            } catch (...) {
                // The caller's wait check ended the call (Ctrl-C in Python): it hands out nothing, and what
                // it took stays queued for the next read.
                giveBack(events, first);
                throw;
            }
        }
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        std::lock_guard lock(core_->mutex);
        checkOpen();
        const auto id = core_->nextId++;
        core_->sync[id] = {filter, std::move(listener)};
        return std::make_unique<detail::SyncHandle<T>>(core_, id);
    }

    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        const auto deadline = util::deadlineAfter(timeout);
        std::size_t delivered = 0;
        while (maxCount == 0 || delivered < maxCount) {
            std::vector<std::pair<Listener, Event>> work;
            std::uint64_t seen;
            {
                std::lock_guard lock(core_->mutex);
                checkOpen();
                purge();
                auto& queue = core_->queue;
                for (auto it = queue.begin();
                     it != queue.end() && (maxCount == 0 || delivered + work.size() < maxCount);) {
                    const auto& event = **it;
                    auto record = std::find_if(core_->sync.begin(), core_->sync.end(), [&](const auto& entry) {
                        return detail::matches(entry.second.filter, event);
                    });
                    if (record == core_->sync.end()) {
                        ++it;
                        continue;
                    }
                    work.emplace_back(record->second.listener, *it);
                    it = queue.erase(it);
                }
                seen = core_->arrivals;
            }
            // Nothing taken is pending while it waits: what the wait check throws loses no event.
            if (work.empty() && !waitForArrival(seen, deadline)) return delivered;
            for (auto& [listener, event] : work) {
                try {
                    if (listener) listener(*this, *event);
                } catch (...) {
                }
                ++delivered;
            }
        }
        return delivered;
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return startAsync(filter, std::move(listener), nullptr);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return startAsync(filter, nullptr, std::move(notifier));
    }

private:
    std::unique_ptr<Subscription> startAsync(const DataEventFilter<T>& filter, Listener listener, Notifier notifier) {
        auto delivery = std::make_shared<Delivery>();
        delivery->filter = filter;
        delivery->listener = std::move(listener);
        delivery->notifier = std::move(notifier);
        delivery->subscriber = this;
        std::uint64_t id;
        std::shared_ptr<SubEndpoint> endpoint;
        {
            std::lock_guard lock(core_->mutex);
            checkOpen();
            id = core_->nextId++;
            purge();
            // What arrived before the subscription and nobody read is delivered first.
            auto& queue = core_->queue;
            for (auto it = queue.begin(); it != queue.end();) {
                if (detail::matches(filter, **it)) {
                    delivery->pending.push_back(*it);
                    it = delivery->notifier ? std::next(it) : queue.erase(it);
                } else {
                    ++it;
                }
            }
            core_->async[id] = delivery;
            std::lock_guard threadLock(delivery->threadMutex);
            delivery->thread = std::thread([delivery] { delivery->run(); });
            endpoint = endpoint_;
        }
        // Samples published after this returns reach the subscription (once the publisher is up).
        if (endpoint) endpoint->waitJoined(std::chrono::milliseconds(joinWait_));
        return std::make_unique<detail::AsyncHandle<T>>(core_, id, std::move(delivery));
    }

    void purge() { core_->purge(); }

    // Waits until an event is queued after the `seen`th or the subscriber closes, at most until `deadline`;
    // false when neither came. Runs the calling thread's wait check meanwhile, without the core mutex (what
    // the check throws leaves this call). Core mutex not held.
    bool waitForArrival(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        return util::waitUntil(deadline, [&](std::chrono::steady_clock::time_point until) {
            std::unique_lock lock(core_->mutex);
            return core_->arrived.wait_until(lock, until, [&] { return core_->arrivals != seen || core_->closed; });
        });
    }

    // Puts the events a read took (events[first...], taken in arrival order) back into the queue where they
    // arrived, and out of `events`; waiting readers look again. The queue's limit holds as at intake: the
    // oldest goes first. Core mutex not held.
    void giveBack(std::vector<std::shared_ptr<DataEvent<T>>>& events, std::size_t first) {
        const auto taken = events.begin() + static_cast<std::ptrdiff_t>(first);
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->closed && taken != events.end()) {
                auto& queue = core_->queue;
                auto next = queue.begin();
                for (auto it = taken; it != events.end(); ++it) {
                    auto event = std::static_pointer_cast<detail::WsnDataEvent<T>>(*it);
                    while (next != queue.end() && (*next)->arrival() < event->arrival()) ++next;
                    next = std::next(queue.insert(next, std::move(event)));
                }
                while (queue.size() > core_->queueLimit) queue.pop_front();
                ++core_->arrivals;
                core_->arrived.notify_all();
            }
        }
        events.erase(taken, events.end());
    }

    void checkOpen() const {
        if (core_->closed) throw_exception(IllegalStateException("Subscriber already closed"));
    }

    void shutdown() {
        std::shared_ptr<SubEndpoint> endpoint;
        {
            std::lock_guard lock(core_->mutex);
            core_->closed = true;
            endpoint = std::move(endpoint_);
        }
        endpoint.reset();  // stops receiving unless a subscribeAsync still waits on it; intake checks `closed`
        std::map<std::uint64_t, std::shared_ptr<Delivery>> deliveries;
        {
            std::lock_guard lock(core_->mutex);
            deliveries.swap(core_->async);
            core_->queue.clear();
            core_->arrived.notify_all();
        }
        for (auto& [id, delivery] : deliveries) delivery->stop();
    }

    std::shared_ptr<Qor> qor_;
    const long joinWait_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<SubEndpoint> endpoint_;  // guarded by the core mutex after construction
};

}  // namespace zan::qor::ps::wsn
