// Publisher, subscriber and statistics client against the system's connection manager, served in this
// process over the middleware.
#include "FakeBroker.h"
#include "TestSupport.h"

#include "vyx/VyxConnectionManager.h"
#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxMemoryManager.h"
#include "vyx/VyxStatisticsClient.h"

#include <zan/qor/util/TestHooks.h>
#include <zan/qor/util/Waiting.h>

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vyx::test::CapturedLog;
using vyx::test::ConfigDir;
using vyx::test::WaitUntil;

constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

/// The notification port range of databroker.ini: 41 ports of the test alone.
std::string OwnPortRange() {
  const int first = vyx::test::FreePorts(41);
  return "min_port=" + std::to_string(first) + "\nmax_port=" + std::to_string(first + 40) + "\n";
}

/// The system's connection manager, which also tells when a registration has reached it.
class WatchedManager : public vyx::VyxConnectionManager {
public:
  using VyxConnectionManager::VyxConnectionManager;
  int32_t RegisterPublisher(const std::string& stream, int32_t latency, int32_t deadline, int32_t max_data_sample_size,
                            int32_t number_of_samples, bool compute_checksum, const std::string& publishing_uri) override {
    registering = true;
    return VyxConnectionManager::RegisterPublisher(stream, latency, deadline, max_data_sample_size, number_of_samples,
                                                   compute_checksum, publishing_uri);
  }
  int32_t RegisterSubscriber(const std::string& uuid, const std::string& stream, const std::string& remote_broker_uri,
                             int32_t latency, int32_t deadline) override {
    registering = true;
    return VyxConnectionManager::RegisterSubscriber(uuid, stream, remote_broker_uri, latency, deadline);
  }
  bool CheckRemotePublisherExists(const std::string& remote_broker_uri, const std::string& stream) override {
    const bool exists = VyxConnectionManager::CheckRemotePublisherExists(remote_broker_uri, stream);
    remote_checked = true;
    return exists;
  }
  std::atomic<bool> registering{false};
  std::atomic<bool> remote_checked{false};  // the broker has answered whether a remote publisher exists
};

/// A broker as the broker program makes one: memory manager, connection manager (reading databroker.ini of
/// the test's folder) served as "Broker1". Shut down as the broker's clean-up does.
class RealBroker {
public:
  explicit RealBroker(vyx::VyxLogger* logger, zan::qor::Qor::Properties server_properties = {})
      : port(vyx::test::FreePort()) {
    memory = std::make_unique<vyx::VyxMemoryManager>(logger, std::to_string(port));
    manager = std::make_unique<WatchedManager>(memory.get(), logger, "wsn.rr://*:" + std::to_string(port) + "/broker",
                                               "");
    std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration> borrowed(
        manager.get(), [](zan::vyx::datatransfer::DataBrokerRegistration*) {});
    served = std::make_unique<vyx::test::ServedBroker>(borrowed, port, std::move(server_properties));
  }
  ~RealBroker() {
    served.reset();
    manager->UnregisterSubscribers();
    manager->UnregisterPublishers();
    manager.reset();
    memory.reset();
  }

  std::string Uri() const { return served->Uri(); }

  int port;
  std::unique_ptr<vyx::VyxMemoryManager> memory;
  std::unique_ptr<WatchedManager> manager;
  std::unique_ptr<vyx::test::ServedBroker> served;
};

/// The sample ids and whether each had the bytes it was written with.
struct Reader {
  Reader(vyx::VyxLogger* logger, const std::string& uri, const std::string& stream) : subscriber(logger) {
    registered = subscriber.RegisterSubscriber(uri, stream, "", 2);
    if (registered == 1) {
      connection = subscriber.connect([this] {
        std::unique_ptr<vyx::DataSample> sample(subscriber.ReadData());
        if (!sample) {
          return;
        }
        const int length = Length(sample->sample_id);
        const auto expected = Bytes(sample->sample_id, length);
        const bool exact = sample->data.size() >= expected.size() &&
                           std::equal(expected.begin(), expected.end(), sample->data.begin()) &&
                           sample->meta_data_length == 4 && sample->meta_data[3] == sample->sample_id % 251;
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(exact ? sample->sample_id : -1 - sample->sample_id);
      });
    }
  }
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }

  static int Length(int id) { return std::vector<int>{1024, 4096, 65536}[static_cast<std::size_t>(id) % 3]; }
  static std::vector<unsigned char> Bytes(int id, int length) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
    std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(id));
    return bytes;
  }
  static std::vector<unsigned char> Meta(int id) { return {1, 2, 3, static_cast<unsigned char>(id % 251)}; }

  vyx::VyxDataSubscriber subscriber;
  int registered = 0;
  boost::signals2::connection connection;
  std::mutex mutex;
  std::vector<int> ids;
};

