/*
 * Tests of WsnServer with real sockets. The fixture starts a server on a port the system chooses,
 * registers one Entity as "svc", runs the server on a thread, and registers a wsntest::Client,
 * waiting until it is CONNECTED. Entity counts its calls and holds a "slow" request at its gate
 * promise until the test opens it; TearDown opens the gate as well, so a test that stopped early
 * cannot hang the join. The cases cover concurrent requests, many senders at once, malformed
 * messages, unregistering while an operation runs, and duplicate names and ports.
 */
#include "WsnTestSupport.h"

#include <zan/qor/QorException.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

using namespace zan::qor;
using namespace wsntest;

namespace {

// Answers "R:" + the request text; "slow" waits for the test's gate, "throw" fails.
class Entity : public rr::WsnRrEntity {
 public:
  explicit Entity(rr::WsnServer& server) : server_(server) {}
  std::string serviceName() override { return "svc"; }
  std::string serviceDescription() override { return ""; }
  void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                      const wsn::rr::WsnHeader&) override {
    // Counted first, so slow and throwing requests are counted as well.
    ++calls;
    std::string text = "<none>";
    if (util::getSocketHasRcvMore(socket)) text = util::readFrame(socket).to_string();
    if (text == "slow") {
      // Holds the worker thread. A promise gives only one future, so each test may send "slow"
      // once.
      gate.get_future().wait();
      slowFinished = true;
    }
    // The test expects this to be answered with code 7 and the message "boom".
    if (text == "throw") throw std::runtime_error("boom");
    server_.sendReply(socket, s1, s2, s3, "R:" + text);
  }
  // Atomic because worker threads write these while the test thread reads them.
  std::atomic<int> calls{0};
  std::promise<void> gate;
  std::atomic<bool> slowFinished{false};

 private:
  rr::WsnServer& server_;
};

class WsnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qor = std::make_shared<WsnQor>(fastProperties());
    // Port 0 lets the system choose a port; the client learns it from port().
    server = std::make_unique<rr::WsnServer>(network::uri("wsn.rr://127.0.0.1:0/viewer/"), rr::qos::QoS::DEFAULT,
                                             qor->withDefaults({}), qor);
    entity = std::make_shared<Entity>(*server);
    server->registerService("svc", entity);
    serving = std::thread([this] { server->run(); });
    client = std::make_shared<Client>(qor, "/viewer/svc");
    client->registerAt("wsn.rr://127.0.0.1:" + std::to_string(server->port()) + "/viewer/svc");
    // REGISTERED and then CONNECTED: requests are sent only once the server is reachable.
    ASSERT_TRUE(client->waitForEvents(2));
    ASSERT_EQ(client->eventsSeen().back(), CONNECTED);
  }
  void TearDown() override {
    // Opens the gate in case a test left a slow request waiting; if the test already opened it,
    // set_value throws future_error, which is ignored.
    try {
      entity->gate.set_value();
    } catch (const std::future_error&) {
    }
    server->stop();
    serving.join();
    // The server is destroyed only after its thread has joined.
    server.reset();
  }

  // Replies arrive in the order they finish, so they are sorted by request id before checking.
  std::vector<Reply> sortedReplies() {
    auto replies = client->replies();
    std::sort(replies.begin(), replies.end(), [](auto& a, auto& b) { return a.requestId < b.requestId; });
    return replies;
  }

  std::shared_ptr<WsnQor> qor;
  std::unique_ptr<rr::WsnServer> server;
  std::shared_ptr<Entity> entity;
  std::thread serving;
  std::shared_ptr<Client> client;
};

}  // namespace

// With four server threads, "slow" blocks one worker while another answers "fast", so the first
// reply is for id 2.
TEST_F(WsnServerTest, SlowOperationDoesNotHoldUpOthers) {
  client->request(1, "slow");
  client->request(2, "fast");
  ASSERT_TRUE(client->waitForReplies(1));
  EXPECT_EQ(client->replies()[0].requestId, 2u);
  EXPECT_EQ(client->replies()[0].payload, "R:fast");
  entity->gate.set_value();
  ASSERT_TRUE(client->waitForReplies(2));
  EXPECT_EQ(client->replies()[1].requestId, 1u);
  EXPECT_EQ(client->replies()[1].payload, "R:slow");
}

