#include <zan/qor/ps/wsn/WsnMrvSubscriber.h>
#include <zan/qor/ps/wsn/WsnPubSub.h>
#include <zan/qor/util/Waiting.h>

#include <gtest/gtest.h>

#include "../../../../transfer/broker/tests/FreePort.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace ps = zan::qor::ps;
namespace wsn = zan::qor::ps::wsn;

namespace {

// A small keyed topic type: `key` names the instance.
struct Note : ps::DataEntity<Note> {
    std::string key;
    std::string text;

    std::unique_ptr<Note> clone() const override { return std::make_unique<Note>(*this); }
    bool keyEquals(const Note& other) const override { return key == other.key; }
    std::unique_ptr<Note> cloneKey() const override {
        auto copy = std::make_unique<Note>();
        copy->key = key;
        return copy;
    }
    bool hasKey() const override { return true; }
};

struct NoteCodec {
    static std::uint32_t typeHash() { return 0x4e6f7465; }
    static std::shared_ptr<Note> create() { return std::make_shared<Note>(); }
    static void encode(const Note& note, std::vector<zmq::message_t>& frames) {
        frames.emplace_back(note.key.data(), note.key.size());
        frames.emplace_back(note.text.data(), note.text.size());
    }
    static std::shared_ptr<Note> decode(std::vector<zmq::message_t>& frames) {
        if (frames.size() != 2) throw std::runtime_error("a note has two frames");
        auto note = create();
        note->key = frames[0].to_string();
        note->text = frames[1].to_string();
        return note;
    }
    static void copy(const Note& from, Note& to) { to = from; }
};

using Publisher = wsn::WsnPublisher<Note, NoteCodec>;
using Subscriber = wsn::WsnSubscriber<Note, NoteCodec>;
using MrvSubscriber = wsn::WsnMrvSubscriber<Note, NoteCodec>;

const zan::qor::Qor::Properties quickJoin{{"wsn.ps.joinWaitMs", "200"}};

std::unique_ptr<Publisher> makePublisher(const std::string& path = "/notes") {
    return std::make_unique<Publisher>(network::uri("wsn.ps://*:0" + path), ps::qos::QoS::DEFAULT,
                                       zan::qor::Qor::Properties{}, nullptr);
}

std::unique_ptr<Subscriber> makeSubscriber(int port, const ps::qos::QosList& qos = ps::qos::QoS::DEFAULT,
                                           const std::string& path = "/notes") {
    return std::make_unique<Subscriber>(network::uri("wsn.ps://127.0.0.1:" + std::to_string(port) + path), qos,
                                        quickJoin, nullptr);
}

Note note(const std::string& key, const std::string& text) {
    Note n;
    n.key = key;
    n.text = text;
    return n;
}

// Collects what a subscription delivers.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<ps::InstanceEvent> events;

    ps::Subscriber<Note>::Listener listener() {
        return [this](ps::Subscriber<Note>&, const ps::DataEvent<Note>& event) {
            std::lock_guard lock(mutex);
            texts.push_back(event.getData()->text);
            events.push_back(event.getInstanceEvent());
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return texts.size() >= count; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

}  // namespace

TEST(WsnPubSub, PublisherTakesItsPortWhenCreated) {
    auto publisher = makePublisher();
    ASSERT_GT(publisher->port(), 0);
    EXPECT_THROW(Publisher(network::uri("wsn.ps://*:" + std::to_string(publisher->port()) + "/other"),
                           ps::qos::QoS::DEFAULT, {}, nullptr),
                 std::runtime_error);
    EXPECT_THROW(makePublisher("/bad path"), std::invalid_argument);

    // A stream registered again gets its publisher back on the port it had.
    for (int round = 0; round < 20; ++round) {
        const auto uri = network::uri("wsn.ps://*:" + std::to_string(publisher->port()) + "/notes");
        publisher.reset();
        ASSERT_NO_THROW(publisher = std::make_unique<Publisher>(uri, ps::qos::QoS::DEFAULT,
                                                                zan::qor::Qor::Properties{}, nullptr));
    }
}

TEST(WsnPubSub, EverySampleArrivesInOrderAfterSubscribing) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());
    Received received;
    auto subscription = subscriber->subscribeAsync(ps::DataEventFilter<Note>(), received.listener());

