#include "BrokerFixture.h"
#include "FreePort.h"

#include "vyx/VyxLogger.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"
#include "vyx/testing/CaptureAppender.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <log4cplus/logger.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>

namespace {

using namespace vyx::test;
using vyx::VyxConnectionManager;
using zan::vyx::datatransfer::NEW_DATA;
using zan::vyx::datatransfer::PUB_REG;
using zan::vyx::datatransfer::PUB_UNREG;
using zan::vyx::datatransfer::SHM_DEL;

// Limit for something to arrive: generous, since waits end as soon as it does (sanitizer builds are slow).
constexpr auto kArrival = std::chrono::seconds(10);

std::string HostName() {
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  return host;
}

// A registered publisher of the stream, one local subscriber and a recorder of its notifications.
std::unique_ptr<NotificationRecorder> PublishedAndSubscribed(VyxConnectionManager& cm, const std::string& stream) {
  EXPECT_EQ(cm.RegisterPublisher(stream, 10000, 10, 1024, 4, false, ""), 1);
  EXPECT_EQ(cm.RegisterSubscriber("u1", stream, "", 10000, 10), 1);
  auto notices = std::make_unique<NotificationRecorder>(NotificationUri(cm.get_notification_port(stream), stream));
  return notices;
}

TEST(ConnectionManagerConfig, IniValuesAndRangeResets) {
  struct Case {
    const char* file;  // section body, or the whole file when raw; nullptr: no file
    int shm, waiting, reply, interval, timeout;
    bool raw = false;
  };
  const Case cases[] = {
      {nullptr, 10, 1000, 6, 1, 10},
      {"shm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=0\nheartbeat_timeout=3\n", 2, 1000, 2, 0,
       3},
      {"shm_timeout=5\nwaiting_time=1500\nreply_time=4\nheartbeat_interval=-1\nheartbeat_timeout=8\n", 5, 1500, 4, 1,
       8},
      {"shm_timeout=5\nwaiting_time=1000\nreply_time=12\nheartbeat_interval=0\nheartbeat_timeout=10\n", 5, 1000, 6,
       0, 10},
      {"shm_timeout=1\nwaiting_time=1000\nreply_time=4\nheartbeat_interval=0\nheartbeat_timeout=2\n", 10, 1000, 4, 0,
       10},
      {"shm_timeout=3\nwaiting_time=999\nreply_time=1\nheartbeat_interval=0\nheartbeat_timeout=9\n", 3, 1000, 6, 0,
       9},
      {"shm_timeout=3\nwaiting_time=1000\nreply_time=5\nheartbeat_interval=0\nheartbeat_timeout=5\n", 3, 1000, 6, 0,
       10},
      {"not an ini file [\n", 10, 1000, 6, 1, 10, true},
  };
  CapturedLogger captured("ConnectionManagerIni");
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = (dir.path() / "databroker.ini").string();
    if (c.file != nullptr) {
      path = dir.Write("databroker.ini", c.raw ? std::string(c.file) : BrokerIni(c.file));
    }
    const std::size_t before = captured.capture->events().size();
    VyxConnectionManager manager(nullptr, &captured.logger, "wsn.rr://*:5001/broker", path);
    // A missing file is said to be missing, with its path; one that does not parse, as such.
    const auto events = captured.capture->events();
    const auto warned = [&](const std::string& text) {
      return std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), [&](const auto& e) {
        return e.level == log4cplus::WARN_LOG_LEVEL && e.message.ends_with(text);
      });
    };
    EXPECT_EQ(warned("No ini file found at " + path + ". Using default values!"), c.file == nullptr ? 1 : 0);
    EXPECT_EQ(warned("Error parsing ini file. Using default values!"), c.raw ? 1 : 0) << (c.file ? c.file : "");
    EXPECT_EQ(manager.get_shm_timeout(), c.shm) << (c.file ? c.file : "no file");
    EXPECT_EQ(manager.get_waiting_time(), c.waiting) << (c.file ? c.file : "no file");
    EXPECT_EQ(manager.get_reply_time(), c.reply) << (c.file ? c.file : "no file");
    EXPECT_EQ(manager.get_heartbeat_interval(), c.interval) << (c.file ? c.file : "no file");
    EXPECT_EQ(manager.get_heartbeat_timeout(), c.timeout) << (c.file ? c.file : "no file");
  }
}

TEST(ConnectionManagerConfig, FileWithoutAKeyOrWithABadValueStopsConstruction) {
  for (const char* body : {"shm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=0\n",
                           "shm_timeout=x\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=0\nheartbeat_timeout=3\n"}) {
    TempDir dir;
    const std::string path = dir.Write("databroker.ini", BrokerIni(body));
    EXPECT_THROW(VyxConnectionManager(nullptr, nullptr, "wsn.rr://*:5001/broker", path),
                 boost::property_tree::ptree_error)
        << body;
  }
}

