// The OPC UA publishers against the test server in a process of its own; what the server holds is read back
// with open62541's own client.

#include "FakeOpcUaClient.h"
#include "PublisherNodes.h"
#include "ServerProcess.h"
#include "TopicDataClasses.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace dt = zan::vyx::datatransfer;
namespace ua = generated::opcua::zan::vyx::datatransfer;
using namespace std::chrono_literals;
using test::opcua::errorOf;
using test::opcua::LogCapture;
using test::opcua::ServerProcess;
using zan::qor::util::UaCpp;

namespace {

using test::opcua::publisherUri;
using test::opcua::topicNodes;

template <class T>
std::unique_ptr<zan::qor::ps::Publisher<T>> publisherFor(const std::string& uri,
                                                         const zan::qor::Qor::Properties& properties = {}) {
  return zan::qor::JexFactory::createPublisher<T>(network::uri(uri), {}, properties);
}

// Unwaited writes wait for their answer up to the client's request time-out; a burst of them on a loaded
// machine (the sanitizer runs) can take longer than the default 5 s to be answered, which is not what these
// tests are about. Publishers with the same properties share one client.
const zan::qor::Qor::Properties patientClient{{"opc.requestTimeoutMs", "60000"}};

// The values the server holds, with their source time stamps, read by open62541's client.
std::vector<UaCpp<UA_DataValue>> readBack(std::uint16_t port, const std::vector<std::string>& nodes) {
  UA_Client* client = UA_Client_new();
  UA_ClientConfig* config = UA_Client_getConfig(client);
  UA_ClientConfig_setDefault(config);
  config->timeout = 60000;  // a 16 MiB value on a loaded machine
  std::vector<UaCpp<UA_DataValue>> values;
  if (UA_Client_connect(client, ("opc.tcp://127.0.0.1:" + std::to_string(port)).c_str()) == UA_STATUSCODE_GOOD) {
    std::vector<UA_ReadValueId> ids(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      UA_ReadValueId_init(&ids[i]);
      UA_NodeId_parse(&ids[i].nodeId, UA_STRING(const_cast<char*>(nodes[i].c_str())));
      ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = ids.data();
    request.nodesToReadSize = ids.size();
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_SOURCE;
    UA_ReadResponse response = UA_Client_Service_read(client, request);
    for (std::size_t i = 0; i < response.resultsSize; ++i) values.push_back(UaCpp<UA_DataValue>::takeOver(response.results[i]));
    UA_ReadResponse_clear(&response);
    for (auto& id : ids) UA_NodeId_clear(&id.nodeId);
  }
  UA_Client_delete(client);
  return values;
}

// The Write service calls the server has answered on its open sessions, from its session diagnostics.
std::uint32_t writesOnServer(std::uint16_t port) {
  auto sessions = readBack(port, {"i=3707"});
  EXPECT_EQ(sessions.size(), 1u);
  if (sessions.size() != 1 || sessions[0]->value.type != &UA_TYPES[UA_TYPES_SESSIONDIAGNOSTICSDATATYPE]) {
    ADD_FAILURE() << "no session diagnostics";
    return 0;
  }
  std::uint32_t writes = 0;
  const auto* each = static_cast<const UA_SessionDiagnosticsDataType*>(sessions[0]->value.data);
  for (std::size_t i = 0; i < sessions[0]->value.arrayLength; ++i) writes += each[i].writeCount.totalCount;
  return writes;
}

// The server holds exactly the sample's values; with a user time every node carries its source time.
void expectServerHolds(std::uint16_t port, const std::vector<std::string>& nodes,
                       const zan::qor::ps::OpcUaSerializer& sample, bool userTime) {
  auto held = readBack(port, nodes);
  ASSERT_EQ(held.size(), nodes.size());
  const UA_DataValue* sent = sample.getOpcUaDataValues();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i]);
    EXPECT_EQ(UA_order(&held[i]->value, &sent[i].value, &UA_TYPES[UA_TYPES_VARIANT]), UA_ORDER_EQ);
    if (userTime) {
      EXPECT_EQ(held[i]->sourceTimestamp, 116444736000000000LL);
      EXPECT_EQ(held[i]->sourcePicoseconds, 5000);
    } else {
      EXPECT_NE(held[i]->sourceTimestamp, 116444736000000000LL);
      EXPECT_EQ(held[i]->sourcePicoseconds, 0);
    }
  }
}

zan::qor::shared_vector<const unsigned char> pattern(std::size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + seed);
  return zan::qor::shared_vector<const unsigned char>(std::move(bytes));
}

void fill(dt::Sample& s, std::size_t dataSize, int id) {
  s.setTopic_id(1);
  s.setMeta_data_length(3);
  s.getMeta_data()->setBlob(pattern(3, 7));
  s.getMeta_data()->setMimeType("application/x-meta");
  s.setSample_id(id);
  s.setData_length(static_cast<std::int32_t>(dataSize));
  s.getData()->setBlob(pattern(dataSize, id));
}

}  // namespace

