// The client library against a broker service whose answers the test chooses, served over the middleware,
// with real rings built by the tests and, for the subscriber, notifications the test publishes.
#include "FakeBroker.h"
#include "TestSupport.h"

#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"
#include "vyx/VyxStatisticsClient.h"

#include <zan/vyx/datatransfer/TopicTypes.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using vyx::test::CapturedLog;
using vyx::test::ConfigDir;
using vyx::test::FakeBroker;
using vyx::test::ServedBroker;
using vyx::test::WaitUntil;

constexpr int DEBUG = 1;
constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

template <class Base>
class Probe : public Base {
public:
  using Base::Base;
  using Base::heartbeat_running;
  using Base::reply_time;
};
using PublisherProbe = Probe<vyx::VyxDataPublisher>;

class SubscriberProbe : public Probe<vyx::VyxDataSubscriber> {
public:
  using Probe::Probe;
  using VyxDataSubscriber::accessor;
  using VyxDataSubscriber::InitializeNotificationSubscriber;
  using VyxDataSubscriber::notification_subscriber;
};

/// A ring segment built as a broker builds it; removed at the end.
class Ring {
public:
  Ring(const std::string& stream, int max_size, int slots)
      : name(Prefix() + std::to_string(counter++)) {
    // Segments under this process's id before its first ring were left by an earlier process of the same
    // id that was killed before it could remove them (a test out of time): a recycled id must not fail this
    // test.
    static std::once_flag stale;
    std::call_once(stale, [] {
      for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().rfind(Prefix(), 0) == 0) {
          std::error_code ec;
          std::filesystem::remove(entry.path(), ec);
        }
      }
    });
    Build(stream, max_size, slots);
  }
  ~Ring() { Remove(); }

  void Build(const std::string& stream, int max_size, int slots) {
    auto segment = vyx::CreateRingSegment(name, max_size, slots);
    vyx::BuildRing(*segment, stream, max_size, slots);
  }
  void Remove() { boost::interprocess::shared_memory_object::remove(name.c_str()); }

  std::string name;

private:
  static std::string Prefix() { return "vyx-test-" + std::to_string(::getpid()) + "-"; }
  static inline int counter = 0;
};

class FakeBrokerTest : public ::testing::Test {
protected:
  ConfigDir config;
  CapturedLog log;
  std::shared_ptr<FakeBroker> fake = std::make_shared<FakeBroker>();
  std::string stream = "fake" + std::to_string(::getpid());
};

TEST_F(FakeBrokerTest, PublisherRegistrationFailuresReturnTheirCodesAndLeaveNothingRunning) {
  ServedBroker broker(fake);
  const struct {
    bool permitted;
    int answer;
    int result;
    std::vector<std::string> errors;
  } table[] = {
      {false, 1, -1, {"VyxDataPublisher: Data stream identifier already in use!"}},
      {true, -2, -2,
       {"VyxDataPublisher: Error registering Publisher", "VyxDataPublisher: Not enough memory available!",
        "VyxDataPublisher: Max possible buffer size: 17"}},
      {true, -4, -4,
       {"VyxDataPublisher: Shared Memory file already exists. Shared Memory file path: /dev/shm/fake"}},
      {true, -9, -9, {"VyxDataPublisher: Error registering Publisher"}},
      // Accepted, but the broker names a segment that does not exist: taken back at the broker.
      {true, 1, -1, {"VyxDataPublisher: VyxMemoryAccessor not initialized"}},
  };
  fake->Set([&](auto& a) { a.shm_id = "vyx-test-missing-" + stream; });
  for (const auto& row : table) {
    fake->Set([&](auto& a) {
      a.permitted = row.permitted;
      a.register_publisher = row.answer;
    });
    const int unregistrations = fake->publisher_unregistrations;
    PublisherProbe publisher(log.get());
    publisher.SetBufferSize(4096, 4);
    EXPECT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), row.result) << row.answer;
    for (const auto& text : row.errors) {
      EXPECT_TRUE(log.Has(ERROR, text)) << text;
    }
    EXPECT_FALSE(publisher.heartbeat_running);
    EXPECT_EQ(fake->publisher_unregistrations - unregistrations, row.answer == 1 && row.permitted ? 1 : 0);
    EXPECT_EQ(publisher.UnregisterPublisher(), -1);  // nothing is left registered
  }
  EXPECT_TRUE(log.Has(INFO, "VyxDataPublisher: Broker URI: " + broker.Uri() + "/broker/Broker1"));
}

