// The subscriber queue with an intake thread at full speed beside readers, pollers and subscriptions that
// come and go: every sample is delivered exactly once, waits end when they should, nothing hangs.

#include "QueueTestSupport.h"

#include <zan/qor/QorException.h>

#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

namespace qpstest {
namespace {

template <class Topic>
class PsQueueThreadTest : public QueueFixture<Topic> {
protected:
    using T = typename Topic::T;
    using Listener = typename ps::Subscriber<T>::Listener;
    using Notifier = typename ps::Subscriber<T>::Notifier;

    // Waits (bounded) until `n` waiting calls or asynchronous subscriptions are registered.
    static bool waitRegistered(Front<Topic>& front, std::size_t n) {
        // Bounded at 20000 tries of 500 µs, about ten seconds, then false, so the caller's ASSERT
        // fails instead of hanging.
        for (int i = 0; i < 20000; ++i) {
            if (front.impl->registrationCount() >= n) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }
};
TYPED_TEST_SUITE(PsQueueThreadTest, Topics, TopicNames);

TYPED_TEST(PsQueueThreadTest, EverySampleIsDeliveredExactlyOnce) {
    using T = typename TypeParam::T;
    using Listener = typename TestFixture::Listener;
    // Keys run i % 4, giving four instances, and serial i tells every sample apart in `seen`; the
    // source is lost after samples 999, 1999, … 7999, eight times in all.
    constexpr int N = 8000;
    // Both limits far exceed N so that no sample is refused or dropped; refusedEvents() is checked
    // to be zero at the end.
    auto front = this->make({}, {{queue::QUEUE_CAPACITY_PROPERTY, "1000000"}, {queue::INSTANCE_LIMIT_PROPERTY, "1000000"}});
    std::vector<std::atomic<int>> seen(N);
    std::atomic<bool> done{false};
    auto count = [&](const T& sample) { seen[TypeParam::serial(sample)].fetch_add(1); };
    auto countEvent = [&](const ps::DataEvent<T>& event) {
        (void)event.getInstanceState();  // read beside the intake, which changes the instance's alive flag
        if (event.hasValidData()) count(*event.getData());
    };

    std::thread intake([&] {
        for (int i = 0; i < N; ++i) {
            front->newData(TypeParam::make(i % 4, i), this->seconds(this->nowMs()), 1);
            if (i % 1000 == 999) front->newData(nullptr, 0.0, 0);  // the source is lost now and then
        }
    });
    // Each reader takes data by another path while the intake runs; a sample taken by two paths
    // would push its count above one.
    std::vector<std::thread> readers;
    readers.emplace_back([&] {  // plain reads, loans, reads by key
        while (!done) {
            for (const auto& s : front->read(7)) count(*s);
            if (auto loan = front->loanedRead()) count(loan->getData());
            if (auto s = front->readInstance(*this->key(0))) count(*s);
        }
    });
    readers.emplace_back([&] {  // data events of key 1, with short waits
        while (!done) {
            typename TestFixture::Events events;
            front->readDataEvents(this->filter(1), events, 5, 3ms);
            for (const auto& e : events) countEvent(*e);
        }
    });
    readers.emplace_back([&] {  // polls of key 2, the subscription made again now and then
        while (!done) {
            auto sub = front->subscribe(this->filter(2), Listener([&](auto&, const auto& e) { countEvent(e); }));
            // Up to 20 polls, each delivering at most 4 events and waiting 2 ms, before the
            // subscription is dropped and made anew.
            for (int i = 0; i < 20 && !done; ++i) front->poll(4, 2ms);
        }
    });
    readers.emplace_back([&] {  // asynchronous subscriptions coming and going
        while (!done) {
            auto listener = front->subscribeAsync(this->filter(3), Listener([&](auto&, const auto& e) { countEvent(e); }));
            // The notifier counts nothing; it only churns registrations on key 0 beside the plain
            // reads of key 0.
            auto notifier = front->subscribeAsync(this->filter(0), typename TestFixture::Notifier([](auto&) {}));
            std::this_thread::sleep_for(1ms);
        }
    });
    // The intake is joined before `done` is set, so readers keep consuming until the last sample
    // is queued.
    intake.join();
    done = true;
    for (auto& t : readers) t.join();

    // What is left: key 2 events for a poll, every other event for the rest.
    auto sub = front->subscribe(this->filter(2), Listener([&](auto&, const auto& e) { countEvent(e); }));
    // Zero count and zero wait: pending key-2 events go to the fresh subscription without waiting.
    front->poll(0, 0ms);
    typename TestFixture::Events events;
    front->readDataEvents(this->filter(), events, 0, 0ms);
    for (const auto& e : events) countEvent(*e);
    EXPECT_THAT(front->read(0), ::testing::IsEmpty());
    EXPECT_EQ(front->refusedEvents(), 0u);
    // Only the first ten bad serials are reported, but `wrong` counts all of them: 50 bad samples
    // give 10 failures and wrong == 50.
    int wrong = 0;
    for (int i = 0; i < N; ++i) {
        if (seen[i] != 1 && wrong++ < 10) ADD_FAILURE() << "sample " << i << " delivered " << seen[i] << " times";
    }
    EXPECT_EQ(wrong, 0);
}

TYPED_TEST(PsQueueThreadTest, ReadDataEventsReturnsAsTheFifthArrives) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto front = this->make();
        this->feed(*front, 1, 10);
        this->feed(*front, 1, 11);
        // Two matching events are already queued, so the call, asking for five within 60 s, has to
        // wait for three more.
        auto waiting = std::async(std::launch::async, [&] {
            typename TestFixture::Events events;
            return front->readDataEvents(this->filter(1), events, 5, 60000ms);
        });
        // Feeding only after the call counts as registered makes these three samples the ones that
        // complete it.
        ASSERT_TRUE(this->waitRegistered(*front, 1));
        // Arrive at once, perhaps before the call waits: its signal must not be lost.
        for (int i = 0; i < 3; ++i) this->feed(*front, 1, 12 + i);
        // The 20 s bound turns a lost wake-up into a failure rather than a hang.
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), 5u);
        EXPECT_EQ(front->impl->registrationCount(), 0u);
    }
}