    constexpr int count = 5000;
    for (int i = 0; i < count; ++i) publisher->publish(note("a", std::to_string(i)), 1000ms);
    ASSERT_TRUE(received.waitFor(count)) << received.size();
    for (int i = 0; i < count; ++i) ASSERT_EQ(received.texts[i], std::to_string(i));
    EXPECT_EQ(received.events.front(), ps::CREATED);
    EXPECT_EQ(received.events.back(), ps::UPDATED);
}

TEST(WsnPubSub, SubscriberCreatedFirstReceivesOnceThePublisherIsUp) {
    // A port of the test alone: one the kernel chose and let go of again could meanwhile be taken by any
    // outgoing connection (the subscriber's own connection attempts to it included).
    const int port = vyx::test::FreePort();
    auto subscriber = makeSubscriber(port);
    Received received;
    auto subscription = subscriber->subscribeAsync(ps::DataEventFilter<Note>(), received.listener());

    Publisher publisher(network::uri("wsn.ps://*:" + std::to_string(port) + "/notes"), ps::qos::QoS::DEFAULT, {},
                        nullptr);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (received.size() == 0 && std::chrono::steady_clock::now() < until) {
        publisher.publish(note("a", "probe"), 1000ms);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(received.size(), 0u);
    for (int i = 0; i < 100; ++i) publisher.publish(note("a", std::to_string(i)), 1000ms);
    // Probes still in flight may arrive after the first one was seen: only the numbered notes count.
    std::vector<std::string> numbered;
    {
        std::unique_lock<std::mutex> lock(received.mutex);
        received.changed.wait_for(lock, 10s, [&] { return !received.texts.empty() && received.texts.back() == "99"; });
        for (const auto& text : received.texts) {
            if (text != "probe") numbered.push_back(text);
        }
    }
    ASSERT_EQ(numbered.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(numbered[i], std::to_string(i));
}

TEST(WsnPubSub, FilterSelectsInstanceAndInstanceEvents) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());

    ps::DataEventFilter<Note> onlyA;
    onlyA.setInstance(std::make_shared<Note>(note("a", "")));
    onlyA.setInstanceState(ps::ALIVE);
    onlyA.setInstanceEvents({ps::CREATED, ps::UPDATED});
    ps::DataEventFilter<Note> firstOfB;
    firstOfB.setInstance(std::make_shared<Note>(note("b", "")));
    firstOfB.setInstanceEvents({ps::CREATED});

    Received a, b;
    auto subA = subscriber->subscribeAsync(onlyA, a.listener());
    auto subB = subscriber->subscribeAsync(firstOfB, b.listener());
    for (const char* key : {"a", "b", "a", "b", "a"}) publisher->publish(note(key, key), 1000ms);
    publisher->publish(note("a", "end"), 1000ms);

    ASSERT_TRUE(a.waitFor(4));
    EXPECT_EQ(a.texts, (std::vector<std::string>{"a", "a", "a", "end"}));
    ASSERT_TRUE(b.waitFor(1));
    EXPECT_EQ(b.texts, std::vector<std::string>{"b"});
    // What no subscription took waits for the readers.
    const auto rest = subscriber->read(0);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->key, "b");
}

TEST(WsnPubSub, InstancePublisherSendsOnlyItsInstance) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());
    Received received;
    auto subscription = subscriber->subscribeAsync(ps::DataEventFilter<Note>(), received.listener());

    auto entity = publisher->createDataEntity();
    entity->key = "cam";
    auto instance = publisher->createInstancePublisher(entity);
    publisher.reset();  // the instance publisher outlives the plain one
    entity->text = "first";
    instance->publish(1.5, *entity, 1000ms);
    EXPECT_THROW(instance->publish(note("other", "x"), 1000ms), zan::qor::QorException);
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(received.texts, std::vector<std::string>{"first"});
    instance->close();
    EXPECT_THROW(instance->publish(*entity, 1000ms), zan::qor::IllegalStateException);
}