// The port range is read with the other settings when the broker starts: a databroker.ini changed or broken
// while it serves fails none of its registrations.
TEST(ConnectionManagerConfig, PortRangeIsReadOnceAtStart) {
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  broker.dir.Write("databroker.ini", BrokerIni("shm_timeout=2\n"));
  EXPECT_EQ(cm.RegisterPublisher("cam", 10000, 10, 1024, 2, false, ""), 1);
  EXPECT_EQ(cm.RegisterSubscriber("u1", "cam", "", 10000, 10), 1);
  for (const int port : {int{network::uri(cm.get_publishing_uri("cam")).port_number()},
                         int{cm.get_notification_port("cam")}}) {
    EXPECT_GE(port, PortBase());
    EXPECT_LE(port, PortBase() + 18);
  }
}

TEST(ConnectionManagerConfig, BrokerUriCarriesTheHostName) {
  const std::string host = HostName();
  struct Case {
    std::string uri;
    std::string expected;
  };
  const Case cases[] = {
      {"wsn.rr://*:5001/broker", "wsn.rr://" + host + ":5001/broker"},
      {"wsn.rr://elsewhere:5001/broker", "wsn.rr://" + host + ":5001/broker"},
      {"wsn.rr://elsewhere/broker", "wsn.rr://elsewhere/broker"},
      {"no-uri", "no-uri"},
  };
  for (const Case& c : cases) {
    VyxConnectionManager manager(nullptr, c.uri, "");
    EXPECT_EQ(manager.get_broker_uri(), c.expected);
  }
}

TEST(ConnectionManager, StatisticsListFormat) {
  vyx::VyxStatistics record;
  EXPECT_EQ(VyxConnectionManager::StatisticsList(record, 0),
            (std::vector<std::string>{"0", "0", "0", "0", "0", "0", ""}));
  record.last_received = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  record.total_samples = UINT64_MAX;
  record.total_bytes = 300;
  record.total_latency = 15;
  record.queue_capacity = -1;
  record.originating_broker = "wsn.rr://h:5001/broker";
  EXPECT_EQ(VyxConnectionManager::StatisticsList(record, 2),
            (std::vector<std::string>{"1700000000123", "2", "18446744073709551615", "300", "15", "-1",
                                      "wsn.rr://h:5001/broker"}));
}

TEST(ConnectionManager, UnknownStreamsAndBadInputCreateNothingAndLeaveTheBrokerServing) {
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  const std::string bad_ids[] = {"", std::string(300, 'a'), "../x", "a/b", std::string("x\0y", 3), "cam:1",
                                 "unknown"};
  for (const std::string& id : bad_ids) {
    const bool unknown = id == "unknown";
    EXPECT_EQ(cm.RegisterPublisher(id, 10000, 10, 1024, 2, false, ""), unknown ? 1 : -1);
    if (unknown) {
      continue;  // a valid name; the remaining checks are for bad ones
    }
    EXPECT_EQ(cm.UnregisterPublisher(id), -1);
    EXPECT_NO_THROW(cm.PublishData(id));
    EXPECT_NO_THROW(cm.UpdateHeartbeat(id));
    EXPECT_NO_THROW(cm.UpdateStatistics(id, 100, 0));
    EXPECT_EQ(cm.RegisterSubscriber("u1", id, "", 10000, 10), -1);
    EXPECT_EQ(cm.RegisterSubscriber("u1", id, "wsn.rr://h:5002/broker/Broker1", 10000, 10), -1);
    EXPECT_EQ(cm.RegisterRemoteSubscriber("wsn.rr://h:5002/broker", "u1", id, 10000, 10), -1);
    EXPECT_EQ(cm.UnregisterSubscriber(id, "u1"), -1);
    EXPECT_EQ(cm.get_max_data_sample_size(id), -1);
    EXPECT_EQ(cm.get_number_of_samples(id), -1);
    EXPECT_EQ(cm.get_publishing_uri(id), "");
    EXPECT_EQ(cm.get_notification_port(id), -1);
    EXPECT_EQ(cm.get_statistics(id), (std::vector<std::string>{"0", "0", "0", "0", "0", "0", ""}));
    EXPECT_FALSE(cm.get_compute_checksum(id));
    EXPECT_EQ(cm.get_shm_id(id), "");
    EXPECT_EQ(cm.get_shm_full_path(id), "");
    EXPECT_FALSE(cm.CheckPubRegistrationPermitted(id));
    EXPECT_FALSE(cm.CheckPublisherExists(id));
    EXPECT_FALSE(cm.CheckRemotePublisherExists("wsn.rr://h:5002/broker/Broker1", id));
  }
  for (int size : {0, -1, INT_MIN, -1500}) {
    EXPECT_EQ(cm.RegisterPublisher("cam", 10000, 10, size, 2, false, ""), -1);
    EXPECT_EQ(cm.GetMaxPossibleBufferSize(size), 0);
  }
  EXPECT_EQ(cm.RegisterPublisher("cam", 10000, 10, 1024, 0, false, ""), -1);
  EXPECT_EQ(cm.RegisterPublisher("cam", 10000, 10, INT_MAX, INT_MAX, false, ""), -2);
  EXPECT_EQ(cm.RegisterPublisher("cam", 10000, 10, 1024, 2, false, "tcp://*:1/cam"), -1);
  EXPECT_EQ(cm.RegisterPublisher("cam", 10000, 10, 1024, 2, false, "wsn.ps://*:1/other"), -1);
  EXPECT_EQ(cm.RegisterSubscriber("", "unknown", "", 10000, 10), -1);
  EXPECT_EQ(cm.RegisterRemoteSubscriber("", "r1", "unknown", 10000, 10), -1);

  // Only the one valid registration made a segment and a record, and the broker still works.
  EXPECT_EQ(broker.Segments(), (std::vector<std::string>{"vyx-" + broker.port + "_unknown"}));
  EXPECT_TRUE(cm.CheckPublisherExists("unknown"));
  EXPECT_EQ(cm.GetRegisteredStreams(), (std::vector<std::string>{"unknown"}));
  EXPECT_EQ(cm.get_statistics("unknown")[2], "0");  // no statistics call of a bad name counted there
  EXPECT_TRUE(cm.GetConnectedBrokers().empty());
  cm.UpdateStatistics("unknown", 100, 0);
  EXPECT_EQ(cm.get_statistics("unknown")[2], "1");
}

