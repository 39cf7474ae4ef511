// The connection manager served as "Broker1" over the ZeroMQ mapping and driven by a real client.
#include "BrokerFixture.h"
#include "FreePort.h"

#include "vyx/VyxBrokerService.h"
#include "vyx/VyxMemoryAccessor.h"

#include <gtest/gtest.h>

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <future>

namespace {

using namespace vyx::test;
namespace dt = zan::vyx::datatransfer;

// The request/reply side of the mapping: the server of DataBrokerRegistration.
bool ServiceMappingAvailable() {
  // MappingAvailable only checks that the library file exists; this loads it with every symbol
  // resolved and looks up the server registration entry, so a build without the request/reply side
  // makes the tests skip.
  const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
  if (dir == nullptr) {
    return false;
  }
  void* library = ::dlopen((std::string(dir) + "/lib/libqor-wsn-vyxdatatransfericd.so").c_str(), RTLD_NOW);
  return library != nullptr &&
         ::dlsym(library, "generated_wsn_Server_registerService_zan_vyx_datatransfer_DataBrokerRegistration") != nullptr;
}

// The broker's connection manager behind the service front the broker program serves, on a server with the
// given number of worker threads.
class ServedBroker {
public:
  // Members are built in declaration order: the fixture first, then the service front wrapping the
  // fixture's manager through a shared_ptr whose deleter does nothing, so the fixture keeps
  // ownership, then the host serving it, then the client.
  explicit ServedBroker(int worker_threads = 8, int max_remote_calls = 64)
      : service(std::make_shared<vyx::VyxBrokerService>(
            std::shared_ptr<dt::DataBrokerRegistration>(broker.manager.get(), [](dt::DataBrokerRegistration*) {}),
            max_remote_calls)),
        host(ServicePort(), std::shared_ptr<dt::AsyncDataBrokerRegistration>(service),
             {{"wsn.rr.serverThreads", std::to_string(worker_threads)}}),
        client(BrokerClient(host.ClientUri(), 5000, &connected)) {}
  // The client is dropped and the service closed before the host stops its server and the fixture
  // unregisters everything and removes its segments.
  ~ServedBroker() {
    client.reset();
    service->Close();
  }

  BrokerFixture broker;
  std::shared_ptr<vyx::VyxBrokerService> service;
  ServiceHost host;
  // Declared before the client, so this default runs first and does not overwrite the value the
  // client's constructor stores into it.
  bool connected = false;
  std::unique_ptr<dt::DataBrokerRegistrationSync> client;
};

// Byte i is seed + 7*i modulo 256, e.g. seed 1 gives 1, 8, 15, so each write's data and metadata
// can be told apart and checked.
std::vector<unsigned char> Bytes(std::size_t size, unsigned char seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>(seed + i * 7);
  }
  return bytes;
}