TEST(WsnPubSub, ClosingASubscriptionWaitsForItsRunningCallback) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());
    std::atomic<bool> inCallback{false};
    std::atomic<bool> callbackDone{false};
    std::atomic<int> calls{0};
    auto subscription = subscriber->subscribeAsync(
        ps::DataEventFilter<Note>(), [&](ps::Subscriber<Note>&, const ps::DataEvent<Note>&) {
            if (calls++ == 0) {
                inCallback = true;
                std::this_thread::sleep_for(300ms);
                callbackDone = true;
            }
        });
    publisher->publish(note("a", "1"), 1000ms);
    while (!inCallback) std::this_thread::sleep_for(1ms);
    publisher->publish(note("a", "2"), 1000ms);
    subscription.reset();
    EXPECT_TRUE(callbackDone);
    const int after = calls;
    publisher->publish(note("a", "3"), 1000ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, after);
}

TEST(WsnPubSub, ASubscriptionMayEndItselfFromItsCallback) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());
    std::unique_ptr<ps::Subscription> subscription;
    std::mutex mutex;
    std::atomic<int> calls{0};
    {
        std::lock_guard lock(mutex);
        subscription = subscriber->subscribeAsync(ps::DataEventFilter<Note>(),
                                                  [&](ps::Subscriber<Note>&, const ps::DataEvent<Note>&) {
                                                      ++calls;
                                                      std::lock_guard lock(mutex);
                                                      subscription.reset();
                                                  });
    }
    for (int i = 0; i < 3; ++i) publisher->publish(note("a", "x"), 1000ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, 1);
    std::lock_guard lock(mutex);
    subscription.reset();
}

TEST(WsnPubSub, LatencyDropsSamplesThatArriveTooOld) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port(), {std::make_shared<ps::qos::Latency>(1000)});
    Received received;
    auto subscription = subscriber->subscribeAsync(ps::DataEventFilter<Note>(), received.listener());
    const double now = wsn::nowSeconds();
    publisher->publish(now - 10.0, note("a", "stale"), 1000ms);
    publisher->publish(now, note("a", "fresh"), 1000ms);
    ASSERT_TRUE(received.waitFor(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(received.texts, std::vector<std::string>{"fresh"});
}

TEST(WsnPubSub, ReadersTakeQueuedSamplesAndWaitForNewOnes) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());
    std::vector<std::shared_ptr<ps::DataEvent<Note>>> events;
    std::atomic<bool> joined{false};
    // The first sample that arrives proves the subscriber has joined.
    std::thread probe([&] {
        for (int i = 0; i < 500 && !joined; ++i) {
            publisher->publish(note("p", "probe"), 1000ms);
            std::this_thread::sleep_for(10ms);
        }
    });
    ps::DataEventFilter<Note> probes;
    probes.setInstance(std::make_shared<Note>(note("p", "")));
    subscriber->readDataEvents(probes, events, 1, 10s);
    joined = true;
    probe.join();
    ASSERT_EQ(events.size(), 1u);
    subscriber->readDataEvents(probes, events, 0, 0ms);  // drop the other probes

    for (const char* key : {"x", "y", "x"}) publisher->publish(note(key, key), 1000ms);
    std::vector<std::shared_ptr<ps::DataEvent<Note>>> more;
    ps::DataEventFilter<Note> anyNote;
    EXPECT_EQ(subscriber->readDataEvents(anyNote, more, 3, 5s), 3u);
    for (const char* key : {"y", "x"}) publisher->publish(note(key, key), 1000ms);
    auto firstY = subscriber->readInstance(note("y", ""));
    for (int i = 0; i < 500 && !firstY; ++i) {
        std::this_thread::sleep_for(10ms);
        firstY = subscriber->readInstance(note("y", ""));
    }
    ASSERT_TRUE(firstY);
    Note x;
    for (int i = 0; i < 500 && !subscriber->readInstance(note("x", ""), x); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(x.text, "x");
    subscriber->close();
    EXPECT_THROW(subscriber->read(0), zan::qor::IllegalStateException);
}