TEST_F(FakeBrokerTest, BrokerSegmentNamesThatAreNoSegmentNamesAreRefused) {
  ServedBroker broker(fake);
  for (const std::string bad : {"", "../../etc/passwd", "a/b"}) {
    fake->Set([&](auto& a) { a.shm_id = bad; });
    vyx::VyxDataPublisher publisher(log.get());
    publisher.SetBufferSize(4096, 4);
    EXPECT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), -1) << bad;
    EXPECT_TRUE(log.Has(ERROR, "VyxDataPublisher: invalid shared memory id from broker: " + bad)) << bad;

    vyx::VyxDataSubscriber subscriber(log.get());
    EXPECT_EQ(subscriber.RegisterSubscriber(broker.Uri(), stream, "", 5), -1) << bad;
    EXPECT_TRUE(log.Has(ERROR, "VyxDataSubscriber: invalid shared memory id from broker: " + bad)) << bad;
  }
  EXPECT_EQ(fake->publisher_unregistrations, 3);
  EXPECT_EQ(fake->subscriber_unregistrations, 3);
}

TEST_F(FakeBrokerTest, PublisherWritesCountsAndAnnouncesOnlyAcceptedSamples) {
  ServedBroker broker(fake);
  Ring ring(stream, 4096, 4);
  fake->Set([&](auto& a) { a.shm_id = ring.name; });
  PublisherProbe publisher(log.get());
  publisher.SetBufferSize(4096, 4);
  publisher.set_topic_id(1);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, true), 1);
  EXPECT_TRUE(publisher.get_connected_to_broker());
  EXPECT_TRUE(WaitUntil([&] { return fake->heartbeats >= 1; }));

  vyx::VyxMemoryAccessor reader(ring.name, stream, nullptr, 0, 1);
  ASSERT_TRUE(reader.get_is_initialized());
  std::atomic<int> announced{0};
  reader.DataAvailableSignal().connect([&] { ++announced; });

  const std::vector<unsigned char> data(4096, 7);
  const std::vector<unsigned char> meta(1024, 3);
  publisher.WriteData(5, data, meta);
  publisher.PublishData();
  EXPECT_EQ(fake->statistics_updates, 1);
  EXPECT_EQ(fake->last_statistics_length, 4096);
  EXPECT_EQ(fake->publishes, 1);

  // Refused by size (data, metadata, negative, null with a length): neither counted nor announced.
  publisher.WriteData(6, std::vector<unsigned char>(4097, 1), {});
  publisher.WriteData(7, data, std::vector<unsigned char>(1025, 1));
  publisher.WriteData(8, data.data(), -1, nullptr, 0);
  publisher.WriteData(9, nullptr, 10, nullptr, 0);
  publisher.PublishData();
  publisher.PublishData();  // nothing new either
  EXPECT_EQ(fake->statistics_updates, 1);
  EXPECT_EQ(fake->publishes, 1);
  EXPECT_TRUE(log.HasPrefix(ERROR, "VyxDataPublisher: sample 6 refused"));

  // Limits raised after the registration: the ring keeps those it was opened with and refuses the sample.
  publisher.SetBufferSize(8192, 4);
  publisher.WriteData(10, std::vector<unsigned char>(5000, 1), {});
  publisher.PublishData();
  EXPECT_EQ(fake->statistics_updates, 1);
  EXPECT_EQ(fake->publishes, 1);

  // The accepted sample is in the ring with its checksum and the topic identifier.
  reader.Reset();
  reader.StartReading();
  ASSERT_TRUE(WaitUntil([&] { return reader.get_data_available(); }));
  std::string id;
  unsigned int checksum = 0;
  int length = 0;
  long index = 0;
  unsigned long timestamp = 0;
  vyx::DataSample* raw = nullptr;
  reader.get_data_packet(&id, &checksum, &length, &index, &timestamp, &raw);
  std::unique_ptr<vyx::DataSample> sample(raw);
  ASSERT_TRUE(sample);
  EXPECT_NE(checksum, 0u);
  EXPECT_EQ(length, 4096);
  EXPECT_EQ(sample->sample_id, 5);
  EXPECT_EQ(sample->topic_id, 1);
  EXPECT_EQ(sample->data, data);
  EXPECT_EQ(sample->meta_data, meta);
  reader.StopReading();

  EXPECT_EQ(publisher.UnregisterPublisher(), 1);
  EXPECT_EQ(publisher.UnregisterPublisher(), -1);
  EXPECT_FALSE(publisher.heartbeat_running);
  const int beats = fake->heartbeats;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(fake->heartbeats, beats);
}