// Listening sockets on four consecutive ports of the test of all IPv4 interfaces, for the life of the
// object: a notification port range with no free port.
class HeldPortRange {
public:
  HeldPortRange() : first(vyx::test::FreePorts(4)) {
    for (int port = first; port < first + 4; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      address.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
  }
  ~HeldPortRange() { Release(); }
  HeldPortRange(const HeldPortRange&) = delete;
  HeldPortRange& operator=(const HeldPortRange&) = delete;

  bool Held() const { return fds.size() == 4; }
  void Release() {
    for (const int fd : fds) {
      ::close(fd);
    }
    fds.clear();
  }

  int first = 0;

private:
  std::vector<int> fds;
};

TEST(ConnectionManager, PublisherTheBrokerCannotCreateFailsTheRegistrationAndLeavesNothing) {
  VYX_REQUIRE_MAPPING();
  HeldPortRange held;
  ASSERT_TRUE(held.Held());
  BrokerFixture broker(BrokerIni("shm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=0\n"
                                 "heartbeat_timeout=3\nmin_port=" + std::to_string(held.first) +
                                 "\nmax_port=" + std::to_string(held.first + 3) + "\n"));
  VyxConnectionManager& cm = *broker.manager;
  const std::string in_use = "wsn.ps://*:" + std::to_string(held.first) + "/camera1";

  // The endpoint given, and with it every free one of the range, cannot be bound.
  for (const std::string& uri : {std::string("wsn.ps://*:99999/camera1"), std::string("wsn.ps://*:0/camera1"), in_use}) {
    EXPECT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, uri), -1) << uri;
    EXPECT_FALSE(cm.CheckPublisherExists("camera1")) << uri;
    EXPECT_EQ(cm.get_publishing_uri("camera1"), "") << uri;  // nothing an importing broker could be sent
    EXPECT_TRUE(cm.GetRegisteredStreams().empty()) << uri;
    EXPECT_FALSE(broker.SegmentExists("camera1")) << uri;
    EXPECT_EQ(cm.get_number_of_samples("camera1"), -1) << uri;
  }
}

// A publisher registering again with the endpoint of its first registration, which another socket has
// taken meanwhile, gets a free one as at a first registration.
TEST(ConnectionManager, PublishingUriThatIsTakenIsReplacedByAFreeOne) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  ListeningSocket held;
  ASSERT_NE(held.port, 0);
  const std::string in_use = "wsn.ps://*:" + std::to_string(held.port) + "/camera1";
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, in_use), 1);
  const std::string uri = cm.get_publishing_uri("camera1");
  EXPECT_EQ(uri.rfind("wsn.ps://*:", 0), 0u);
  EXPECT_NE(uri, in_use);
}

