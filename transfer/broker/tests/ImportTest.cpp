// Import of a stream published at another broker, both brokers in this process: the publishing one served
// as "Broker1" over the ZeroMQ mapping, the importing one called directly.
#include "BrokerFixture.h"
#include "FreePort.h"

#include <gtest/gtest.h>

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <future>
#include <stdexcept>

namespace {

using namespace vyx::test;
namespace dt = zan::vyx::datatransfer;

TEST(ImportUris, RemoteBrokerUrisAreCheckedBeforeAnyConnection) {
  const struct {
    std::string uri;
    bool acceptable;
  } cases[] = {
      {"wsn.rr://host:5001/broker/Broker1", true},
      {"wsn.rr://127.0.0.1:5001", true},
      {"wsn.rr://*:5001/broker/Broker1", false},  // no address to connect to
      {"wsn.rr://host/broker/Broker1", false},    // no port
      {"wsn.rr://host:0/broker/Broker1", false},
      {"wsn.ps://host:5001/broker/Broker1", false},
      {"opcua://host:4840/broker/Broker1", false},
      {"file:///etc/passwd", false},
      {"host:5001", false},
      {"", false},
      {"wsn.rr://host:5001/" + std::string(2000, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vyx::VyxConnectionManager::IsAcceptableRemoteBrokerUri(c.uri), c.acceptable) << c.uri;
  }
}

TEST(ImportUris, SubscriptionUriTakesTheRemoteHostAndThePublishersPortAndStream) {
  vyx::VyxConnectionManager manager(nullptr, "wsn.rr://*:5001/broker", "");
  const std::string remote = "wsn.rr://H:5001/broker/Broker1";
  EXPECT_EQ(manager.CreateSubscriptionUri("wsn.ps://*:5104/S", remote), "wsn.ps://H:5104/S");
  // A ':' in the stream does not move the port.
  EXPECT_EQ(manager.CreateSubscriptionUri("wsn.ps://*:5104/cam:1", remote), "wsn.ps://H:5104/cam:1");
  EXPECT_THROW(manager.CreateSubscriptionUri("", remote), std::out_of_range);
  EXPECT_THROW(manager.CreateSubscriptionUri("wsn.ps://*:5104/S", "no-host"), std::out_of_range);
}

/// Broker A (the fixture, publishing) served on a free port, and broker B importing from it, with segment
/// names of its own.
class Import : public ::testing::Test {
protected:
  Import() : port(FreePort()), local_memory(nullptr, "i" + std::to_string(::getpid())) {
    const std::string uri = "wsn.rr://*:" + std::to_string(port) + "/broker";
    zan::qor::loadQorForUri(uri, {});
    auto qor = zan::qor::JexFactory::getQor(uri);
    server = qor->createServer(network::uri(uri), zan::qor::rr::qos::QoS::DEFAULT, qor->getDefaultProperties());
    std::shared_ptr<dt::DataBrokerRegistration> service(remote.manager.get(), [](dt::DataBrokerRegistration*) {});
    server->registerService<dt::DataBrokerRegistration>("Broker1", service);
    serving = std::thread([this] { server->run(); });
    remote_uri = "wsn.rr://127.0.0.1:" + std::to_string(port) + "/broker/Broker1";
    local = std::make_unique<vyx::VyxConnectionManager>(&local_memory, nullptr, "wsn.rr://*:5002/broker",
                                                        remote.config_path);
  }

  ~Import() override {
    local->UnregisterSubscribers();
    local->UnregisterPublishers();
    local.reset();
    server->unregisterService("Broker1");
    server->stop();
    serving.join();
    server.reset();
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      if (entry.path().filename().string().rfind("vyx-i" + std::to_string(::getpid()) + "_", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  bool LocalSegmentExists(const std::string& stream) const {
    return std::filesystem::exists("/dev/shm/" + local_memory.get_shm_id(stream));
  }

  BrokerFixture remote;
  int port;
  std::unique_ptr<zan::qor::rr::Server> server;
  std::thread serving;
  std::string remote_uri;
  vyx::VyxMemoryManager local_memory;
  std::unique_ptr<vyx::VyxConnectionManager> local;
};

TEST_F(Import, SubscribersShareOneImportWithTheRemoteRingDimensions) {
  ASSERT_EQ(remote.manager->RegisterPublisher("cam", 10000, 10, 3000, 5, true, ""), 1);

  ASSERT_EQ(local->RegisterSubscriber("u1", "cam", remote_uri, 10000, 10), 1);
  ASSERT_EQ(local->RegisterSubscriber("u2", "cam", remote_uri, 10000, 10), 1);
  EXPECT_TRUE(LocalSegmentExists("cam"));
  EXPECT_EQ(local_memory.get_max_data_sample_size("cam"), 3000);
  EXPECT_EQ(local_memory.get_number_of_samples("cam"), 5);
  EXPECT_TRUE(local->get_compute_checksum("cam"));
  EXPECT_EQ(local->GetRegisteredStreams(), std::vector<std::string>{"cam"});
  EXPECT_EQ(remote.manager->GetConnectedBrokers().size(), 1u);

  // The same stream from another broker, or under a name of this broker, is refused here.
  EXPECT_EQ(local->RegisterSubscriber("u3", "cam", "wsn.rr://localhost:" + std::to_string(port) + "/broker/Broker1",
                                      10000, 10),
            -3);
  EXPECT_EQ(local->RegisterSubscriber("u4", "cam", "", 10000, 10), -1);

  local->UnregisterSubscriber("cam", "u1");
  EXPECT_TRUE(LocalSegmentExists("cam"));
  EXPECT_EQ(remote.manager->GetConnectedBrokers().size(), 1u);
  local->UnregisterSubscriber("cam", "u2");
  EXPECT_FALSE(LocalSegmentExists("cam"));
  EXPECT_TRUE(local->GetRegisteredStreams().empty());
  // The remote broker was told at once, not after its heartbeat time-out.
  EXPECT_TRUE(remote.manager->GetConnectedBrokers().empty());
}

TEST_F(Import, RefusalsLeaveNothingBehind) {
  ASSERT_EQ(remote.manager->RegisterPublisher("cam", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(local->RegisterPublisher("mine", 10000, 10, 1024, 4, false, ""), 1);
  const struct {
    std::string stream;
    std::string remote;
    int code;
  } cases[] = {
      {"mine", remote_uri, -3},                                // published here
      {"absent", remote_uri, -1},                              // not published there
      {"cam", "opcua://127.0.0.1:1/broker/Broker1", -1},       // not a broker URI this broker connects to
      {"cam", "wsn.rr://*:" + std::to_string(port), -1},
      {"a/b", remote_uri, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local->RegisterSubscriber("u", c.stream, c.remote, 10000, 10), c.code) << c.stream << " " << c.remote;
  }
  EXPECT_FALSE(LocalSegmentExists("absent"));
  EXPECT_FALSE(LocalSegmentExists("cam"));
  EXPECT_EQ(local->GetRegisteredStreams(), std::vector<std::string>{"mine"});
  EXPECT_TRUE(remote.manager->GetConnectedBrokers().empty());
}

TEST_F(Import, RemotePublisherExistenceIsAskedThroughTheBroker) {
  ASSERT_EQ(remote.manager->RegisterPublisher("cam", 10000, 10, 1024, 4, false, ""), 1);
  EXPECT_TRUE(local->CheckRemotePublisherExists(remote_uri, "cam"));
  EXPECT_FALSE(local->CheckRemotePublisherExists(remote_uri, "absent"));
  EXPECT_FALSE(local->CheckRemotePublisherExists("wsn.rr://127.0.0.1:" + std::to_string(FreePort()), "cam"));
  EXPECT_FALSE(local->CheckRemotePublisherExists("bogus://127.0.0.1:1", "cam"));
}

TEST_F(Import, StreamBeingRegisteredHereIsNotImported) {
  ASSERT_EQ(remote.manager->RegisterPublisher("cam", 10000, 10, 1024, 4, false, ""), 1);
  // A local publisher of the same name, caught in the pause of its registration (its producer exists).
  auto registered = std::async(std::launch::async,
                               [&] { return local->RegisterPublisher("cam", 10000, 10, 1024, 4, false, ""); });
  ASSERT_TRUE(WaitUntil([&] { return !local->get_publishing_uri("cam").empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(local->RegisterSubscriber("u1", "cam", remote_uri, 10000, 10), -3);
  EXPECT_EQ(registered.get(), 1);
  EXPECT_EQ(local->RegisterSubscriber("u2", "cam", remote_uri, 10000, 10), -3);
  EXPECT_TRUE(remote.manager->GetConnectedBrokers().empty());
}

TEST_F(Import, StreamBeingImportedIsNotPublishedHere) {
  // An import from a broker that never answers stays in progress while it waits for its connection.
  const std::string silent = "wsn.rr://127.0.0.1:" + std::to_string(FreePort()) + "/broker/Broker1";
  auto imported = std::async(std::launch::async, [&] {
    try {
      return local->RegisterSubscriber("u1", "cam", silent, 10000, 10);
    } catch (const std::exception&) {
      return -100;  // the remote broker did not answer
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return !local->CheckPubRegistrationPermitted("cam"); }, std::chrono::seconds(5)));
  EXPECT_EQ(local->RegisterPublisher("cam", 10000, 10, 1024, 4, false, ""), -1);
  EXPECT_FALSE(local->CheckPublisherExists("cam"));
  EXPECT_NE(imported.get(), 1);
  // The failed import leaves the name free.
  EXPECT_TRUE(local->CheckPubRegistrationPermitted("cam"));
  EXPECT_EQ(local->RegisterPublisher("cam", 10000, 10, 1024, 4, false, ""), 1);
}

}  // namespace
