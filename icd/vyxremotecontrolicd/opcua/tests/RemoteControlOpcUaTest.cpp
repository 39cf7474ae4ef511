/*
 * Tests the OPC UA remote-control clients against a test server process. The first test sends
 * three commands through a synchronous and an asynchronous client, then from four threads through
 * one synchronous client, and compares every reply text. The second test checks the exact error
 * texts for a wrongly typed return value, a wrong object node and malformed URI fragments. Every
 * client comes from client(), which loads the middleware for the URI before creating the client.
 */
#include "BrokerNodes.h"
#include "ServerProcess.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <gtest/gtest.h>

#include <thread>

namespace rc = zan::vyx::remotecontrol;
namespace qor = zan::qor;
using test::opcua::ServerProcess;
using test::opcua::errorOf;

namespace {

template <class C>
std::unique_ptr<C> client(const std::string& uri, const qor::rr::qos::QosList& qos = {}) {
  // Calls wait up to 10 s for the first session, however slowly a loaded machine connects.
  return qor::loadQorForUri(uri, {}).getClient<C>(uri, qos, {{"opc.asyncCallSubmitTimeoutMs", "10000"}});
}
qor::rr::qos::QosList replyTime(std::int64_t ms) { return {std::make_shared<qor::rr::qos::ReplyTime>(ms)}; }


struct Command {
  std::string widget, command;
  std::vector<std::string> arguments;
  std::string reply;  // the server answers widget|command|count|arguments...
};
// The replies show the edge cases. With no arguments the count 0 ends the text
// ("|list_commands|0"), and an empty argument leaves an empty field, as in "w|c|2||" followed by
// the second argument.
const std::vector<Command> commands = {
    {"w1", "zoom", {"2", "x y"}, "w1|zoom|2|2|x y"},
    {"", "list_commands", {}, "|list_commands|0"},
    {"w", "c", {"", "\xc3\xa4"}, "w|c|2||\xc3\xa4"},
};

}  // namespace

TEST(OpcUaRemoteControl, CommandsCarryTheirTextsSynchronouslyAsynchronouslyAndFromSeveralThreads) {
  ServerProcess server;
  auto sync = client<rc::RemoteControlRegistrationSync>(test::opcua::viewerUri(server.port()), replyTime(10000));
  auto async = client<rc::RemoteControlRegistrationAsync>(test::opcua::viewerUri(server.port()));
  for (const auto& c : commands) {
    EXPECT_EQ(sync->HandleRemoteCommand(c.widget, c.command, c.arguments), c.reply);
    EXPECT_EQ(async->HandleRemoteCommand(c.widget, c.command, c.arguments).get(), c.reply);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Four threads each make 20 rounds of the three commands on the one shared synchronous client,
  // 240 calls in all. A reply that belongs to another thread's command would not match and would
  // be counted as wrong.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (const auto& c : commands)
          if (sync->HandleRemoteCommand(c.widget, c.command, c.arguments) != c.reply) ++wrong;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  sync->close();  // does nothing to the synchronous client
  EXPECT_EQ(sync->HandleRemoteCommand("w1", "zoom", {"2", "x y"}), "w1|zoom|2|2|x y");
}

TEST(OpcUaRemoteControl, WrongAnswersAndUrisFailWithTheirTexts) {
  ServerProcess server;
  const std::string base = "opcua.rr://127.0.0.1:" + std::to_string(server.port()) + "#";
  auto sync = client<rc::RemoteControlRegistrationSync>(test::opcua::viewerUri(server.port()), replyTime(10000));
  // The "int" command makes the test server return an Int32. The client reports the type mismatch,
  // naming the field and both data types, instead of returning a value.
  EXPECT_EQ(errorOf([&] { sync->HandleRemoteCommand("w", "int", {}); }),
            "field RemoteControlRegistration::HandleRemoteCommand (return value): expected data type String, "
            "received Int32");
  auto wrongObject = client<rc::RemoteControlRegistrationSync>(
      base + "ns=1;s=Broker,ns=1;s=Viewer.HandleRemoteCommand", replyTime(10000));
  EXPECT_EQ(errorOf([&] { wrongObject->HandleRemoteCommand("w", "c", {}); }), "RPC call failed: BadMethodInvalid");
  struct Case {
    std::string fragment, expected;
  };
  // An empty fragment names no pair. Three IDs cannot form pairs. Four IDs form two pairs for a
  // one-method interface. Each of these is refused when the client is created, before any call is
  // made.
  for (const auto& c : {Case{"", "interface has 1 methods, but 0 methods specified in URI"},
                        Case{"i=1,i=2,i=3", "even number of node IDs expected in URI fragment, n pairs of (objectId, methodId)"},
                        Case{"i=1,i=2,i=3,i=4", "interface has 1 methods, but 2 methods specified in URI"}}) {
    EXPECT_EQ(errorOf([&] { client<rc::RemoteControlRegistrationAsync>(base + c.fragment); }), c.expected);
  }
}