TEST(ConnectionManager, TextsFromPeersReachTheLogBoundedAndOnOneLine) {
  VYX_REQUIRE_MAPPING();
  CapturedLogger captured("ConnectionManagerPeerTexts");
  auto* capture = captured.capture;
  BrokerFixture broker(ShortTimesIni(), &captured.logger);
  VyxConnectionManager& cm = *broker.manager;

  const std::string huge(1 << 20, 'x');
  const std::string forged = "u1\n2026-01-01 00:00:00 ERROR forged line\r\x1b[2J";
  EXPECT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, "wsn.ps://*:5100/" + huge), -1);
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  EXPECT_EQ(cm.RegisterSubscriber(forged, "camera1", "", 10000, 10), 1);
  EXPECT_EQ(cm.UnregisterSubscriber("camera1", forged), 1);
  EXPECT_EQ(cm.RegisterSubscriber("u2", "camera2", "wsn.rr://h:1/" + huge + "\n", 10000, 10), -1);
  EXPECT_FALSE(cm.CheckRemotePublisherExists("bogus://h:1/\n" + huge, "camera2"));

  const auto events = capture->events();
  ASSERT_FALSE(events.empty());
  bool uuid_seen = false;
  for (const auto& event : events) {
    EXPECT_LE(event.message.size(), 1024u) << event.message.substr(0, 100);
    EXPECT_EQ(std::count_if(event.message.begin(), event.message.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
              0)
        << event.message.substr(0, 300);
    uuid_seen = uuid_seen || event.message.find("u1\\x0a2026") != std::string::npos;
  }
  EXPECT_TRUE(uuid_seen);  // the identifier is still there, escaped
  EXPECT_EQ(cm.UnregisterPublisher("camera1"), 1);
}

TEST(ConnectionManager, NameTakenOnDiskGivesMinusFour) {
  BrokerFixture broker;
  ASSERT_TRUE(std::filesystem::create_directory("/dev/shm/vyx-" + broker.port + "_held"));
  EXPECT_EQ(broker.manager->RegisterPublisher("held", 10000, 10, 1024, 2, false, ""), -4);
  EXPECT_FALSE(broker.manager->CheckPublisherExists("held"));
}

TEST(ConnectionManager, PublisherRegistrationAndItsQueries) {
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  EXPECT_TRUE(cm.CheckPubRegistrationPermitted("camera1"));
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 4096, 20, true, ""), 1);

  EXPECT_TRUE(broker.SegmentExists("camera1"));
  EXPECT_EQ(cm.get_shm_id("camera1"), "vyx-" + broker.port + "_camera1");
  EXPECT_EQ(cm.get_shm_full_path("camera1"), "/dev/shm/vyx-" + broker.port + "_camera1");
  EXPECT_EQ(cm.get_max_data_sample_size("camera1"), 4096);
  EXPECT_EQ(cm.get_number_of_samples("camera1"), 20);
  EXPECT_TRUE(cm.get_compute_checksum("camera1"));
  EXPECT_TRUE(cm.CheckPublisherExists("camera1"));
  EXPECT_FALSE(cm.CheckPubRegistrationPermitted("camera1"));  // supervision off: never again while registered
  EXPECT_EQ(cm.get_publishing_uri("camera1").rfind("wsn.ps://*:", 0), 0u);
  EXPECT_EQ(cm.GetRegisteredStreams(), (std::vector<std::string>{"camera1"}));
  EXPECT_EQ(cm.get_statistics("camera1"),
            (std::vector<std::string>{"0", "0", "0", "0", "0", "20", cm.get_broker_uri()}));

  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < 3; ++i) {
    cm.UpdateStatistics("camera1", 100, now_ms - 5);
  }
  const auto stats = cm.get_statistics("camera1");
  EXPECT_EQ(stats[2], "3");
  EXPECT_EQ(stats[3], "300");
  EXPECT_GE(std::stoull(stats[4]), 15u);
  EXPECT_GE(std::stoull(stats[0]), now_ms);

  // A stream produced here is not imported under the same name.
  EXPECT_EQ(cm.RegisterSubscriber("u1", "camera1", "wsn.rr://h:5002/broker/Broker1", 10000, 10), -3);
}