TEST_F(FakeBrokerTest, PublishTheBrokerDidNotTakeIsMadeByTheNextPublish) {
  ServedBroker broker(fake);
  Ring ring(stream, 64, 4);
  fake->Set([&](auto& a) { a.shm_id = ring.name; });
  vyx::VyxDataPublisher publisher(log.get());
  publisher.SetBufferSize(64, 4);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), 1);
  publisher.WriteData(1, std::vector<unsigned char>(64, 1), {});
  fake->Set([&](auto& a) { a.failing_publishes = 1; });
  publisher.PublishData();
  EXPECT_TRUE(log.Has(ERROR, "thrown in VyxDataPublisher: PublishData()"));
  EXPECT_EQ(fake->publishes, 0);
  publisher.PublishData();
  EXPECT_EQ(fake->publishes, 1);
  publisher.PublishData();  // announced now: nothing left
  EXPECT_EQ(fake->publishes, 1);
}

TEST_F(FakeBrokerTest, ReplyTimeIsLoweredBelowTheBrokersHeartbeatTimeout) {
  ServedBroker broker(fake);
  const struct {
    int heartbeat_timeout;
    int reply_time;
  } table[] = {{5, 4}, {7, 6}, {6, 5}, {1, 1}};
  for (const auto& row : table) {
    fake->Set([&](auto& a) {
      a.heartbeat_timeout = row.heartbeat_timeout;
      a.permitted = false;
    });
    CapturedLog own;
    PublisherProbe publisher(own.get());
    publisher.SetBufferSize(16, 2);
    publisher.RegisterPublisher(broker.Uri(), stream, false);
    EXPECT_EQ(publisher.reply_time, row.reply_time) << row.heartbeat_timeout;
    const bool lowered = row.heartbeat_timeout <= 6;
    EXPECT_EQ(own.Has(WARN, "heartbeat_timeout has to be greater than reply_time!"), lowered);
    if (lowered) {
      EXPECT_TRUE(own.Has(INFO, "heartbeat timeout [s]: " + std::to_string(row.heartbeat_timeout)));
      EXPECT_TRUE(own.Has(INFO, "new reply time [s]: " + std::to_string(row.reply_time)));
    }
  }
}

TEST_F(FakeBrokerTest, HeartbeatIntervalZeroRegistersWithoutHeartbeat) {
  ServedBroker broker(fake);
  Ring ring(stream, 64, 2);
  fake->Set([&](auto& a) {
    a.shm_id = ring.name;
    a.heartbeat_interval = 0;
  });
  PublisherProbe publisher(log.get());
  publisher.SetBufferSize(64, 2);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), 1);
  EXPECT_TRUE(log.Has(WARN, "VyxDataTransferLib: Heartbeat not activated!"));
  EXPECT_FALSE(publisher.heartbeat_running);
}

TEST_F(FakeBrokerTest, SubscriberRegistrationFailuresReturnTheirCodes) {
  ServedBroker broker(fake);
  const struct {
    bool exists;
    std::string remote;
    int answer;
    int result;
    int level;
    std::string text;
  } table[] = {
      {false, "", 1, -1, WARN, "VyxDataSubscriber: No local Publisher for this data stream exists"},
      // The remote broker (here the fake itself) answers, without a publisher of the stream.
      {false, broker.Uri(), 1, -1, WARN, "VyxDataSubscriber: No remote Publisher for this data stream exists"},
      {true, "", -3, -3, ERROR, "VyxDataSubscriber: Data stream identifier already in use!"},
      {true, "", -2, -2, ERROR, "VyxDataSubscriber: Not enough memory available!"},
      {true, "", -4, -4, ERROR, "VyxDataSubscriber: Shared Memory file already exists!"},
      {true, "", -1, -1, ERROR, "VyxDataSubscriber: Unhandled error code: -1"},
      {true, "", 1, -1, ERROR, "VyxDataSubscriber: VyxMemoryAccessor not initialized"},
  };
  fake->Set([&](auto& a) { a.shm_id = "vyx-test-missing-" + stream; });
  for (const auto& row : table) {
    fake->Set([&](auto& a) {
      a.publisher_exists = row.exists;
      a.remote_publisher_exists = row.exists;
      a.register_subscriber = row.answer;
    });
    const int registrations = fake->subscriber_registrations;
    const int unregistrations = fake->subscriber_unregistrations;
    SubscriberProbe subscriber(log.get());
    EXPECT_EQ(subscriber.RegisterSubscriber(broker.Uri(), stream, row.remote, 5), row.result) << row.text;
    EXPECT_TRUE(log.Has(row.level, row.text)) << row.text;
    EXPECT_EQ(fake->subscriber_registrations - registrations, row.exists ? 1 : 0) << row.text;
    // Only a registration the broker accepted is taken back.
    EXPECT_EQ(fake->subscriber_unregistrations - unregistrations, row.answer == 1 && row.exists ? 1 : 0);
    EXPECT_FALSE(subscriber.heartbeat_running);
  }
}