// Several threads send on the connection that the event thread reads replies from, while the workers send
// replies on the ROUTER that the next request is read from: no request may be mixed with another, lost, or
// answered with another's reply.
TEST_F(WsnServerTest, EveryRequestOfSeveralSendersAtOnceIsAnsweredWithItsOwnReply) {
  // 4 × 250 = 1000 requests with ids 0 to 999, so after sorting replies[id] must have that id and
  // "R:p" + id.
  constexpr std::uint32_t kSenders = 4, kEach = 250;
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        const auto id = t * kEach + i;
        client->request(id, "p" + std::to_string(id));
      }
    });
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(client->waitForReplies(kSenders * kEach));
  auto replies = sortedReplies();
  ASSERT_EQ(replies.size(), kSenders * kEach);
  for (std::uint32_t id = 0; id < kSenders * kEach; ++id) {
    ASSERT_EQ(replies[id].requestId, id);
    ASSERT_EQ(replies[id].payload, "R:p" + std::to_string(id));
  }
}

TEST_F(WsnServerTest, MalformedMessagesAreDroppedAndFailuresAnswered) {
  auto frame0 = util::createFrame0(util::topicNameHash("/viewer/svc"));
  // Keeps the topic id bytes and replaces only the version bytes.
  std::string wrongVersion = frame0.substr(0, 4) + std::string("\0\0\0\x63", 4);
  wsn::rr::WsnHeader empty;
  auto header = [](std::uint32_t id) {
    wsn::rr::WsnHeader h;
    h.set_request_id(id);
    return h.SerializeAsString();
  };
  // Dropped without a reply.
  client->sendFrames({frame0.substr(0, 7), header(90), "x"});
  client->sendFrames({wrongVersion, header(91), "x"});
  // Header bytes that the server is expected to drop.
  client->sendFrames({frame0, "\xff\xff\xff", "x"});
  client->sendFrames({frame0});
  // A header with no request id is a heartbeat: not answered, and not passed to the entity.
  client->sendFrames({frame0, empty.SerializeAsString()});  // heartbeat
  // Answered.
  client->sendFrames({util::createFrame0(util::topicNameHash("/viewer/other")), header(5), "x"});
  client->sendFrames({frame0, header(6), "throw"});
  // Frames after the body are ignored, so the reply is "R:x".
  client->sendFrames({frame0, header(7), "x", "extra", "extra"});
  client->sendFrames({frame0, header(8)});
  client->request(9, "y");
  ASSERT_TRUE(client->waitForReplies(5));
  auto replies = sortedReplies();
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0].requestId, 5u);
  EXPECT_EQ(replies[0].code, 5u);
  EXPECT_EQ(replies[1].code, 7u);
  EXPECT_EQ(replies[1].message, "boom");
  EXPECT_EQ(replies[2].payload, "R:x");
  EXPECT_EQ(replies[3].payload, "R:<none>");
  EXPECT_EQ(replies[4].payload, "R:y");
  // Ids 6, 7, 8 and 9 reach the entity; id 5 does not.
  EXPECT_EQ(entity->calls, 4);
}

TEST_F(WsnServerTest, UnregisterWaitsForRunningOperations) {
  client->request(1, "slow");
  // waitFor rechecks only when the client's condition variable is notified, by events or replies,
  // not when calls changes.
  ASSERT_TRUE(client->waitFor([&] { return entity->calls == 1; }));
  std::atomic<bool> slowDoneWhenReturned{false};
  std::thread remover([&] {
    // Expected to block until the running slow call returns, so slowFinished must already be true
    // when this returns.
    server->unregisterService("svc");
    slowDoneWhenReturned = entity->slowFinished.load();
  });
  // Gives the remover time to start waiting before the gate opens.
  std::this_thread::sleep_for(50ms);
  entity->gate.set_value();
  remover.join();
  EXPECT_TRUE(slowDoneWhenReturned);
  client->request(2, "x");
  ASSERT_TRUE(client->waitForReplies(2));
  // After sorting, index 1 is request 2, refused with code 5; calls stays at 1.
  EXPECT_EQ(sortedReplies()[1].code, 5u);
  EXPECT_EQ(entity->calls, 1);
}

TEST(WsnServer, NamesAndPortsAreChecked) {
  auto qor = std::make_shared<WsnQor>(fastProperties());
  rr::WsnServer server(network::uri("wsn.rr://127.0.0.1:0/broker"), {}, qor->withDefaults({}), qor);
  class Nothing : public rr::WsnRrEntity {
    std::string serviceName() override { return ""; }
    std::string serviceDescription() override { return ""; }
    void processRequest(zmq::socket_t&, const std::string&, const std::string&, const std::string&,
                        const wsn::rr::WsnHeader&) override {}
  };
  server.registerService("Broker1", std::make_shared<Nothing>());
  EXPECT_THROW(server.registerService("Broker1", std::make_shared<Nothing>()), QorException);
  std::string taken = "wsn.rr://127.0.0.1:" + std::to_string(server.port()) + "/broker";
  // A second server on a port already bound is refused.
  EXPECT_THROW(rr::WsnServer(network::uri(taken), {}, qor->withDefaults({}), qor), QorException);
  // Stop before run: run returns at once.
  server.stop();
  server.run();
}
