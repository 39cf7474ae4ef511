// The subscriber queue on one thread: intake, instance events and states, limits, reads, filters,
// registrations and their result codes, subscriptions and the closed state, for all three topic types.

#include "QueueTestSupport.h"

#include <zan/qor/QorException.h>
#include <zan/qor/util/Waiting.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

namespace qpstest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zan::qor::IllegalStateException;
using zan::qor::QorException;
using ps::ALIVE;
using ps::ANY;
using ps::CREATED;
using ps::NOT_ALIVE;
using ps::REMOVED;
using ps::UPDATED;

// Runs f and returns the what() text of any std::exception it throws, or an empty string when it
// returns normally. The tests compare exact messages with this text.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Swaps std::cerr's buffer for a local stringstream while f runs, then restores the old buffer and
// returns what was written. The tests use it to check the exact lines that failing listeners and
// notifiers log.
template <class F>
std::string stderrOf(F&& f) {
    std::stringstream captured;
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    f();
    std::cerr.rdbuf(old);
    return captured.str();
}

// Typed fixture over all topics; make, feed, lose, drainEvents, key, filter and serials come from
// QueueFixture.
template <class Topic>
class PsQueueTest : public QueueFixture<Topic> {};
TYPED_TEST_SUITE(PsQueueTest, Topics, TopicNames);

// What a data event said, for comparing sequences.
struct Seen {
    // hasValidData of the event: false for loss notices and for samples that failed to convert.
    bool valid;
    // The instance event and state are cast to int so the expectations can use the ps constants
    // directly.
    int instanceEvent;
    int state;
    // Whether getData returned a sample; a loss notice can carry a key-only sample even though its
    // data is not valid.
    bool hasData;
    bool operator==(const Seen&) const = default;
};

// Copies each event's fields at the moment of the call, because an event's state can change later
// while its instance lives on.
template <class Events>
std::vector<Seen> seen(const Events& events) {
    std::vector<Seen> out;
    for (const auto& e : events) {
        out.push_back({e->hasValidData(), static_cast<int>(e->getInstanceEvent()),
                       static_cast<int>(e->getInstanceState()), e->getData() != nullptr});
    }
    return out;
}

// Printer that gtest uses to show Seen values in failure messages.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{valid " << s.valid << ", event " << s.instanceEvent << ", state " << s.state << ", data "
              << s.hasData << "}";
}

TYPED_TEST(PsQueueTest, InstanceEventsFollowCreationUpdateLossAndReturn) {
    using Pred = queue::detail::DataEventPredicate<typename TypeParam::T, typename TypeParam::ST>;
    auto front = this->make();
    this->feed(*front, 1, 10);
    this->feed(*front, 1, 11);
    this->feed(*front, 2, 20);
    this->lose(*front);  // both instances get a removed event with a key-only sample
    // The drain also holds the earlier sample events, and their state is read after the loss.
    auto events = this->drainEvents(*front);
    // An event's state follows its instance while the instance exists: both are lost now.
    EXPECT_THAT(seen(events), ElementsAre(Seen{true, CREATED, NOT_ALIVE, true}, Seen{true, UPDATED, NOT_ALIVE, true},
                                          Seen{true, CREATED, NOT_ALIVE, true}, Seen{false, REMOVED, NOT_ALIVE, true},
                                          Seen{false, REMOVED, NOT_ALIVE, true}));
    // The two removed notices carry key-only samples of different instances, so a filter on key 1,
    // and one on key 2, each matches exactly one of them.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_NE(Pred::matches(*events[3], this->filter(1)), Pred::matches(*events[4], this->filter(1)));
    EXPECT_NE(Pred::matches(*events[3], this->filter(2)), Pred::matches(*events[4], this->filter(2)));

    this->feed(*front, 1, 12);  // instance 1 returns: created again
    EXPECT_THAT(seen(this->drainEvents(*front)), ElementsAre(Seen{true, CREATED, ALIVE, true}));
    // Instance 1 was lost but not ended, so the new sample revives the same instance and its old
    // events read ALIVE again; instance 2 is still lost.
    EXPECT_EQ(events[0]->getInstanceState(), ALIVE);
    EXPECT_EQ(events[2]->getInstanceState(), NOT_ALIVE);
}

TYPED_TEST(PsQueueTest, LossNoticesWithoutInstancesAndEmptySamples) {
    auto front = this->make();
    this->lose(*front);  // before any sample: nothing
    EXPECT_THAT(this->drainEvents(*front), IsEmpty());

    front->newData(nullptr, 0.0, 1);  // a sample that failed to convert: an event without valid data
    this->feed(*front, 1, 10);
    EXPECT_THAT(front->readInstance(*this->key(1)), ::testing::NotNull());  // empties and ends instance 1
    this->lose(*front);
    this->lose(*front);  // right after: nothing more
    // readInstance took serial 10 and ended its instance, so only the null sample's event and one
    // loss notice without a sample remain.
    EXPECT_THAT(seen(this->drainEvents(*front)),
                ElementsAre(Seen{false, CREATED, ALIVE, false}, Seen{false, REMOVED, NOT_ALIVE, false}));

    front->newData(nullptr, 0.0, 1);  // after the loss reset the last sample time: created again
    this->feed(*front, 3, 30);
    front->newData(nullptr, 0.0, 1);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(30));  // read drops events without valid data
    // read removed both null-sample events along with serial 30, so nothing is left to drain.
    EXPECT_THAT(this->drainEvents(*front), IsEmpty());
}

TYPED_TEST(PsQueueTest, LatencyAndDeadlineAtAndPastTheirLimits) {
    struct Case {
        const char* name;
        bool deadline;
        std::int64_t limit;
        std::int64_t age;
        bool accepted;
    };
    // Ages are in ms before now. A sample exactly at the limit is kept, one ms past it is dropped,
    // and a negative age (a source time ahead of the clock) is kept.
    const Case cases[] = {
        {"latency at limit", false, 100, 100, true},   {"latency past limit", false, 100, 101, false},
        {"latency past by far", false, 100, 150, false}, {"deadline at limit", true, 100, 100, true},
        {"deadline past limit", true, 100, 101, false},  {"fresh sample", true, 100, 0, true},
        {"sample from the future", false, 100, -5000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list holds one entry, a Deadline or a Latency of c.limit ms; the shared_ptr cast
        // gives both branches of the conditional the same type.
        ps::qos::QosList qos{c.deadline ? std::shared_ptr<ps::qos::QoS>(std::make_shared<ps::qos::Deadline>(c.limit))
                                        : std::make_shared<ps::qos::Latency>(c.limit)};
        auto front = this->make(qos);
        int delivered = 0;
        // An async subscription with an empty filter takes each accepted sample at intake, so
        // delivered counts the samples that passed the QoS check.
        auto sub = front->subscribeAsync(this->filter(), typename ps::Subscriber<typename TypeParam::T>::Listener(
                                                              [&](auto&, const auto&) { ++delivered; }));
        this->feed(*front, 1, 10, c.age);
        EXPECT_EQ(delivered, c.accepted ? 1 : 0);
        // A dropped sample still made the instance: its next sample is an update.
        sub.reset();
        // With the subscription gone, the event stays queued. Serial 10 was either taken by the
        // listener or dropped, so exactly one UPDATED event is left in both cases.
        this->feed(*front, 1, 11);
        auto events = this->drainEvents(*front);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->getInstanceEvent(), UPDATED);
    }
}