TEST(ConnectionManager, SubscribersShareOneConsumerThatGoesWithTheLast) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  EXPECT_EQ(cm.RegisterSubscriber("u1", "camera1", "", 10000, 10), -1);  // no publisher yet
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(cm.RegisterSubscriber("u1", "camera1", "", 10000, 10), 1);
  const int port = cm.get_notification_port("camera1");
  EXPECT_GT(port, 0);
  ASSERT_EQ(cm.RegisterSubscriber("u2", "camera1", "", 10000, 10), 1);
  EXPECT_EQ(cm.get_notification_port("camera1"), port);
  EXPECT_EQ(cm.get_statistics("camera1")[1], "2");

  ASSERT_EQ(cm.RegisterRemoteSubscriber("wsn.rr://b:5002/broker", "r1", "camera1", 10000, 10), 1);
  ASSERT_EQ(cm.RegisterRemoteSubscriber("wsn.rr://a:5003/broker", "r2", "camera1", 10000, 10), 1);
  ASSERT_EQ(cm.RegisterRemoteSubscriber("wsn.rr://b:5002/broker", "r3", "camera1", 10000, 10), 1);
  EXPECT_EQ(cm.GetConnectedBrokers(),
            (std::vector<std::string>{"wsn.rr://a:5003/broker", "wsn.rr://b:5002/broker"}));

  for (const char* uuid : {"u1", "r1", "r2", "r3", "nobody"}) {
    EXPECT_EQ(cm.UnregisterSubscriber("camera1", uuid), 1);
  }
  EXPECT_EQ(cm.get_notification_port("camera1"), port);
  EXPECT_TRUE(cm.GetConnectedBrokers().empty());
  EXPECT_EQ(cm.UnregisterSubscriber("camera1", "u2"), 1);
  EXPECT_EQ(cm.get_notification_port("camera1"), -1);
  EXPECT_TRUE(broker.SegmentExists("camera1"));  // the publisher's segment is not the subscribers'
  EXPECT_EQ(cm.UnregisterSubscriber("camera1", "u2"), 1);
}

TEST(ConnectionManager, ReleaseWithoutSubscribersDeletesTheSegmentAtOnce) {
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  cm.UpdateStatistics("camera1", 10, 0);
  ASSERT_EQ(cm.UnregisterPublisher("camera1"), 1);
  EXPECT_FALSE(cm.CheckPublisherExists("camera1"));
  EXPECT_TRUE(WaitUntil([&] { return !broker.SegmentExists("camera1"); }, kArrival));
  EXPECT_EQ(cm.get_number_of_samples("camera1"), -1);
  EXPECT_EQ(cm.get_statistics("camera1")[2], "0");
  EXPECT_TRUE(cm.CheckPubRegistrationPermitted("camera1"));
  EXPECT_TRUE(cm.GetRegisteredStreams().empty());
}

TEST(ConnectionManager, SegmentOutlivesItsPublisherUntilTheTimeOutWhileSubscribed) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(/*heartbeat_interval=*/0, /*shm_timeout=*/3));
  VyxConnectionManager& cm = *broker.manager;
  auto notices = PublishedAndSubscribed(cm, "camera1");

  ASSERT_EQ(cm.UnregisterPublisher("camera1"), 1);
  EXPECT_EQ(Types(notices->WaitFor(1, kArrival)), (std::vector<int>{PUB_UNREG}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(broker.SegmentExists("camera1"));
  EXPECT_EQ(cm.GetRegisteredStreams(), (std::vector<std::string>{"camera1"}));  // the consumer stays

  EXPECT_EQ(Types(notices->WaitFor(2, kArrival)), (std::vector<int>{PUB_UNREG, SHM_DEL}));
  EXPECT_TRUE(WaitUntil([&] { return !broker.SegmentExists("camera1"); }, kArrival));
}

TEST(ConnectionManager, PublisherBackWithinTheTimeOutKeepsItsSegment) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  auto notices = PublishedAndSubscribed(cm, "camera1");
  cm.UpdateStatistics("camera1", 10, 0);
  {
    vyx::VyxMemoryAccessor writer(cm.get_shm_id("camera1"), "camera1", nullptr, 0, 10);
    writer.SetSizeConstraints(1024, 1500);
    const unsigned char byte = 42;
    writer.WriteData(-1, 0, 1, &byte, 1, &byte, 1, 0);
  }

  ASSERT_EQ(cm.UnregisterPublisher("camera1"), 1);
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  EXPECT_EQ(Types(notices->WaitFor(2, kArrival)), (std::vector<int>{PUB_UNREG, PUB_REG}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the time-out
  EXPECT_EQ(Types(notices->Received()), (std::vector<int>{PUB_UNREG, PUB_REG}));
  ASSERT_TRUE(broker.SegmentExists("camera1"));
  boost::interprocess::managed_shared_memory view(boost::interprocess::open_only, cm.get_shm_id("camera1").c_str());
  EXPECT_EQ(view.find<vyx::SharedWriterIndex>("WriterIndex").first->load(), 1);  // same ring, same content
  EXPECT_EQ(cm.get_statistics("camera1")[2], "1");

  // Other dimensions: the subscribers drop the old segment, statistics start again.
  ASSERT_EQ(cm.UnregisterPublisher("camera1"), 1);
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 2048, 4, false, ""), 1);
  EXPECT_EQ(Types(notices->WaitFor(5, kArrival)), (std::vector<int>{PUB_UNREG, PUB_REG, PUB_UNREG, SHM_DEL, PUB_REG}));
  EXPECT_EQ(cm.get_max_data_sample_size("camera1"), 2048);
  EXPECT_EQ(cm.get_statistics("camera1")[2], "0");
}