class BrokerSession : public ::testing::Test {
protected:
  void SetUp() override {
    config.Write("databroker.ini",
                 "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=1\n"
                 "heartbeat_timeout=6\n" + OwnPortRange());
    // The broker's registration pauses for waiting_time: leave the reply time room above it.
    config.Write("datatransferlib.ini", "[datatransferlib]\nreply_time=5\nmax_age_data_sample=60000\n");
  }

  /// A publisher of the test's stream at `broker`, registered (the test fails when it is not).
  std::unique_ptr<vyx::VyxDataPublisher> RegisteredPublisher(const RealBroker& broker) {
    auto publisher = std::make_unique<vyx::VyxDataPublisher>(log.get());
    publisher->SetBufferSize(65536, 8);
    EXPECT_EQ(publisher->RegisterPublisher(broker.Uri(), stream, false), 1);
    return publisher;
  }

  ConfigDir config;
  CapturedLog log;
  std::string stream = "session" + std::to_string(::getpid());
};

TEST_F(BrokerSession, SamplesArriveInOrderWithExactBytesAndAreCounted) {
  RealBroker broker(log.get());
  for (const bool checksum : {false, true}) {
    const std::string name = stream + (checksum ? "crc" : "plain");
    vyx::VyxDataPublisher publisher(log.get());
    publisher.SetBufferSize(65536, 8);
    ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), name, checksum), 1);
    Reader reader(log.get(), broker.Uri(), name);
    ASSERT_EQ(reader.registered, 1);

    const int n = 6;
    for (int id = 0; id < n; ++id) {
      publisher.WriteData(id, Reader::Bytes(id, Reader::Length(id)), Reader::Meta(id));
      publisher.PublishData();
      ASSERT_TRUE(WaitUntil([&] { return reader.Ids().size() == static_cast<std::size_t>(id + 1); }));
    }
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(reader.Ids(), expected);

    const vyx::VyxStatistics statistics = reader.subscriber.get_statistics();
    EXPECT_EQ(statistics.total_samples, static_cast<uint64_t>(n));
    EXPECT_EQ(statistics.total_bytes, 2u * (1024 + 4096 + 65536));
    EXPECT_EQ(statistics.num_subscribers, 1);
    EXPECT_EQ(statistics.queue_capacity, 8);
    EXPECT_FALSE(statistics.last_received_str.empty());
    vyx::VyxStatisticsClient client(log.get(), broker.Uri());
    const auto streams = client.GetRegisteredStreams();
    EXPECT_NE(std::find(streams.begin(), streams.end(), name), streams.end());

    EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
    EXPECT_EQ(publisher.UnregisterPublisher(), 1);
  }
}

// The ring keeps the size it was registered with: a sample that only a later, larger SetBufferSize allows is
// refused as any oversize sample, neither written nor counted, and the next one that fits arrives.
TEST_F(BrokerSession, SampleLargerThanTheRegisteredRingIsRefusedAfterSetBufferSizeGrew) {
  RealBroker broker(log.get());
  auto publisher = RegisteredPublisher(broker);  // slots of 65536 bytes
  Reader reader(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reader.registered, 1);
  publisher->SetBufferSize(131072, 8);
  publisher->WriteData(0, Reader::Bytes(0, 131072), Reader::Meta(0));
  publisher->PublishData();
  EXPECT_TRUE(log.Has(ERROR, "VyxDataPublisher: sample 0 refused: data length 131072 (at most 65536), meta data "
                             "length 4 (at most 1024)"));
  publisher->WriteData(2, Reader::Bytes(2, Reader::Length(2)), Reader::Meta(2));
  publisher->PublishData();
  ASSERT_TRUE(WaitUntil([&] { return !reader.Ids().empty(); }));
  EXPECT_EQ(reader.Ids(), std::vector<int>{2});
  EXPECT_EQ(reader.subscriber.get_statistics().total_samples, 1u);
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(publisher->UnregisterPublisher(), 1);
}