TEST(WsnPubSub, PollDeliversQueuedSamplesToSynchronousSubscriptionsOnTheCallingThread) {
    auto publisher = makePublisher();
    auto subscriber = makeSubscriber(publisher->port());
    ps::DataEventFilter<Note> onlyA;
    onlyA.setInstance(std::make_shared<Note>(note("a", "")));
    std::vector<std::string> texts;
    const auto caller = std::this_thread::get_id();
    bool onCaller = true;
    auto subscription = subscriber->subscribe(onlyA, [&](ps::Subscriber<Note>&, const ps::DataEvent<Note>& event) {
        texts.push_back(event.getData()->text);
        onCaller = onCaller && std::this_thread::get_id() == caller;
    });
    // Probes of another instance until the subscriber has joined.
    ps::DataEventFilter<Note> probes;
    probes.setInstance(std::make_shared<Note>(note("p", "")));
    std::vector<std::shared_ptr<ps::DataEvent<Note>>> seen;
    for (int i = 0; i < 500 && seen.empty(); ++i) {
        publisher->publish(note("p", "probe"), 1000ms);
        subscriber->readDataEvents(probes, seen, 1, 10ms);
    }
    ASSERT_FALSE(seen.empty());
    for (const char* key : {"a", "b", "a"}) publisher->publish(note(key, std::string(key) + "!"), 1000ms);
    std::size_t polled = 0;
    for (int i = 0; i < 100 && polled < 2; ++i) polled += subscriber->poll(2 - polled, 100ms);
    EXPECT_EQ(polled, 2u);
    EXPECT_EQ(texts, (std::vector<std::string>{"a!", "a!"}));
    EXPECT_TRUE(onCaller);
    subscription.reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(subscriber->readInstance(note("b", "")));  // the sample nobody polled
}

namespace {

// True while the thread `tid` of this process sleeps, as the kernel tells it (or has ended).
bool asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end == std::string::npos || (end + 2 < text.size() && text[end + 2] == 'S');
}

// A reading call that waits for the first sample on a subscriber of its own, and the closing of it.
struct Reading {
    virtual ~Reading() = default;
    virtual std::size_t call(std::chrono::milliseconds timeout) = 0;  // how many it got
    virtual void close() = 0;
};

struct ReadEvents : Reading {
    explicit ReadEvents(int port) : subscriber(makeSubscriber(port)) {}
    std::size_t call(std::chrono::milliseconds timeout) override {
        std::vector<std::shared_ptr<ps::DataEvent<Note>>> events;
        return subscriber->readDataEvents(ps::DataEventFilter<Note>(), events, 1, timeout);
    }
    void close() override { subscriber->close(); }
    std::unique_ptr<Subscriber> subscriber;
};

struct Poll : Reading {
    explicit Poll(int port)
        : subscriber(makeSubscriber(port)),
          subscription(subscriber->subscribe(ps::DataEventFilter<Note>(),
                                             [](ps::Subscriber<Note>&, const ps::DataEvent<Note>&) {})) {}
    std::size_t call(std::chrono::milliseconds timeout) override { return subscriber->poll(1, timeout); }
    void close() override { subscriber->close(); }
    std::unique_ptr<Subscriber> subscriber;
    std::unique_ptr<ps::Subscription> subscription;
};

struct MostRecent : Reading {
    explicit MostRecent(int port)
        : subscriber(network::uri("wsn.ps://127.0.0.1:" + std::to_string(port) + "/notes"), ps::qos::QoS::DEFAULT,
                     zan::qor::Qor::Properties{}, nullptr) {}
    std::size_t call(std::chrono::milliseconds timeout) override { return subscriber.readMostRecent(timeout).size(); }
    void close() override { subscriber.close(); }
    MrvSubscriber subscriber;
};

const std::vector<std::pair<const char*, std::function<std::unique_ptr<Reading>(int)>>> readings{
    {"readDataEvents", [](int port) { return std::make_unique<ReadEvents>(port); }},
    {"poll", [](int port) { return std::make_unique<Poll>(port); }},
    {"readMostRecent", [](int port) { return std::make_unique<MostRecent>(port); }},
};

}  // namespace