TYPED_TEST(PsQueueTest, DeadlineDiscardsEventsThatAgedInTheQueue) {
    // One timestamp serves as the base for every back-dated feed, so each case sees the same age.
    const std::int64_t now = this->nowMs();
    // Queued 500 ms old as of five seconds ago: far past the deadline by now.
    auto front = this->make({std::make_shared<ps::qos::Deadline>(1000)}, {{queue::QUEUE_CAPACITY_PROPERTY, "1"}});
    // The sample passes intake, since 500 ms is under the 1000 ms deadline, but it is far too old
    // by the time anything reads it.
    this->feed(*front, 1, 10, 500, now - 5000);
    this->feed(*front, 2, 20);  // the intake purges the old event first, so the full queue takes this one
    EXPECT_EQ(front->refusedEvents(), 0u);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(20));

    using Read = std::function<std::size_t(Front<TypeParam>&)>;
    // Each read path is checked on its own queue and must purge the stale event rather than return
    // or deliver it. Each lambda returns how many samples it got.
    const std::pair<const char*, Read> reads[] = {
        {"read", [](auto& f) { return f.read(0).size(); }},
        {"readInstance", [this](auto& f) { return f.readInstance(*this->key(1)) ? 1u : 0u; }},
        {"readDataEvents", [](auto& f) { return QueueFixture<TypeParam>::drainEvents(f).size(); }},
        {"poll", [this](auto& f) {
             std::size_t n = 0;
             auto sub = f.subscribe(this->filter(), [&](auto&, const auto&) { ++n; });
             // The poll's own count plus the listener's count, so a delivery by either route shows
             // up.
             return f.poll(0, 0ms) + n;
         }},
        {"subscribeAsync", [this](auto& f) {
             std::size_t n = 0;
             auto sub = f.subscribeAsync(this->filter(), typename ps::Subscriber<typename TypeParam::T>::Listener(
                                                             [&](auto&, const auto&) { ++n; }));
             // An async subscription is offered the queued events when it is made, so n counts any
             // stale event it would have received.
             return n;
         }},
    };
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        // A new queue for each path, because a read that purges the event would leave nothing for
        // the next path to test.
        auto f = this->make({std::make_shared<ps::qos::Deadline>(1000)});
        this->feed(*f, 1, 10, 500, now - 5000);
        EXPECT_EQ(read(*f), 0u);
    }
}

// A loss notice carries no source time of its own; it tells of the loss however old it is.
TYPED_TEST(PsQueueTest, LossNoticesOutliveTheDeadlineAndOldSamplesBehindThemAreStillPurged) {
    const std::int64_t now = this->nowMs();
    auto front = this->make({std::make_shared<ps::qos::Deadline>(1000)});
    this->feed(*front, 1, 10);
    this->feed(*front, 2, 20);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(10, 20));  // the reader kept up
    // Instances 1 and 2 exist with empty queues, so the loss yields one removed notice for each of
    // them.
    this->lose(*front);
    this->feed(*front, 3, 30, 500, now - 5000);  // queued, and far past the deadline by now
    auto events = this->drainEvents(*front);
    // Serial 30 was purged as stale, while the two notices, which have no source time, survive the
    // deadline.
    EXPECT_THAT(seen(events), ElementsAre(Seen{false, REMOVED, NOT_ALIVE, true}, Seen{false, REMOVED, NOT_ALIVE, true}));

    // Without instances left (readInstance ended them) the loss is one notice without a sample.
    auto ended = this->make({std::make_shared<ps::qos::Deadline>(1000)});
    this->feed(*ended, 4, 40);
    // This takes serial 40 and ends instance 4, so the loss below finds no instance.
    EXPECT_THAT(ended->readInstance(*this->key(4)), ::testing::NotNull());
    this->lose(*ended);
    EXPECT_THAT(seen(this->drainEvents(*ended)), ElementsAre(Seen{false, REMOVED, NOT_ALIVE, false}));
}