TEST(BrokerService, EachPublishReachesLocalAndRemoteSubscribersOnceWithTheSampleBytes) {
  VYX_REQUIRE_MAPPING();
  if (!ServiceMappingAvailable()) {
    GTEST_SKIP() << "needs the request/reply side of the data-transfer interface's mapping";
  }
  ServedBroker served;
  ASSERT_TRUE(served.connected);
  dt::DataBrokerRegistrationSync& broker = *served.client;

  ASSERT_TRUE(broker.CheckPubRegistrationPermitted("camera1"));
  // A publisher with a 4096-byte maximum sample size; the broker's answers then configure the
  // writer on that stream's segment.
  ASSERT_EQ(broker.RegisterPublisher("camera1", 10000, 10, 4096, 8, true, ""), 1);
  vyx::VyxMemoryAccessor writer(broker.get_shm_id("camera1"), "camera1", nullptr, 0, 10);
  ASSERT_TRUE(writer.get_is_initialized());
  writer.SetSizeConstraints(broker.get_max_data_sample_size("camera1"), 1500);
  writer.set_compute_checksum(broker.get_compute_checksum("camera1"));

  ASSERT_EQ(broker.RegisterSubscriber("local-1", "camera1", "", 10000, 10), 1);
  // The local subscriber hears of new data through notifications on the stream's notification
  // port.
  NotificationRecorder notices(NotificationUri(broker.get_notification_port("camera1"), "camera1"));
  ASSERT_EQ(broker.RegisterRemoteSubscriber("wsn.rr://other:5002/broker", "remote-1", "camera1", 10000, 10), 1);
  // Registering a remote subscriber makes the broker send packets on the publishing URI; Reachable
  // turns its '*' into 127.0.0.1.
  PacketRecorder packets(Reachable(broker.get_publishing_uri("camera1")));

  // The full maximum, a single byte and an in-between size, so the packet must carry only the
  // sample's length and not the whole slot.
  const std::size_t sizes[] = {4096, 1, 1000};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto data = Bytes(sizes[i], static_cast<unsigned char>(i));
    const auto meta = Bytes(100 + i, static_cast<unsigned char>(50 + i));
    const uint64_t now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    writer.WriteData(-1, 2, 100 + static_cast<int>(i), data.data(), static_cast<int>(data.size()), meta.data(),
                     static_cast<int>(meta.size()), now_ms);
    broker.UpdateStatistics("camera1", static_cast<int>(data.size()), now_ms);
    broker.PublishData("camera1");

    // Counts are cumulative, so asserting exactly i + 1 after each publish proves one notice and
    // one packet per publish so far.
    const auto n = notices.WaitFor(i + 1, std::chrono::seconds(10));
    const auto p = packets.WaitFor(i + 1, std::chrono::seconds(10));
    ASSERT_EQ(n.size(), i + 1);
    ASSERT_EQ(p.size(), i + 1);
    EXPECT_EQ(n[i]->getData_stream_identifier(), "camera1");
    EXPECT_EQ(n[i]->getNotification_type(), dt::NEW_DATA);

    const dt::DataPacket& packet = *p[i];
    EXPECT_EQ(packet.getData_stream_identifier(), "camera1");
    EXPECT_EQ(packet.getNotification_type(), dt::NEW_DATA);
    EXPECT_EQ(packet.getSample_length(), static_cast<int>(sizes[i]));
    // The packet's writer index is expected to run 0, 1, 2 over the three writes.
    EXPECT_EQ(packet.getWriter_index(), static_cast<int>(i));
    EXPECT_EQ(packet.getTimestamp(), now_ms);
    const auto sample = packet.getSample();
    EXPECT_EQ(sample->getSample_id(), 100 + static_cast<int>(i));
    EXPECT_EQ(sample->getTopic_id(), 2);
    EXPECT_EQ(sample->getMeta_data_length(), static_cast<int>(meta.size()));
    const auto blob = sample->getData()->getBlob();
    ASSERT_EQ(blob.size(), sizes[i]);  // only the sample's bytes travel, not the rest of the data area
    EXPECT_TRUE(std::equal(data.begin(), data.end(), blob.data()));
    const auto meta_blob = sample->getMeta_data()->getBlob();
    ASSERT_EQ(meta_blob.size(), meta.size());
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), meta_blob.data()));
  }
  // A pause lets any late duplicate arrive before the final counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(notices.Received().size(), 3u);
  EXPECT_EQ(packets.Received().size(), 3u);

  const auto stats = broker.get_statistics("camera1");
  ASSERT_EQ(stats.size(), 7u);
  EXPECT_EQ(stats[1], "2");
  EXPECT_EQ(stats[2], "3");
  // 5097 is 4096 + 1 + 1000, the sum of the sizes reported through UpdateStatistics.
  EXPECT_EQ(stats[3], "5097");
  // The remote broker is recorded from the URI given at RegisterRemoteSubscriber.
  EXPECT_EQ(broker.GetConnectedBrokers(), (std::vector<std::string>{"wsn.rr://other:5002/broker"}));

  // Bad input over the wire is refused, creates nothing and the broker keeps serving.
  for (const std::string& id : {std::string(""), std::string(500, 'x'), std::string("../../tmp/x"),
                                std::string("a/b"), std::string("a\0b", 3)}) {
    // The string with an embedded NUL is built with an explicit length of 3 so the NUL is kept and
    // reaches the broker.
    EXPECT_EQ(broker.RegisterPublisher(id, 10000, 10, 1024, 2, false, ""), -1);
    EXPECT_EQ(broker.RegisterSubscriber("u9", id, "", 10000, 10), -1);
    EXPECT_EQ(broker.get_shm_id(id), "");
  }
  EXPECT_EQ(broker.RegisterPublisher("camera2", 10000, 10, -1, 2, false, ""), -1);
  // A negative size and oversized values are refused with different codes, -1 and -2.
  EXPECT_EQ(broker.RegisterPublisher("camera2", 10000, 10, INT_MAX, INT_MAX, false, ""), -2);
  EXPECT_EQ(broker.GetMaxPossibleBufferSize(-1500), 0);
  // Only camera1's segment exists, so none of the refused registrations left a segment behind.
  EXPECT_EQ(served.broker.Segments(), (std::vector<std::string>{"vyx-" + served.broker.port + "_camera1"}));
  EXPECT_EQ(broker.GetRegisteredStreams(), (std::vector<std::string>{"camera1"}));
  EXPECT_EQ(broker.UnregisterPublisher("camera1"), 1);
}