// Time-outs beyond what the clock counts in nanoseconds (Python's endless waits pass the first) wait: for a
// sample, or until the subscriber is closed. With a wait check (as the Python bindings set one) the check
// runs meanwhile; without one the call sleeps through.
TEST(WsnPubSub, ReadingCallsWithHugeTimeOutsWaitUntilASampleComesOrTheSubscriberCloses) {
    const std::chrono::milliseconds huge[] = {std::chrono::milliseconds::max(), std::chrono::hours(24) * 1000000};
    for (const auto& [name, make] : readings) {
        for (const auto timeout : huge) {
            for (const bool withCheck : {true, false}) {
                for (const bool closing : {false, true}) {
                    SCOPED_TRACE(std::string(name) + " " + std::to_string(timeout.count()) + " ms" +
                                 (withCheck ? ", wait check" : "") + (closing ? ", closed" : ", sample"));
                    auto publisher = makePublisher();
                    auto reading = make(publisher->port());
                    std::atomic<pid_t> tid{0};
                    std::atomic<int> checks{0};
                    auto result = std::async(std::launch::async, [&] {
                        tid = ::gettid();
                        std::optional<zan::qor::util::WaitCheck> check;
                        if (withCheck) check.emplace([&] { ++checks; });
                        return reading->call(timeout);
                    });
                    auto done = [&] { return result.wait_for(0s) == std::future_status::ready; };
                    const auto until = std::chrono::steady_clock::now() + 10s;
                    auto waiting = [&] { return withCheck ? checks > 0 : tid != 0 && asleep(tid); };
                    while (!done() && !waiting() && std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(1ms);
                    }
                    if (done()) {
                        ADD_FAILURE() << "returned at once: " << result.get();
                        continue;
                    }
                    if (withCheck) {
                        EXPECT_GT(checks.load(), 0) << "the wait check never ran";
                    }
                    if (closing) {
                        reading->close();
                    } else {
                        // The publisher routes to the subscriber once it has seen its subscription.
                        while (!done() && std::chrono::steady_clock::now() < until) {
                            publisher->publish(note("a", "x"), 1000ms);
                            result.wait_for(10ms);
                        }
                    }
                    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "still waiting";
                    if (closing) {
                        EXPECT_THROW(result.get(), zan::qor::IllegalStateException);
                    } else {
                        EXPECT_EQ(result.get(), 1u);
                    }
                }
            }
        }
    }
}

// Such time-outs also bound a publish's wait for its socket, which another publish may hold.
TEST(WsnPubSub, PublishesWithHugeTimeOutsWaitForTheSocketAnotherPublishHolds) {
    auto publisher = makePublisher();
    std::atomic<int> failed{0};
    auto publishing = [&](std::chrono::milliseconds timeout) {
        for (int i = 0; i < 2000; ++i) {
            try {
                publisher->publish(note("a", "x"), timeout);
            } catch (const zan::qor::TimeoutException&) {
                ++failed;
            }
        }
    };
    std::thread other(publishing, std::chrono::milliseconds::max());
    publishing(std::chrono::hours(24) * 1000000);
    other.join();
    EXPECT_EQ(failed, 0);
}

namespace {

// A subscriber on `port` that has joined the publisher there (what is published from now on reaches it),
// with a queue of `queueLimit` events.
std::unique_ptr<Subscriber> joinedSubscriber(int port, const std::string& queueLimit = "1000") {
    auto subscriber = std::make_unique<Subscriber>(
        network::uri("wsn.ps://127.0.0.1:" + std::to_string(port) + "/notes"), ps::qos::QoS::DEFAULT,
        zan::qor::Qor::Properties{{"wsn.ps.joinWaitMs", "30000"}, {"wsn.ps.queueLimit", queueLimit}}, nullptr);
    subscriber->subscribeAsync(ps::DataEventFilter<Note>(), [](ps::Subscriber<Note>&) {});  // waits to join
    return subscriber;
}

ps::DataEventFilter<Note> instanceFilter(const std::string& key) {
    ps::DataEventFilter<Note> filter;
    filter.setInstance(std::make_shared<Note>(note(key, "")));
    return filter;
}

}  // namespace