TEST_F(FakeBrokerTest, NotificationPortThatIsNoPortFailsTheRegistration) {
  ServedBroker broker(fake);
  Ring ring(stream, 64, 2);
  for (const int port : {-1, 0, 70000}) {
    fake->Set([&](auto& a) {
      a.shm_id = ring.name;
      a.notification_port = port;
    });
    SubscriberProbe subscriber(log.get());
    EXPECT_EQ(subscriber.RegisterSubscriber(broker.Uri(), stream, "", 5), -1) << port;
    EXPECT_TRUE(log.Has(ERROR, "VyxDataSubscriber: invalid notification port: " + std::to_string(port)));
    EXPECT_FALSE(subscriber.heartbeat_running);
    EXPECT_EQ(subscriber.ReadData(), nullptr);
  }
  EXPECT_EQ(fake->subscriber_unregistrations, 3);
}

TEST_F(FakeBrokerTest, StatisticsClientParsesTheListAndAbsorbsErrors) {
  ServedBroker broker(fake);
  fake->Set([&](auto& a) {
    a.statistics = {"2000", "3", "4"};
    a.streams = {"a", "b"};
  });
  vyx::VyxStatisticsClient client(log.get(), broker.Uri());
  EXPECT_TRUE(log.Has(DEBUG, "VyxStatisticsClient: Broker connection established"));
  const vyx::VyxStatistics s = client.GetStatistics(stream);
  EXPECT_EQ(s.num_subscribers, 3);
  EXPECT_EQ(s.total_samples, 4u);
  EXPECT_EQ(s.queue_capacity, 0);
  EXPECT_TRUE(log.Has(ERROR, "thrown in VyxStatisticsClient: get_statistics()"));
  EXPECT_EQ(client.GetRegisteredStreams(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(client.GetConnectedBrokers().empty());
  EXPECT_TRUE(log.Has(ERROR, "thrown in VyxStatisticsClient: GetConnectedBrokers()"));
  EXPECT_TRUE(log.HasPrefix(ERROR, "EXCEPTION: "));
}

}  // namespace

namespace {

/// Publishes notifications of one stream as a broker's consumer does.
class Notifier {
public:
  explicit Notifier(const std::string& stream) : port(vyx::test::FreePort()) {
    const network::uri uri("wsn.ps://*:" + std::to_string(port) + "/" + stream);
    auto qor = zan::qor::JexFactory::getQor(uri);
    publisher = qor->createPublisher<zan::vyx::datatransfer::NotificationSample>(
        uri, zan::qor::ps::qos::QoS::DEFAULT, qor->getDefaultProperties());
    sample = publisher->createDataEntity();
    sample->setData_stream_identifier(stream);
    instance = publisher->createInstancePublisher(sample);
  }

  void Send(int type) {
    sample->setNotification_type(static_cast<zan::vyx::datatransfer::NotificationType>(type));
    instance->publish(*sample, std::chrono::milliseconds(2000));
  }

  int port;

private:
  std::unique_ptr<zan::qor::ps::Publisher<zan::vyx::datatransfer::NotificationSample>> publisher;
  std::shared_ptr<zan::vyx::datatransfer::NotificationSample> sample;
  std::unique_ptr<zan::qor::ps::InstancePublisher<zan::vyx::datatransfer::NotificationSample>> instance;
};

/// A registered subscriber whose slot collects the sample ids it reads.
struct ReadingSubscriber {
  ReadingSubscriber(vyx::VyxLogger* logger, const std::string& uri, const std::string& stream) : subscriber(logger) {
    registered = subscriber.RegisterSubscriber(uri, stream, "", 2);
    if (registered == 1) {
      connection = subscriber.connect([this] {
        std::unique_ptr<vyx::DataSample> sample(subscriber.ReadData());
        std::lock_guard<std::mutex> lock(mutex);
        ids.push_back(sample ? sample->sample_id : -1);
      });
    }
  }
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }

  vyx::VyxDataSubscriber subscriber;
  int registered = 0;
  boost::signals2::connection connection;
  std::mutex mutex;
  std::vector<int> ids;
};

void Write(vyx::VyxMemoryAccessor& writer, int id) {
  const std::vector<unsigned char> data(64, static_cast<unsigned char>(id));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  writer.WriteData(-1, 2, id, data.data(), 64, nullptr, 0, static_cast<unsigned long>(now.count()));
}

/// The fake broker served, a ring of eight 64-byte slots with a writer, as the stream's publisher has one,
/// and the stream's notifications; the broker's answers name the ring and the notification port.
struct Stage {
  Stage(const std::shared_ptr<FakeBroker>& fake, const std::string& stream)
      : broker(fake), ring(stream, 64, 8), notifier(stream),
        writer(std::make_unique<vyx::VyxMemoryAccessor>(ring.name, stream, nullptr, 0, 10)) {
    writer->SetSizeConstraints(64, 1500);
    fake->Set([&](auto& a) {
      a.shm_id = ring.name;
      a.notification_port = notifier.port;
    });
  }
  /// Whether the subscriber's notification subscription receives: an unknown type changes nothing, and
  /// seeing it tells.
  bool Receiving(const CapturedLog& log) {
    return WaitUntil([&] {
      notifier.Send(7);
      return log.Has(WARN, "VyxDataSubscriber: unknown NotificationType received");
    });
  }
  /// Samples first .. first + count - 1, each written and then notified.
  void Publish(int first, int count) {
    for (int id = first; id < first + count; ++id) {
      Write(*writer, id);
      notifier.Send(0);
    }
  }

  ServedBroker broker;
  Ring ring;
  Notifier notifier;
  std::unique_ptr<vyx::VyxMemoryAccessor> writer;
};

}  // namespace