// A publisher that missed heartbeats and registers again late in the time-out is alive: supervision keeps it,
// and the producer made for it, while the registration runs (a second here) and until its next heartbeat is due.
TEST(ConnectionManager, PublisherRegisteringAgainLateInTheTimeOutIsKeptUntilItsNextHeartbeatIsDue) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(/*heartbeat_interval=*/1));  // time-out 3 s
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // its client's heartbeat comes an interval after
  EXPECT_TRUE(cm.CheckPublisherExists("camera1"));
  EXPECT_FALSE(cm.get_publishing_uri("camera1").empty());
}

// Attempts to register again that fail are no sign of life: a publisher that died while its client retries
// with sizes the broker refuses is still dropped by supervision.
TEST(ConnectionManager, FailedAttemptsToRegisterAgainLeaveAPublishersSilenceAsItWas) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(/*heartbeat_interval=*/1));  // time-out 3 s
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    EXPECT_NE(cm.RegisterPublisher("camera1", 10000, 10, 0, 4, false, ""), 1);
    dropped = !cm.CheckPublisherExists("camera1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(dropped);
}

// A publisher released while it registers again (its client gave up waiting, or supervision dropped it) takes
// the registration in progress with it: the stream is left unregistered, not published by nobody, and the
// next registration gets it with a producer for importing brokers.
TEST(ConnectionManager, PublisherReleasedWhileItRegistersAgainLeavesNothingHalfRegistered) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(/*heartbeat_interval=*/1));  // registrations take a second
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // missed heartbeats: it may register again
  auto again = std::async(std::launch::async,
                          [&] { return cm.RegisterPublisher("camera1", 10000, 10, 2048, 4, false, ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(cm.UnregisterPublisher("camera1"), 1);
  EXPECT_EQ(again.get(), -1);
  EXPECT_FALSE(cm.CheckPublisherExists("camera1"));
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 2048, 4, false, ""), 1);
  EXPECT_FALSE(cm.get_publishing_uri("camera1").empty());
}

TEST(ConnectionManager, SilentClientsAreUnregisteredBySupervision) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(/*heartbeat_interval=*/1));
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(cm.RegisterPublisher("camera2", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(cm.RegisterSubscriber("u1", "camera1", "", 10000, 10), 1);
  ASSERT_EQ(cm.RegisterSubscriber("u2", "camera1", "", 10000, 10), 1);
  cm.UpdateHeartbeat("unknown-client");

  // camera1 and u2 keep beating; camera2 and u1 fall silent.
  const auto start = std::chrono::steady_clock::now();
  bool gone = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8) && !gone) {
    cm.UpdateHeartbeat("camera1");
    cm.UpdateHeartbeat("u2");
    gone = !cm.CheckPublisherExists("camera2") && cm.get_statistics("camera1")[1] == "1";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(cm.CheckPublisherExists("camera1"));
  EXPECT_EQ(cm.get_statistics("camera1")[1], "1");
  EXPECT_TRUE(WaitUntil([&] { return !broker.SegmentExists("camera2"); }, kArrival));
}

// Subscribers whose identifier is a published stream's name come and go; the silent publisher of that stream
// must still be dropped by supervision (time-out 3 s), while the one that keeps beating stays.
TEST(ConnectionManager, SubscriberIdEqualToAStreamNameLeavesThatPublishersSupervisionAlone) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(/*heartbeat_interval=*/1));
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(cm.RegisterPublisher("camera2", 10000, 10, 1024, 4, false, ""), 1);
  struct Case {
    bool remote;
    std::string stream;
  };
  for (const Case& c : {Case{false, "camera1"}, Case{false, "camera2"}, Case{true, "camera2"}}) {
    ASSERT_EQ(c.remote ? cm.RegisterRemoteSubscriber("wsn.rr://b:5002/broker", "camera1", c.stream, 10000, 10)
                       : cm.RegisterSubscriber("camera1", c.stream, "", 10000, 10),
              1);
    ASSERT_EQ(cm.UnregisterSubscriber(c.stream, "camera1"), 1);
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        cm.UpdateHeartbeat("camera2");
        return !cm.CheckPublisherExists("camera1");
      },
      std::chrono::seconds(8)));
  EXPECT_TRUE(cm.CheckPublisherExists("camera2"));
}

}  // namespace

namespace {

// Holds up the first announcement of a ring's reader (a handler that waits) until released; the forwarding
// of the ring's stream waits for that announcement meanwhile.
struct HeldAnnouncement {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  boost::signals2::scoped_connection connection;

  explicit HeldAnnouncement(vyx::VyxMemoryAccessor& ring)
      : connection(ring.DataAvailableSignal().connect([this] {
          if (first.exchange(false)) {
            entered.set_value();
            released.wait();
          }
        })) {}
  ~HeldAnnouncement() {
    Release();
    connection.disconnect();
  }
  HeldAnnouncement(const HeldAnnouncement&) = delete;
  HeldAnnouncement& operator=(const HeldAnnouncement&) = delete;