// What readDataEvents took before the caller's wait check threw (Ctrl-C in Python) goes to nobody: it is
// queued again where it arrived, among what the call left, as if the call had taken nothing (the oldest
// events go when the queue is over its limit); the caller's vector keeps only what it held.
TEST(WsnPubSub, AWaitCheckThatThrowsLeavesWhatReadDataEventsTookQueuedWhereItArrived) {
    struct Interrupted {};
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"1000", {"a1", "b1", "a2", "b2", "a3"}},
        {"3", {"a2", "b2", "a3"}},
    };
    for (const auto& [queueLimit, queued] : cases) {
        SCOPED_TRACE("queue limit " + queueLimit);
        auto publisher = makePublisher();
        auto subscriber = joinedSubscriber(publisher->port(), queueLimit);
        auto publish = [&](const char* text) { publisher->publish(note(std::string(1, text[0]), text), 1000ms); };
        std::vector<std::shared_ptr<ps::DataEvent<Note>>> events;
        publish("p");
        ASSERT_EQ(subscriber->readDataEvents(ps::DataEventFilter<Note>(), events, 1, 10s), 1u);  // the caller's own

        for (const char* text : {"a1", "b1", "a2"}) publish(text);
        bool publishedMore = false;
        {
            // Each sample of b is published before one of a: once the call holds that a, the b is queued.
            zan::qor::util::WaitCheck interrupt([&] {
                if (!publishedMore && events.size() == 3) {
                    for (const char* text : {"b2", "a3"}) publish(text);
                    publishedMore = true;
                } else if (publishedMore && events.size() == 4) {
                    throw Interrupted{};
                }
            });
            EXPECT_THROW(subscriber->readDataEvents(instanceFilter("a"), events, 5, 10s), Interrupted);
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->getData()->text, "p");
        std::vector<std::string> texts;
        for (const auto& data : subscriber->read(0)) texts.push_back(data->text);
        EXPECT_EQ(texts, queued);
    }
}

// A reader that waits for an event another read holds gets it once that read gives it back.
TEST(WsnPubSub, AnEventAnInterruptedReadGivesBackReachesAReaderWaitingForIt) {
    struct Interrupted {};
    auto publisher = makePublisher();
    auto subscriber = joinedSubscriber(publisher->port());
    publisher->publish(note("a", "a1"), 1000ms);
    std::vector<std::shared_ptr<ps::DataEvent<Note>>> events;
    std::future<std::size_t> other;
    std::atomic<pid_t> otherTid{0};
    std::vector<std::shared_ptr<ps::DataEvent<Note>>> othersEvents;
    {
        zan::qor::util::WaitCheck interrupt([&] {
            if (events.empty()) return;  // a1 not taken yet
            if (!other.valid()) {
                other = std::async(std::launch::async, [&] {
                    otherTid = ::gettid();
                    return subscriber->readDataEvents(instanceFilter("a"), othersEvents, 1, 20s);
                });
            } else if (otherTid != 0 && asleep(otherTid)) {
                throw Interrupted{};
            }
        });
        EXPECT_THROW(subscriber->readDataEvents(instanceFilter("a"), events, 2, 10s), Interrupted);
    }
    ASSERT_TRUE(other.valid());
    // Well before the other reader's 20 s.
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 1u);
    ASSERT_EQ(othersEvents.size(), 1u);
    EXPECT_EQ(othersEvents[0]->getData()->text, "a1");
}

namespace {

// Payloads the publisher sends without copying: `held` counts those ZeroMQ has not let go of yet.
std::atomic<int> held{0};

// A sample of `bytes` bytes.
struct Block : ps::DataEntity<Block> {
    std::string tag;
    std::size_t bytes = 0;

