#pragma once
// The subscriber queue of a queued subscriber: keeps the samples a transport hands it (`newData`) until the
// application reads them, polls them or receives them as data events. Knows nothing of the transport.
//
// Template parameters: T, the topic type (the application's interface), and ST, the mapping's class of it.
// Every sample and every filter instance must be an ST; ST provides `std::size_t keyHash() const`
// (usually `hashKey(keyField)`) or a specialisation of `KeyHash<ST>`.
//
// Locks: the state lock guards `closed` only and is taken alone. The queue lock guards everything else and
// is held for a whole operation; the intake takes the listener lock inside it while it offers an event to
// the registrations. Order everywhere: queue lock, then listener lock, then a waiting call's own mutex.
// Callbacks that run under the queue lock (asynchronous listeners and notifiers, and poll's listeners for
// queued events) get an IllegalStateException if they call an operation of the same subscriber that takes
// that lock; closing a subscription from inside such a callback is carried out when the lock is released.

#include <zan/qor/Qor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/ps/DataEvent.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/util/Util.h>
#include <zan/qor/util/Waiting.h>

#include <boost/container_hash/hash.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zan::qor::ps::queue {

// Hash of an instance key: the key field's hash combined into a zero seed.
template <class K>
std::size_t hashKey(const K& key) {
    std::size_t seed = 0;
    boost::hash_combine(seed, key);
    return seed;
}

// Hash of the key of a sample of the mapping's class; specialise it when ST has no `keyHash()`.
template <class ST>
struct KeyHash {
    std::size_t operator()(const ST& value) const { return value.keyHash(); }
};

// Properties that bound what an idle reader lets the queue hold (events; at least 1).
inline constexpr const char* QUEUE_CAPACITY_PROPERTY = "opc.ps.queueCapacity";
inline constexpr const char* INSTANCE_LIMIT_PROPERTY = "opc.ps.instanceLimit";
inline constexpr std::int64_t DEFAULT_QUEUE_CAPACITY = 1000;
inline constexpr std::int64_t DEFAULT_INSTANCE_LIMIT = 1000;

template <class T, class ST>
class DataEventImpl;

// The queued events of one instance (one key value), in arrival order.
template <class T, class ST>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, ST>> {
public:
    std::list<std::shared_ptr<DataEventImpl<T, ST>>> events;  // queue lock
    std::int64_t limit = 0;
    std::atomic<std::int64_t> alive{1};  // written by the intake, read by events on application threads
    std::unique_ptr<T> key;              // key-only copy of the instance's first sample
};

// One data event. Its fields are the queue's: changed only under the queue lock, and only while the event
// is queued (an event handed to a reader is never changed again; one a call took and gave back, handing
// nothing out, is queued again).
template <class T, class ST>
class DataEventImpl : public DataEvent<T> {
public:
    using Position = typename std::list<std::shared_ptr<DataEventImpl>>::iterator;

    DataEventImpl(std::shared_ptr<T> data, double sourceTime, bool valid, std::optional<InstanceState> state,
                  InstanceEvent event, const std::shared_ptr<InstanceQueue<T, ST>>& instance)
        : instanceQueue(instance), sourceTimestamp(sourceTime), data(std::move(data)), valid(valid),
          capturedState(state), instanceEvent(event) {}

    bool hasValidData() const override { return valid && data; }
    std::shared_ptr<const T> getData() const override { return data; }
    InstanceState getInstanceState() const override {
        if (auto instance = instanceQueue.lock()) return instance->alive.load() == 0 ? NOT_ALIVE : ALIVE;
        return capturedState.value_or(NOT_ALIVE);
    }
    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }
    // A removed event made for the loss of the data source (the only events queued without valid data).
    bool isLossNotice() const { return !valid; }

    // Takes the event out of its instance queue and fixes its state. Queue lock held.
    void removeFromInstanceQueue() {
        auto instance = instanceQueue.lock();
        if (!instance || !instancePosition) return;
        instance->events.erase(*instancePosition);  // the caller holds the event
        if (!capturedState) capturedState = instance->alive.load() == 0 ? NOT_ALIVE : ALIVE;
        instancePosition.reset();
    }

    std::weak_ptr<InstanceQueue<T, ST>> instanceQueue;
    std::optional<Position> instancePosition;
    std::optional<Position> queuePosition;
    std::uint64_t arrival = 0;  // intake order: where an event taken and given back goes
    double sourceTimestamp;
    std::shared_ptr<T> data;
    bool valid;
    std::optional<InstanceState> capturedState;
    InstanceEvent instanceEvent;
};

// A sample lent by loanedRead and loanedReadInstance; the sample lives as long as any holder.
template <class T, class ST>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T> {
public:
    explicit NoopLoanedDataEntityImpl(std::shared_ptr<T> data) : data_(std::move(data)) {}
    T& getData() override { return *data_; }
    void close() override {}

private:
    std::shared_ptr<T> data_;
};