TYPED_TEST(PsQueueTest, ALaterQosEntryOfOneKindReplacesTheEarlierOne) {
    using QoSPtr = std::shared_ptr<ps::qos::QoS>;
    // These helpers return the base QoS pointer so both kinds fit in one QosList initializer.
    auto latency = [](std::int64_t ms) -> QoSPtr { return std::make_shared<ps::qos::Latency>(ms); };
    auto deadline = [](std::int64_t ms) -> QoSPtr { return std::make_shared<ps::qos::Deadline>(ms); };
    const struct {
        const char* name;
        ps::qos::QosList qos;
        bool accepted;  // a sample one second old
    } cases[] = {
        {"latency 100, then 5000", {latency(100), latency(5000)}, true},
        {"latency 5000, then 100", {latency(5000), latency(100)}, false},
        {"deadline 100, then 5000", {deadline(100), deadline(5000)}, true},
        {"deadline 5000, then 100", {deadline(5000), deadline(100)}, false},
        {"latency 100, an empty entry, latency 5000", {latency(100), nullptr, latency(5000)}, true},
        {"latency 5000, deadline 100", {latency(5000), deadline(100)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto front = this->make(c.qos);
        // Every case feeds one sample aged 1000 ms, which survives only where each limit in force
        // is at least that.
        this->feed(*front, 1, 10, 1000);
        EXPECT_EQ(front->read(0).size(), c.accepted ? 1u : 0u);
    }
}

TYPED_TEST(PsQueueTest, ReadTakesOldestFirstAndByKeyInMixedOrder) {
    auto front = this->make();
    // read on an empty queue returns at once with nothing.
    EXPECT_THAT(front->read(0), IsEmpty());
    this->feed(*front, 1, 10);
    this->feed(*front, 2, 20);
    this->feed(*front, 1, 11);
    this->feed(*front, 3, 30);
    // read(2) takes the two oldest events across all instances, serial 10 of key 1 and 20 of key
    // 2, leaving 11 and 30.
    EXPECT_THAT(this->serials(front->read(2)), ElementsAre(10, 20));
    this->feed(*front, 2, 21);
    EXPECT_EQ(front->readInstance(*this->key(9)), nullptr);  // never seen
    // readInstance takes serial 30 out of the middle of the queue.
    EXPECT_EQ(TypeParam::serial(*front->readInstance(*this->key(3))), 30);
    // What is left comes out in arrival order: 11, then the later 21.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(11, 21));

    // A, B, A: readInstance(A) takes the first A and leaves the queue's order.
    this->feed(*front, 1, 12);
    this->feed(*front, 2, 22);
    this->feed(*front, 1, 13);
    EXPECT_EQ(TypeParam::serial(*front->readInstance(*this->key(1))), 12);
    // After 12 is taken, the rest keep the order in which they were fed.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(22, 13));
}

TYPED_TEST(PsQueueTest, ReadInstanceOnAnEmptyInstanceEndsItButReadDoesNot) {
    auto front = this->make();
    this->feed(*front, 1, 10);
    this->feed(*front, 2, 20);
    // Instance queues are now empty but both instances still exist.
    front->read(0);  // empties both instance queues; the instances stay
    EXPECT_EQ(front->readInstance(*this->key(1)), nullptr);  // ends instance 1
    this->feed(*front, 1, 11);
    this->feed(*front, 2, 21);
    // Key 1 starts over as CREATED; key 2's instance still existed, so its sample is UPDATED.
    EXPECT_THAT(seen(this->drainEvents(*front)),
                ElementsAre(Seen{true, CREATED, ALIVE, true}, Seen{true, UPDATED, ALIVE, true}));
}

TYPED_TEST(PsQueueTest, ReadInstanceIntoAValue) {
    using Foreign = typename TypeParam::Foreign;
    auto front = this->make();
    // createDataEntity gives an empty value of the topic's ST type, which the dynamic_cast checks.
    auto value = front->createDataEntity();
    ASSERT_NE(dynamic_cast<typename TypeParam::ST*>(value.get()), nullptr);
    // With no instance for key 1, the copying readInstance returns false.
    EXPECT_FALSE(front->readInstance(*this->key(1), *value));
    EXPECT_EQ(TypeParam::serial(*value), 0);  // left as it was

    this->feed(*front, 1, 10);
    this->feed(*front, 1, 11);
    // A value of a foreign class is refused before anything is taken.
    Foreign foreign;
    // The value's class is checked before the queue is touched, so both refused calls leave
    // serials 10 and 11 queued.
    EXPECT_EQ(errorOf([&] { front->readInstance(*this->key(1), foreign); }),
              "data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_THROW(front->readInstance(*this->key(1), foreign), IllegalStateException);
    ASSERT_TRUE(front->readInstance(*this->key(1), *value));
    // The copying readInstance takes the oldest sample of the instance and also fills in its key.
    EXPECT_EQ(TypeParam::serial(*value), 10);
    EXPECT_TRUE(value->keyEquals(*this->key(1)));
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(11));

    // A foreign instance object names no instance of this queue.
    Foreign foreignKey;
    // The one-argument readInstance refuses a key object of the wrong class with a message of its
    // own.
    EXPECT_EQ(errorOf([&] { front->readInstance(foreignKey); }),
              "data type for instance or value is incorrect. Not a Qor supported type");
}

// Packet topic only: its samples hold a nested sample by pointer.
TEST(PsQueueCopy, ReadInstanceCopiesANestedSampleDeeply) {
    Front<PacketTopic> front(ps::qos::QosList{});
    auto packet = PacketTopic::make(1, 11);
    // Keeps the inner pointer so the copy can be compared with it by identity.
    const auto nested = packet->sample;
    front.newData(std::move(packet), 0.0, 1);
    auto held = front.createDataEntity();
    // A packet with key 1 and serial 0 serves only as the lookup key.
    ASSERT_TRUE(front.readInstance(*PacketTopic::make(1, 0), *held));
    EXPECT_EQ(held->getWriter_index(), 11);
    ASSERT_NE(held->getSample(), nullptr);
    // The copy's inner sample is a different object with the same id, so the nested sample was not
    // shared.
    EXPECT_NE(held->getSample(), nested);
    EXPECT_EQ(held->getSample()->getSample_id(), 11);
}

TYPED_TEST(PsQueueTest, LoansHoldTheOldestSample) {
    auto front = this->make();
    // With nothing queued, both loan calls return null.
    EXPECT_EQ(front->loanedRead(), nullptr);
    EXPECT_EQ(front->loanedReadInstance(*this->key(1)), nullptr);
    this->feed(*front, 1, 10);
    this->feed(*front, 2, 20);
    this->feed(*front, 2, 21);
    // loanedRead takes the oldest event across all instances, which is serial 10.
    auto loan = front->loanedRead();
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(TypeParam::serial(loan->getData()), 10);
    loan->close();
    EXPECT_EQ(TypeParam::serial(loan->getData()), 10);  // still held after close
    auto byKey = front->loanedReadInstance(*this->key(2));
    ASSERT_NE(byKey, nullptr);
    // The loan by key takes the oldest sample of key 2.
    EXPECT_EQ(TypeParam::serial(byKey->getData()), 20);
    // Both loans removed their samples from the queue, leaving only 21.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(21));
}

TYPED_TEST(PsQueueTest, ClosedSubscriberRefusesEverythingButCloseAndIntake) {
    auto front = this->make();
    int delivered = 0;
    // Subscriptions made before close, on keys 2 and 3, are used after close below.
    auto async = front->subscribeAsync(this->filter(2), typename ps::Subscriber<typename TypeParam::T>::Listener(
                                                            [&](auto&, const auto&) { ++delivered; }));
    auto sync = front->subscribe(this->filter(3), [](auto&, const auto&) {});
    front->close();
    // A second close is accepted without throwing.
    front->close();
    typename TestFixture::Events events;
    // Every call a closed subscriber refuses. The negative time-out variants show that the closed
    // check comes before the time-out check.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"read", [&] { front->read(0); }},
        {"readInstance", [&] { front->readInstance(*this->key(1)); }},
        {"readInstance copy", [&] { front->readInstance(*this->key(1), *this->key(1)); }},
        {"loanedRead", [&] { front->loanedRead(); }},
        {"loanedReadInstance", [&] { front->loanedReadInstance(*this->key(1)); }},
        {"createDataEntity", [&] { front->createDataEntity(); }},
        {"readDataEvents", [&] { front->readDataEvents(this->filter(), events, 0, 0ms); }},
        {"readDataEvents negative", [&] { front->readDataEvents(this->filter(), events, 0, -1ms); }},
        {"poll", [&] { front->poll(0, 0ms); }},
        {"poll negative", [&] { front->poll(0, -1ms); }},
        {"subscribe", [&] { front->subscribe(this->filter(1), [](auto&, const auto&) {}); }},
        {"subscribeAsync listener",
         [&] {
             front->subscribeAsync(this->filter(1), typename ps::Subscriber<typename TypeParam::T>::Listener());
         }},
        {"subscribeAsync notifier",
         [&] {
             front->subscribeAsync(this->filter(1), typename ps::Subscriber<typename TypeParam::T>::Notifier());
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Each call runs twice: once to check the message and once to check the exception type.
        EXPECT_EQ(errorOf(call), "Subscriber already closed");
        EXPECT_THROW(call(), IllegalStateException);
    }
    this->feed(*front, 2, 20);  // still taken in: the subscription made before close receives it
    EXPECT_EQ(delivered, 1);
    // Closing the async handle twice is accepted.
    async->close();
    async->close();
    front.reset();  // the handles keep the queue
    // The sync handle is closed and destroyed after the front is gone.
    sync->close();
    sync.reset();
}

TYPED_TEST(PsQueueTest, NegativeTimeOutsAreRefusedBeforeAnythingHappens) {
    auto front = this->make();
    this->feed(*front, 1, 10);
    typename TestFixture::Events events;
    EXPECT_EQ(errorOf([&] { front->readDataEvents(this->filter(), events, 0, -1ms); }),
              "negative timeout given to readDataEvents");
    EXPECT_EQ(errorOf([&] { front->poll(0, -5ms); }), "negative timeout given to poll");
    EXPECT_THROW(front->poll(0, -1ms), QorException);
    // The refused calls took nothing: events is still empty and serial 10 is still queued.
    EXPECT_THAT(events, IsEmpty());
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(10));
}

TYPED_TEST(PsQueueTest, FilterMatchingTable) {
    using Pred = queue::detail::DataEventPredicate<typename TypeParam::T, typename TypeParam::ST>;
    auto front = this->make();
    this->feed(*front, 1, 10);  // created, alive
    this->feed(*front, 1, 11);  // updated
    // Instance 1's CREATED and UPDATED events, both taken out of the queue.
    auto events = this->drainEvents(*front);
    ASSERT_EQ(events.size(), 2u);
    this->lose(*front);  // instance 1 is now not alive; both events follow it
    auto removed = this->drainEvents(*front);
    ASSERT_EQ(removed.size(), 1u);
    struct Case {
        const char* name;
        std::shared_ptr<ps::DataEvent<typename TypeParam::T>> event;
        typename TestFixture::Filter filter;
        bool matches;
    };
    // A key of -1 leaves the key out. events[0] is CREATED, but its instance is lost now, so the
    // state filters see NOT_ALIVE.
    const Case cases[] = {
        {"empty filter", events[0], this->filter(), true},
        {"same key", events[0], this->filter(1), true},
        {"other key", events[0], this->filter(2), false},
        {"state not alive", events[0], this->filter(-1, NOT_ALIVE), true},
        {"state alive", events[0], this->filter(-1, ALIVE), false},
        {"event in set", events[1], this->filter(-1, ANY, {UPDATED, REMOVED}), true},
        {"event not in set", events[1], this->filter(-1, ANY, {CREATED}), false},
        {"removed by key", removed[0], this->filter(1, NOT_ALIVE, {REMOVED}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Pred::matches(*c.event, c.filter), c.matches);
    }
    // A foreign filter instance is refused where a filter is handed in.
    typename TestFixture::Filter foreign;
    // A filter whose instance object is of the wrong class.
    foreign.setInstance(std::make_shared<typename TypeParam::Foreign>());
    typename TestFixture::Events out;
    EXPECT_EQ(errorOf([&] { front->readDataEvents(foreign, out, 0, 0ms); }),
              "data type for instance or value is incorrect. Not a Qor supported type");
    // subscribe refuses the same wrong-class filter with an IllegalStateException.
    EXPECT_THROW(front->subscribe(foreign, {}), IllegalStateException);
}

TYPED_TEST(PsQueueTest, FilterIntersectionTable) {
    using Listener = typename ps::Subscriber<typename TypeParam::T>::Listener;
    using F = typename TestFixture::Filter;
    // all comes from the fixture's catchAll and allNoEvents from an empty filter; the two differ
    // only beside an async subscription.
    const F all = this->catchAll();
    const F allNoEvents = this->filter();
    struct Case {
        const char* name;
        std::vector<F> existing;  // synchronous subscriptions made first
        const char* other;        // "async", "poll", "read" or "" for another registration kept meanwhile
        F added;
        bool asyncAdded;
        bool refused;
    };
    // Two sync filters clash when key, state and event set all overlap; a missing key, ANY state
    // or an empty event set overlaps everything. An async addition clashes with a sync
    // subscription but not with another async one. catchAll clashes even with a waiting poll or
    // readDataEvents.
    const Case cases[] = {
        {"catch-all alone", {}, "", all, false, false},
        {"catch-all beside a sync subscription", {this->filter(1)}, "", all, false, true},
        {"catch-all beside an async subscription", {}, "async", all, false, true},
        {"catch-all beside a waiting poll", {}, "poll", all, false, true},
        {"catch-all beside a waiting readDataEvents", {}, "read", all, false, true},
        {"catch-all without events beside an async subscription", {}, "async", allNoEvents, false, false},
        {"same filter twice", {this->filter(1)}, "", this->filter(1), false, true},
        {"different keys", {this->filter(1)}, "", this->filter(2), false, false},
        {"key and no key", {this->filter(1)}, "", this->filter(), false, true},
        {"key and no key, states differ", {this->filter(1, ALIVE)}, "", this->filter(-1, NOT_ALIVE), false, false},
        {"state and any state", {this->filter(1, ALIVE)}, "", this->filter(1, ANY), false, true},
        {"disjoint event sets", {this->filter(1, ANY, {CREATED})}, "", this->filter(1, ANY, {UPDATED, REMOVED}), false,
         false},
        {"sharing an event", {this->filter(1, ANY, {CREATED, UPDATED})}, "", this->filter(1, ANY, {UPDATED}), false,
         true},
        {"empty set meets any set", {this->filter(1, ANY, {CREATED})}, "", this->filter(-1, ANY), false, true},
        {"async overlapping a sync subscription", {this->filter(1)}, "", this->filter(1), true, true},
        {"async overlapping an async subscription", {}, "async", this->filter(1), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto front = this->make();
        // Holds the handles so the registrations stay alive while the addition is tried.
        std::vector<std::unique_ptr<ps::Subscription>> keep;
        for (const auto& f : c.existing) keep.push_back(front->subscribe(f, [](auto&, const auto&) {}));
        std::thread waiter;
        std::string other = c.other;
        if (other == "async") keep.push_back(front->subscribeAsync(this->filter(1), Listener([](auto&, const auto&) {})));
        if (other == "poll" || other == "read") {
            // A waiting call registers itself; catch it while it waits.
            waiter = std::thread([&front, other] {
                typename TestFixture::Events events;
                if (other == "poll") front->poll(1, 2000ms);
                else front->readDataEvents(F(), events, 1, 2000ms);
            });
        }
        auto add = [&] {
            return c.asyncAdded ? front->subscribeAsync(c.added, Listener([](auto&, const auto&) {}))
                                : front->subscribe(c.added, [](auto&, const auto&) {});
        };
        bool refused = false;
        if (waiter.joinable()) {
            // Retried until the waiting call has registered (it refuses the catch-all then).
            for (int i = 0; i < 1000 && !refused; ++i) {
                // The refusal is recognised by its exact message.
                refused = errorOf([&] { keep.push_back(add()); }) == "filter intersection";
                if (!refused) {
                    // A successful addition is dropped at once so the next try sees the same
                    // registrations.
                    keep.pop_back();
                    std::this_thread::sleep_for(1ms);
                }
            }
            keep.push_back(front->subscribe(this->filter(5), [](auto&, const auto&) {}));
            // The key 5 sample gives the waiting call its one event, so it returns long before its
            // 2 s time-out.
            this->feed(*front, 5, 50);  // ends the waiting call
            waiter.join();
        } else {
            refused = errorOf([&] { keep.push_back(add()); }) == "filter intersection";
        }
        EXPECT_EQ(refused, c.refused);
    }
}

// A registration that answers from a script, to see how the queue obeys each result.
template <class T, class ST>
class Scripted : public queue::detail::DataEventPredicate<T, ST> {
public:
    explicit Scripted(std::vector<queue::detail::MatchResult> script) : script_(std::move(script)) {}
    // Returns the script's entries in order and NO_MATCH once the script runs out; asked counts
    // only the calls the script answered.
    queue::detail::MatchResult matchAndProcess(const std::shared_ptr<ps::DataEvent<T>>&) override {
        return asked < script_.size() ? script_[asked++] : queue::detail::NO_MATCH;
    }
    // Public so tests can read how many times the queue consulted the registration.
    std::size_t asked = 0;

private:
    std::vector<queue::detail::MatchResult> script_;
};

TYPED_TEST(PsQueueTest, IntakeObeysEveryResultCode) {
    using namespace queue::detail;
    using S = Scripted<typename TypeParam::T, typename TypeParam::ST>;
    struct Case {
        MatchResult result;
        bool queued;
        bool stillRegistered;
    };
    const Case cases[] = {{NO_MATCH, true, true},
                          {KEEP_AND_STOP, true, true},
                          {CONSUME, false, true},
                          {CONSUME_AND_STOP, false, true},
                          {CONSUME_AND_UNREGISTER, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        auto front = this->make();
        // The first sample gets c.result, and the second gets NO_MATCH.
        auto scripted = std::make_shared<S>(std::vector<MatchResult>{c.result, NO_MATCH});
        std::unique_ptr<ps::Subscription> handle;
        // Registers through the queue's internal async path, so only the script's result codes
        // decide what happens to each event.
        handle = front->impl->asyncSubscriptionInternal(this->filter(), scripted);
        this->feed(*front, 1, 10);
        this->feed(*front, 1, 11);
        // A count of 1 means CONSUME_AND_UNREGISTER removed the registration, so serial 11 was
        // never offered to it.
        EXPECT_EQ(scripted->asked, c.stillRegistered ? 2u : 1u);
        handle.reset();
        // NO_MATCH and KEEP_AND_STOP leave serial 10 queued and the consume codes take it; serial
        // 11 always gets NO_MATCH and stays.
        EXPECT_EQ(this->serials(front->read(0)), (c.queued ? std::vector<int>{10, 11} : std::vector<int>{11}));
    }
}

TYPED_TEST(PsQueueTest, ScanObeysEveryResultCode) {
    using namespace queue::detail;
    using S = Scripted<typename TypeParam::T, typename TypeParam::ST>;
    struct Case {
        std::vector<MatchResult> script;
        std::vector<int> left;
        std::size_t asked;
    };
    // Traced through the cases, a STOP code ends the scan: in row two, 12 is never asked about,
    // and in row four, 10 and 11 are consumed before 12 is reached.
    const Case cases[] = {
        {{NO_MATCH, NO_MATCH, NO_MATCH}, {10, 11, 12}, 3},
        {{NO_MATCH, KEEP_AND_STOP, CONSUME}, {10, 11, 12}, 2},
        {{CONSUME, NO_MATCH, CONSUME}, {11}, 3},
        {{CONSUME, CONSUME_AND_STOP, CONSUME}, {12}, 2},
        {{CONSUME_AND_UNREGISTER, CONSUME, NO_MATCH}, {10, 12}, 3},  // not a scan answer: the event stays
    };
    for (const auto& c : cases) {
        auto front = this->make();
        // Keys follow i % 2 (0, 1, 0), so the three events belong to two instances.
        for (int i : {10, 11, 12}) this->feed(*front, i % 2, i);
        S scripted(c.script);
        // The scan offers the queued events oldest first to the scripted registration and removes
        // those it consumes.
        front->impl->internalReadQueue(scripted);
        EXPECT_EQ(scripted.asked, c.asked);
        EXPECT_EQ(this->serials(front->read(0)), c.left);
    }
}

TYPED_TEST(PsQueueTest, PollDeliversQueuedEventsToTheMatchingSubscription) {
    auto front = this->make();
    std::vector<int> ones, twos;
    // s1 records the serials for key 1.
    auto s1 = front->subscribe(this->filter(1), [&](auto&, const auto& e) { ones.push_back(TypeParam::serial(*e.getData())); });
    auto s2 = front->subscribe(this->filter(2), [&](auto&, const auto& e) {
        twos.push_back(TypeParam::serial(*e.getData()));
        throw std::runtime_error("listener failed");  // still counted, silently
    });
    for (int i = 0; i < 6; ++i) this->feed(*front, 1 + i % 3, 10 + i);  // keys 1, 2, 3, 1, 2, 3
    // Three deliverable events are already queued (10 and 13 for key 1, 11 for key 2), so poll(3,
    // 500ms) returns at once; serial 12 has no subscription and is skipped. The throwing listener
    // logs nothing.
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(front->poll(3, 500ms), 3u); }), "");  // enough queued: at once
    EXPECT_THAT(ones, ElementsAre(10, 13));
    EXPECT_THAT(twos, ElementsAre(11));
    // One deliverable event is left, serial 14 for key 2.
    EXPECT_EQ(front->poll(0, 0ms), 1u);
    EXPECT_THAT(twos, ElementsAre(11, 14));
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(12, 15));  // no subscription: left queued
    s1.reset();
    s2->close();
    EXPECT_EQ(front->poll(0, 20ms), 0u);  // none: waits the time-out, delivers nothing
    this->feed(*front, 1, 16);
    // With s1 gone and s2 closed, the new key 1 sample stays queued.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(16));
}

TYPED_TEST(PsQueueTest, PollDeliversWhatItTookEvenWhenTheTimeRunsOut) {
    auto front = this->make();
    std::vector<int> got;
    auto sub = front->subscribe(this->filter(1), [&](auto&, const auto& e) {
        got.push_back(TypeParam::serial(*e.getData()));
        if (got.size() == 1) {
            // Arrives while this listener runs: the poll takes it. Then the time runs out.
            this->feed(*front, 1, 11);
            std::this_thread::sleep_for(1100ms);
        }
    });
    // The feed waits until the poll has registered, so serial 10 arrives during the wait rather
    // than before it.
    std::thread source([&] {
        while (front->impl->registrationCount() == 0) std::this_thread::sleep_for(1ms);
        this->feed(*front, 1, 10);
    });
    // A count of 0 waits out the whole time-out. The listener's 1100 ms sleep carries the call
    // past its 1000 ms, yet serial 11, taken meanwhile, is still delivered.
    const auto delivered = front->poll(0, 1000ms);
    source.join();
    EXPECT_EQ(delivered, 2u);
    EXPECT_THAT(got, ElementsAre(10, 11));
    EXPECT_THAT(front->read(0), IsEmpty());
    EXPECT_EQ(front->impl->registrationCount(), 0u);  // the poll's registration is gone
}

TYPED_TEST(PsQueueTest, ReadDataEventsAppendsAndRemovesMatchingEvents) {
    auto front = this->make();
    typename TestFixture::Events events;
    this->feed(*front, 9, 90);
    // The vector starts with one event so the append below can be checked.
    front->readDataEvents(this->filter(9), events, 0, 0ms);
    ASSERT_EQ(events.size(), 1u);
    for (int i = 0; i < 6; ++i) this->feed(*front, 1 + i % 2, 10 + i);
    // Keys 1 and 2 alternate, so key 1 holds 10, 12 and 14.
    EXPECT_EQ(front->readDataEvents(this->filter(1), events, 0, 0ms), 3u);
    ASSERT_EQ(events.size(), 4u);  // behind what the vector held
    EXPECT_EQ(TypeParam::serial(*events[0]->getData()), 90);
    EXPECT_EQ(TypeParam::serial(*events[3]->getData()), 14);
    // A count of 2 limits the take to the two oldest key 2 events, 11 and 13, leaving 15.
    EXPECT_EQ(front->readDataEvents(this->filter(2), events, 2, 0ms), 2u);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(15));
    // Fewer than asked, none arriving: returns what there was after the time-out.
    this->feed(*front, 1, 16);
    EXPECT_EQ(front->readDataEvents(this->filter(1), events, 5, 30ms), 1u);
}