  void Release() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// A registered publisher of the stream and one remote subscriber: every publish forwards.
void PublishedAndForwarded(VyxConnectionManager& cm, const std::string& stream) {
  ASSERT_EQ(cm.RegisterPublisher(stream, 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(cm.RegisterRemoteSubscriber("wsn.rr://b:5002/broker", "r1", stream, 10000, 10), 1);
}

TEST(ConnectionManager, ForwardingEndsWhenTheRingReaderAnnouncesNothing) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  PublishedAndForwarded(cm, "camera1");
  broker.memory.get_memory_accessor("camera1")->StopReading();

  // Without a reader nothing is ever announced: the publish must still return, and so must its forwarding.
  auto published = std::async(std::launch::async, [&] { cm.PublishData("camera1"); });
  EXPECT_EQ(published.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(cm.FlushForwarding("camera1", std::chrono::seconds(30)));
  EXPECT_EQ(cm.UnregisterSubscriber("camera1", "r1"), 1);
}

// A stream whose forwarding waits for the broker's ring reader (held up here by a handler that blocks the
// reader) must not hold up the publishing of another stream of the same broker, nor its own publisher.
TEST(ConnectionManager, ForwardingOneStreamHoldsUpNoOtherStream) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  PublishedAndForwarded(cm, "camera1");
  auto notices = PublishedAndSubscribed(cm, "camera2");

  vyx::VyxMemoryAccessor* ring = broker.memory.get_memory_accessor("camera1");
  const unsigned char byte = 1;
  ASSERT_TRUE(ring->WriteData(-1, 2, 1, &byte, 1, &byte, 1, 0));

  HeldAnnouncement held(*ring);
  auto forwarding = std::async(std::launch::async, [&] { cm.PublishData("camera1"); });
  ASSERT_EQ(held.entered.get_future().wait_for(kArrival), std::future_status::ready);

  auto other = std::async(std::launch::async, [&] { cm.PublishData("camera2"); });
  const bool other_returned = other.wait_for(kArrival) == std::future_status::ready;
  const bool publisher_returned = forwarding.wait_for(kArrival) == std::future_status::ready;
  const bool forwarding_waited = !cm.FlushForwarding("camera1", std::chrono::milliseconds(0));
  held.Release();
  EXPECT_TRUE(other_returned);
  EXPECT_TRUE(publisher_returned);
  EXPECT_TRUE(forwarding_waited);
  EXPECT_EQ(Types(notices->WaitFor(1, kArrival)), std::vector<int>{NEW_DATA});
  EXPECT_EQ(forwarding.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(cm.FlushForwarding("camera1", std::chrono::seconds(30)));
  EXPECT_EQ(cm.UnregisterSubscriber("camera1", "r1"), 1);
}

// Forwarding runs behind the publisher's calls; a publisher that leaves while its last samples are still being
// forwarded (the forwarder held up here) has them reach the importing brokers before the notice that it left,
// after which their subscribers read no more.
TEST(ConnectionManager, SamplesPublishedBeforeThePublisherLeftReachImportersBeforeTheNoticeThatItLeft) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  PublishedAndForwarded(cm, "camera1");
  PacketRecorder packets(Reachable(cm.get_publishing_uri("camera1")));
  vyx::VyxMemoryAccessor* ring = broker.memory.get_memory_accessor("camera1");

  HeldAnnouncement held(*ring);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.Release();
  });
  auto publishing = std::async(std::launch::async, [&] {
    for (int id = 0; id < 4; ++id) {
      const unsigned char byte = static_cast<unsigned char>(id);
      ring->WriteData(-1, 2, id, &byte, 1, &byte, 1, 0);
      cm.PublishData("camera1");
    }
  });
  EXPECT_EQ(held.entered.get_future().wait_for(kArrival), std::future_status::ready);
  publishing.get();
  EXPECT_EQ(cm.UnregisterPublisher("camera1"), 1);
  releaser.join();

  const auto received = packets.WaitFor(5, kArrival);
  std::vector<int> types;
  std::vector<int> ids;
  for (const auto& packet : received) {
    types.push_back(packet->getNotification_type());
    if (packet->getNotification_type() == NEW_DATA) {
      ids.push_back(packet->getSample()->getSample_id());
    }
  }
  EXPECT_EQ(types, (std::vector<int>{NEW_DATA, NEW_DATA, NEW_DATA, NEW_DATA, PUB_UNREG}));
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
}

// A publisher back within the heartbeat time-out with larger samples (its ring made anew) bounds what waits for
// an importer by the new size, as a publisher registering afresh does: an importer that stopped reading gets,
// once it reads again, what was queued for it, not every sample published meanwhile.
TEST(ConnectionManager, PublisherBackWithLargerSamplesBoundsWhatWaitsForAnImporterByTheNewSize) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker(ShortTimesIni(1));
  VyxConnectionManager& cm = *broker.manager;
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(cm.RegisterRemoteSubscriber("wsn.rr://b:5002/broker", "r1", "camera1", 10000, 10), 1);
  RawImporter importer(cm.get_publishing_uri("camera1"));
  ASSERT_EQ(importer.Receive(kArrival), "join");

