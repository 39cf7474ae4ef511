// The OPC UA publisher, its delegator and instance publishers, over a client double.

#include "FakeOpcUaClient.h"
#include "TestServer.h"
#include "TopicDataClasses.h"

#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/ps/OpcUaPublisher.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dt = zan::vyx::datatransfer;
namespace ua = generated::opcua::zan::vyx::datatransfer;
using namespace std::chrono_literals;
using test::opcua::FakeOpcUaClient;
using test::opcua::LogCapture;
using test::opcua::writeResponse;
using zan::qor::ps::Publisher;

// The generated plug-in's exported C factory for Sample publishers. The test takes ownership of
// the raw pointer it returns.
extern "C" Publisher<dt::Sample>* generated_opcua_Publisher_zan_vyx_datatransfer_Sample(
    const zan::qor::Uri&, const zan::qor::ps::qos::QosList&, const zan::qor::Qor::Properties&,
    const std::shared_ptr<zan::qor::OpcUaQor>&);
// The factory for DataPacket publishers. The test only uses it to see which URIs it refuses.
extern "C" Publisher<dt::DataPacket>* generated_opcua_Publisher_zan_vyx_datatransfer_DataPacket(
    const zan::qor::Uri&, const zan::qor::ps::qos::QosList&, const zan::qor::Qor::Properties&,
    const std::shared_ptr<zan::qor::OpcUaQor>&);

namespace {

using test::opcua::errorOf;

// Builds a comma-separated node list with numeric IDs counting up from first; nodes(3) gives
// "ns=1;i=1,ns=1;i=2,ns=1;i=3".
std::string nodes(int n, int first = 1) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? "," : "") + std::string("ns=1;i=") + std::to_string(first + i);
  return list;
}
// Eight nodes, in the order the publisher writes them. The factory refuses a URI whose node count
// differs from the data type's field count, as the DataPacket cases below show.
const std::string SAMPLE_URI = "opcua.ps://127.0.0.1:4840/x#" + nodes(8);

// A Sample publisher over the client double.
struct Fixture {
  // client is declared before qor, so it is already constructed when fakeQor receives it. The
  // publisher then talks to the double through that qor.
  Fixture() : qor(test::opcua::fakeQor(client)) {
    // Empty QoS list and empty properties, so every test starts from the publisher's defaults.
    publisher.reset(generated_opcua_Publisher_zan_vyx_datatransfer_Sample(zan::qor::Uri(SAMPLE_URI), {}, {}, qor));
  }
  std::shared_ptr<FakeOpcUaClient> client;
  std::shared_ptr<zan::qor::OpcUaQor> qor;
  std::unique_ptr<Publisher<dt::Sample>> publisher;
};

// A Sample of the wsn mapping, made by that plug-in's exported factory.
std::unique_ptr<dt::Sample> wsnSample() {
  // Looks up the Sample factory of the wsn mapping and casts it to a no-argument function
  // returning a Sample. This gives a Sample of another mapping, which the OPC UA publisher must
  // refuse.
  auto factory = reinterpret_cast<dt::Sample* (*)()>(
      zan::qor::plugin::findFactory("wsn", "vyxdatatransfericd", "DataEntity", "zan_vyx_datatransfer_Sample"));
  return std::unique_ptr<dt::Sample>(factory());
}

}  // namespace