TYPED_TEST(PsQueueTest, ReadDataEventsWaitsForTheFifthOrTheTimeOut) {
    for (const int arriving : {3, 1}) {
        SCOPED_TRACE(arriving);
        auto front = this->make();
        this->feed(*front, 1, 10);
        this->feed(*front, 1, 11);
        typename TestFixture::Events events;
        std::thread source([&] {
            for (int i = 0; i < arriving; ++i) this->feed(*front, 1, 12 + i);
        });
        // With 3 arriving, the call returns as the fifth arrives: the long time-out never runs out.
        const auto n = front->readDataEvents(this->filter(1), events, 5, arriving == 3 ? 60000ms : 200ms);
        source.join();
        // With one arrival, the 200 ms time-out ends the call holding the two queued events plus
        // the new one.
        EXPECT_EQ(n, arriving == 3 ? 5u : 3u);
        EXPECT_EQ(events.size(), n);
        // The read took every key 1 event, so nothing stays queued.
        EXPECT_THAT(front->read(0), IsEmpty());
    }
}

TYPED_TEST(PsQueueTest, AsyncListenerTakesQueuedEventsBeforeSubscribeReturns) {
    using Listener = typename ps::Subscriber<typename TypeParam::T>::Listener;
    auto front = this->make();
    // Keys alternate, so key 1 has 10 and 12 queued before subscribing.
    for (int i = 0; i < 4; ++i) this->feed(*front, 1 + i % 2, 10 + i);
    std::vector<int> got;
    const auto self = std::this_thread::get_id();
    ps::Subscriber<typename TypeParam::T>* given = nullptr;
    auto sub = front->subscribeAsync(this->filter(1), Listener([&](auto& subscriber, const auto& e) {
                                         // The listener runs on the subscribing thread, inside
                                         // subscribeAsync.
                                         EXPECT_EQ(std::this_thread::get_id(), self);
                                         given = &subscriber;
                                         got.push_back(TypeParam::serial(*e.getData()));
                                     }));
    EXPECT_THAT(got, ElementsAre(10, 12));
    EXPECT_EQ(given, front->impl.get());  // the queue itself, not the front
    // Later events are delivered during newData itself, before feed returns.
    this->feed(*front, 1, 14);
    EXPECT_THAT(got, ElementsAre(10, 12, 14));
    // Overlapping asynchronous subscriptions are both accepted.
    auto second = front->subscribeAsync(this->filter(1), Listener([](auto&, const auto&) {}));
    // The key 2 events were never offered to the key 1 subscriptions and stay queued.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(11, 13));
    // A listener that throws: a line on standard error, the event consumed.
    auto failing = front->subscribeAsync(this->filter(4), Listener([](auto&, const auto&) {
                                             throw std::runtime_error("boom");
                                         }));
    auto odd = front->subscribeAsync(this->filter(5), Listener([](auto&, const auto&) { throw 7; }));
    // A std::exception is logged with its what() text; any other thrown type gets a fixed line
    // without one.
    EXPECT_EQ(stderrOf([&] { this->feed(*front, 4, 40); }), "Exception occured in listener: boom\n");
    EXPECT_EQ(stderrOf([&] { this->feed(*front, 5, 50); }), "Exception occurred in listener \n");
    // Both events were consumed even though their listeners threw.
    EXPECT_THAT(front->read(0), IsEmpty());
}