TEST_F(FakeBrokerTest, SubscriberFollowsEveryNotificationOfItsStream) {
  Stage stage(fake, stream);
  auto& [broker, ring, notifier, writer] = stage;
  ReadingSubscriber reading(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reading.registered, 1);
  EXPECT_TRUE(log.Has(DEBUG, "VyxDataSubscriber: notification_uri: wsn.ps://127.0.0.1:" +
                                 std::to_string(notifier.port) + "/" + stream));
  ASSERT_TRUE(stage.Receiving(log));

  stage.Publish(0, 3);
  ASSERT_TRUE(WaitUntil([&] { return reading.Ids().size() == 3; }));
  EXPECT_EQ(reading.Ids(), (std::vector<int>{0, 1, 2}));

  // The publisher leaves with two samples unread: both are still announced.
  Write(*writer, 3);
  Write(*writer, 4);
  notifier.Send(0);
  notifier.Send(0);
  notifier.Send(2);
  ASSERT_TRUE(WaitUntil([&] { return reading.Ids().size() == 5; }));
  // The samples are read on the reader's thread as soon as the first of the two announcements wakes it:
  // the departure is handled after them, and may come later than the reads.
  EXPECT_TRUE(WaitUntil([&] { return log.Has(INFO, "VyxDataSubscriber: PUB_UNREG notification received"); }));

  // Notifications are handled one after the other: once an unknown one has been seen, those sent before
  // it are done with.
  const auto handled = [&] {
    const int seen = log.Count(WARN, "VyxDataSubscriber: unknown NotificationType received");
    notifier.Send(7);
    return WaitUntil([&] { return log.Count(WARN, "VyxDataSubscriber: unknown NotificationType received") > seen; });
  };
  // The segment goes and comes back for a returning publisher: the ring is reopened and reading resumes.
  notifier.Send(3);
  ASSERT_TRUE(handled());
  EXPECT_TRUE(log.Has(DEBUG, "VyxDataSubscriber: SHM_DEL notification received"));
  ring.Remove();
  ring.Build(stream, 64, 8);
  writer->Reattach();
  notifier.Send(1);
  ASSERT_TRUE(handled());
  EXPECT_TRUE(log.Has(INFO, "VyxDataSubscriber: PUB_REG notification received"));
  Write(*writer, 10);
  notifier.Send(0);
  Write(*writer, 11);
  notifier.Send(0);
  ASSERT_TRUE(WaitUntil([&] { return reading.Ids().size() == 7; }));
  EXPECT_EQ(reading.Ids(), (std::vector<int>{0, 1, 2, 3, 4, 10, 11}));

  EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(fake->subscriber_unregistrations, 1);
  EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(fake->subscriber_unregistrations, 2);  // asked again while connected
}

TEST_F(FakeBrokerTest, ReleaseTheBrokerDidNotTakeIsReportedAsFailed) {
  Stage stage(fake, stream);
  ReadingSubscriber reading(log.get(), stage.broker.Uri(), stream);
  ASSERT_EQ(reading.registered, 1);
  fake->Set([&](auto& a) { a.failing_releases = 1; });
  EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), -1);
  EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), 1);  // asked again, and taken this time
  EXPECT_EQ(fake->subscriber_unregistrations, 2);
}

