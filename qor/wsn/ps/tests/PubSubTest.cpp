#include <zan/qor/ps/wsn/WsnPubSub.h>

#include <gtest/gtest.h>

#include "../../../../transfer/broker/tests/FreePort.h"

#include <atomic>
#include <mutex>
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
