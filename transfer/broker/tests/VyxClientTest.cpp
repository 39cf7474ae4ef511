// The remote-broker client without a remote broker: its subscriber record, the heartbeat thread's life and
// the failure of its middleware client. Its traffic with a real broker is tested with two broker processes.
#include "vyx/VyxClient.h"

#include "BrokerFixture.h"
#include "FreePort.h"

#include "vyx/VyxLogger.h"
#include "vyx/testing/CaptureAppender.h"

#include <gtest/gtest.h>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <zan/qor/util/TestHooks.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vyx::testing::CaptureAppender;

// Number of captured messages that contain text.
long Count(CaptureAppender& capture, const std::string& text) {
  const auto events = capture.events();
  return std::count_if(events.begin(), events.end(),
                       [&](const CaptureAppender::Event& e) { return e.message.find(text) != std::string::npos; });
}

class VyxClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto raw = log4cplus::Logger::getInstance("VyxClientTest");
    raw.removeAllAppenders();
    raw.setLogLevel(log4cplus::ALL_LOG_LEVEL);
    capture = new CaptureAppender();
    raw.addAppender(log4cplus::SharedAppenderPtr(capture));
    logger = std::make_unique<vyx::VyxLogger>(raw);
  }

  // A client of a closed port, never connected, with the given heartbeat interval.
  void InitIdle(vyx::VyxClient& client, int heartbeat_interval) {
    client.Init("wsn.rr://127.0.0.1:1/broker/Broker1", 1, heartbeat_interval, 10, "wsn.rr://here:5001/broker",
                logger.get());
  }

  CaptureAppender* capture = nullptr;  // owned by the log4cplus logger
  std::unique_ptr<vyx::VyxLogger> logger;
};

TEST_F(VyxClientTest, ClientForAnUnshippedSchemeFailsWithoutThreadsAndRefusesCalls) {
  {
    vyx::VyxClient client("bogus://127.0.0.1:1/broker/Broker1", 1, 1, 10, "wsn.rr://here:5001/broker",
                          logger.get());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_THROW(client.CheckPublisherExists("S"), std::exception);
    EXPECT_THROW(client.RegisterRemoteSubscriber("u", "S", 10000, 10), std::exception);
    EXPECT_THROW(client.get_broker_uri(), std::exception);
  }
  EXPECT_EQ(Count(*capture, "EXCEPTION: "), 1);
  EXPECT_EQ(Count(*capture, "thrown in VyxClient: InitQorClient()"), 1);
  EXPECT_EQ(Count(*capture, "HeartbeatThread started"), 0);
}

TEST_F(VyxClientTest, SubscriberRecordEmptiesWithoutConnection) {
  vyx::VyxClient client;
  InitIdle(client, 0);
  EXPECT_TRUE(client.CheckIfEmpty());
  client.AddUuid("a", "S1");
  client.AddUuid("b", "S1");
  // Not connected: nothing is sent (there is no middleware client at all), the identifiers still go.
  client.UnregisterSubscriber("a");
  EXPECT_FALSE(client.CheckIfEmpty());
  client.UnregisterSubscriber("unknown");
  client.ForgetUuid("b");
  EXPECT_TRUE(client.CheckIfEmpty());
}

// A remote broker that records the subscriber releases it is asked for, and holds each while a gate is shut.
class RecordingBroker : public vyx::VyxConnectionManager {
public:
  RecordingBroker() : VyxConnectionManager(nullptr, "wsn.rr://*:1/broker", "") {}

  int32_t UnregisterSubscriber(const std::string& stream, const std::string& uuid) override {
    std::unique_lock<std::mutex> lock(mutex);
    released.emplace_back(stream, uuid);
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    return 1;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> WaitForReleases(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released.size() >= n; });
    return released;
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> released;
  bool open = false;
};

class VyxClientWithRemote : public VyxClientTest {
protected:
  void SetUp() override {
    VYX_REQUIRE_MAPPING();
    VyxClientTest::SetUp();
    host = std::make_unique<vyx::test::ServiceHost>(
        vyx::test::FreePort(), std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration>(remote));
  }
  void TearDown() override {
    remote->Open();
    host.reset();
  }

  std::shared_ptr<RecordingBroker> remote = std::make_shared<RecordingBroker>();
  std::unique_ptr<vyx::test::ServiceHost> host;
};

TEST_F(VyxClientWithRemote, SubscriberRecordKeepsTheFirstStream) {
  vyx::VyxClient client(host->ClientUri(), 5, 0, 10, "wsn.rr://here:5001/broker", logger.get());
  ASSERT_TRUE(client.IsConnected());
  client.AddUuid("a", "S1");
  client.AddUuid("a", "S2");
  remote->Open();
  client.UnregisterSubscriber("a");
  EXPECT_EQ(remote->WaitForReleases(1), (std::vector<std::pair<std::string, std::string>>{{"S1", "a"}}));
  EXPECT_TRUE(client.CheckIfEmpty());
}

