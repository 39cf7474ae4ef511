// opcua-test-server PORT [MAX_NODES_PER_WRITE]: the test OPC UA server as a program of its own. Prints
// "ready" once it serves and runs until its standard input ends (or it is killed).

#include "BrokerNodes.h"
#include "PublisherNodes.h"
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
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: opcua-test-server PORT [MAX_NODES_PER_WRITE]\n";
    return 2;
  }
  Broker broker;
  test::opcua::TestServer server(static_cast<std::uint16_t>(std::stoi(argv[1])));
  test::opcua::addBrokerNodes(server, broker, [&] { return broker.lastCall(); });
  test::opcua::addPublisherNodes(server);
  if (argc == 3) UA_Server_getConfig(server.server())->maxNodesPerWrite = static_cast<UA_UInt32>(std::stoul(argv[2]));
  server.start();
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
