// The OPC UA subscribers against the test server in a process of its own, fed by the OPC UA publishers and by
// the server's own writer.

#include "SubscriberSupport.h"

#include <zan/qor/QorException.h>
#include <zan/qor/ps/OpcUaMrvSubscriber.h>
#include <zan/qor/ps/OpcUaPublisher.h>
#include <zan/qor/ps/OpcUaSubscriber.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

namespace ua = generated::opcua::zan::vyx::datatransfer;
using namespace std::chrono_literals;
using namespace test::opcua;
using zan::qor::ps::InstanceEvent;
using zan::qor::ps::InstanceState;

namespace {

// Label for the scoped traces of the two subscriber modes.
const char* modeName(bool pollMode) { return pollMode ? "poll mode" : "triggered mode"; }

// Sample keys are numbers because its key node sample_id holds an Int32: i = 5 gives "1005" for
// Sample and "k5" for other types.
template <class T>
std::string keyFor(int i) {
  return std::is_same_v<T, dt::Sample> ? std::to_string(1000 + i) : "k" + std::to_string(i);
}

// Publishes samples one after another, each after the previous one arrived, and checks that the queued
// subscriber receives exactly them, in order, and the most-recent-value subscriber ends with the last.
template <class T>
void deliversInOrder(const std::string& topic) {
  // One server process for both modes; the publisher and the server's values carry over from the
  // first round to the second.
  ServerProcess server;
  const auto nodes = topicNodes(topic);
  const std::string uri = publisherUri(server.port(), nodes);
  auto publisher = publisherOf<T>(uri);
  for (bool pollMode : {false, true}) {
    SCOPED_TRACE(std::string(topic) + ", " + modeName(pollMode));
    // In poll mode the period is also each Read's time-out: long enough for a loaded or instrumented build.
    const int period = pollMode ? 1000 : 20;
    // Both subscriber kinds use the same mode and period in each round.
    auto subscriber = subscriberFor<T>(uri, modeProps(pollMode, period));
    auto mrv = mrvSubscriberFor<T>(uri, modeProps(pollMode, period));
    auto sample = publisher->createDataEntity();
    // What the server held before is delivered first: skip to a sample of our own.
    const std::string sync = keyFor<T>(pollMode ? 90 : 80);
    // The sync keys differ by mode, so the second round's sync cannot be mistaken for the last
    // sample of the first round, which the server still holds.
    make(*sample, 0, sync);
    publisher->publish(nowSeconds(), *sample, 30000ms);
    // eventsUntil returns the events seen up to the wanted key and event, its last element null
    // when that never came.
    ASSERT_NE(eventsUntil(*subscriber, sync, InstanceEvent::CREATED).back(), nullptr);
    for (int i = 1; i <= 5; ++i) {
      make(*sample, i, keyFor<T>(i));
      const double time = nowSeconds();
      publisher->publish(time, *sample, 30000ms);
      // Each sample is awaited before the next is published, so the queued subscriber must deliver
      // each one exactly once and in order.
      auto event = nextSample(*subscriber);
      ASSERT_NE(event, nullptr) << "sample " << i;
      ASSERT_NE(event->getData(), nullptr);
      EXPECT_TRUE(sameValues<T>(*event->getData(), *sample)) << "sample " << i;
      EXPECT_EQ(event->getInstanceEvent(), InstanceEvent::CREATED);
      // The delivered source time is the one the publisher gave, within 1 µs.
      EXPECT_NEAR(event->getSourceTimestamp(), time, 1e-6);
    }
    // The most-recent-value subscriber holds the last sample (instances of the earlier ones beside it).
    bool found = false;
    // Looks up to 500 times, 10 ms apart, about 5 s in all, for the instance of the last key.
    for (int wait = 0; wait < 500 && !found; ++wait) {
      for (const auto& held : mrv->readMostRecent(0ms))
        if (keyOf(*held) == keyFor<T>(5)) found = sameValues<T>(*held, *sample);
      if (!found) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found);
  }
}

TEST(OpcUaSubscriberOnServer, NotificationSamplesArriveInOrderWithExactValues) {
  deliversInOrder<dt::NotificationSample>("NotificationSample");
}
TEST(OpcUaSubscriberOnServer, SamplesArriveInOrderWithExactValues) { deliversInOrder<dt::Sample>("Sample"); }
TEST(OpcUaSubscriberOnServer, DataPacketsArriveInOrderWithExactValues) {
  deliversInOrder<dt::DataPacket>("DataPacket");
}

// The server's own writer sets chosen source times, so equal, older and far-future times can be
// tried against the last delivered one.
TEST(OpcUaSubscriberOnServer, EqualAndOlderSourceTimesAreNotDeliveredNewerAndOneFarAheadAreWithoutBlockingLaterOnes) {
  ServerProcess server;
  const auto nodes = topicNodes("NotificationSample");
  const std::string uri = publisherUri(server.port(), nodes);
  auto publisher = publisherOf<dt::NotificationSample>(uri);
  for (bool pollMode : {false, true}) {
    SCOPED_TRACE(modeName(pollMode));
    LogCapture log("jex.qor.opcua.subscriber");
    auto subscriber = subscriberFor<dt::NotificationSample>(uri, modeProps(pollMode, pollMode ? 1000 : 20));
    auto n = publisher->createDataEntity();
    // A whole second, so that std::to_string, which prints six decimals, gives the exact text the
    // log message is compared with.
    const double t0 = std::floor(nowSeconds()) - 5;
    make(*n, 1, "a");
    publisher->publish(t0, *n, 30000ms);
    ASSERT_NE(eventsUntil(*subscriber, "a", InstanceEvent::CREATED).back(), nullptr);
    // Rewrites all NotificationSample nodes on the server process with the given source time and
    // key, and expects "ok".
    auto stamp = [&](double seconds, const std::string& key) {
      EXPECT_EQ(server.command("stamp NotificationSample " + std::to_string(seconds) + " " + key), "ok");
    };
    stamp(t0, "equal");
    stamp(t0 - 2, "older");
    stamp(t0 + 2, "newer");
    // The next sample being "newer" shows that "equal" (same time as "a") and "older" were both
    // dropped.
    auto event = nextSample(*subscriber);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(keyOf(*event->getData()), "newer");  // neither "equal" nor "older" came before it
    EXPECT_DOUBLE_EQ(event->getSourceTimestamp(), t0 + 2);

    // A million seconds ahead: logged as lying more than 60000 ms ahead of the clock, yet
    // delivered.
    const double far = t0 + 1000000;
    stamp(far, "far");
    event = nextSample(*subscriber);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(keyOf(*event->getData()), "far");
    const std::string id = idOf("OpcUaSubscriber for nodes", nodes);
    EXPECT_TRUE(logged(log, "Msg:" + id + ": source time " + std::to_string(far) +
                                " lies more than 60000 ms ahead of the clock"));
    // A sample with a plausible time still arrives; so does the next, and only newer ones after it.
    make(*n, 2, "b");
    // t0 + 10 is older than the far time but still delivered, so the far sample does not become
    // the bar for later samples.
    publisher->publish(t0 + 10, *n, 30000ms);
    event = nextSample(*subscriber);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(keyOf(*event->getData()), "b");
    // After "b" at t0 + 10, t0 + 9 is dropped and t0 + 11 is delivered as the next sample.
    stamp(t0 + 9, "older-than-b");
    stamp(t0 + 11, "c");
    event = nextSample(*subscriber);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(keyOf(*event->getData()), "c");
  }
}

// Read service calls the server has answered on its open sessions, from its session diagnostics.
std::uint64_t readsOnServer(UA_Client* client) {
  UA_Variant value;
  UA_Variant_init(&value);
  std::uint64_t reads = 0;
  // Sums each open session's total Read count; when the diagnostics cannot be read, the test fails
  // and 0 is returned.
  if (UA_Client_readValueAttribute(client, UA_NODEID_NUMERIC(0, 3707), &value) == UA_STATUSCODE_GOOD &&
      value.type == &UA_TYPES[UA_TYPES_SESSIONDIAGNOSTICSDATATYPE]) {
    const auto* each = static_cast<const UA_SessionDiagnosticsDataType*>(value.data);
    for (std::size_t i = 0; i < value.arrayLength; ++i) reads += each[i].readCount.totalCount;
  } else {
    ADD_FAILURE() << "no session diagnostics";
  }
  UA_Variant_clear(&value);
  return reads;
}

// In triggered mode one Write of the 13 DataPacket nodes changes 13 monitored nodes, and the
// subscriber must answer them with a single Read.
TEST(OpcUaSubscriberOnServer, ThirteenChangesOfOneWriteCauseOneRead) {
#if defined(__SANITIZE_THREAD__) || defined(VYX_SANITIZE_ADDRESS)
  GTEST_SKIP() << "a sanitizer slows the I/O thread past the 1 ms that merges a burst of changes";
#endif
  ServerProcess server;
  const std::string uri = publisherUri(server.port(), topicNodes("DataPacket"));
  auto publisher = publisherOf<dt::DataPacket>(uri);
  auto subscriber = subscriberFor<dt::DataPacket>(uri, modeProps(false, 20));
  auto p = publisher->createDataEntity();
  make(*p, 0, "sync");
  publisher->publish(nowSeconds(), *p, 30000ms);
  ASSERT_NE(eventsUntil(*subscriber, "sync", InstanceEvent::CREATED).back(), nullptr);

  // A session of its own for reading the diagnostics, beside the publisher's and subscriber's
  // sessions.
  UA_Client* diagnostics = UA_Client_new();
  UA_ClientConfig_setDefault(UA_Client_getConfig(diagnostics));
  ASSERT_EQ(UA_Client_connect(diagnostics, ("opc.tcp://127.0.0.1:" + std::to_string(server.port())).c_str()),
            UA_STATUSCODE_GOOD);
  std::this_thread::sleep_for(300ms);  // polls of the start have ended
  // A loaded machine can stretch the server's sampling of one Write's 13 nodes past the 1 ms that merges
  // them, which gives a second Read that says nothing about the merging; so a round of three Writes may be
  // taken again, and one round with exactly one Read per Write shows that the changes are merged.
  std::vector<std::uint64_t> readsPerRound;
  int key = 0;
  for (int round = 0; round < 3; ++round) {
    // Two looks in a row measure what one look adds: first 10 and before 11 give ownRead 1, and a
    // later reading of 15 after three Writes gives 15 - 11 - 1 = 3 Reads.
    const std::uint64_t first = readsOnServer(diagnostics);
    const std::uint64_t before = readsOnServer(diagnostics);
    const std::uint64_t ownRead = before - first;  // what one look at the diagnostics adds
    for (int i = 1; i <= 3; ++i) {
      ++key;
      make(*p, key, "p" + std::to_string(key));
      publisher->publish(nowSeconds(), *p, 30000ms);
      auto event = nextEvent(*subscriber);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(keyOf(*event->getData()), "p" + std::to_string(key));
    }
    std::this_thread::sleep_for(300ms);  // a second Read of any of them would have come by now
    readsPerRound.push_back(readsOnServer(diagnostics) - before - ownRead);
    // Fewer than three Reads would mean a Write was delivered without being read.
    ASSERT_GE(readsPerRound.back(), 3u) << "a Write was delivered without a Read";
    // Up to three rounds; the first with exactly three Reads ends the loop, and the check below is
    // on the last round taken.
    if (readsPerRound.back() == 3u) break;
  }
  EXPECT_EQ(readsPerRound.back(), 3u) << "Reads per round of three Writes: "
                                      << ::testing::PrintToString(readsPerRound);
  UA_Client_delete(diagnostics);
}

TEST(OpcUaSubscriberOnServer, UnreadableNodesMistypedValuesAndAReadLimitedServerAreLoggedAndEndTheInstances) {
  ServerProcess server;
  const std::string prefix = "opcua.ps://127.0.0.1:" + std::to_string(server.port()) + "#";
  LogCapture log("jex.qor.opcua.subscriber");
  {
    // The second field's node can be written but not read, so every Read of this pair fails.
    const std::vector<std::string> nodes = {"ns=1;s=NotificationSample.data_stream_identifier", "ns=1;s=Unreadable"};
    auto triggered = subscriberFor<dt::NotificationSample>(publisherUri(server.port(), nodes), modeProps(false, 20));
    auto polled = mrvSubscriberFor<dt::NotificationSample>(publisherUri(server.port(), nodes), modeProps(true, 50));
    // The queued subscriber in triggered mode and the poller of the most-recent-value subscriber
    // in poll mode both log the refused node.
    EXPECT_TRUE(logged(log, "Msg:" + idOf("OpcUaSubscriber for nodes", nodes) +
                                ": failed to read node ns=1;s=Unreadable: BadNotReadable"));
    EXPECT_TRUE(logged(log, "Msg:" + idOf("OpcUaMrvDataPoller for nodes", nodes) +
                                ": failed to read node ns=1;s=Unreadable: BadNotReadable"));
    // No instance is held, since no Read succeeded.
    EXPECT_EQ(polled->readMostRecent(0ms).size(), 0u);
  }
  {
    // A value of the wrong type: the instance read before is removed.
    const std::vector<std::string> nodes = {"ns=1;s=NotificationSample.data_stream_identifier", "ns=1;s=Any"};
    auto subscriber = subscriberFor<dt::NotificationSample>(publisherUri(server.port(), nodes), modeProps(false, 20));
    // This publisher writes the key to data_stream_identifier and the Int32 type to Any, giving
    // the subscriber a well-typed "typed" instance.
    auto good = publisherOf<dt::NotificationSample>(publisherUri(server.port(), nodes));
    auto n = good->createDataEntity();
    make(*n, 3, "typed");
    good->publish(*n, 30000ms);
    ASSERT_NE(eventsUntil(*subscriber, "typed", InstanceEvent::CREATED).back(), nullptr);
    // This one writes its String key to Any, so the subscriber's type field now reads a String
    // while the key node still says "typed".
    auto mistyped = publisherOf<dt::NotificationSample>(
        publisherUri(server.port(), {"ns=1;s=Any", "ns=1;s=NotificationSample.notification_type"}));
    make(*n, 4, "text");
    mistyped->publish(*n, 30000ms);
    auto seen = eventsUntil(*subscriber, "typed", InstanceEvent::REMOVED);
    ASSERT_NE(seen.back(), nullptr);
    EXPECT_EQ(seen.back()->getInstanceState(), InstanceState::NOT_ALIVE);
    EXPECT_TRUE(logged(log, "Msg:" + idOf("OpcUaSubscriber for nodes", nodes) +
                                ": poll failed: field ::zan::vyx::datatransfer::NotificationSample.notification_type: "
                                "expected data type Int32, received String"));
  }
  {
    // A second server process started with the option "reads=5"; Reads of all 13 DataPacket nodes
    // are answered with BadTooManyOperations.
    ServerProcess limited(freePort(), "reads=5");
    const auto nodes = topicNodes("DataPacket");
    // The modes are swapped against the first block, so the queued subscriber polls and the poller
    // of the most-recent-value one is triggered.
    auto subscriber = subscriberFor<dt::DataPacket>(publisherUri(limited.port(), nodes), modeProps(true, 50));
    auto mrv = mrvSubscriberFor<dt::DataPacket>(publisherUri(limited.port(), nodes), modeProps(false, 20));
    EXPECT_TRUE(logged(log, "Msg:" + idOf("OpcUaSubscriber for nodes", nodes) + ": read returned BadTooManyOperations"));
    EXPECT_TRUE(
        logged(log, "Msg:" + idOf("OpcUaMrvDataPoller for nodes", nodes) + ": read returned BadTooManyOperations"));
  }
}

TEST(OpcUaSubscriberOnServer, TheTriggeredReadWaitsAsLongAsItsPropertySays) {
  ServerProcess server;
  const auto nodes = topicNodes("DataPacket");
  const std::string uri = publisherUri(server.port(), nodes);
  auto publisher = publisherOf<dt::DataPacket>(uri);
  LogCapture log("jex.qor.opcua.subscriber");
  // A 1 ms triggered-Read time-out, which the 4 MiB Read below cannot meet.
  auto hasty = subscriberFor<dt::DataPacket>(uri, {{"opc.ps.triggeredReadTimeoutMs", "1"}});
  auto p = publisher->createDataEntity();
  // The last argument sets a 4 MiB payload; publishing it gets a 60 s time-out.
  make(*p, 1, "large", 4u << 20);  // no 4 MiB Read is answered within 1 ms
  publisher->publish(nowSeconds(), *p, 60000ms);
  EXPECT_TRUE(logged(log, "Msg:" + idOf("OpcUaSubscriber for nodes", nodes) + ": read timed out"))
      << ::testing::PrintToString(log.lines());
  // Made only now: a second subscriber reading the same 4 MiB at the same time takes it in on the I/O thread
  // both share, where the hasty one's time-out then waits, and the hasty one's answer came first.
  auto patient = subscriberFor<dt::DataPacket>(uri, {{"opc.ps.triggeredReadTimeoutMs", "60000"}});
  // With a 60 s time-out the same large sample arrives whole.
  auto seen = eventsUntil(*patient, "large", InstanceEvent::CREATED);
  ASSERT_NE(seen.back(), nullptr);
  EXPECT_TRUE(sameValues<dt::DataPacket>(*seen.back()->getData(), *p));
}

// A Read's time-out is its deadline, whichever of the answer and the timer the subscriber's thread takes up
// first: an answer that came after the deadline, while that thread was held up (a loaded machine), is a
// time-out as well, in triggered and in poll mode.
TEST(OpcUaSubscriberOnAFakeClient, AnAnswerThatCameAfterTheReadsDeadlineIsATimeOutThoughTheTimerRanLate) {
  for (const bool pollMode : {false, true}) {
    SCOPED_TRACE(modeName(pollMode));
    std::shared_ptr<FakeOpcUaClient> client;
    // fakeQor sets client to the fake OPC UA client it uses, and the single I/O thread can be
    // blocked by the test.
    auto qor = fakeQor(client, {{"opc.ioThreads", "1"}});  // one I/O thread, which the test holds up
    const auto nodes = topicNodes("NotificationSample");
    const std::string uri = publisherUri(freePort(), nodes);
    LogCapture log("jex.qor.opcua.subscriber");
    Props props = modeProps(pollMode, pollMode ? 200 : 20);
    props["opc.ps.triggeredReadTimeoutMs"] = "200";
    std::unique_ptr<zan::qor::ps::Subscriber<dt::NotificationSample>> subscriber(
        zan::qor::ps::createOpcUaSubscriber<dt::NotificationSample, ua::NotificationSample>(network::uri(uri), {},
                                                                                            props, qor));
    // In triggered mode the fake reports a change to start a Read; in poll mode the subscriber
    // reads by itself.
    if (!pollMode) client->nodesChanged();
    // Waits until the first Read has been sent to the fake, so its 200 ms deadline is running.
    ASSERT_TRUE(client->waitForReads(1));

    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the only I/O thread until release is set; holding confirms the block has started
    // before the test sleeps.
    boost::asio::post(*qor->sharedIoContext(), [&holding, released] {
      holding.set_value();
      released.wait();
    });
    holding.get_future().wait();
    std::this_thread::sleep_for(400ms);  // past the Read's deadline
    // The answer to the Read is given while the I/O thread is still held, so it lies queued behind
    // the block next to the expired timer.
    std::vector<UaCpp<UA_Variant>> values(2);
    const UA_String key = UA_STRING_STATIC("late");
    const UA_Int32 type = 1;
    UA_Variant_setScalarCopy(values[0].get(), &key, &UA_TYPES[UA_TYPES_STRING]);
    UA_Variant_setScalarCopy(values[1].get(), &type, &UA_TYPES[UA_TYPES_INT32]);
    client->answerRead(std::move(values), nowSeconds());
    // Once released, the thread takes up the timer and the answer in either order; both orders
    // must end in a time-out.
    release.set_value();

    EXPECT_TRUE(logged(log, "Msg:" + idOf("OpcUaSubscriber for nodes", nodes) + ": read timed out"))
        << ::testing::PrintToString(log.lines());
    // Nothing may be delivered from the late answer within 300 ms.
    auto event = nextEvent(*subscriber, 300ms);
    EXPECT_EQ(event, nullptr) << "the late answer was delivered";
    subscriber.reset();
  }
}

TEST(OpcUaSubscriberOnServer, ValuesWithoutSourceTimeAreDatedByTheServerAndPassALatencyLimit) {
  ServerProcess server;
  // Data-source nodes that answer without a source time stamp.
  const std::vector<std::string> nodes = {"ns=1;s=NoTime.data_stream_identifier", "ns=1;s=NoTime.notification_type"};
  const std::string uri = publisherUri(server.port(), nodes);
  auto publisher = publisherOf<dt::NotificationSample>(uri);
  for (bool pollMode : {false, true}) {
    SCOPED_TRACE(modeName(pollMode));
    auto subscriber = subscriberFor<dt::NotificationSample>(uri, modeProps(pollMode, pollMode ? 1000 : 20),
                                                            {std::make_shared<zan::qor::ps::qos::Latency>(10000ms)});
    auto n = publisher->createDataEntity();
    for (int i = 0; i < 2; ++i) {
      const std::string key = std::string(modeName(pollMode)) + std::to_string(i);
      make(*n, i, key);
      publisher->publish(*n, 30000ms);
      auto seen = eventsUntil(*subscriber, key, InstanceEvent::CREATED);
      ASSERT_NE(seen.back(), nullptr);
      EXPECT_NEAR(seen.back()->getSourceTimestamp(), nowSeconds(), 60.0);  // the server's clock, not 1601
    }
  }
}

TEST(OpcUaSubscriberOnServer, AKilledServerRemovesEveryInstanceAndARestartedOneOnTheSamePortDeliversAgain) {
  // A fixed port, so the restarted server is reached through the same URI.
  const auto port = freePort();
  ServerProcess server(port);
  const std::string uri = publisherUri(port, topicNodes("NotificationSample"));
  auto publisher = publisherOf<dt::NotificationSample>(uri);
  auto triggered = subscriberFor<dt::NotificationSample>(uri, modeProps(false, 20));
  auto polled = subscriberFor<dt::NotificationSample>(uri, modeProps(true, 1000));
  auto n = publisher->createDataEntity();
  make(*n, 1, "first");
  publisher->publish(*n, 30000ms);
  // Both subscribers, triggered and polled, have the instance "first" before the second sample is
  // sent.
  for (auto* s : {triggered.get(), polled.get()}) ASSERT_NE(eventsUntil(*s, "first", InstanceEvent::CREATED).back(), nullptr);
  make(*n, 2, "second");
  publisher->publish(*n, 30000ms);
  for (auto* s : {triggered.get(), polled.get()})
    ASSERT_NE(eventsUntil(*s, "second", InstanceEvent::CREATED).back(), nullptr);

  // SIGKILL, with no orderly end of the sessions.
  server.kill();
  for (auto* s : {triggered.get(), polled.get()}) {
    // Both instances seen so far are removed.
    auto first = eventsUntil(*s, "first", InstanceEvent::REMOVED);
    ASSERT_NE(first.back(), nullptr);
    EXPECT_EQ(first.back()->getInstanceState(), InstanceState::NOT_ALIVE);
    bool second = false;
    for (const auto& e : first)
      second = second || (e && keyOf(*e->getData()) == "second" && e->getInstanceEvent() == InstanceEvent::REMOVED);
    if (!second) second = eventsUntil(*s, "second", InstanceEvent::REMOVED).back() != nullptr;
    EXPECT_TRUE(second);
  }

  // A new server process on the same port, which the publisher and both subscribers must reconnect
  // to.
  server.start();
  // The key "first" again: after the removals it comes back as a new, alive instance.
  make(*n, 3, "first");
  publisher->publish(*n, 60000ms);  // waits for the new session
  for (auto* s : {triggered.get(), polled.get()}) {
    auto seen = eventsUntil(*s, "first", InstanceEvent::CREATED);
    ASSERT_NE(seen.back(), nullptr);
    EXPECT_EQ(seen.back()->getInstanceState(), InstanceState::ALIVE);
    EXPECT_TRUE(sameValues<dt::NotificationSample>(*seen.back()->getData(), *n));
  }
}

TEST(OpcUaSubscriberOnServer, NodesMissingWhenTheSubscriberStartsAreMonitoredOnceTheyExist) {
  ServerProcess server;
  const std::vector<std::string> nodes = {"ns=1;s=Late.data_stream_identifier", "ns=1;s=Late.notification_type"};
  const std::string uri = publisherUri(server.port(), nodes);
  LogCapture log("jex.qor.opcua.internal");
  auto subscriber = subscriberFor<dt::NotificationSample>(uri, modeProps(false, 20));
  // At construction the unknown first node is logged with its status and the endpoint.
  EXPECT_TRUE(logged(log, "cannot monitor node " + nodes[0] + ": BadNodeIdUnknown Endpoint:opc.tcp://127.0.0.1:" +
                              std::to_string(server.port())));
  // Creates the missing nodes through the server process's command channel.
  EXPECT_EQ(server.command("add Late.data_stream_identifier String"), "ok");
  EXPECT_EQ(server.command("add Late.notification_type Int32"), "ok");
  auto publisher = publisherOf<dt::NotificationSample>(uri);
  auto n = publisher->createDataEntity();
  make(*n, 1, "late");
  publisher->publish(nowSeconds(), *n, 30000ms);
  // Up to 20 s for the subscriber to start monitoring the nodes that now exist.
  auto seen = eventsUntil(*subscriber, "late", InstanceEvent::CREATED, 20s);
  ASSERT_NE(seen.back(), nullptr);
  EXPECT_TRUE(sameValues<dt::NotificationSample>(*seen.back()->getData(), *n));
}

TEST(OpcUaSubscriberOnServer, AOneNodeTypeIsMonitoredOnlyAndItsBadValuesAreLoggedAndDeliveredEmpty) {
  ServerProcess server;
  const std::string node = "ns=1;s=NotificationSample.notification_type";
  const std::string uri = publisherUri(server.port(), {node});
  // One Qor for the publisher and all subscribers of this test.
  auto qor = std::dynamic_pointer_cast<zan::qor::OpcUaQor>(zan::qor::JexFactory::getQor(network::uri(uri)));
  ASSERT_NE(qor, nullptr);
  std::unique_ptr<zan::qor::ps::Publisher<Counter>> publisher(
      zan::qor::ps::createOpcUaPublisher<Counter, OpcUaCounter>(network::uri(uri), {}, {}, qor));
  std::unique_ptr<zan::qor::ps::Subscriber<Counter>> subscriber(
      zan::qor::ps::createOpcUaSubscriber<Counter, OpcUaCounter>(network::uri(uri), {}, modeProps(false, 20), qor));
  std::unique_ptr<zan::qor::ps::MrvSubscriber<Counter>> mrv(
      zan::qor::ps::createOpcUaMrvSubscriber<Counter, OpcUaCounter>(network::uri(uri), {}, modeProps(false, 20), qor));
  auto value = publisher->createDataEntity();
  // Whole seconds, with a quarter second added per sample, so each notified source time is known
  // exactly.
  const double t0 = std::floor(nowSeconds());
  value->setValue(-1);
  publisher->publish(t0, *value, 30000ms);
  // Skips up to 100 events, waiting 200 ms for each, until one holds the wanted value.
  auto waitFor = [&](std::int32_t wanted) -> std::shared_ptr<zan::qor::ps::DataEvent<Counter>> {
    for (int i = 0; i < 100; ++i) {
      auto e = nextEvent(*subscriber, 200ms);
      if (e && e->getData() && e->getData()->getValue() == wanted) return e;
    }
    return nullptr;
  };
  ASSERT_NE(waitFor(-1), nullptr);
  // Values 11, 22, 33, each from one notification of the single node.
  for (int i = 1; i <= 3; ++i) {
    value->setValue(i * 11);
    publisher->publish(t0 + i + 0.25, *value, 30000ms);
    auto event = nextEvent(*subscriber);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(event->getData(), nullptr);
    EXPECT_EQ(event->getData()->getValue(), i * 11);
    EXPECT_NEAR(event->getSourceTimestamp(), t0 + i + 0.25, 1e-6);  // the notified value's own time
  }
  bool latest = false;
  // The most-recent-value subscriber must hold exactly one instance, with 33, the last value
  // published.
  for (int i = 0; i < 500 && !latest; ++i) {
    auto held = mrv->readMostRecent(0ms);
    latest = held.size() == 1 && held[0]->getValue() == 33;
    if (!latest) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(latest);

  // A String on the monitored node: logged, and an empty sample reaches the queue.
  const std::string anyUri = publisherUri(server.port(), {"ns=1;s=Any"});
  std::unique_ptr<zan::qor::ps::Subscriber<Counter>> onAny(
      zan::qor::ps::createOpcUaSubscriber<Counter, OpcUaCounter>(network::uri(anyUri), {}, modeProps(false, 20), qor));
  LogCapture log("jex.qor.opcua.subscriber");
  // Its key goes to Any as a String and its Int32 type to notification_type.
  auto text = publisherOf<dt::NotificationSample>(
      publisherUri(server.port(), {"ns=1;s=Any", "ns=1;s=NotificationSample.notification_type"}));
  auto n = text->createDataEntity();
  make(*n, 0, "not a number");
  text->publish(*n, 30000ms);
  EXPECT_TRUE(logged(log, "Can't set sample value from OpcUa value: field Counter.value: expected data type Int32, "
                          "received String"));
  std::shared_ptr<zan::qor::ps::DataEvent<Counter>> empty;
  for (int i = 0; i < 100 && !empty; ++i) {
    auto e = nextEvent(*onAny, 200ms);
    // An event without data is the empty sample; it still reports the instance as ALIVE.
    if (e && !e->getData()) empty = e;
  }
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->getInstanceState(), InstanceState::ALIVE);
}

}  // namespace