TEST(OpcUaPublisher, SourceTimeIsTicksSince1601WithTheRestInPicoseconds) {
  struct Row {
    double seconds;
    UA_DateTime timestamp;
    UA_UInt16 picoseconds;
  };
  for (const Row& row : std::vector<Row>{{0.5, 116444736005000000LL, 0},
                                         {1.5, 116444736015000000LL, 0},
                                         {0.00000005, 116444736000000000LL, 5000},
                                         {-0.00000005, 116444735999999999LL, 5000}}) {
    // Both outputs start at values other than the expected ones, so a passing check proves
    // makeSourceTime wrote them. picoseconds starts at 1 so that an expected 0 is really written.
    UA_DateTime timestamp = 0;
    UA_UInt16 picoseconds = 1;
    ASSERT_TRUE(zan::qor::ps::makeSourceTime(row.seconds, timestamp, picoseconds)) << row.seconds;
    EXPECT_EQ(timestamp, row.timestamp) << row.seconds;
    EXPECT_EQ(picoseconds, row.picoseconds) << row.seconds;
  }
  UA_DateTime timestamp;
  UA_UInt16 picoseconds;
  // NaN and both infinities are not times. 1e12 s is more 100 ns ticks than an int64 holds, and
  // -1.2e10 s lies before 1601.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     1e12, -1.2e10})
    EXPECT_FALSE(zan::qor::ps::makeSourceTime(bad, timestamp, picoseconds)) << bad;
}

// Both publishes go out as one write call each, covering all eight nodes. Only the call that
// passes a user time sets source timestamp and picoseconds.
TEST(OpcUaPublisher, OneWriteOfAllNodesWithSourceTimeOnlyWhenGiven) {
  Fixture f;
  auto sample = f.publisher->createDataEntity();
  sample->setSample_id(17);
  f.publisher->publish(*sample, 1000ms);
  f.publisher->publish(1.5, *sample, 1000ms);
  ASSERT_EQ(f.client->writes.size(), 2u);
  // The endpoint is the URI's authority and path under opc.tcp, without the node fragment.
  EXPECT_EQ(f.client->endpoint(), "opc.tcp://127.0.0.1:4840/x");
  for (std::size_t w = 0; w < 2; ++w) {
    ASSERT_EQ(f.client->writes[w].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      const UA_WriteValue& value = *f.client->writes[w][i];
      EXPECT_EQ(value.nodeId.identifier.numeric, i + 1);
      EXPECT_EQ(value.attributeId, UA_ATTRIBUTEID_VALUE);
      EXPECT_EQ(value.value.hasSourceTimestamp, w == 1);
      EXPECT_EQ(value.value.hasSourcePicoseconds, w == 1);
      EXPECT_EQ(value.value.sourceTimestamp, w == 1 ? 116444736015000000LL : 0);
    }
    // The fifth node (index 4) carries sample_id as an Int32.
    EXPECT_EQ(*static_cast<UA_Int32*>(f.client->writes[w][4]->value.value.data), 17);
  }
}