namespace detail {

inline log4cplus::Logger subscriberLogger() { return log4cplus::Logger::getInstance("jex.qor.opcua.subscriber"); }

// The value as the mapping's class.
template <class T, class ST>
const ST& obtainImpl(const T& value) {
    const auto* impl = dynamic_cast<const ST*>(&value);
    if (impl == nullptr) {
        throw_exception(
            IllegalStateException("data type for instance or value is incorrect. Not a Qor supported type"));
    }
    return *impl;
}

// Hash and key equality of the instance map; transparent, so that a sample finds its instance without a
// key copy.
template <class T, class ST>
struct STHash {
    using is_transparent = void;
    std::size_t operator()(const T& value) const { return KeyHash<ST>{}(obtainImpl<T, ST>(value)); }
    std::size_t operator()(const std::unique_ptr<T>& key) const { return (*this)(*key); }
};

template <class T, class ST>
struct STEqual {
    using is_transparent = void;
    bool operator()(const T& a, const T& b) const { return obtainImpl<T, ST>(a).keyEquals(obtainImpl<T, ST>(b)); }
    bool operator()(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) const { return (*this)(*a, *b); }
    bool operator()(const T& a, const std::unique_ptr<T>& b) const { return (*this)(a, *b); }
    bool operator()(const std::unique_ptr<T>& a, const T& b) const { return (*this)(*a, b); }
};

// What a registration did with an event it was offered.
enum MatchResult : int {
    NO_MATCH = 0,                // not its concern: the next registration is asked
    KEEP_AND_STOP = 1,           // a notifier was told: the event is queued, nobody else is asked
    CONSUME = 2,                 // taken
    CONSUME_AND_STOP = 3,        // taken, and the registration's count is reached
    CONSUME_AND_UNREGISTER = 4,  // taken, count reached, waiter signalled: remove the registration
};

template <class T, class ST>
class QueuedSubscriberImpl;

template <class T>
struct SyncRecord {
    std::string id;
    DataEventFilter<T> filter;
    typename Subscriber<T>::Listener listener;
};

template <class T>
using SyncRecords = std::map<std::string, SyncRecord<T>>;

// A waiting reader, a poll or an asynchronous subscription, as the queue offers it events.
template <class T, class ST>
class DataEventPredicate {
public:
    virtual ~DataEventPredicate() = default;
    // No registration reports its filter: only synchronous subscriptions take part in the overlap test.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() const { return nullptr; }
    virtual MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) = 0;

    static bool matches(const DataEvent<T>& event, const DataEventFilter<T>& filter) {
        if (const auto& instance = filter.getInstance()) {
            const auto data = event.getData();
            if (!data || !obtainImpl<T, ST>(*instance).keyEquals(obtainImpl<T, ST>(*data))) return false;
        }
        if (filter.getInstanceState() != ANY && filter.getInstanceState() != event.getInstanceState()) return false;
        const auto& events = filter.getInstanceEvents();
        return events.empty() || events.count(event.getInstanceEvent()) != 0;
    }

protected:
    // The first synchronous subscription, in identifier order, whose filter matches the event.
    static const SyncRecord<T>* findRecord(const SyncRecords<T>& records, const DataEvent<T>& event) {
        for (const auto& entry : records) {
            if (matches(event, entry.second.filter)) return &entry.second;
        }
        return nullptr;
    }
};

// readDataEvents' scan of the queue: takes matching events into the caller's vector.
template <class T, class ST>
class DataEventPredicateReadEvents : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateReadEvents(const DataEventFilter<T>* filter, std::vector<std::shared_ptr<DataEvent<T>>>* events,
                                 std::size_t maxCount, std::atomic<std::uint64_t>* count, std::mutex* lock,
                                 std::condition_variable* condition)
        : filter_(filter), events_(events), maxCount_(maxCount), count_(count), lock_(lock),
          condition_(condition) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, *filter_)) return NO_MATCH;
        return take(event) ? CONSUME_AND_STOP : CONSUME;
    }

protected:
    // Appends the event; true when the count is now reached.
    bool take(const std::shared_ptr<DataEvent<T>>& event) {
        events_->push_back(event);
        return count_->fetch_add(1) + 1 == maxCount_;
    }

    const DataEventFilter<T>* filter_;
    std::vector<std::shared_ptr<DataEvent<T>>>* events_;
    std::size_t maxCount_;
    std::atomic<std::uint64_t>* count_;
    std::mutex* lock_;
    std::condition_variable* condition_;
};

// readDataEvents' registration while it waits: takes matching new events, wakes the caller at its count.
template <class T, class ST>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, ST> {
public:
    using DataEventPredicateReadEvents<T, ST>::DataEventPredicateReadEvents;

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, *this->filter_)) return NO_MATCH;
        if (!this->take(event)) return CONSUME;
        std::lock_guard lock(*this->lock_);  // so that a caller about to wait sees the count
        this->condition_->notify_one();
        return CONSUME_AND_UNREGISTER;
    }
};

