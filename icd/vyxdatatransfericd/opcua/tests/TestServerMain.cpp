// opcua-test-server PORT [OPTION...]: the test OPC UA server as a program of its own. Prints "ready" once it
// serves, then answers each line of its standard input with one line (SubscriberNodes.h) until the input
// ends (or it is killed). Options: a number N or writes=N (at most N nodes per Write), reads=N (per Read).

#include "BrokerNodes.h"
#include "PublisherNodes.h"
#include "SubscriberNodes.h"
#include "TestBroker.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {
// The wsn tests' broker stand-in, with three connected brokers.
class Broker : public test::TestBroker {
 public:
  std::vector<std::string> GetConnectedBrokers() override {
    test::TestBroker::GetConnectedBrokers();
    return {"opc.tcp://a:4840", "", "opc.tcp://c:4840"};
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: opcua-test-server PORT [N | writes=N | reads=N]...\n";
    return 2;
  }
  Broker broker;
  test::opcua::TestServer server(static_cast<std::uint16_t>(std::stoi(argv[1])));
  test::opcua::addBrokerNodes(server, broker, [&] { return broker.lastCall(); });
  test::opcua::addPublisherNodes(server);
  test::opcua::addSubscriberNodes(server);
  UA_ServerConfig* config = UA_Server_getConfig(server.server());
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("reads=", 0) == 0) {
      config->maxNodesPerRead = static_cast<UA_UInt32>(std::stoul(option.substr(6)));
    } else {
      config->maxNodesPerWrite = static_cast<UA_UInt32>(std::stoul(option.rfind("writes=", 0) == 0 ? option.substr(7) : option));
    }
  }
  test::opcua::ServerCommands commands(server);
  server.start();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << commands.run(line) << std::endl;
  return 0;
}
