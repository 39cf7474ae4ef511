#pragma once
// Nodes of the test OPC UA server for the publisher tests, beside the topic nodes: ns=1;s=ReadOnly (Int32,
// not writable), ns=1;s=Any (BaseDataType: takes a value of any type) and ns=1;s=Hold (Int32; the server
// answers a Write that includes it only after HOLD_MS, holding back every other answer meanwhile).

#include "TestServer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test::opcua {

inline constexpr int HOLD_MS = 1000;

void addPublisherNodes(TestServer& server);

// The node ids of a topic type's variables (ns=1;s=TOPIC.FIELD, in value order) and an opcua.ps URI of nodes.
std::vector<std::string> topicNodes(const std::string& topic);
std::string publisherUri(std::uint16_t port, const std::vector<std::string>& nodes);

}  // namespace test::opcua
