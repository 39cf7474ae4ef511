#pragma once
// Nodes of the test OPC UA server for the publisher tests, beside the topic nodes: ns=1;s=ReadOnly (Int32,
// not writable), ns=1;s=Any (BaseDataType: takes a value of any type) and ns=1;s=Hold (Int32; the server
// answers a Write that includes it only after HOLD_MS, holding back every other answer meanwhile).

#include "TestServer.h"

namespace test::opcua {

inline constexpr int HOLD_MS = 1000;

void addPublisherNodes(TestServer& server);

}  // namespace test::opcua
