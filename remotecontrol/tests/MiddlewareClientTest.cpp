// The middleware's request/reply client, as the remote-control client uses it, against a server of this
// process or against a port nobody serves.
#include <vyx/VyxRemoteControl.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Client = zan::vyx::remotecontrol::RemoteControlRegistrationAsync;

const char* const kSendFailed = "Failed to send request, send queue full.";

std::string FreeUri() { return "wsn.rr://127.0.0.1:" + std::to_string(vyxtest::FreePort()); }

std::shared_ptr<Client> MakeClient(const std::string& uri) {
  return zan::qor::JexFactory::getClient<Client>(uri + "/viewer/RemoteControl", zan::qor::rr::qos::QoS::DEFAULT, {});
}

std::string ErrorOf(boost::future<std::string>& call) {
  try {
    call.get();
    return "<no error>";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A server of this process whose slot only tells that a command arrived; the test answers.
struct ServedHere {
  const std::string uri = FreeUri();
  vyx::VyxRemoteControl server{uri, nullptr};
  std::promise<void> arrived;

  ServedHere() {
    server.RemoteCommandSignal.connect(
        [this](const std::string&, const std::string&, const std::vector<std::string>&) { arrived.set_value(); });
    server.StartRemoteControlServer();
  }
};

}  // namespace

// The continuation runs on the client's executor thread, which must not wait for itself.
TEST(MiddlewareClient, ClosedOrReleasedFromAContinuationOfItsOwnReply) {
  ServedHere served;
  const std::string& uri = served.uri;
  vyx::VyxRemoteControl& server = served.server;
  std::promise<void>& arrived = served.arrived;
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "closed");
    arrived = std::promise<void>();
    auto commandArrived = arrived.get_future();
    auto client = MakeClient(uri);
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
    const auto caller = std::this_thread::get_id();
    auto reply = client->HandleRemoteCommand("w", "pick", {});
    // The continuation is attached before the reply exists, so it runs where the reply is completed.
    auto done = reply.then(boost::launch::sync, [caller, release, c = std::move(client)](
                                                    boost::future<std::string> r) mutable {
      const bool onExecutorThread = std::this_thread::get_id() != caller;
      if (release) {
        c.reset();
      } else {
        c->close();
      }
      return std::make_pair(onExecutorThread, r.get());
    });
    ASSERT_EQ(commandArrived.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    server.ProcessResponse("picked");
    ASSERT_EQ(done.wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
    const auto [onExecutorThread, value] = done.get();
    EXPECT_TRUE(onExecutorThread);
    EXPECT_EQ(value, "picked");
  }
}

TEST(MiddlewareClient, RequestsBeyondTheQueueTowardAnUnreachableServerFailWithTheSendError) {
  auto client = MakeClient(FreeUri());  // nobody serves it: requests queue up toward it
  constexpr int kCalls = 1500;
  std::vector<boost::future<std::string>> calls;
  int refusedAtOnce = 0;
  for (int i = 0; i < kCalls; ++i) {
    try {
      calls.push_back(client->HandleRemoteCommand("w", "pick", {}));
    } catch (const zan::qor::QorException& e) {
      EXPECT_STREQ(e.what(), kSendFailed);
      ++refusedAtOnce;
    }
  }
  // The connection holds about a thousand requests; each of the others ends with the send error.
  auto ended = [&] {
    int n = refusedAtOnce;
    for (auto& call : calls) n += call.is_ready() ? 1 : 0;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ended() < kCalls - 1100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(ended(), kCalls - 1100);
  std::vector<std::size_t> pendingCalls;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].is_ready()) {
      EXPECT_EQ(ErrorOf(calls[i]), kSendFailed) << "call " << i;
    } else {
      pendingCalls.push_back(i);
    }
  }
  client->close();
  for (const std::size_t i : pendingCalls) {
    ASSERT_TRUE(calls[i].is_ready()) << "call " << i;
    EXPECT_EQ(ErrorOf(calls[i]), "Client disconnected") << "call " << i;
  }
}

// The server tells its clients apart. A client whose own command is over (answered while its "stop_remote"
// was on the way) stops nothing of another client's; a client stops its own command in progress; a client
// that asked nothing before (an operator) stops the command in progress, whoever sent it. A stopped command
// ends with an error saying so, never with an empty reply that reads as the viewer's.
TEST(MiddlewareClient, StopRemoteStopsTheSendersOwnCommandOrAnOperatorsChoice) {
  const std::string stopped = "Remote command stopped. Remote server available.";
  ServedHere served;
  auto owner = MakeClient(served.uri);
  auto other = MakeClient(served.uri);
  auto operatorClient = MakeClient(served.uri);
  for (auto* c : {owner.get(), other.get(), operatorClient.get()}) {
    ASSERT_EQ(c->asyncConnect().wait_for(boost::chrono::seconds(60)), boost::future_status::ready);
  }
  const auto outcome = [](boost::future<std::string>& reply) -> std::string {
    if (reply.wait_for(boost::chrono::seconds(60)) != boost::future_status::ready) {
      return "<no reply>";
    }
    try {
      return reply.get();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  const auto ask = [&outcome](Client& c, const std::string& command) {
    auto reply = c.HandleRemoteCommand("w", command, {});
    return outcome(reply);
  };
  // Sends a command of client and waits until the viewer has it.
  const auto handOver = [&served](Client& c, const std::string& command) {
    served.arrived = std::promise<void>();
    auto arrived = served.arrived.get_future();
    auto reply = c.HandleRemoteCommand("w", command, {});
    EXPECT_EQ(arrived.wait_for(std::chrono::seconds(60)), std::future_status::ready) << command;
    return reply;
  };

  auto own = handOver(*other, "pick");
  served.server.ProcessResponse("picked");
  EXPECT_EQ(outcome(own), "picked");

  auto load = handOver(*owner, "load");
  EXPECT_EQ(ask(*other, "stop_remote"), "Server is active! Another remote command is in process.");
  EXPECT_FALSE(load.is_ready());
  EXPECT_EQ(ask(*other, "zoom"), "Server is active! Another remote command is in process.");
  EXPECT_EQ(ask(*owner, "stop_remote"), stopped);
  EXPECT_EQ(outcome(load), "error: Code:7 Message:" + stopped);

  auto next = handOver(*owner, "load");
  EXPECT_EQ(ask(*operatorClient, "stop_remote"), stopped);
  EXPECT_EQ(outcome(next), "error: Code:7 Message:" + stopped);
  EXPECT_EQ(ask(*other, "stop_remote"), "No remote command in process. Remote server available.");
}