// poll's scan of the queue: runs the matching synchronous listener at once.
template <class T, class ST>
class DataEventPredicatePoll : public DataEventPredicate<T, ST> {
public:
    DataEventPredicatePoll(std::size_t maxCount, std::atomic<std::uint64_t>* count, const SyncRecords<T>* subscriptions,
                           Subscriber<T>* subscriber)
        : maxCount_(maxCount), count_(count), subscriptions_(subscriptions), subscriber_(subscriber) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const auto* record = this->findRecord(*subscriptions_, *event);
        if (record == nullptr) return NO_MATCH;
        try {
            record->listener(*subscriber_, *event);  // an empty listener throws: a failed call
        } catch (...) {
        }
        return count_->fetch_add(1) + 1 == maxCount_ ? CONSUME_AND_STOP : CONSUME;
    }

protected:
    std::size_t maxCount_;
    std::atomic<std::uint64_t>* count_;
    const SyncRecords<T>* subscriptions_;
    Subscriber<T>* subscriber_;
};

// One event taken by a waiting poll, with the listener that is to receive it.
template <class T>
struct PollTask {
    typename Subscriber<T>::Listener listener;
    std::shared_ptr<DataEvent<T>> event;
};

// poll's registration while it waits: hands matching new events to the polling thread.
template <class T, class ST>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, ST> {
public:
    DataEventPredicatePollListener(std::size_t maxCount, std::atomic<std::uint64_t>* scheduled,
                                   const SyncRecords<T>* subscriptions, Subscriber<T>* subscriber, std::mutex* lock,
                                   std::condition_variable* condition, std::list<PollTask<T>>* tasks)
        : DataEventPredicatePoll<T, ST>(maxCount, scheduled, subscriptions, subscriber), lock_(lock),
          condition_(condition), tasks_(tasks) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const auto* record = this->findRecord(*this->subscriptions_, *event);
        if (record == nullptr) return NO_MATCH;
        const bool reached = this->count_->fetch_add(1) + 1 == this->maxCount_;
        {
            std::lock_guard lock(*lock_);
            tasks_->push_back({record->listener, event});
        }
        condition_->notify_one();
        return reached ? CONSUME_AND_UNREGISTER : CONSUME;
    }

private:
    std::mutex* lock_;
    std::condition_variable* condition_;
    std::list<PollTask<T>>* tasks_;
};

// An asynchronous subscription with a listener: takes matching events and hands them to the listener.
template <class T, class ST>
class DataEventPredicateAsyncSubscriptionListener : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionListener(const DataEventFilter<T>& filter,
                                                typename Subscriber<T>::Listener listener, Subscriber<T>& subscriber)
        : filter_(filter), listener_(std::move(listener)), subscriber_(subscriber) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter_)) return NO_MATCH;
        try {
            listener_(subscriber_, *event);
        } catch (const std::exception& e) {
            std::cerr << "Exception occured in listener: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception occurred in listener \n";
        }
        return CONSUME;
    }

private:
    DataEventFilter<T> filter_;
    typename Subscriber<T>::Listener listener_;
    Subscriber<T>& subscriber_;
};

// An asynchronous subscription with a notifier: tells it that a matching event is queued. Nothing the
// notifier throws leaves here: the intake runs on the transport's threads, which must go on.
template <class T, class ST>
class DataEventPredicateAsyncSubscriptionNotifier : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionNotifier(const DataEventFilter<T>& filter,
                                                typename Subscriber<T>::Notifier notifier, Subscriber<T>& subscriber)
        : filter_(filter), notifier_(std::move(notifier)), subscriber_(subscriber) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter_)) return NO_MATCH;
        try {
            notifier_(subscriber_);
        } catch (const std::exception& e) {
            std::cerr << "Exception occurred in notifier: " << e.what() << "\n";
        } catch (...) {
            std::cerr << "Exception occurred in notifier \n";
        }
        return KEEP_AND_STOP;
    }

private:
    DataEventFilter<T> filter_;
    typename Subscriber<T>::Notifier notifier_;
    Subscriber<T>& subscriber_;
};

// Handle of a subscription; holds the queue, so it may outlive the subscriber front.
template <class T, class ST>
class QueuedSubscription : public Subscription {
public:
    void close() override {
        if (closed_.exchange(true)) return;
        owner_->removeSubscription(synchronous_, id_);
    }
    ~QueuedSubscription() override { close(); }

protected:
    QueuedSubscription(std::string id, std::shared_ptr<QueuedSubscriberImpl<T, ST>> owner, bool synchronous)
        : id_(std::move(id)), owner_(std::move(owner)), synchronous_(synchronous) {}

private:
    std::string id_;
    std::shared_ptr<QueuedSubscriberImpl<T, ST>> owner_;
    bool synchronous_;
    std::atomic<bool> closed_{false};
};

