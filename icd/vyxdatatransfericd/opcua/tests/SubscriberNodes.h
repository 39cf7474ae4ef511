#pragma once
// Nodes and server-side work of the test OPC UA server for the subscriber tests, beside the topic nodes:
//   ns=1;s=NoTime.data_stream_identifier (String), ns=1;s=NoTime.notification_type (Int32): a
//     NotificationSample of data-source variables that answer without a source time stamp (plain variables
//     are stamped by the server itself, even on writes made on the server);
//   ns=1;s=Unreadable (Int32, writable, not readable).
// The server-side writer (stamp) rewrites a topic's nodes on the server thread in one step, all with one
// chosen source time and a new key (data_stream_identifier, or sample_id for Sample).

#include "TestServer.h"

#include <string>

namespace test::opcua {

void addSubscriberNodes(TestServer& server);

// Runs one command line on the server thread and returns its answer ("ok" or "error: ..."):
//   stamp TOPIC SECONDS KEY
//   add NAME TYPE         a variable ns=1;s=NAME of TYPE (String or Int32), readable and writable
class ServerCommands {
 public:
  explicit ServerCommands(TestServer& server);
  std::string run(const std::string& line);

 private:
  TestServer& server_;
};

}  // namespace test::opcua