  // The importer's heartbeats go on throughout; the publisher's stop for two intervals (within the time-out).
  std::atomic<bool> done{false};
  std::atomic<bool> back{false};
  std::thread heartbeats([&] {
    while (!done) {
      cm.UpdateHeartbeat("r1");
      if (back) {
        cm.UpdateHeartbeat("camera1");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Stop() {
      done = true;
      thread.join();
    }
  } stop{done, heartbeats};

  // Back after a missed heartbeat, with samples of 8 MiB: sixteen of them may wait for an importer.
  constexpr int size = 8 << 20;
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const std::string endpoint = cm.get_publishing_uri("camera1");
  ASSERT_EQ(cm.RegisterPublisher("camera1", 10000, 10, size, 4, false, ""), 1);
  EXPECT_EQ(cm.get_publishing_uri("camera1"), endpoint);  // where the importer is connected
  back = true;
  // Joined again when its producer was made anew (the notice that the publisher is back may come before or
  // after); published to from now on in either case.
  for (std::string kind = "notice"; kind == "notice";) {
    kind = importer.Receive(std::chrono::seconds(5));
  }
  const std::vector<unsigned char> bytes(size, 7);
  vyx::VyxMemoryAccessor* ring = broker.memory.get_memory_accessor("camera1");
  for (int id = 0; id < 24; ++id) {
    ASSERT_TRUE(ring->WriteData(-1, 2, id, bytes.data(), size, bytes.data(), 1, 0));
    cm.PublishData("camera1");
    ASSERT_TRUE(cm.FlushForwarding("camera1", kArrival));
  }
  int samples = 0;
  for (std::string kind; !(kind = importer.Receive(std::chrono::seconds(2))).empty();) {
    samples += kind == "sample" ? 1 : 0;
  }
  EXPECT_GT(samples, 0);
  // Sixteen queued, and the few its own side and the kernel took in before.
  EXPECT_LT(samples, 20);
  EXPECT_EQ(cm.UnregisterSubscriber("camera1", "r1"), 1);
}

}  // namespace

namespace {

// A ring stalled while it is made, until released.
struct StalledRing {
  static inline std::promise<void>* entered = nullptr;
  static inline std::shared_future<void>* released = nullptr;
  std::promise<void> entered_promise;
  std::promise<void> release;
  std::shared_future<void> released_future = release.get_future().share();
  StalledRing() {
    entered = &entered_promise;
    released = &released_future;
    vyx::test_hooks::ring_building = [] {
      if (entered != nullptr) {
        std::exchange(entered, nullptr)->set_value();
        released->wait();
      }
    };
  }
  ~StalledRing() {
    Release();
    vyx::test_hooks::ring_building = nullptr;
  }
  void Release() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

}  // namespace

// Making a deep ring (4096 x 4096 16-bit images, 16 slots) holds up no other client: another stream's
// registration, a publisher's samples and heartbeats and the registry's queries are answered meanwhile.
TEST(ConnectionManager, OtherClientsAreAnsweredWhileARingIsMade) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  VyxConnectionManager& cm = *broker.manager;
  auto notices = PublishedAndSubscribed(cm, "camera0");

  StalledRing stall;
  auto deep = std::async(std::launch::async,
                         [&] { return cm.RegisterPublisher("camera1", 10000, 10, 4096 * 4096 * 2, 16, false, ""); });
  ASSERT_EQ(stall.entered_promise.get_future().wait_for(kArrival), std::future_status::ready);

  auto others = std::async(std::launch::async, [&] {
    cm.UpdateHeartbeat("camera0");
    cm.PublishData("camera0");
    const bool queries = cm.get_max_data_sample_size("camera0") == 1024 && cm.CheckPublisherExists("camera0") &&
                         cm.GetMaxPossibleBufferSize(1024) > 0;
    return queries && cm.RegisterPublisher("camera2", 10000, 10, 1024, 4, false, "") == 1;
  });
  const bool answered = others.wait_for(kArrival) == std::future_status::ready;
  const bool deep_waited = deep.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  stall.Release();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(deep_waited);
  if (answered) {
    EXPECT_TRUE(others.get());
  }
  EXPECT_EQ(deep.get(), 1);
  EXPECT_EQ(cm.get_number_of_samples("camera1"), 16);
}