TEST_F(FakeBrokerTest, ClientsRegisterAgainWhenTheBrokerComesBack) {
  Stage stage(fake, stream);
  auto& [broker, ring, notifier, writer] = stage;
  PublisherProbe publisher(log.get());
  publisher.SetBufferSize(64, 8);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), 1);
  ReadingSubscriber reading(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reading.registered, 1);

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] {
    return log.Has(ERROR, "VyxDataPublisher: Broker connection aborted") &&
           log.Has(ERROR, "VyxDataSubscriber: Broker connection aborted");
  }));
  EXPECT_FALSE(publisher.get_connected_to_broker());
  const std::vector<unsigned char> data(64, 1);
  const int updates = fake->statistics_updates;
  publisher.WriteData(1, data, {});  // link down: nothing written, nothing reported
  EXPECT_EQ(fake->statistics_updates, updates);

  fake->Set([&](auto& a) { a.failing_registrations = 2; });
  broker.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return log.Has(INFO, "VyxDataPublisher: proceeding") && log.Has(INFO, "VyxDataSubscriber: proceeding");
  }, 40s));
  EXPECT_TRUE(log.Has(INFO, "VyxDataPublisher: Reregister at Broker..."));
  EXPECT_EQ(log.Count(ERROR, "VyxDataSubscriber: Error reregistering Subscriber, try again..."), 2);
  EXPECT_EQ(fake->publisher_registrations, 2);
  EXPECT_EQ(fake->LastPublishingUri(), "wsn.ps://*:1/fake");  // the URI the first registration got
  EXPECT_TRUE(publisher.heartbeat_running);

  // Samples flow again through the reattached rings.
  ASSERT_TRUE(stage.Receiving(log));
  const size_t before = reading.Ids().size();
  publisher.WriteData(42, data, {});
  notifier.Send(0);
  ASSERT_TRUE(WaitUntil([&] {
    const auto ids = reading.Ids();
    return std::find(ids.begin() + static_cast<long>(before), ids.end(), 42) != ids.end();
  }));
  EXPECT_EQ(publisher.UnregisterPublisher(), 1);
  EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), 1);
}

TEST_F(FakeBrokerTest, SubscriberGivesUpAfterTenRefusedRegistrationsAndUnregistersPromptly) {
  Stage stage(fake, stream);
  auto& [broker, ring, notifier, writer] = stage;
  ReadingSubscriber reading(log.get(), broker.Uri(), stream);
  ASSERT_EQ(reading.registered, 1);
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return log.Has(ERROR, "VyxDataSubscriber: Broker connection aborted"); }));
  fake->Set([&](auto& a) { a.failing_registrations = 1000; });
  broker.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return log.Has(ERROR,
                   "VyxDataSubscriber: Reregistration failed. Please check the publisher and restart the subscriber.");
  }, 40s));
  EXPECT_EQ(log.Count(ERROR, "VyxDataSubscriber: Error reregistering Subscriber, try again..."), 10);
  EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), 1);
}

TEST_F(FakeBrokerTest, NotificationSubscriptionThatTheMiddlewareRefusesIsAFailure) {
  Notifier notifier(stream);
  SubscriberProbe subscriber(log.get());
  ASSERT_TRUE(subscriber.InitializeNotificationSubscriber(stream, notifier.port));
  subscriber.notification_subscriber->close();  // its subscribeAsync throws from now on
  EXPECT_FALSE(subscriber.StartNotificationSubscription());
  EXPECT_TRUE(log.Has(ERROR, "thrown in VyxDataSubscriber: Subscribe()"));
  EXPECT_TRUE(log.Has(ERROR, "VyxDataSubscriber: notification subscription failed"));
}

TEST_F(FakeBrokerTest, SubscriberConnectingLateStartsFromTheNewestSample) {
  Stage stage(fake, stream);
  auto& [broker, ring, notifier, writer] = stage;
  std::mutex mutex;
  std::vector<int> ids;
  SubscriberProbe subscriber(log.get());
  ASSERT_EQ(subscriber.RegisterSubscriber(broker.Uri(), stream, "", 2), 1);
  ASSERT_TRUE(stage.Receiving(log));
  stage.Publish(0, 3);  // announced while the application has not connected its slot yet
  ASSERT_TRUE(WaitUntil([&] {
    return log.Count(DEBUG, "VyxDataSubscriber: NEW_DATA notification received") == 3 &&
           subscriber.accessor->get_number_of_unread_elements() == 0;
  }));

  boost::signals2::scoped_connection connection = subscriber.connect([&] {
    std::unique_ptr<vyx::DataSample> sample(subscriber.ReadData());
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(sample ? sample->sample_id : -1);
  });
  const auto read = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  };
  ASSERT_TRUE(WaitUntil([&] { return !read().empty(); }));
  stage.Publish(3, 2);
  ASSERT_TRUE(WaitUntil([&] { return read().size() >= 3; }));
  std::this_thread::sleep_for(100ms);  // nothing further may come
  EXPECT_EQ(read(), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(subscriber.UnregisterSubscriber(), 1);
}