TEST_F(VyxClientWithRemote, ClientIsNotEmptyWhileAReleaseIsAtTheRemoteBroker) {
  vyx::VyxClient client(host->ClientUri(), 5, 0, 10, "wsn.rr://here:5001/broker", logger.get());
  ASSERT_TRUE(client.IsConnected());
  client.AddUuid("a", "S1");
  // Its owner deletes a client it finds empty: while the release runs through it, it must not be.
  auto release = std::async(std::launch::async, [&] { client.UnregisterSubscriber("a"); });
  ASSERT_EQ(remote->WaitForReleases(1).size(), 1u);
  EXPECT_FALSE(client.CheckIfEmpty());
  client.AddUse();
  remote->Open();
  release.get();
  EXPECT_FALSE(client.CheckIfEmpty());  // still used
  client.RemoveUse();
  EXPECT_TRUE(client.CheckIfEmpty());
}

TEST_F(VyxClientTest, HeartbeatThreadStartsOnceAndEndsBeforeDestruction) {
  {
    vyx::VyxClient client;
    InitIdle(client, 1);
    client.StopHeartbeat();  // not running: returns at once
    client.StartHeartbeat();
    client.StartHeartbeat();
    // Destroyed at once: the thread must have ended before the object goes.
  }
  EXPECT_EQ(Count(*capture, "VyxClient: HeartbeatThread started"), 1);
  EXPECT_EQ(Count(*capture, "VyxClient: HeartbeatThread stopped"), 1);
  EXPECT_EQ(Count(*capture, "VyxClient: Stop HeartbeatThread..."), 1);
}

TEST_F(VyxClientTest, HeartbeatIntervalZeroStartsNoThread) {
  vyx::VyxClient client;
  InitIdle(client, 0);
  client.StartHeartbeat();
  EXPECT_EQ(Count(*capture, "VyxClient: Heartbeat not activated!"), 1);
  EXPECT_EQ(Count(*capture, "HeartbeatThread started"), 0);
}

// A remote broker whose heartbeat time-out is 3 s and which takes one heartbeat late, after the client's
// subscriber was registered there: it has dropped the subscriber by then. It counts the registrations of
// remote subscribers it is asked for.
class LateBroker : public vyx::VyxConnectionManager {
public:
  LateBroker() : VyxConnectionManager(nullptr, "wsn.rr://*:1/broker", "") {}

  int32_t get_heartbeat_timeout() override { return 3; }
  bool CheckPublisherExists(const std::string&) override { return true; }
  int32_t RegisterRemoteSubscriber(const std::string&, const std::string&, const std::string&, int32_t,
                                   int32_t) override {
    ++registrations;
    return 1;
  }
  void UpdateHeartbeat(const std::string&) override {
    if (late.exchange(false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    }
  }

  std::atomic<int> registrations{0};
  std::atomic<bool> late{false};
};

TEST_F(VyxClientTest, SubscriberWhoseHeartbeatCameLateIsRegisteredAgainAtTheRemoteBroker) {
  VYX_REQUIRE_MAPPING();
  auto remote = std::make_shared<LateBroker>();
  vyx::test::ServiceHost host(vyx::test::FreePort(),
                              std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration>(remote));
  // Its own broker's time-out (10 s) is not the remote broker's.
  vyx::VyxClient client(host.ClientUri(), 10, 1, 10, "wsn.rr://here:5001/broker", logger.get());
  ASSERT_TRUE(client.IsConnected());
  client.AddUuid("a", "S1");
  ASSERT_EQ(client.RegisterRemoteSubscriber("a", "S1", 10000, 10), 1);
  remote->late = true;
  EXPECT_TRUE(vyx::test::WaitUntil([&] { return remote->registrations == 2; }, std::chrono::seconds(15)));
  client.UnregisterSubscriber("a");
}

// The news of the connection made at the start may reach the client's listener only once a subscriber is
// being registered (a slow middleware thread): that is no reconnection, and the subscriber is registered at
// the remote broker once.
TEST_F(VyxClientTest, LateNewsOfTheFirstConnectionRegistersNoSubscriberAgain) {
  VYX_REQUIRE_MAPPING();
  auto remote = std::make_shared<LateBroker>();
  vyx::test::ServiceHost host(vyx::test::FreePort(),
                              std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration>(remote));
  zan::qor::test_hooks::before_connection_listeners = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  vyx::VyxClient client(host.ClientUri(), 10, 1, 10, "wsn.rr://here:5001/broker", logger.get());
  client.AddUuid("a", "S1");
  const int registered = client.RegisterRemoteSubscriber("a", "S1", 10000, 10);
  zan::qor::test_hooks::before_connection_listeners = nullptr;
  ASSERT_EQ(registered, 1);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(remote->registrations, 1);
  client.UnregisterSubscriber("a");
}

}  // namespace