TEST(OpcUaPublisherOnServer, SynchronousPublishesAreOneWriteEachAndLeaveTheExactValuesOnTheServer) {
  ServerProcess server;
  const double time = 0.00000005;  // 1970-01-01 plus half a tick: picoseconds 5000
  // The publishers share one client, whose session lives through the test.
  auto oneWrite = [&](const std::function<void()>& publish) {
    const std::uint32_t before = writesOnServer(server.port());
    publish();
    EXPECT_EQ(writesOnServer(server.port()) - before, 1u);
  };
  for (bool userTime : {false, true}) {
    SCOPED_TRACE(userTime ? "with user time" : "without user time");
    {
      auto nodes = topicNodes("NotificationSample");
      auto publisher = publisherFor<dt::NotificationSample>(publisherUri(server.port(), nodes));
      auto n = publisher->createDataEntity();
      n->setData_stream_identifier(userTime ? "stream-b" : "stream-a");
      n->setNotification_type(static_cast<dt::NotificationType>(7));
      oneWrite([&] { userTime ? publisher->publish(time, *n, 5000ms) : publisher->publish(*n, 5000ms); });
      expectServerHolds(server.port(), nodes, dynamic_cast<ua::NotificationSample&>(*n), userTime);
    }
    {
      auto nodes = topicNodes("Sample");
      auto publisher = publisherFor<dt::Sample>(publisherUri(server.port(), nodes));
      auto s = publisher->createDataEntity();
      fill(*s, 1000, userTime ? 2 : 1);
      oneWrite([&] { userTime ? publisher->publish(time, *s, 5000ms) : publisher->publish(*s, 5000ms); });
      expectServerHolds(server.port(), nodes, dynamic_cast<ua::Sample&>(*s), userTime);
    }
    {
      auto nodes = topicNodes("DataPacket");
      auto publisher = publisherFor<dt::DataPacket>(publisherUri(server.port(), nodes));
      auto p = publisher->createDataEntity();
      p->setData_stream_identifier("stream-p");
      p->setNotification_type(dt::NEW_DATA);
      p->setSample_length(16 << 20);
      p->setWriter_index(-2);
      p->setTimestamp(1765000000123ULL);
      fill(*p->getSample(), 16u << 20, userTime ? 4 : 3);  // a 16 MiB sample
      oneWrite([&] { userTime ? publisher->publish(time, *p, 20000ms) : publisher->publish(*p, 20000ms); });
      expectServerHolds(server.port(), nodes, dynamic_cast<ua::DataPacket&>(*p), userTime);
    }
  }
}

TEST(OpcUaPublisherOnServer, FourThreadsThroughOnePublisherAreAllAnsweredGood) {
  ServerProcess server;
  auto nodes = topicNodes("Sample");
  auto publisher = publisherFor<dt::Sample>(publisherUri(server.port(), nodes));
  std::atomic<int> good{0};
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto own = publisher->createDataEntity();
      try {
        for (int i = 0; i < 50; ++i) {
          fill(*own, 100 + i, t * 1000 + i);
          publisher->publish(*own, 5000ms);
          ++good;
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 200);
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST(OpcUaPublisherOnServer, ServerRefusalsAndHeldBackAnswersAreReportedExactly) {
  ServerProcess server;
  const std::string prefix = "opcua.ps://127.0.0.1:" + std::to_string(server.port()) + "#";
  auto n = std::make_unique<ua::NotificationSample>();
  n->setData_stream_identifier("x");

  // A read-only node: named with its status; the BaseDataType node beside it takes the String.
  const std::string readOnly = prefix + "ns=1;s=Any,ns=1;s=ReadOnly";
  auto refused = publisherFor<dt::NotificationSample>(readOnly);
  EXPECT_EQ(errorOf([&] { refused->publish(*n, 5000ms); }),
            "OpcUaPublisher for nodes ns=1;s=Any ns=1;s=ReadOnly: failed to write to node ns=1;s=ReadOnly: "
            "BadNotWritable Uri:" + readOnly);
  auto any = readBack(server.port(), {"ns=1;s=Any"});
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0]->value.type, &UA_TYPES[UA_TYPES_STRING]);

  // With time-out 0 the same refusal reaches only the log.
  {
    LogCapture log("jex.qor.opcua.publisher");
    refused->publish(*n, 0ms);
    for (int i = 0; i < 500 && log.lines().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "OpcUaPublisher for nodes ns=1;s=Any ns=1;s=ReadOnly: failed to write to node "
                              "ns=1;s=ReadOnly: BadNotWritable Uri:" + readOnly);
  }

  // A held-back answer.
  auto held = publisherFor<dt::NotificationSample>(prefix + "ns=1;s=NotificationSample.data_stream_identifier,"
                                                            "ns=1;s=Hold");
  EXPECT_EQ(errorOf([&] { held->publish(*n, 100ms); }), "timeout when publishing");
  EXPECT_THROW(held->publish(std::nan(""), *n, 5000ms), zan::qor::QorException);
}