// With answers held back, a helper thread waits for the pending request and answers it. The
// publish call with its 10 s time-out therefore blocks until each scripted response arrives.
TEST(OpcUaPublisher, WriteResponsesAreCheckedInOrder) {
  Fixture f;
  f.client->answerAtOnce = false;
  auto sample = f.publisher->createDataEntity();
  const std::string id = "OpcUaPublisher for nodes ns=1;i=1 ns=1;i=2 ns=1;i=3 ns=1;i=4 ns=1;i=5 ns=1;i=6 "
                         "ns=1;i=7 ns=1;i=8";
  const std::string suffix = " Uri:" + SAMPLE_URI;
  // Two bad node results. The expected message names only the third, so checking stops at the
  // first failing node.
  std::vector<UA_StatusCode> thirdAndSeventhBad(8, UA_STATUSCODE_GOOD);
  thirdAndSeventhBad[2] = UA_STATUSCODE_BADNOTWRITABLE;
  thirdAndSeventhBad[6] = UA_STATUSCODE_BADTYPEMISMATCH;
  struct Case {
    std::function<test::opcua::UaCpp<UA_WriteResponse>()> response;
    std::string message;
  };
  // Cases in order: a bad service result, a result count other than the node count, a bad node
  // result, and all-good results, for which errorOf reports "no error".
  const std::vector<Case> cases = {
      {[] { return writeResponse(UA_STATUSCODE_BADTOOMANYOPERATIONS, {}); },
       id + ": write returned BadTooManyOperations" + suffix},
      {[] { return writeResponse(UA_STATUSCODE_GOOD, {0, 0, 0}); },
       id + ": write returned 3 results, expected 8" + suffix},
      {[&] { return writeResponse(UA_STATUSCODE_GOOD, thirdAndSeventhBad); },
       id + ": failed to write to node ns=1;i=3: BadNotWritable" + suffix},
      {[] { return writeResponse(UA_STATUSCODE_GOOD, std::vector<UA_StatusCode>(8, 0)); }, "no error"},
  };
  for (const auto& c : cases) {
    // Polls under the double's mutex until a request is pending. Answering earlier would find
    // nothing to answer.
    std::thread answer([&] {
      while (true) {
        {
          std::lock_guard lock(f.client->mutex);
          if (!f.client->pending.empty()) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      f.client->answerNext(c.response());
    });
    EXPECT_EQ(errorOf([&] { f.publisher->publish(*sample, 10000ms); }), c.message);
    // Joined before the next case, so each answer goes to that case's publish and no other.
    answer.join();
  }
}

// With a time-out of 0, publish returns without waiting for the answer. A failure that comes later
// can only be logged, which the captured logger channel shows.
TEST(OpcUaPublisher, TimeOutZeroReturnsAtOnceAndOnlyLogsAFailure) {
  LogCapture log("jex.qor.opcua.publisher");
  Fixture f;
  f.client->answerAtOnce = false;
  auto sample = f.publisher->createDataEntity();
  // This write stays pending: the double does not answer it until after the publisher is gone.
  f.publisher->publish(*sample, 0ms);
  const auto afterFirst = std::chrono::steady_clock::now();
  // A held-back answer with a positive time-out.
  EXPECT_EQ(errorOf([&] { f.publisher->publish(*sample, 100ms); }), "timeout when publishing");
  // Time-out 0 is a submit deadline of now with the client's own request time-out; otherwise the time-out
  // is both.
  ASSERT_EQ(f.client->limits.size(), 2u);
  EXPECT_LE(f.client->limits[0].submitDeadline, afterFirst);
  EXPECT_EQ(f.client->limits[0].requestTimeoutMs, 0);
  EXPECT_GT(f.client->limits[1].submitDeadline, afterFirst);
  EXPECT_EQ(f.client->limits[1].requestTimeoutMs, 100);
  // The publisher's last handle goes while its first write is still out: the continuation keeps it.
  f.publisher.reset();
  f.client->answerNext(writeResponse(UA_STATUSCODE_BADNODEIDUNKNOWN, {}));
  f.client->answerNext(writeResponse(UA_STATUSCODE_GOOD, std::vector<UA_StatusCode>(8, 0)));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": write returned BadNodeIdUnknown Uri:" + SAMPLE_URI), std::string::npos) << lines[0];
}

TEST(OpcUaPublisher, RefusesBadInputBeforeSendingAnything) {
  Fixture f;
  auto sample = f.publisher->createDataEntity();
  // Each bad user time throws from publish, which fails before any write is made.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e12}) {
    EXPECT_THROW(f.publisher->publish(bad, *sample, 0ms), zan::qor::QorException) << bad;
  }
  EXPECT_EQ(errorOf([&] { f.publisher->publish(std::nan(""), *sample, 0ms); }),
            "user time nan s is no OPC UA time Uri:" + SAMPLE_URI);
  auto other = wsnSample();
  // A Sample of the wsn mapping is refused by its data type, both for publishing and as an
  // instance.
  EXPECT_EQ(errorOf([&] { f.publisher->publish(*other, 0ms); }),
            "data type for instance or value is incorrect. Not a OpcUa supported type");
  EXPECT_THROW(f.publisher->createInstancePublisher(*other), zan::qor::IllegalStateException);
  // A second close is accepted. After close, publish and createDataEntity both fail with the
  // entity-closed text.
  f.publisher->close();
  f.publisher->close();
  EXPECT_EQ(errorOf([&] { f.publisher->publish(*sample, 0ms); }), "Entity closed. Uri:" + SAMPLE_URI);
  EXPECT_EQ(errorOf([&] { f.publisher->createDataEntity(); }), "Entity closed. Uri:" + SAMPLE_URI);
  // Nothing above reached the client: every refusal came before sending.
  EXPECT_TRUE(f.client->writes.empty());

  // URIs the factory refuses.
  auto packetError = [&](const std::string& uri) {
    return errorOf([&] {
      // The delete only runs if the factory returns; for these URIs it throws first.
      delete generated_opcua_Publisher_zan_vyx_datatransfer_DataPacket(zan::qor::Uri(uri), {}, {}, f.qor);
    });
  };
  // One node fewer and one more than DataPacket's 13 fields.
  for (int n : {12, 14}) {
    const std::string uri = "opcua.ps://127.0.0.1:4840#" + nodes(n);
    EXPECT_EQ(packetError(uri), "number of OPC-UA nodes in the URI (" + std::to_string(n) +
                                    ") does not match the number of fields in the data type (13) Uri:" + uri);
  }
  // The right node count under a request/reply scheme is still refused.
  const std::string rr = "opcua.rr://127.0.0.1:4840#" + nodes(13);
  EXPECT_EQ(packetError(rr), "URI is not publish/subscribe URI uri:" + rr);
}