TEST(BrokerService, CallsWaitingOnAnUnreachableBrokerLeaveTheWorkersToOtherClients) {
  VYX_REQUIRE_MAPPING();
  if (!ServiceMappingAvailable()) {
    GTEST_SKIP() << "needs the request/reply side of the data-transfer interface's mapping";
  }
  // Two workers, four imports from a broker that never answers (each waits for its connection).
  ServedBroker served(2);
  ASSERT_TRUE(served.connected);
  // FreePort gives a port nothing listens on, so each import waits for a connection that never
  // comes.
  const std::string unreachable = "wsn.rr://127.0.0.1:" + std::to_string(FreePort()) + "/broker/Broker1";
  std::vector<std::future<void>> imports;
  for (int i = 0; i < 4; ++i) {
    imports.push_back(std::async(std::launch::async, [&served, &unreachable, i] {
      // Each import uses its own client with a 60-second reply time, so the client does not give
      // up before the broker does.
      auto importer = BrokerClient(served.host.ClientUri(), 60000);
      try {
        importer->RegisterSubscriber("u" + std::to_string(i), "far", unreachable, 10000, 10);
      } catch (const std::exception&) {
        // The import fails; only its duration matters here.
      }
    }));
  }
  // The pause lets all four imports reach the broker before the other client's calls; with only
  // two workers, those calls would queue if the imports held the workers.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Another client's calls are answered while the imports still wait.
  dt::DataBrokerRegistrationSync& other = *served.client;
  ASSERT_EQ(other.RegisterPublisher("camera1", 10000, 10, 1024, 2, false, ""), 1);
  other.UpdateHeartbeat("camera1");
  EXPECT_EQ(other.get_heartbeat_interval(), 0);
  EXPECT_EQ(other.GetRegisteredStreams(), (std::vector<std::string>{"camera1"}));
  // A zero wait shows every import is still pending after the other client was answered.
  for (auto& import : imports) {
    EXPECT_EQ(import.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // get joins each import thread, waiting until its broker-side wait ends.
  for (auto& import : imports) {
    import.get();
  }
  EXPECT_EQ(other.UnregisterPublisher("camera1"), 1);
}

// Calls about a stream of this broker never wait for remote brokers, however many calls do: a local
// subscriber's release is taken while the calls waiting on an unreachable broker fill their pool.
TEST(BrokerService, LocalReleaseIsTakenWhileRemoteWaitsFillTheirPool) {
  VYX_REQUIRE_MAPPING();
  if (!ServiceMappingAvailable()) {
    GTEST_SKIP() << "needs the request/reply side of the data-transfer interface's mapping";
  }
  ServedBroker served(8, /*max_remote_calls=*/2);
  ASSERT_TRUE(served.connected);
  dt::DataBrokerRegistrationSync& other = *served.client;
  ASSERT_EQ(other.RegisterPublisher("camera1", 10000, 10, 1024, 2, false, ""), 1);
  ASSERT_EQ(other.RegisterSubscriber("reader", "camera1", "", 10000, 10), 1);

  // A listener that accepts and stays silent makes imports wait for a reply instead of failing at
  // once on a refused connection.
  ListeningSocket silent;  // accepts connections and never answers
  ASSERT_NE(silent.port, 0);
  const std::string unreachable = "wsn.rr://127.0.0.1:" + std::to_string(silent.port) + "/broker/Broker1";
  // Three importers for a pool of two: once one of them is refused, two imports wait (for seconds).
  std::atomic<bool> full{false};
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> imports;
  for (int i = 0; i < 3; ++i) {
    imports.push_back(std::async(std::launch::async, [&, i] {
      auto importer = BrokerClient(served.host.ClientUri(), 60000);
      // Refused importers retry every 20 ms until stop, so the pool stays full while the release
      // is tried.
      while (!stop) {
        try {
          importer->RegisterSubscriber("u" + std::to_string(i), "far", unreachable, 10000, 10);
          return;  // waited for the unreachable broker and failed there
        } catch (const std::exception& e) {
          // Any other exception means the import ran and failed, so the thread ends.
          if (std::string(e.what()).find("too many calls") == std::string::npos) {
            return;
          }
          full = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }));
  }
  // Up to 20 seconds for the pool to fill before the local release is tried.
  ASSERT_TRUE(WaitUntil([&] { return full.load(); }, std::chrono::seconds(20)));

  int32_t released = 0;
  EXPECT_NO_THROW(released = other.UnregisterSubscriber("camera1", "reader"));
  EXPECT_EQ(released, 1);
  // After the release the second statistics field reads "0", as the only subscriber is gone.
  EXPECT_EQ(other.get_statistics("camera1")[1], "0");
  // Stop ends the retry loops; an import still waiting on the silent broker ends only when that
  // wait returns.
  stop = true;
  for (auto& import : imports) {
    import.get();
  }
  EXPECT_EQ(other.UnregisterPublisher("camera1"), 1);
}

}  // namespace