TEST(OpcUaPublisherOnServer, AServerWithFewNodesPerWriteRefusesAWholePacket) {
  ServerProcess server(test::opcua::freePort(), "5");
  auto nodes = topicNodes("DataPacket");
  const std::string uri = publisherUri(server.port(), nodes);
  auto publisher = publisherFor<dt::DataPacket>(uri);
  std::string id = "OpcUaPublisher for nodes";
  for (const auto& node : nodes) id += " " + node;
  EXPECT_EQ(errorOf([&] { publisher->publish(*publisher->createDataEntity(), 5000ms); }),
            id + ": write returned BadTooManyOperations Uri:" + uri);
}

TEST(OpcUaPublisherOnServer, AsyncPublishesFailAtOnceInTheLogWithoutASessionAndSurviveTheDelegatorAndARestart) {
  const auto port = test::opcua::freePort();
  const std::string uri = publisherUri(port, topicNodes("NotificationSample"));
  auto publisher = publisherFor<dt::NotificationSample>(uri, patientClient);
  auto n = publisher->createDataEntity();
  {
    // No server yet, so no session: a deadline of now has come, and the failure is logged before publish
    // returns.
    LogCapture log("jex.qor.opcua.publisher");
    n->setData_stream_identifier("first");
    publisher->publish(*n, 0ms);
    auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log4cplus::ERROR_LOG_LEVEL);
    EXPECT_EQ(events[0].message,
              "no OPC UA session before the submit deadline. Endpoint:opc.tcp://127.0.0.1:" + std::to_string(port));
  }
  LogCapture log("jex.qor.opcua.publisher");
  ServerProcess server(port);
  n->setData_stream_identifier("second");
  publisher->publish(*n, 5000ms);  // waits for the session
  {
    auto burst = publisherFor<dt::NotificationSample>(uri, patientClient);
    auto own = burst->createDataEntity();
    for (int i = 0; i < 1000; ++i) {
      own->setData_stream_identifier("s" + std::to_string(i));
      burst->publish(*own, 0ms);
    }
  }  // the outstanding writes keep their publisher; the address sanitizer watches this
  n->setData_stream_identifier("before");
  publisher->publish(*n, 5000ms);
  // The writes before this one on the same client were all answered Good.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});

  server.kill();
  server.start();
  n->setData_stream_identifier("after");
  publisher->publish(*n, 10000ms);
  auto held = readBack(server.port(), {"ns=1;s=NotificationSample.data_stream_identifier"});
  ASSERT_EQ(held.size(), 1u);
  const auto& s = *static_cast<const UA_String*>(held[0]->value.data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.length), "after");
}

// A synchronous publish on a thread of the publisher's own client would stop the thread that is to answer
// it: refused at once, nothing sent. An unwaited one from there is sent.
TEST(OpcUaPublisherOnServer, ASynchronousPublishOnItsClientsThreadIsRefusedAtOnceAndAnUnwaitedOneIsSent) {
  ServerProcess server;
  const auto nodes = topicNodes("NotificationSample");
  const std::string uri = publisherUri(server.port(), nodes);
  auto publisher = publisherFor<dt::NotificationSample>(uri);
  auto qor = std::dynamic_pointer_cast<zan::qor::OpcUaQor>(zan::qor::JexFactory::getQor(network::uri(uri)));
  auto client = qor->getClient("opc.tcp://127.0.0.1:" + std::to_string(server.port()), {});
  auto unwaited = publisher->createDataEntity();
  unwaited->setData_stream_identifier("unwaited");
  auto waited = publisher->createDataEntity();
  waited->setData_stream_identifier("waited");
  std::promise<std::string> outcome;
  auto registration = client->addConnectionCallback([&](bool up) {
    if (!up) return;
    publisher->publish(*unwaited, 0ms);
    try {
      publisher->publish(*waited, 5000ms);
      outcome.set_value("no error");
    } catch (const zan::qor::IllegalStateException& e) {
      outcome.set_value(std::string("IllegalStateException: ") + e.what());
    } catch (const std::exception& e) {
      outcome.set_value(e.what());
    }
  });
  client->asyncConnect();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), "IllegalStateException: synchronous OPC UA publish made on an OPC UA client thread Uri:" + uri);
  std::string held;
  for (int wait = 0; wait < 300 && held != "unwaited"; ++wait) {
    auto values = readBack(server.port(), {nodes[0]});
    if (values.size() == 1 && values[0]->value.type == &UA_TYPES[UA_TYPES_STRING]) {
      const auto* text = static_cast<const UA_String*>(values[0]->value.data);
      held.assign(reinterpret_cast<const char*>(text->data), text->length);
    }
    if (held != "unwaited") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(held, "unwaited");  // and not "waited", which would have followed it
}

TEST(OpcUaPublisherOnServer, ABurstOfLargeUnwaitedPacketsIsAnsweredGood) {
  ServerProcess server;
  LogCapture log("jex.qor.opcua.publisher");
  auto publisher =
      publisherFor<dt::DataPacket>(publisherUri(server.port(), topicNodes("DataPacket")), patientClient);
  auto p = publisher->createDataEntity();
  fill(*p->getSample(), 1u << 20, 5);
  publisher->publish(*p, 5000ms);
  for (int i = 0; i < 100; ++i) publisher->publish(*p, 0ms);
  publisher->publish(*p, 20000ms);  // answered after the burst on the same connection
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}