TYPED_TEST(PsQueueTest, NotifierLeavesEventsQueuedAndNothingItThrowsLeavesTheIntake) {
    using Notifier = typename ps::Subscriber<typename TypeParam::T>::Notifier;
    auto front = this->make();
    this->feed(*front, 1, 10);
    this->feed(*front, 1, 11);
    int calls = 0;
    auto sub = front->subscribeAsync(this->filter(1), Notifier([&](auto&) { ++calls; }));
    EXPECT_EQ(calls, 1);  // once for the queued events
    this->feed(*front, 1, 12);
    EXPECT_EQ(calls, 2);
    // A notifier takes nothing: all three key 1 events stay queued.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(10, 11, 12));

    auto text = front->subscribeAsync(this->filter(2), Notifier([](auto&) { throw std::runtime_error("bad"); }));
    auto odd = front->subscribeAsync(this->filter(3), Notifier([](auto&) { throw 42; }));
    auto logic = front->subscribeAsync(this->filter(4), Notifier([](auto&) { throw std::logic_error("worse"); }));
    // Each throw is logged and swallowed; the message includes what() only for std::exception
    // types.
    EXPECT_EQ(stderrOf([&] { this->feed(*front, 2, 20); }), "Exception occurred in notifier: bad\n");
    EXPECT_EQ(stderrOf([&] { EXPECT_NO_THROW(front->newData(TypeParam::make(3, 30), 0.0, 1)); }),
              "Exception occurred in notifier \n");
    EXPECT_EQ(stderrOf([&] { this->feed(*front, 4, 40); }), "Exception occurred in notifier: worse\n");
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(20, 30, 40));
    // Also while the queued events are offered to a new subscription.
    this->feed(*front, 6, 60);
    std::unique_ptr<ps::Subscription> late;
    // The notifier's throw while the queued events are offered to a new subscription also stays
    // inside subscribeAsync.
    stderrOf([&] { EXPECT_NO_THROW(late = front->subscribeAsync(this->filter(6), Notifier([](auto&) { throw 1; }))); });
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(60));
}