// A name the broker refuses is refused as invalid, with the rule, not as a name in use or without publisher.
TEST_F(BrokerSession, InvalidStreamNamesAreRefusedAsInvalidWithTheRule) {
  RealBroker broker(log.get());
  const std::string rule =
      "\": a data stream identifier has 1 to 200 characters, each a letter (A-Z, a-z), a digit, '_', '-' or "
      "'.', and is not \".\" or \"..\"";
  for (const std::string& bad : {std::string("bad name!"), std::string(), std::string(201, 'a'), std::string("a/b"),
                                 std::string("../x"), std::string("\xc3\xa9")}) {
    vyx::VyxDataPublisher publisher(log.get());
    publisher.SetBufferSize(4096, 4);
    EXPECT_EQ(publisher.RegisterPublisher(broker.Uri(), bad, false), -1) << bad;
    EXPECT_TRUE(log.Has(ERROR, "VyxDataPublisher: Invalid data stream identifier \"" + bad + rule)) << bad;
    vyx::VyxDataSubscriber subscriber(log.get());
    EXPECT_EQ(subscriber.RegisterSubscriber(broker.Uri(), bad, "", 5), -1) << bad;
    EXPECT_TRUE(log.Has(ERROR, "VyxDataSubscriber: Invalid data stream identifier \"" + bad + rule)) << bad;
  }
  EXPECT_EQ(log.Count(ERROR, "VyxDataPublisher: Data stream identifier already in use!"), 0);
  EXPECT_EQ(log.Count(WARN, "VyxDataSubscriber: No local Publisher for this data stream exists"), 0);
}

// The broker prints "Server URI: wsn.rr://*:PORT/broker"; with a host in place of '*' every client takes it.
TEST_F(BrokerSession, ClientsTakeTheUriTheBrokerPrints) {
  RealBroker broker(log.get());
  const std::string printed = broker.Uri() + "/broker";
  vyx::VyxDataPublisher publisher(log.get());
  publisher.SetBufferSize(65536, 8);
  ASSERT_EQ(publisher.RegisterPublisher(printed, stream, false), 1);
  Reader reader(log.get(), printed, stream);
  ASSERT_EQ(reader.registered, 1);
  publisher.WriteData(0, Reader::Bytes(0, Reader::Length(0)), Reader::Meta(0));
  publisher.PublishData();
  EXPECT_TRUE(WaitUntil([&] { return reader.Ids() == std::vector<int>{0}; }));
  vyx::VyxStatisticsClient client(log.get(), printed);
  const auto streams = client.GetRegisteredStreams();
  EXPECT_NE(std::find(streams.begin(), streams.end(), stream), streams.end());
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(publisher.UnregisterPublisher(), 1);
}

// A subscriber of another broker's stream learns whether that broker did not answer or has no publisher of it;
// the registration fails with -1 either way.
TEST_F(BrokerSession, SubscriberIsToldWhenTheRemoteBrokerDidNotAnswer) {
  RealBroker local(log.get());
  RealBroker remote(log.get());
  const std::string nobody = "wsn.rr://127.0.0.1:" + std::to_string(vyx::test::FreePort());
  vyx::VyxDataSubscriber unanswered(log.get());
  EXPECT_EQ(unanswered.RegisterSubscriber(local.Uri(), stream, nobody, 5), -1);
  EXPECT_TRUE(log.Has(WARN, "VyxDataSubscriber: The remote Broker " + nobody + "/broker/Broker1 did not answer"));
  EXPECT_EQ(log.Count(WARN, "VyxDataSubscriber: No remote Publisher for this data stream exists"), 0);

  vyx::VyxDataSubscriber unpublished(log.get());
  EXPECT_EQ(unpublished.RegisterSubscriber(local.Uri(), stream, remote.Uri(), 5), -1);
  EXPECT_EQ(log.Count(WARN, "VyxDataSubscriber: No remote Publisher for this data stream exists"), 1);
  EXPECT_FALSE(log.HasPrefix(WARN, "VyxDataSubscriber: The remote Broker " + remote.Uri()));
}