// The client handed over belongs to the caller: a broker restart that it sees must not make the former
// owner register again through it (nor through nothing).
TEST_F(FakeBrokerTest, HandedOverBrokerClientIsNoLongerUsedByItsFormerOwner) {
  Stage stage(fake, stream);
  auto& [broker, ring, notifier, writer] = stage;
  PublisherProbe publisher(log.get());
  publisher.SetBufferSize(64, 8);
  ASSERT_EQ(publisher.RegisterPublisher(broker.Uri(), stream, false), 1);
  SubscriberProbe subscriber(log.get());
  ASSERT_EQ(subscriber.RegisterSubscriber(broker.Uri(), stream, "", 5), 1);

  std::vector<std::unique_ptr<zan::vyx::datatransfer::DataBrokerRegistrationSync>> clients;
  clients.push_back(publisher.GetBrokerClient());
  clients.push_back(subscriber.GetBrokerClient());
  EXPECT_FALSE(publisher.get_connected_to_broker());
  EXPECT_FALSE(publisher.heartbeat_running);
  EXPECT_FALSE(subscriber.heartbeat_running);
  std::atomic<int> downs{0};
  std::atomic<int> ups{0};
  std::vector<zan::qor::rr::ListenerRegistration> listeners;
  for (auto& client : clients) {
    ASSERT_TRUE(client);
    listeners.push_back(client->registerConnectionListener([&](bool up) { ++(up ? ups : downs); }));
  }

  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return downs == 2; }));
  broker.Start();
  ASSERT_TRUE(WaitUntil([&] { return ups == 2; }, 40s));
  for (auto& client : clients) {
    EXPECT_TRUE(client->CheckPublisherExists(stream));  // the caller's to use
  }
  std::this_thread::sleep_for(1s);  // a re-registration would have started by now
  EXPECT_EQ(fake->publisher_registrations, 1);
  EXPECT_EQ(fake->subscriber_registrations, 1);
  EXPECT_FALSE(log.Has(INFO, "VyxDataPublisher: Reregister at Broker..."));
  EXPECT_FALSE(log.Has(INFO, "VyxDataSubscriber: Reregister at Broker..."));
  listeners.clear();
  clients.clear();  // before the former owners go: they must not touch the clients any more
}

namespace {

/// The fake broker, noting when each subscriber registration arrives and which stream each release names;
/// a registration may throw (a broker that cannot make the stream's notifier).
class RecordingBroker : public FakeBroker {
public:
  int32_t RegisterSubscriber(const std::string& uuid, const std::string& stream, const std::string& remote,
                             int32_t latency, int32_t deadline) override {
    {
      std::lock_guard<std::mutex> lock(times_mutex);
      times.push_back(std::chrono::steady_clock::now());
      if (throwing) {
        throw std::runtime_error("invalid URI: \"wsn.ps://*:-1/" + stream + "\"");
      }
    }
    return FakeBroker::RegisterSubscriber(uuid, stream, remote, latency, deadline);
  }
  int32_t UnregisterSubscriber(const std::string& stream, const std::string& uuid) override {
    {
      std::lock_guard<std::mutex> lock(times_mutex);
      released.push_back(stream);
    }
    return FakeBroker::UnregisterSubscriber(stream, uuid);
  }
  int32_t UnregisterPublisher(const std::string& stream) override {
    {
      std::lock_guard<std::mutex> lock(times_mutex);
      released.push_back(stream);
    }
    return FakeBroker::UnregisterPublisher(stream);
  }
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(times_mutex);
    return times;
  }
  std::vector<std::string> Released() {
    std::lock_guard<std::mutex> lock(times_mutex);
    return released;
  }

  std::atomic<bool> throwing{false};

private:
  std::mutex times_mutex;
  std::vector<std::chrono::steady_clock::time_point> times;  // guarded by times_mutex
  std::vector<std::string> released;                         // guarded by times_mutex
};

}  // namespace