TYPED_TEST(PsQueueTest, CallbacksUnderTheLockGetAnErrorInsteadOfADeadlock) {
    using Listener = typename ps::Subscriber<typename TypeParam::T>::Listener;
    auto front = this->make();
    std::vector<std::string> errors;
    auto reader = front->subscribeAsync(this->filter(1), Listener([&](auto& subscriber, const auto&) {
                                            // The listener runs during intake while the queue is
                                            // locked, so its read and poll calls throw errors that
                                            // mention "callback".
                                            errors.push_back(errorOf([&] { subscriber.read(0); }));
                                            errors.push_back(errorOf([&] { subscriber.poll(0, 0ms); }));
                                        }));
    this->feed(*front, 1, 10);
    EXPECT_THAT(errors, ::testing::Each(::testing::HasSubstr("callback")));
    EXPECT_EQ(errors.size(), 2u);
    // The queue is consistent and usable afterwards.
    this->feed(*front, 2, 20);
    // Serial 20 had no subscription and stays queued; the queue still serves reads normally.
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(20));

    // A synchronous listener run by poll for a queued event, calling poll: refused, silently.
    std::string pollError;
    auto sync = front->subscribe(this->filter(3), [&](auto& subscriber, const auto&) {
        pollError = errorOf([&] { subscriber.poll(0, 0ms); });
    });
    this->feed(*front, 3, 30);
    // The outer poll delivers the key 3 event to the sync listener, whose nested poll is refused
    // and recorded.
    EXPECT_EQ(front->poll(0, 0ms), 1u);
    EXPECT_THAT(pollError, ::testing::HasSubstr("callback"));
}