template <class T, class ST>
class SyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    SyncQueuedSubscription(std::string id, std::shared_ptr<QueuedSubscriberImpl<T, ST>> owner)
        : QueuedSubscription<T, ST>(std::move(id), std::move(owner), true) {}
};

template <class T, class ST>
class AsyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    AsyncQueuedSubscription(std::string id, std::shared_ptr<QueuedSubscriberImpl<T, ST>> owner)
        : QueuedSubscription<T, ST>(std::move(id), std::move(owner), false) {}
};

// The subscriber queue. Always owned by a shared_ptr (the front and every subscription hold one).
template <class T, class ST>
class QueuedSubscriberImpl : public Subscriber<T>, public std::enable_shared_from_this<QueuedSubscriberImpl<T, ST>> {
public:
    using Event = DataEventImpl<T, ST>;
    using Instance = InstanceQueue<T, ST>;
    using Predicate = DataEventPredicate<T, ST>;
    using typename Subscriber<T>::Listener;
    using typename Subscriber<T>::Notifier;

    explicit QueuedSubscriberImpl(const qos::QosList& qos, const Qor::Properties& properties = {})
        : instanceLimit(limitProperty(properties, INSTANCE_LIMIT_PROPERTY, DEFAULT_INSTANCE_LIMIT)),
          latency(qosMillis<qos::Latency>(qos)), deadline(qosMillis<qos::Deadline>(qos)),
          queueCapacity(limitProperty(properties, QUEUE_CAPACITY_PROPERTY, DEFAULT_QUEUE_CAPACITY)) {}

    QueuedSubscriberImpl(const QueuedSubscriberImpl&) = delete;
    QueuedSubscriberImpl& operator=(const QueuedSubscriberImpl&) = delete;

    // ---- intake ----