// However an attempt to register again fails, the next one waits its second: a broker that fails every
// registration at once must not see the ten attempts come within a few milliseconds.
TEST_F(FakeBrokerTest, FailedReregistrationAttemptsAreSpacedWhateverMadeThemFail) {
  const struct {
    std::string why;
    bool throwing;
    int port;  // of the stream's notifications once the broker is back
  } table[] = {
      {"registration throws", true, 0},
      {"registration taken without a notification port", false, -1},
      {"registration refused", false, 0},
  };
  for (const auto& row : table) {
    auto clock = std::make_shared<RecordingBroker>();
    Stage stage(clock, stream);
    ReadingSubscriber reading(log.get(), stage.broker.Uri(), stream);
    ASSERT_EQ(reading.registered, 1) << row.why;
    const int aborted = log.Count(ERROR, "VyxDataSubscriber: Broker connection aborted");
    stage.broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return log.Count(ERROR, "VyxDataSubscriber: Broker connection aborted") > aborted; }));
    clock->throwing = row.throwing;
    clock->Set([&](auto& a) {
      if (row.port != 0) {
        a.notification_port = row.port;
      }
      if (!row.throwing && row.port == 0) {
        a.failing_registrations = 1000;
      }
    });
    stage.broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return clock->Times().size() >= 4; }, 40s)) << row.why;
    const auto times = clock->Times();  // the first registration, then the attempts after the restart
    for (std::size_t i = 2; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], 900ms) << row.why << ", attempt " << i;
    }
    EXPECT_EQ(reading.subscriber.UnregisterSubscriber(), 1) << row.why;
  }
}

// A release the broker did not take is made before the same object registers at that broker again (there,
// the heartbeats of the new registration would keep the old one alive), for the stream that was released,
// whatever a registration that failed early did in between.
TEST_F(FakeBrokerTest, ReleaseTheBrokerDidNotTakeIsMadeBeforeRegisteringThereAgain) {
  auto recording = std::make_shared<RecordingBroker>();
  Stage stage(recording, stream);
  Ring other(stream + "b", 64, 8);
  Notifier other_notifier(stream + "b");
  SubscriberProbe subscriber(log.get());
  ASSERT_EQ(subscriber.RegisterSubscriber(stage.broker.Uri(), stream, "", 2), 1);
  recording->Set([&](auto& a) { a.failing_releases = 1; });
  EXPECT_EQ(subscriber.UnregisterSubscriber(), -1);
  EXPECT_EQ(subscriber.RegisterSubscriber(stage.broker.Uri() + "/elsewhere", stream + "x", "", 2), -1);

  recording->Set([&](auto& a) {
    a.shm_id = other.name;
    a.notification_port = other_notifier.port;
  });
  ASSERT_EQ(subscriber.RegisterSubscriber(stage.broker.Uri(), stream + "b", "", 2), 1);
  EXPECT_EQ(recording->Released(), (std::vector<std::string>{stream, stream}));
  EXPECT_EQ(subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(recording->Released().back(), stream + "b");
}

// The publisher's twin, with a difference: the broker releases a publisher by stream name alone, so a
// release lost with the broker link is never made later, when the name may be another publisher's. Whatever
// the publisher does next (release again, register that stream or another at that broker, end), the broker
// sees no release of that stream; a release again answers 1 once the broker holds no registration of it.
TEST_F(FakeBrokerTest, PublisherReleaseLostWithTheLinkIsNeverMadeLaterByStreamName) {
  auto recording = std::make_shared<RecordingBroker>();
  Stage stage(recording, stream);
  Ring other(stream + "b", 64, 8);
  auto publisher = std::make_unique<PublisherProbe>(log.get());
  publisher->SetBufferSize(64, 8);
  const auto release_lost = [&] {
    const int aborted = log.Count(ERROR, "VyxDataPublisher: Broker connection aborted");
    stage.broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return log.Count(ERROR, "VyxDataPublisher: Broker connection aborted") > aborted; }));
    EXPECT_EQ(publisher->UnregisterPublisher(), -1);
    stage.broker.Start();
  };

  ASSERT_EQ(publisher->RegisterPublisher(stage.broker.Uri(), stream, false), 1);
  release_lost();
  // Held under the name, whoever's the registration is.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(publisher->UnregisterPublisher(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  recording->Set([&](auto& a) { a.publisher_exists = false; });
  EXPECT_TRUE(WaitUntil([&] { return publisher->UnregisterPublisher() == 1; }));
  EXPECT_EQ(publisher->UnregisterPublisher(), -1);  // nothing left to release
  recording->Set([&](auto& a) {
    a.publisher_exists = true;
    a.shm_id = other.name;
  });
  ASSERT_EQ(publisher->RegisterPublisher(stage.broker.Uri(), stream + "b", false), 1);
  EXPECT_EQ(recording->Released(), std::vector<std::string>{});

  release_lost();
  recording->Set([&](auto& a) { a.shm_id = stage.ring.name; });
  ASSERT_EQ(publisher->RegisterPublisher(stage.broker.Uri(), stream, false), 1);
  EXPECT_EQ(recording->Released(), std::vector<std::string>{});
  release_lost();
  publisher.reset();
  EXPECT_EQ(recording->Released(), std::vector<std::string>{});
}