// Each instance publisher copies the instance when it is created. Later changes to the caller's
// instance, or to an entity it hands out, do not reach later entities.
TEST(OpcUaPublisher, InstancePublishersCopyTheirInstanceAndCloseWithThePublisher) {
  Fixture f;
  ua::Sample instance;
  instance.setSample_id(5);
  instance.getMeta_data()->setMimeType("m");
  auto first = f.publisher->createInstancePublisher(instance);
  auto second = f.publisher->createInstancePublisher(instance);
  instance.getMeta_data()->setMimeType("changed");
  auto entity = first->createDataEntity();
  EXPECT_EQ(entity->getSample_id(), 5);
  EXPECT_EQ(entity->getMeta_data()->getMimeType(), "m");
  // Changing a handed-out entity leaves the stored copy alone; the next entity still shows "m".
  entity->getMeta_data()->setMimeType("x");
  EXPECT_EQ(first->createDataEntity()->getMeta_data()->getMimeType(), "m");

  // An instance publisher writes the sample it is given, through the publisher's nodes.
  ua::Sample other;
  other.setSample_id(9);
  // The instance publisher writes the sample passed in (id 9), not its stored instance (id 5).
  second->publish(other, 1000ms);
  ASSERT_EQ(f.client->writes.size(), 1u);
  EXPECT_EQ(*static_cast<UA_Int32*>(f.client->writes[0][4]->value.value.data), 9);

  second->close();
  second->close();
  EXPECT_EQ(errorOf([&] { second->publish(other, 0ms); }), "InstanceOpcUaPublisher closed");
  // Second write on the client: closing an instance publisher leaves its publisher open.
  f.publisher->publish(other, 0ms);  // the publisher itself is still open

  // Destroying the delegator leaves the instance publishers working: they hold the publisher.
  auto* delegator = f.publisher.release();
  auto third = delegator->createInstancePublisher(instance);
  delete delegator;
  first->publish(other, 0ms);
  EXPECT_EQ(f.client->writes.size(), 3u);

  // Closing the publisher (here through a fresh delegator of it) closes every instance publisher of it.
  Fixture g;
  auto a = g.publisher->createInstancePublisher(instance);
  auto b = g.publisher->createInstancePublisher(instance);
  // Closing through the delegator closes a and b. An instance publisher made after close reports
  // the publisher's own closed text instead.
  g.publisher->close();
  EXPECT_EQ(errorOf([&] { a->publish(other, 0ms); }), "InstanceOpcUaPublisher closed");
  EXPECT_EQ(errorOf([&] { b->createDataEntity(); }), "InstanceOpcUaPublisher closed");
  auto late = g.publisher->createInstancePublisher(instance);
  EXPECT_EQ(errorOf([&] { late->publish(other, 0ms); }), "Entity closed. Uri:" + SAMPLE_URI);
  a.reset();  // destroying a closed instance publisher is harmless
  // None of g's calls reached its client.
  EXPECT_TRUE(g.client->writes.empty());
}