TEST_F(BrokerSession, SubscriberReadsAgainWhenItsPublisherLeavesAndReturns) {
  RealBroker broker(log.get());
  auto publisher = RegisteredPublisher(broker);
  Reader reader(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reader.registered, 1);
  publisher->WriteData(0, Reader::Bytes(0, 1024), Reader::Meta(0));
  publisher->PublishData();
  ASSERT_TRUE(WaitUntil([&] { return reader.Ids().size() == 1; }));

  // Heartbeats keep both registered beyond the broker's heartbeat time-out of 6 s.
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(broker.manager->CheckPublisherExists(stream));

  publisher.reset();  // unregisters
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: PUB_UNREG notification received"); }));
  publisher = RegisteredPublisher(broker);
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: PUB_REG notification received"); }));
  for (int id = 1; id < 3; ++id) {
    publisher->WriteData(id, Reader::Bytes(id, Reader::Length(id)), Reader::Meta(id));
    publisher->PublishData();
  }
  ASSERT_TRUE(WaitUntil([&] {
    const auto ids = reader.Ids();
    return std::find(ids.begin(), ids.end(), 2) != ids.end();
  }));
  for (const int id : reader.Ids()) {
    EXPECT_GE(id, 0) << "a sample arrived with other bytes than written";
  }
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
}

// The subscriber heard its publisher leave, was then released by the broker, and registers again only
// once another publisher of the stream is there: no PUB_REG reaches it, and the samples of the new
// publisher, all written after it registered again, must reach it all the same.
TEST_F(BrokerSession, SubscriberRegisteredAgainAfterItsPublisherLeftReadsTheNextPublisher) {
  RealBroker broker(log.get());
  auto publisher = RegisteredPublisher(broker);
  Reader reader(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reader.registered, 1);
  publisher->WriteData(0, Reader::Bytes(0, 1024), Reader::Meta(0));
  publisher->PublishData();
  ASSERT_TRUE(WaitUntil([&] { return reader.Ids().size() == 1; }));

  publisher.reset();  // unregisters
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: PUB_UNREG notification received"); }));
  ASSERT_EQ(broker.manager->UnregisterSubscriber(stream, reader.subscriber.get_subscriber_uuid()), 1);
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: Reregister at Broker..."); }));
  publisher = RegisteredPublisher(broker);
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: proceeding"); }, 20s));

  for (int id = 1; id < 4; ++id) {
    publisher->WriteData(id, Reader::Bytes(id, Reader::Length(id)), Reader::Meta(id));
    publisher->PublishData();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return reader.Ids().size() == 4; }))
      << reader.Ids().size() - 1 << " of 3 samples of the new publisher arrived";
  EXPECT_EQ(reader.Ids(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(publisher->UnregisterPublisher(), 1);
}

// What the broker's supervision does to a publisher whose heartbeats came late: the publisher learns of
// it after its next heartbeat and registers again, and its samples reach the subscriber again.
TEST_F(BrokerSession, PublisherThatTheBrokerDroppedRegistersAgain) {
  RealBroker broker(log.get());
  vyx::VyxDataPublisher publisher(log.get());
  publisher.SetBufferSize(65536, 8);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), 1);
  Reader reader(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reader.registered, 1);

  ASSERT_EQ(broker.manager->UnregisterPublisher(stream), 1);
  EXPECT_FALSE(broker.manager->CheckPublisherExists(stream));
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataPublisher: proceeding"); }));
  EXPECT_TRUE(log.Has(WARN, "VyxDataPublisher: Publisher unknown to the Broker"));
  EXPECT_TRUE(broker.manager->CheckPublisherExists(stream));
  ASSERT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: PUB_REG notification received"); }));

  publisher.WriteData(1, Reader::Bytes(1, Reader::Length(1)), Reader::Meta(1));
  publisher.PublishData();
  ASSERT_TRUE(WaitUntil([&] {
    const auto ids = reader.Ids();
    return std::find(ids.begin(), ids.end(), 1) != ids.end();
  }));
  for (const int id : reader.Ids()) {
    EXPECT_GE(id, 0) << "a sample arrived with other bytes than written";
  }
  // Registered once more, and only once: the broker knows it again.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(log.Count(WARN, "VyxDataPublisher: Publisher unknown to the Broker"), 1);
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(publisher.UnregisterPublisher(), 1);
}