TYPED_TEST(PsQueueTest, AListenerClosingItsOwnSubscriptionEndsItAfterTheCall) {
    using Listener = typename ps::Subscriber<typename TypeParam::T>::Listener;
    auto front = this->make();
    std::unique_ptr<ps::Subscription> sub;
    int calls = 0;
    sub = front->subscribeAsync(this->filter(1), Listener([&](auto&, const auto&) {
                                    ++calls;
                                    // Closing from inside the listener takes effect after this
                                    // call, so serial 11 stays queued.
                                    sub->close();
                                }));
    this->feed(*front, 1, 10);
    this->feed(*front, 1, 11);
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(11));
    // Destroying its own handle from inside works too.
    std::unique_ptr<ps::Subscription> other;
    // The listener destroys its own handle while it is running.
    other = front->subscribeAsync(this->filter(2), Listener([&](auto&, const auto&) { other.reset(); }));
    this->feed(*front, 2, 20);
    this->feed(*front, 2, 21);
    EXPECT_EQ(other, nullptr);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(21));
}

TYPED_TEST(PsQueueTest, LimitsRefuseAndCountEvents) {
    {
        // With a capacity of 3, distinct keys 0 to 4 fill the queue and the last two are refused
        // and counted.
        auto front = this->make({}, {{queue::QUEUE_CAPACITY_PROPERTY, "3"}});
        for (int i = 0; i < 5; ++i) this->feed(*front, i, 10 + i);
        EXPECT_EQ(front->refusedEvents(), 2u);
        EXPECT_THAT(this->serials(front->read(0)), ElementsAre(10, 11, 12));
    }
    {
        // A limit of 2 per instance refuses key 1's third sample; key 2 is not affected.
        auto front = this->make({}, {{queue::INSTANCE_LIMIT_PROPERTY, "2"}});
        for (int i = 0; i < 3; ++i) this->feed(*front, 1, 10 + i);
        this->feed(*front, 2, 20);
        EXPECT_EQ(front->refusedEvents(), 1u);
        EXPECT_THAT(this->serials(front->read(0)), ElementsAre(10, 11, 20));
    }
    {
        // Without properties the queue is bounded too.
        auto front = this->make();
        // Distinct keys, so only the overall capacity limits the queue, and the five extra events
        // are refused.
        const int n = static_cast<int>(queue::DEFAULT_QUEUE_CAPACITY) + 5;
        for (int i = 0; i < n; ++i) this->feed(*front, i, i);
        EXPECT_EQ(front->refusedEvents(), 5u);
        EXPECT_EQ(front->read(0).size(), static_cast<std::size_t>(queue::DEFAULT_QUEUE_CAPACITY));
    }
    for (const char* bad : {"0", "-1", "many"}) {
        SCOPED_TRACE(bad);
        // A capacity that is zero, negative or not a number makes construction throw.
        EXPECT_THROW(this->make({}, {{queue::QUEUE_CAPACITY_PROPERTY, bad}}), QorException);
    }
    // The message quotes both the property name and the rejected value.
    EXPECT_EQ(errorOf([&] { this->make({}, {{queue::INSTANCE_LIMIT_PROPERTY, "0"}}); }),
              "invalid value for QOR property \"opc.ps.instanceLimit\": \"0\"");
}