    std::unique_ptr<Block> clone() const override { return std::make_unique<Block>(*this); }
    bool keyEquals(const Block&) const override { return true; }
    std::unique_ptr<Block> cloneKey() const override { return std::make_unique<Block>(); }
    bool hasKey() const override { return false; }
};

struct BlockCodec {
    static std::uint32_t typeHash() { return 0x426c6b31; }
    static std::shared_ptr<Block> create() { return std::make_shared<Block>(); }
    static void encode(const Block& block, std::vector<zmq::message_t>& frames) {
        frames.emplace_back(block.tag.data(), block.tag.size());
        auto* bytes = new std::vector<char>(block.bytes, 'b');
        ++held;
        frames.emplace_back(
            bytes->data(), bytes->size(),
            [](void*, void* hint) {
                delete static_cast<std::vector<char>*>(hint);
                --held;
            },
            bytes);
    }
    static std::shared_ptr<Block> decode(std::vector<zmq::message_t>& frames) {
        if (frames.size() != 2) throw std::runtime_error("a block has two frames");
        auto block = create();
        block->tag = frames[0].to_string();
        block->bytes = frames[1].size();
        return block;
    }
    static void copy(const Block& from, Block& to) { to = from; }
};

using BlockPublisher = wsn::WsnPublisher<Block, BlockCodec>;
using BlockSubscriber = wsn::WsnSubscriber<Block, BlockCodec>;

Block block(const std::string& tag, std::size_t bytes) {
    Block b;
    b.tag = tag;
    b.bytes = bytes;
    return b;
}

// A peer of the topic "/blocks" that reads only when told to, with as little buffered on its side as ZeroMQ
// and the kernel allow: a subscriber whose process stopped.
struct StoppedPeer {
    zmq::socket_t socket{wsn::psContext(), zmq::socket_type::sub};
    explicit StoppedPeer(int port) {
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 64 * 1024);
        socket.set(zmq::sockopt::subscribe, std::string("/blocks", 8));  // the topic frame: path and NUL
        socket.connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    // The tags of the samples it reads (a pause of `limit` ends it), up to the first `last`.
    std::vector<std::string> readUntil(const std::string& last, std::chrono::milliseconds limit) {
        std::vector<std::string> tags;
        socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
        for (;;) {
            std::vector<zmq::message_t> frames(1);
            if (!socket.recv(frames.back())) return tags;
            while (frames.back().more()) {
                frames.emplace_back();
                (void)socket.recv(frames.back());
            }
            // Topic, header, tag and bytes; the probes that found it joined are left out.
            if (frames.size() == 4 && (frames[2].to_string() != "probe" || last == "probe")) {
                tags.push_back(frames[2].to_string());
            }
            if (!tags.empty() && tags.back() == last) return tags;
        }
    }
};

}  // namespace

// A publisher of large samples bounds what waits for each peer with a small high-water mark: a peer that stops
// reading then costs it that many samples, not every sample published meanwhile, while the others still get
// every sample; the stopped one gets the newest once it reads again, not the ones published while it was full.
TEST(WsnPubSub, APeerThatStopsReadingHoldsNoMoreThanTheHighWaterMarkAtThePublisher) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    BlockPublisher publisher(network::uri("wsn.ps://*:0/blocks"), ps::qos::QoS::DEFAULT,
                             {{"wsn.ps.highWaterMark", "8"}}, nullptr);
    BlockSubscriber reading(network::uri("wsn.ps://127.0.0.1:" + std::to_string(publisher.port()) + "/blocks"),
                            ps::qos::QoS::DEFAULT, {{"wsn.ps.joinWaitMs", "30000"}}, nullptr);
    std::atomic<int> delivered{0};
    auto subscription = reading.subscribeAsync(
        ps::DataEventFilter<Block>(), [&](ps::Subscriber<Block>&, const ps::DataEvent<Block>& event) {
            if (event.getData()->tag != "probe") ++delivered;
        });
    StoppedPeer stopped(publisher.port());
    const auto joinedUntil = std::chrono::steady_clock::now() + 10s;
    while (stopped.readUntil("probe", 10ms).empty() && std::chrono::steady_clock::now() < joinedUntil) {
        publisher.publish(block("probe", 1), 1000ms);
    }

    constexpr int count = 64;
    int most = 0;
    for (int i = 0; i < count; ++i) {
        publisher.publish(block(std::to_string(i), mib), 1000ms);
        // The reading subscriber is never behind: what stays held is the stopped peer's.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (delivered != i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(delivered, i + 1);
        most = std::max(most, held.load());
    }
    // Eight queued for the stopped peer and one on its way there (plus one being let go of).
    EXPECT_LE(most, 10);

    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        auto tags = stopped.readUntil("newest", 20s);
        done = true;
        return tags;
    });
    while (!done) {
        publisher.publish(block("newest", 1), 1000ms);
        std::this_thread::sleep_for(20ms);
    }
    const auto tags = reader.get();
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back(), "newest");
    // What waited for it: the samples its own side and the kernel took in, and the eight queued.
    EXPECT_LT(tags.size(), 24u);
}