// Heartbeats that reach the broker late while the clients keep running: the broker's only server worker is
// held by registrations of other clients, each pausing for the waiting time (1 s), so that the broker drops
// publisher and subscriber (time-out 3 s). Both must find out and register again, and samples reach the
// subscriber again.
TEST_F(BrokerSession, ClientsWhoseHeartbeatsCameLateRegisterAgainAndSamplesFlowAgain) {
  config.Write("databroker.ini",
               "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=1\n"
               "heartbeat_timeout=3\n" + OwnPortRange());
  RealBroker broker(log.get(), {{"wsn.rr.serverThreads", "1"}});
  vyx::VyxDataPublisher publisher(log.get());
  publisher.SetBufferSize(65536, 8);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), 1);
  Reader reader(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reader.registered, 1);
  publisher.WriteData(0, Reader::Bytes(0, Reader::Length(0)), Reader::Meta(0));
  publisher.PublishData();
  ASSERT_TRUE(WaitUntil([&] { return reader.Ids().size() == 1; }));

  // Five other clients register two streams each, one after the other.
  std::vector<std::thread> others;
  for (int i = 0; i < 5; ++i) {
    others.emplace_back([&, i] {
      zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(60000)};
      auto client = zan::qor::JexFactory::getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(
          broker.Uri() + "/broker/Broker1", qos, {});
      (void)client->asyncConnect().wait_for(boost::chrono::seconds(10));
      for (int k = 0; k < 2; ++k) {
        try {
          client->RegisterPublisher(stream + "other" + std::to_string(2 * i + k), 10000, 10, 1024, 2, false, "");
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& other : others) {
    other.join();
  }
  ASSERT_TRUE(log.Has(WARN, "VyxConnectionManager: Missing Heartbeat for client: " +
                                reader.subscriber.get_subscriber_uuid()));

  // Registered again, both: samples written from now on reach the subscriber.
  ASSERT_TRUE(WaitUntil([&] {
    return broker.manager->CheckPublisherExists(stream) && broker.manager->get_statistics(stream)[1] == "1";
  }));
  int id = 1;
  ASSERT_TRUE(WaitUntil([&] {
    publisher.WriteData(id, Reader::Bytes(id, Reader::Length(id)), Reader::Meta(id));
    publisher.PublishData();
    ++id;
    std::this_thread::sleep_for(20ms);
    return reader.Ids().back() > 0;
  }));
  for (const int seen : reader.Ids()) {
    EXPECT_GE(seen, 0) << "a sample arrived with other bytes than written";
  }
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(publisher.UnregisterPublisher(), 1);
}

// A client's event thread may tell its connection listener of the connection made at registration only
// once the registration is under way. That is no reconnection: neither client registers a second time, and
// every sample written from the start reaches the subscriber.
TEST_F(BrokerSession, LateNewsOfTheFirstConnectionNeitherRegistersAgainNorLosesSamples) {
  RealBroker broker(log.get());
  zan::qor::test_hooks::before_connection_listeners = [] { std::this_thread::sleep_for(300ms); };
  vyx::VyxDataPublisher publisher(log.get());
  publisher.SetBufferSize(65536, 8);
  const int published = publisher.RegisterPublisher(broker.Uri(), stream, false);
  Reader reader(log.get(), broker.Uri(), stream);
  zan::qor::test_hooks::before_connection_listeners = nullptr;
  ASSERT_EQ(published, 1);
  ASSERT_EQ(reader.registered, 1);

  // Longer than a re-registration's pause and the broker's refusals of a live publisher's second one.
  for (int id = 0; id < 30; ++id) {
    publisher.WriteData(id, Reader::Bytes(id, Reader::Length(id)), Reader::Meta(id));
    publisher.PublishData();
    ASSERT_TRUE(WaitUntil([&] { return reader.Ids().size() == static_cast<std::size_t>(id + 1); }, 5s))
        << "sample " << id << " did not arrive";
    std::this_thread::sleep_for(100ms);
  }
  std::vector<int> expected(30);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(reader.Ids(), expected);
  EXPECT_EQ(log.Count(INFO, "VyxDataPublisher: Reregister at Broker..."), 0);
  EXPECT_EQ(log.Count(INFO, "VyxDataSubscriber: Reregister at Broker..."), 0);
  EXPECT_EQ(reader.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(publisher.UnregisterPublisher(), 1);
}

// A wait check of the calling thread (a language binding's signal handling, Ctrl-C) that throws while a
// registration waits: while nobody listens at the broker's address, once the broker has taken the
// registering call (a publisher's is answered after the broker's waiting time of 1 s), and while a
// subscriber asks itself whether the remote broker it names answers, after the broker said it found no
// publisher there. The check's own exception leaves the call, nothing of the registration is left at the
// broker, and the object registers afterwards.
TEST_F(BrokerSession, AWaitCheckThatThrowsEndsARegistrationWhichLeavesNothingBehind) {
  struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
  };
  enum class Where { NothingListens, BrokerTookTheRegisteringCall, RemoteBrokerSilent };
  const struct {
    bool publishing;
    Where where;
    const char* name;
  } cases[] = {
      {true, Where::NothingListens, "publisher, nothing listens"},
      {true, Where::BrokerTookTheRegisteringCall, "publisher, the broker took the registering call"},
      {false, Where::NothingListens, "subscriber, nothing listens"},
      {false, Where::BrokerTookTheRegisteringCall, "subscriber, the broker took the registering call"},
      {false, Where::RemoteBrokerSilent, "subscriber, the remote broker it names does not answer"},
  };
  RealBroker broker(log.get());
  auto other = RegisteredPublisher(broker);  // the subscribers' stream
  const std::string nobody = "wsn.rr://127.0.0.1:" + std::to_string(vyx::test::FreePort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name =
        c.publishing ? stream + "p" + std::to_string(c.where == Where::NothingListens) : stream;
    auto publisher = std::make_unique<vyx::VyxDataPublisher>(log.get());
    publisher->SetBufferSize(1024, 4);
    auto subscriber = std::make_unique<vyx::VyxDataSubscriber>(log.get());
    const auto registration = [&](const std::string& uri, const std::string& remote) {
      return c.publishing ? publisher->RegisterPublisher(uri, name, false)
                          : subscriber->RegisterSubscriber(uri, name, remote, 2);
    };
    broker.manager->registering = false;
    broker.manager->remote_checked = false;
    {
      const auto start = std::chrono::steady_clock::now();
      zan::qor::util::WaitCheck interrupt([&] {
        const bool due = c.where == Where::NothingListens ? std::chrono::steady_clock::now() - start > 300ms
                         : c.where == Where::RemoteBrokerSilent ? broker.manager->remote_checked.load()
                                                                 : broker.manager->registering.load();
        if (due) {
          throw Stop();
        }
      });
      EXPECT_THROW(registration(c.where == Where::NothingListens ? nobody : broker.Uri(),
                                c.where == Where::RemoteBrokerSilent ? nobody : ""),
                   Stop);
    }
    EXPECT_EQ(broker.manager->CheckPublisherExists(name), !c.publishing);
    EXPECT_EQ(broker.manager->get_statistics(name).at(1), "0");  // subscribers
    ASSERT_EQ(registration(broker.Uri(), ""), 1);
    EXPECT_EQ(broker.manager->get_statistics(name).at(1), c.publishing ? "0" : "1");
    EXPECT_EQ(c.publishing ? publisher->UnregisterPublisher() : subscriber->UnregisterSubscriber(), 1);
  }
}

}  // namespace