    // One sample (alive 1), a sample that failed to convert (empty, alive 1) or the loss of the data source
    // (empty, alive 0); `now` is the reception time in ms. Never throws: it runs on the transport's threads.
    void newData(std::unique_ptr<T> data, double sourceTime, long alive, std::int64_t now) noexcept {
        try {
            QueueGuard guard(*this);
            if (sourcesEnded_) return;
            intake(std::move(data), sourceTime, alive, now);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(subscriberLogger(), "Subscriber queue dropped a sample: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(subscriberLogger(), "Subscriber queue dropped a sample: unknown exception");
        }
    }

    // Ends the transport's sources: newData takes nothing from now on. Waits for an intake that is running,
    // unless called from a callback of this queue (under its lock), where none can be running: a delivery
    // that waits for the lock meanwhile is dropped once it has it.
    void endSources() {
        if (lockedByThisThread()) {
            sourcesEnded_ = true;
            return;
        }
        std::lock_guard lock(queueLock);
        sourcesEnded_ = true;
    }

    // True on the thread that holds the queue lock: inside a callback that runs under it.
    bool lockedByThisThread() const { return lockOwner_.load() == std::this_thread::get_id(); }

    // Events refused so far because the queue or their instance was full.
    std::uint64_t refusedEvents() const { return refused_.load(); }

    // Waiting calls and asynchronous subscriptions registered now.
    std::size_t registrationCount() {
        QueueGuard guard(*this);
        return registrations.size();
    }

    // ---- reading ----

    std::shared_ptr<T> createDataEntity() override {
        stateCheck();
        return std::make_shared<ST>();
    }

    void close() override {
        std::lock_guard lock(stateLock);
        closed = true;
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        stateCheck();
        QueueGuard guard(*this);
        purgeDeadline(util::currentTimeMillis());
        std::size_t count = queue.size();
        if (maxCount != 0 && maxCount < count) count = maxCount;
        std::vector<std::shared_ptr<T>> result;
        result.reserve(count);
        while (result.size() < count && !queue.empty()) {
            auto event = takeFront();
            if (event->hasValidData()) result.push_back(event->data);
        }
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        stateCheck();
        QueueGuard guard(*this);
        purgeDeadline(util::currentTimeMillis());
        auto found = instances.find(instance);
        if (found == instances.end()) return nullptr;
        auto& events = found->second->events;
        while (!events.empty()) {
            auto event = std::move(events.front());
            events.pop_front();
            event->instancePosition.reset();
            queue.erase(*event->queuePosition);
            event->queuePosition.reset();
            if (event->hasValidData()) {
                if (events.empty()) instances.erase(found);
                return event->data;
            }
        }
        instances.erase(found);  // the instance ends: its next sample is created again
        return nullptr;
    }

    // The class of `value` is checked before anything is taken, so that a wrong one loses no sample.
    bool readInstance(const T& instance, T& value) override {
        auto* target = dynamic_cast<ST*>(&value);
        if (target == nullptr) {
            throw_exception(
                IllegalStateException("data type for instance or value is incorrect. Not a DDS supported type"));
        }
        auto sample = readInstance(instance);
        if (!sample) return false;
        *target = obtainImpl<T, ST>(*sample);
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        auto samples = read(1);
        if (samples.empty()) return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(std::move(samples.front()));
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        auto sample = readInstance(instance);
        if (!sample) return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(std::move(sample));
    }

    // ---- data events, polling, subscriptions ----

    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        stateCheck();
        if (timeout.count() < 0) throw_exception(QorException("negative timeout given to readDataEvents"));
        const auto deadline = util::deadlineAfter(timeout);
        const std::size_t first = events.size();  // what the caller held before
        checkFilter(filter);
        std::atomic<std::uint64_t> count{0};
        std::mutex callLock;
        std::condition_variable condition;
        std::optional<Registration> registered;  // removed on every way out, after the queue lock
        {
            QueueGuard guard(*this);
            purgeDeadline(util::currentTimeMillis());
            DataEventPredicateReadEvents<T, ST> scan(&filter, &events, maxCount, &count, &callLock, &condition);
            internalReadQueue(scan);
            if (timeout.count() == 0 || (maxCount != 0 && count.load() == maxCount)) return count.load();
            auto id = util::newUUID();
            registrations.emplace(id, std::make_shared<DataEventPredicateReadEventsListener<T, ST>>(
                                          &filter, &events, maxCount, &count, &callLock, &condition));
            registered.emplace(*this, std::move(id));
        }
        std::exception_ptr interrupted;  // by the caller's wait check
        try {
            util::waitUntil(deadline, [&](std::chrono::steady_clock::time_point until) {
                std::unique_lock lock(callLock);
                return condition.wait_until(lock, until, [&] { return maxCount != 0 && count.load() >= maxCount; });
            });
        } catch (...) {
            interrupted = std::current_exception();
        }
        registered.reset();
        if (interrupted) {
            // The call hands out nothing: what it took stays queued for the next read.
            giveBack(events, first);
            std::rethrow_exception(interrupted);
        }
        return count.load();
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        stateCheck();
        checkFilter(filter);
        auto self = this->shared_from_this();
        QueueGuard guard(*this);
        filterCheck(filter);
        auto id = util::newUUID();
        subscriptions.emplace(id, SyncRecord<T>{id, filter, std::move(listener)});
        return std::make_unique<SyncQueuedSubscription<T, ST>>(std::move(id), std::move(self));
    }

    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        stateCheck();
        if (timeout.count() < 0) throw_exception(QorException("negative timeout given to poll"));
        const auto end = util::deadlineAfter(timeout);
        std::atomic<std::uint64_t> delivered{0};
        std::atomic<std::uint64_t> scheduled{0};
        std::mutex callLock;
        std::condition_variable condition;
        std::list<PollTask<T>> tasks;
        std::optional<Registration> registered;
        {
            QueueGuard guard(*this);
            purgeDeadline(util::currentTimeMillis());
            DataEventPredicatePoll<T, ST> scan(maxCount, &delivered, &subscriptions, this);
            internalReadQueue(scan);
            if (timeout.count() == 0 || (maxCount != 0 && delivered.load() == maxCount)) return delivered.load();
            scheduled = delivered.load();
            auto id = util::newUUID();
            registrations.emplace(id, std::make_shared<DataEventPredicatePollListener<T, ST>>(
                                          maxCount, &scheduled, &subscriptions, this, &callLock, &condition, &tasks));
            registered.emplace(*this, std::move(id));
        }
        auto nextTask = [&](bool wait) -> std::optional<PollTask<T>> {
            if (wait && !util::waitUntil(end, [&](std::chrono::steady_clock::time_point until) {
                    std::unique_lock lock(callLock);
                    return condition.wait_until(lock, until, [&] { return !tasks.empty(); });
                }))
                return std::nullopt;
            std::unique_lock lock(callLock);
            if (tasks.empty()) return std::nullopt;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            return task;
        };
        auto deliver = [&](PollTask<T>& task) {
            try {
                task.listener(*this, *task.event);
            } catch (...) {
            }
            return delivered.fetch_add(1) + 1 == maxCount;
        };
        std::exception_ptr interrupted;  // by the caller's wait check
        try {
            while (auto task = nextTask(true)) {
                if (deliver(*task)) break;
            }
        } catch (...) {
            interrupted = std::current_exception();
        }
        registered.reset();
        // What the registration took before it was removed has left the queue: deliver it now.
        while (auto task = nextTask(false)) deliver(*task);
        if (interrupted) std::rethrow_exception(interrupted);
        return delivered.load();
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return startAsync<DataEventPredicateAsyncSubscriptionListener<T, ST>>(filter, std::move(listener));
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return startAsync<DataEventPredicateAsyncSubscriptionNotifier<T, ST>>(filter, std::move(notifier));
    }

    // ---- pieces the operations share (queue lock held unless said otherwise) ----

    // Takes the state lock alone.
    void stateCheck() {
        std::lock_guard lock(stateLock);
        if (closed) throw_exception(IllegalStateException("Subscriber already closed"));
    }

    // Refuses a filter that overlaps a synchronous subscription, and the catch-all filter while anything is
    // registered.
    void filterCheck(const DataEventFilter<T>& filter) const {
        if (subscriptions.empty() && registrations.empty()) return;
        const auto& events = filter.getInstanceEvents();
        if (!filter.getInstance() && filter.getInstanceState() == ANY && events.count(CREATED) != 0 &&
            events.count(UPDATED) != 0 && events.count(REMOVED) != 0) {
            throw_exception(std::runtime_error("filter intersection"));
        }
        for (const auto& entry : subscriptions) {
            if (intersect(filter, entry.second.filter)) throw_exception(std::runtime_error("filter intersection"));
        }
        for (const auto& entry : registrations) {
            auto reported = entry.second->getFilter();
            if (reported && intersect(filter, *reported)) throw_exception(std::runtime_error("filter intersection"));
        }
    }

    // Offers the queued events, oldest first, to a registration and obeys its answers.
    void internalReadQueue(Predicate& registration) {
        for (auto it = queue.begin(); it != queue.end();) {
            auto event = *it;
            auto next = std::next(it);
            const auto result = registration.matchAndProcess(event);
            if (result == CONSUME || result == CONSUME_AND_STOP) {
                event->queuePosition.reset();
                event->removeFromInstanceQueue();
                queue.erase(it);
                if (result == CONSUME_AND_STOP) return;
            } else if (result == KEEP_AND_STOP) {
                return;
            }
            it = next;
        }
    }

    std::unique_ptr<Subscription> asyncSubscriptionInternal(const DataEventFilter<T>& filter,
                                                            const std::shared_ptr<Predicate>& registration) {
        auto self = this->shared_from_this();
        auto id = util::newUUID();
        filterCheck(filter);
        purgeDeadline(util::currentTimeMillis());
        internalReadQueue(*registration);
        registrations.emplace(id, registration);
        return std::make_unique<AsyncQueuedSubscription<T, ST>>(std::move(id), std::move(self));
    }

    // Ends a subscription (no lock held by the caller, or a callback of this queue on the lock's thread).
    void removeSubscription(bool synchronous, const std::string& id) {
        if (lockOwner_.load() == std::this_thread::get_id()) {
            deferredRemovals_.emplace_back(synchronous, id);  // the callback may be the one being removed
            return;
        }
        Removed removed;
        QueueGuard guard(*this);
        removed.take(*this, synchronous, id);
    }