TYPED_TEST(PsQueueTest, EventStatesAfterTheirInstanceIsGone) {
    auto front = this->make();
    this->feed(*front, 1, 10);
    this->lose(*front);
    auto events = this->drainEvents(*front);  // captured when they left their instance queue: not alive
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(front->readInstance(*this->key(1)), nullptr);  // the instance ends
    this->feed(*front, 1, 11);                               // a new instance of the same key, alive
    // Instance 1 was ended before the new one began, so these events stay NOT_ALIVE, unlike events
    // whose lost instance is revived without being ended.
    EXPECT_EQ(events[0]->getInstanceState(), NOT_ALIVE);
    EXPECT_EQ(events[1]->getInstanceState(), NOT_ALIVE);
    // Events without an instance: the state the intake gave.
    front->newData(nullptr, 0.0, 1);
    auto noInstance = this->drainEvents(*front);
    // The first is serial 11 opening instance 1 anew; the second is the null sample's event, which
    // has no instance and keeps the ALIVE state the intake gave it.
    ASSERT_EQ(noInstance.size(), 2u);
    EXPECT_EQ(noInstance[0]->getInstanceEvent(), CREATED);  // the key's new instance
    EXPECT_EQ(noInstance[1]->getInstanceState(), ALIVE);
    EXPECT_FALSE(noInstance[1]->hasValidData());
}

TYPED_TEST(PsQueueTest, ForeignSamplesAreDroppedWithoutLeavingTheIntake) {
    auto front = this->make();
    // A sample of the wrong class is dropped inside newData without throwing and leaves no event.
    EXPECT_NO_THROW(front->newData(std::make_unique<typename TypeParam::Foreign>(), 0.0, 1));
    this->feed(*front, 1, 10);
    EXPECT_THAT(this->serials(front->read(0)), ElementsAre(10));
}

// Time-outs of a million days and the longest a duration holds: the waits last until the sample comes, as
// with any long time-out (the sum with the clock's now overflowed into the past and they returned at once).
TYPED_TEST(PsQueueTest, TimeOutsBeyondTheClockWaitForTheSample) {
    for (const auto timeout : {std::chrono::milliseconds(86400000LL * 1000000), std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        auto front = this->make();
        std::vector<int> polled;
        auto sub = front->subscribe(this->filter(2), [&](auto&, const auto& e) { polled.push_back(TypeParam::serial(*e.getData())); });
        // Starts a thread that waits up to about ten seconds for a registration, then feeds, so
        // the sample arrives only once the call is waiting.
        auto feedOnceWaited = [&](int key, int serial) {
            return std::thread([&front, key, serial] {
                for (int i = 0; i < 10000 && front->impl->registrationCount() == 0; ++i) std::this_thread::sleep_for(1ms);
                // Called through TestFixture because the thread does not capture this.
                TestFixture::feed(*front, key, serial);
            });
        };
        typename TestFixture::Events events;
        std::thread source = feedOnceWaited(1, 10);
        // The wait ends as soon as the sample arrives and returns 1.
        EXPECT_EQ(front->readDataEvents(this->filter(1), events, 1, timeout), 1u);
        source.join();
        source = feedOnceWaited(2, 20);
        EXPECT_EQ(front->poll(1, timeout), 1u);
        source.join();
        EXPECT_THAT(polled, ElementsAre(20));
    }
}

// A thread's wait check runs while readDataEvents and poll wait, and what it throws ends them: the
// registration of the wait is gone, and poll delivers what it took from the intake before the throw.
TYPED_TEST(PsQueueTest, AWaitCheckThatThrowsEndsTheWaitAndPollStillDeliversWhatItTook) {
    struct Interrupted {};
    auto front = this->make();
    int checks = 0;
    typename TestFixture::Events events;
    {
        // The wait check runs while the call waits, and throws on its third run.
        zan::qor::util::WaitCheck interrupt([&] {
            if (++checks == 3) throw Interrupted{};
        });
        EXPECT_THROW(front->readDataEvents(this->filter(1), events, 1, 60000ms), Interrupted);
    }
    // The check ran exactly three times before its throw ended the read.
    EXPECT_EQ(checks, 3);
    // The wait's registration was removed even though the wait ended by a throw.
    EXPECT_EQ(front->impl->registrationCount(), 0u);
    std::vector<int> polled;
    auto sub = front->subscribe(this->filter(1), [&](auto&, const auto& e) { polled.push_back(TypeParam::serial(*e.getData())); });
    {
        zan::qor::util::WaitCheck interrupt([&] {
            this->feed(*front, 1, 10);  // taken by the poll's registration, not yet delivered
            throw Interrupted{};
        });
        EXPECT_THROW(front->poll(0, 60000ms), Interrupted);
    }
    // Serial 10 was delivered to the subscription even though the poll ended by a throw.
    EXPECT_THAT(polled, ElementsAre(10));
    EXPECT_EQ(front->impl->registrationCount(), 0u);
    // Without a check the next wait runs its course.
    EXPECT_EQ(front->readDataEvents(this->filter(1), events, 1, 20ms), 0u);
}

// What readDataEvents took before a wait check threw is handed to nobody: it goes back into the queue, and
// into its instance's queue, where it was (taken from the queue before the wait or from the intake during
// it); the caller's vector keeps only what it held before the call.
TYPED_TEST(PsQueueTest, AWaitCheckThatThrowsLeavesWhatReadDataEventsTookQueuedWhereItWas) {
    struct Interrupted {};
    auto front = this->make();
    typename TestFixture::Events events;
    this->feed(*front, 3, 30);
    // Serial 30 is put into the vector first, so the check below can show the vector kept only
    // that.
    ASSERT_EQ(front->readDataEvents(this->filter(3), events, 1, 0ms), 1u);
    // Queue order is now 10 and 11 for key 1, with 20 for key 2 between them; the read takes 10
    // and 11 before it waits.
    this->feed(*front, 1, 10);
    this->feed(*front, 2, 20);
    this->feed(*front, 1, 11);
    int checks = 0;
    {
        zan::qor::util::WaitCheck interrupt([&] {
            if (++checks == 1) {
                this->feed(*front, 1, 12);  // taken by the read's registration
                this->feed(*front, 2, 21);  // another instance: queued
                return;
            }
            throw Interrupted{};
        });
        EXPECT_THROW(front->readDataEvents(this->filter(1), events, 5, 60000ms), Interrupted);
    }
    ASSERT_EQ(checks, 2);
    // Only serial 30, which was there before the call, remains in the vector.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(TypeParam::serial(*events[0]->getData()), 30);
    EXPECT_EQ(front->impl->registrationCount(), 0u);
    const auto first = front->readInstance(*this->key(1));
    ASSERT_NE(first, nullptr);
    // Serial 10 is back at the head of instance 1's queue.
    EXPECT_EQ(TypeParam::serial(*first), 10);
    std::vector<int> serials;
    for (const auto& e : this->drainEvents(*front)) serials.push_back(TypeParam::serial(*e->getData()));
    // Each event is back in its old place: 20 and 11 from before the wait, then 12 and 21 as they
    // arrived.
    EXPECT_THAT(serials, ElementsAre(20, 11, 12, 21));
    // The instance queue is now empty, so readInstance returns null.
    EXPECT_EQ(front->readInstance(*this->key(1)), nullptr);
}

}  // namespace
}  // namespace qpstest