TYPED_TEST(PsQueueThreadTest, PollsEndingAtTheirTimeOutLoseNothing) {
    using Listener = typename TestFixture::Listener;
    // Keys run i % 3 and the source time is 0.0; with 1 ms waits, many polls end at their time-out
    // while events arrive, and all N events must still reach the listener.
    constexpr int N = 20000;
    auto front = this->make({}, {{queue::QUEUE_CAPACITY_PROPERTY, "1000000"}, {queue::INSTANCE_LIMIT_PROPERTY, "1000000"}});
    std::atomic<int> delivered{0};
    auto sub = front->subscribe(this->filter(), Listener([&](auto&, const auto& e) {
                                    if (e.hasValidData()) ++delivered;
                                }));
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i) {
        pollers.emplace_back([&] {
            while (!done) front->poll(0, 1ms);
        });
    }
    for (int i = 0; i < N; ++i) front->newData(TypeParam::make(i % 3, i), 0.0, 1);
    done = true;
    for (auto& t : pollers) t.join();
    front->poll(0, 0ms);
    EXPECT_EQ(delivered.load(), N);
}

TYPED_TEST(PsQueueThreadTest, CloseWhileCallsWaitAndHandlesOutlivingTheSubscriberEndCleanly) {
    using Listener = typename TestFixture::Listener;
    auto front = this->make();
    auto sync = front->subscribe(this->filter(1), Listener([](auto&, const auto&) {}));
    auto async = front->subscribeAsync(this->filter(2), Listener([](auto&, const auto&) {}));
    auto polling = std::async(std::launch::async, [&] { return front->poll(0, 300ms); });
    auto reading = std::async(std::launch::async, [&] {
        typename TestFixture::Events events;
        return front->readDataEvents(this->filter(3), events, 2, 300ms);
    });
    // Three: the asynchronous subscription, the poll and the data-event read; the synchronous
    // subscription is not a waiting call.
    ASSERT_TRUE(this->waitRegistered(*front, 3));
    front->close();
    this->feed(*front, 1, 10);  // still taken by the waiting poll
    this->feed(*front, 3, 30);
    // Both calls were waiting before close, so each still takes its sample: the poll delivers the
    // key-1 event, and the read, asking for two key-3 events, ends with the one it got.
    EXPECT_EQ(polling.get(), 1u);
    EXPECT_EQ(reading.get(), 1u);
    EXPECT_THROW(front->poll(0, 0ms), zan::qor::IllegalStateException);
    // The subscriber goes first; the handles are closed and released after it, and none of this
    // may crash or hang.
    front.reset();
    sync->close();
    async.reset();
    sync.reset();
}

TYPED_TEST(PsQueueThreadTest, ThrowingNotifierAndReadingListenerLeaveTheIntakeRunning) {
    using Listener = typename TestFixture::Listener;
    using Notifier = typename TestFixture::Notifier;
    constexpr int N = 2000;
    auto front = this->make({}, {{queue::QUEUE_CAPACITY_PROPERTY, "1000000"}, {queue::INSTANCE_LIMIT_PROPERTY, "1000000"}});
    std::atomic<int> listened{0};
    std::atomic<int> refused{0};
    // The key-0 notifier throws a non-standard exception on every notification, and the intake
    // must carry on past it.
    auto notifier = front->subscribeAsync(this->filter(0), Notifier([](auto&) { throw 1; }));
    auto listener = front->subscribeAsync(this->filter(1), Listener([&](auto& subscriber, const auto&) {
                                              ++listened;
                                              try {
                                                  // Reading from inside the listener callback is
                                                  // expected to be refused with IllegalStateException,
                                                  // counted in `refused`.
                                                  subscriber.read(0);
                                              } catch (const zan::qor::IllegalStateException&) {
                                                  ++refused;
                                              }
                                          }));
    std::stringstream errors;
    // Output written to std::cerr during the intake is captured here and the old buffer restored
    // afterwards.
    auto* old = std::cerr.rdbuf(errors.rdbuf());
    std::thread intake([&] {
        for (int i = 0; i < N; ++i) front->newData(TypeParam::make(i % 2, i), 0.0, 1);
    });
    intake.join();
    std::cerr.rdbuf(old);
    // Keys run i % 2, so each key gets N / 2 = 1000 samples; every key-1 sample reached the
    // listener, and every read inside the callback was refused.
    EXPECT_EQ(listened.load(), N / 2);
    EXPECT_EQ(refused.load(), N / 2);
    auto queued = this->serials(front->read(0));
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(N / 2));
    // Key-1 samples went to the listener, so the queue holds only key 0, in order: serials 0, 2,
    // 4, … 1998.
    for (int i = 0; i < N / 2; ++i) EXPECT_EQ(queued[i], 2 * i);
}

}  // namespace
}  // namespace qpstest