private:
    template <class Kind, class Callback>
    std::unique_ptr<Subscription> startAsync(const DataEventFilter<T>& filter, Callback callback) {
        stateCheck();
        checkFilter(filter);
        std::shared_ptr<Predicate> registration = std::make_shared<Kind>(filter, std::move(callback), *this);
        QueueGuard guard(*this);
        std::lock_guard listeners(listenerLock);  // same order as the intake: queue lock, then listener lock
        return asyncSubscriptionInternal(filter, registration);
    }

    // What leaves the maps; destroyed after the queue lock is released, as the listeners it holds may
    // close other subscriptions when they go.
    struct Removed {
        std::vector<std::shared_ptr<Predicate>> registrations;
        std::vector<SyncRecord<T>> records;
        void take(QueuedSubscriberImpl& queue, bool synchronous, const std::string& id) {
            if (synchronous) {
                auto node = queue.subscriptions.extract(id);
                if (node) records.push_back(std::move(node.mapped()));
            } else {
                auto node = queue.registrations.extract(id);
                if (node) registrations.push_back(std::move(node.mapped()));
            }
        }
    };

    // Holds the queue lock and notes the thread that holds it, so that a callback running under it gets an
    // error instead of locking itself out; carries out the removals deferred by such callbacks.
    class QueueGuard {
    public:
        explicit QueueGuard(QueuedSubscriberImpl& queue) : queue_(queue) {
            if (queue.lockOwner_.load() == std::this_thread::get_id()) {
                throw_exception(IllegalStateException(
                    "Subscriber operation called from a callback that runs under the subscriber's lock"));
            }
            queue.queueLock.lock();
            queue.lockOwner_.store(std::this_thread::get_id());
        }
        ~QueueGuard() {
            Removed removed;
            while (!queue_.deferredRemovals_.empty()) {
                auto deferred = std::move(queue_.deferredRemovals_);
                queue_.deferredRemovals_.clear();
                for (const auto& [synchronous, id] : deferred) removed.take(queue_, synchronous, id);
            }
            queue_.lockOwner_.store(std::thread::id());
            queue_.queueLock.unlock();
        }
        QueueGuard(const QueueGuard&) = delete;
        QueueGuard& operator=(const QueueGuard&) = delete;

    private:
        QueuedSubscriberImpl& queue_;
    };

    // A waiting call's registration, which points into the call's frame: removed on every way out.
    class Registration {
    public:
        Registration(QueuedSubscriberImpl& queue, std::string id) : queue_(queue), id_(std::move(id)) {}
        ~Registration() {
            std::lock_guard lock(queue_.queueLock);  // waiting calls' registrations run no user code
            queue_.registrations.erase(id_);
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        QueuedSubscriberImpl& queue_;
        std::string id_;
    };

    // The last entry of kind Q: a later entry replaces an earlier one of the same kind.
    template <class Q>
    static std::int64_t qosMillis(const qos::QosList& list) {
        std::int64_t millis = 0;
        for (const auto& entry : list) {
            if (auto value = std::dynamic_pointer_cast<Q>(entry)) millis = value->getMillis();
        }
        return millis;
    }

    static std::int64_t limitProperty(const Qor::Properties& properties, const char* name, std::int64_t dflt) {
        const long value = util::getLongProperty(properties, name, static_cast<long>(dflt));
        if (value < 1) {
            throw_exception(QorException(std::string("invalid value for QOR property \"") + name + "\": \"" +
                                         properties.at(name) + "\""));
        }
        return value;
    }

    // An instance in a filter must be of the mapping's class; checked before anything is registered.
    static void checkFilter(const DataEventFilter<T>& filter) {
        if (const auto& instance = filter.getInstance()) obtainImpl<T, ST>(*instance);
    }

    static bool intersect(const DataEventFilter<T>& a, const DataEventFilter<T>& b) {
        if (a.getInstance() && b.getInstance() &&
            !obtainImpl<T, ST>(*a.getInstance()).keyEquals(obtainImpl<T, ST>(*b.getInstance()))) {
            return false;
        }
        if (a.getInstanceState() != b.getInstanceState() && a.getInstanceState() != ANY &&
            b.getInstanceState() != ANY) {
            return false;
        }
        const auto& x = a.getInstanceEvents();
        const auto& y = b.getInstanceEvents();
        if (x.empty() || y.empty()) return true;
        for (auto event : x) {
            if (y.count(event) != 0) return true;
        }
        return false;
    }

    void intake(std::unique_ptr<T> data, double sourceTime, long alive, std::int64_t now) {
        if (alive == 0 && !data) {
            lostSource(now);
            return;
        }
        if (!data) {
            addToQueue(nullptr, sourceTime, true, ALIVE, lastSampleTime != 0 ? UPDATED : CREATED, nullptr, now);
            return;
        }
        std::shared_ptr<Instance> instance;
        std::optional<InstanceState> state;
        InstanceEvent event;
        if (data->hasKey()) {
            auto found = instances.find(*data);
            if (found == instances.end()) {
                instance = std::make_shared<Instance>();
                instance->limit = instanceLimit;
                instance->alive = alive;
                instance->key = data->cloneKey();
                instances.emplace(data->cloneKey(), instance);
                event = alive != 0 ? CREATED : REMOVED;
            } else {
                instance = found->second;
                const auto previous = instance->alive.exchange(alive);
                event = alive == 0 ? REMOVED : (previous != 0 ? UPDATED : CREATED);
            }
        } else if (alive == 0) {
            event = REMOVED;
            state = NOT_ALIVE;
        } else {
            event = lastSampleTime != 0 ? UPDATED : CREATED;
            state = ALIVE;
        }
        const std::int64_t ms = util::timestampFromDouble(sourceTime);
        lastSampleTime = ms;
        if ((latency != 0 && now - ms > latency) || (deadline != 0 && ms + deadline < now)) return;
        addToQueue(std::move(data), sourceTime, true, state, event, instance, now);
    }

    // Every known instance gets a removed event; with none, one removed event tells of the loss.
    void lostSource(std::int64_t now) {
        if (!instances.empty()) {
            for (auto& entry : instances) {
                auto& instance = entry.second;
                instance->alive = 0;
                addToQueue(instance->key->cloneKey(), 0.0, false, std::nullopt, REMOVED, instance, now);
            }
        } else if (lastSampleTime != 0) {
            addToQueue(nullptr, 0.0, false, NOT_ALIVE, REMOVED, nullptr, now);
        }
        lastSampleTime = 0;
    }

    void addToQueue(std::unique_ptr<T> data, double sourceTime, bool validData, std::optional<InstanceState> state,
                    InstanceEvent instanceEvent, const std::shared_ptr<Instance>& instance, std::int64_t now) {
        auto event = std::make_shared<Event>(std::shared_ptr<T>(std::move(data)), sourceTime, validData, state,
                                             instanceEvent, instance);
        event->arrival = ++arrivals_;
        MatchResult result = NO_MATCH;
        {
            std::lock_guard listeners(listenerLock);
            const std::shared_ptr<DataEvent<T>> offered = event;
            for (auto it = registrations.begin(); it != registrations.end(); ++it) {
                result = it->second->matchAndProcess(offered);
                if (result == NO_MATCH) continue;
                if (result == CONSUME_AND_UNREGISTER) registrations.erase(it);
                break;
            }
        }
        if (result != NO_MATCH && result != KEEP_AND_STOP) return;
        purgeDeadline(now);
        if (static_cast<std::int64_t>(queue.size()) >= queueCapacity ||
            (instance && static_cast<std::int64_t>(instance->events.size()) >= instance->limit)) {
            noteRefused();
            return;
        }
        queue.push_back(event);
        event->queuePosition = std::prev(queue.end());
        if (instance) {
            instance->events.push_back(event);
            event->instancePosition = std::prev(instance->events.end());
        }
    }

    // Drops the oldest events whose source time is more than the deadline before `now`. Loss notices carry no
    // source time and are never too old: the purge passes over them (they are few: one per instance and
    // loss) and stops at the first sample that is young enough.
    void purgeDeadline(std::int64_t now) {
        if (deadline == 0) return;
        const double cutoff = util::timestampToDouble(now - deadline);
        for (auto it = queue.begin(); it != queue.end();) {
            auto& event = *it;
            if (event->isLossNotice()) {
                ++it;
                continue;
            }
            if (event->sourceTimestamp >= cutoff) return;
            auto taken = std::move(event);
            it = queue.erase(it);
            taken->queuePosition.reset();
            taken->removeFromInstanceQueue();
        }
    }

    // Puts the events a call took (events[first...], in intake order) back into the queue and into their
    // instances' queues where they were, and out of `events`. Takes the queue lock.
    void giveBack(std::vector<std::shared_ptr<DataEvent<T>>>& events, std::size_t first) {
        QueueGuard guard(*this);
        auto next = queue.begin();
        for (auto it = events.begin() + static_cast<std::ptrdiff_t>(first); it != events.end(); ++it) {
            auto event = std::static_pointer_cast<Event>(*it);
            while (next != queue.end() && (*next)->arrival < event->arrival) ++next;
            event->queuePosition = queue.insert(next, event);
            auto instance = event->instanceQueue.lock();
            if (!instance) continue;  // its instance ended meanwhile
            auto& own = instance->events;
            auto at = std::find_if(own.begin(), own.end(),
                                   [&](const std::shared_ptr<Event>& e) { return e->arrival > event->arrival; });
            event->instancePosition = own.insert(at, event);
            event->capturedState.reset();  // its state follows the instance again while queued
        }
        events.erase(events.begin() + static_cast<std::ptrdiff_t>(first), events.end());
    }

    std::shared_ptr<Event> takeFront() {
        auto event = std::move(queue.front());
        queue.pop_front();
        event->queuePosition.reset();
        event->removeFromInstanceQueue();
        return event;
    }

    // Counted always; logged at most once every ten seconds, so that a full queue does not flood the log.
    void noteRefused() {
        const auto total = refused_.fetch_add(1) + 1;
        const auto now = std::chrono::steady_clock::now();
        if (total != 1 && now - lastRefusalLog_ < std::chrono::seconds(10)) return;
        lastRefusalLog_ = now;
        LOG4CPLUS_WARN(subscriberLogger(), "Subscriber queue full (" << queue.size() << " events, at most "
                                                                    << queueCapacity << ", " << instanceLimit
                                                                    << " per instance): " << total
                                                                    << " events refused so far");
    }

    const std::int64_t instanceLimit;
    const std::int64_t latency;   // ms, 0: none
    const std::int64_t deadline;  // ms, 0: none
    std::int64_t lastSampleTime = 0;
    const std::int64_t queueCapacity;
    std::mutex stateLock;
    bool closed = false;
    std::unordered_map<std::unique_ptr<T>, std::shared_ptr<Instance>, STHash<T, ST>, STEqual<T, ST>> instances;
    std::mutex queueLock;
    std::list<std::shared_ptr<Event>> queue;
    std::mutex listenerLock;
    std::map<std::string, std::shared_ptr<Predicate>> registrations;
    SyncRecords<T> subscriptions;

    bool sourcesEnded_ = false;  // queue lock
    std::atomic<std::thread::id> lockOwner_{};
    std::vector<std::pair<bool, std::string>> deferredRemovals_;  // queue lock
    std::atomic<std::uint64_t> refused_{0};
    std::uint64_t arrivals_ = 0;  // queue lock
    std::chrono::steady_clock::time_point lastRefusalLog_{};  // queue lock
};

}  // namespace detail
}  // namespace zan::qor::ps::queue
