// The data-transfer OPC UA clients, made through JexFactory, against the test OPC UA server in a process of
// its own; the broker's side of each call is read back through open62541's own client.

#include "BrokerNodes.h"
#include "ResultText.h"
#include "ServerProcess.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/OpcUaQor.h>
#include <zan/qor/util/OpcUaUtil.h>
#include <zan/qor/QorException.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <future>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace dt = zan::vyx::datatransfer;
namespace qor = zan::qor;
using namespace std::chrono_literals;
using test::opcua::ServerProcess;
using test::opcua::errorOf;
using test::Row;
using test::row;
using test::run;
using test::show;

namespace {

// Calls wait up to 10 s for the first session, however slowly a loaded machine connects.
const qor::Qor::Properties PATIENT = {{"opc.asyncCallSubmitTimeoutMs", "10000"}};

// Picks the middleware flavour for the URI, then asks it for a client of interface C. Calls
// default to the patient submit time-out.
template <class C>
std::unique_ptr<C> client(const std::string& uri, const qor::rr::qos::QosList& qos = {},
                          const qor::Qor::Properties& properties = PATIENT) {
  return qor::loadQorForUri(uri, {}).getClient<C>(uri, qos, properties);
}
// A QoS list holding only a reply time in milliseconds.
qor::rr::qos::QosList replyTime(std::int64_t ms) { return {std::make_shared<qor::rr::qos::ReplyTime>(ms)}; }

// What the broker stand-in recorded last, asked with open62541's own client.
class Witness {
 public:
  explicit Witness(std::uint16_t port) {
    // The config is zeroed before the defaults are applied. The fatal-only stdout logger keeps the
    // witness quiet.
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    client_ = UA_Client_newWithConfig(&config);
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    // Throws when the server cannot be reached, failing the test at construction.
    if (UA_Client_connect(client_, url.c_str()) != UA_STATUSCODE_GOOD) throw std::runtime_error("witness");
  }
  ~Witness() { UA_Client_delete(client_); }
  // Calls the broker's LastCall method. Returns its single String output, or "?" when the call
  // fails or returns a different number of outputs.
  std::string lastCall() {
    size_t count = 0;
    UA_Variant* output = nullptr;
    UA_StatusCode status = UA_Client_call(client_, UA_NODEID_STRING(1, const_cast<char*>("Broker")),
                                          UA_NODEID_STRING(1, const_cast<char*>("LastCall")), 0, nullptr, &count, &output);
    std::string text = "?";
    if (status == UA_STATUSCODE_GOOD && count == 1) {
      auto* s = static_cast<UA_String*>(output[0].data);
      text.assign(reinterpret_cast<char*>(s->data), s->length);
    }
    // Frees the outputs on every path, including a failed call with no outputs.
    UA_Array_delete(output, count, &UA_TYPES[UA_TYPES_VARIANT]);
    return text;
  }

 private:
  UA_Client* client_;
};

// Three bytes with an embedded NUL, built with an explicit length so the string is not cut at the
// NUL.
const std::string odd("\0a\xff", 3);

// Each row holds the call text the broker should record, the result text it should return, and one
// generic lambda. The test runs that lambda against both the sync and the async client. The
// arguments cover negative values, the int32 minimum, uint64 maximum and odd bytes.
std::vector<Row> operations() {
  const auto i32min = std::numeric_limits<std::int32_t>::min();
  return {
      row("UpdateHeartbeat()", "void", [](auto& c) { return c.UpdateHeartbeat(""); }),
      row("RegisterPublisher(cam,10000,10,1048576,-8,1,)", "1",
          [](auto& c) { return c.RegisterPublisher("cam", 10000, 10, 1048576, -8, true, ""); }),
      row("UnregisterPublisher(cam)", "-1", [](auto& c) { return c.UnregisterPublisher("cam"); }),
      row("PublishData(cam)", "void", [](auto& c) { return c.PublishData("cam"); }),
      row("RegisterSubscriber(u,cam,opc.tcp://h:1," + std::to_string(i32min) + ",0)", "-2",
          [=](auto& c) { return c.RegisterSubscriber("u", "cam", "opc.tcp://h:1", i32min, 0); }),
      row("RegisterRemoteSubscriber(b,u,cam,1,2)", "-3",
          [](auto& c) { return c.RegisterRemoteSubscriber("b", "u", "cam", 1, 2); }),
      row("UnregisterSubscriber(cam,u)", "-4", [](auto& c) { return c.UnregisterSubscriber("cam", "u"); }),
      row("get_max_data_sample_size(cam)", "2147483647", [](auto& c) { return c.get_max_data_sample_size("cam"); }),
      row("get_number_of_samples(" + odd + ")", "0", [](auto& c) { return c.get_number_of_samples(odd); }),
      row("get_publishing_uri(cam)", "\"wsn.ps://*:5102/cam\"", [](auto& c) { return c.get_publishing_uri("cam"); }),
      row("get_notification_port(cam)", "5103", [](auto& c) { return c.get_notification_port("cam"); }),
      row("get_statistics(cam)",
          "[7:\"1734150000123\",\"2\",\"\",\"\\x0\\xff\",\"18446744073709551615\",\"4\",\"wsn.rr://h:5001\",]",
          [](auto& c) { return c.get_statistics("cam"); }),
      row("get_heartbeat_interval()", "1", [](auto& c) { return c.get_heartbeat_interval(); }),
      row("get_heartbeat_timeout()", std::to_string(i32min), [](auto& c) { return c.get_heartbeat_timeout(); }),
      row("get_compute_checksum(cam)", "true", [](auto& c) { return c.get_compute_checksum("cam"); }),
      row("get_shm_id(cam)", "\"vyx-5001_cam\"", [](auto& c) { return c.get_shm_id("cam"); }),
      row("get_shm_full_path(cam)", "\"\"", [](auto& c) { return c.get_shm_full_path("cam"); }),
      row("get_broker_uri()", "\"wsn.rr://host:5001\"", [](auto& c) { return c.get_broker_uri(); }),
      row("CheckPubRegistrationPermitted(cam)", "false", [](auto& c) { return c.CheckPubRegistrationPermitted("cam"); }),
      row("CheckPublisherExists(cam)", "true", [](auto& c) { return c.CheckPublisherExists("cam"); }),
      row("CheckRemotePublisherExists(opc.tcp://r:1,cam)", "false",
          [](auto& c) { return c.CheckRemotePublisherExists("opc.tcp://r:1", "cam"); }),
      row("UpdateStatistics(cam,-5,18446744073709551615)", "void",
          [](auto& c) { return c.UpdateStatistics("cam", -5, std::numeric_limits<std::uint64_t>::max()); }),
      row("GetMaxPossibleBufferSize(-1500)", "-750", [](auto& c) { return c.GetMaxPossibleBufferSize(-1500); }),
      row("GetRegisteredStreams()", "[0:]", [](auto& c) { return c.GetRegisteredStreams(); }),
      row("GetConnectedBrokers()", "[3:\"opc.tcp://a:4840\",\"\",\"opc.tcp://c:4840\",]",
          [](auto& c) { return c.GetConnectedBrokers(); }),
  };
}


}  // namespace

// Checks the result and the witness after every single call, sync and async, so each call's
// arguments are checked on their own.
TEST(OpcUaDataTransfer, EveryOperationCarriesItsExactValuesSynchronouslyAndAsynchronously) {
  ServerProcess server;
  Witness witness(server.port());
  auto sync = client<dt::DataBrokerRegistrationSync>(test::opcua::brokerUri(server.port()), replyTime(10000));
  auto async = client<dt::DataBrokerRegistrationAsync>(test::opcua::brokerUri(server.port()));
  for (const auto& op : operations()) {
    EXPECT_EQ(op.sync(*sync), op.expectedResult) << op.expectedCall;
    EXPECT_EQ(witness.lastCall(), op.expectedCall);
    EXPECT_EQ(op.async(*async), op.expectedResult) << op.expectedCall;
    EXPECT_EQ(witness.lastCall(), op.expectedCall);
  }
}

// Four threads share one sync and one async client, five rounds each. Odd threads use sync, even
// ones async. A throw is recorded as a wrong result rather than ending the thread.
TEST(OpcUaDataTransfer, OneClientServesSeveralThreadsAtOnce) {
  ServerProcess server;
  auto sync = client<dt::DataBrokerRegistrationSync>(test::opcua::brokerUri(server.port()), replyTime(10000));
  auto async = client<dt::DataBrokerRegistrationAsync>(test::opcua::brokerUri(server.port()));
  const auto rows = operations();
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (const auto& op : rows) {
          std::string result;
          try {
            result = t % 2 ? op.sync(*sync) : op.async(*async);
          } catch (const std::exception& e) {
            result = e.what();
          }
          if (result != op.expectedResult) {
            std::lock_guard lock(mutex);
            wrong.push_back(op.expectedCall + " gave " + result);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // gtest only builds the message when the check fails, so front() is only evaluated on a
  // non-empty list.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

// Each case swaps one (objectId, methodId) pair of the URI, by method index, for a pair the test
// server answers in a faulty way. It then checks the error text or the leniently decoded result.
TEST(OpcUaDataTransfer, FaultyAnswersFailWithTheirTextsAndNothingIsReadThatIsNotThere) {
  ServerProcess server;
  struct Case {
    int index;
    std::string pair;
    std::function<std::string(dt::DataBrokerRegistrationSync&)> call;
    std::string expected;
  };
  using test::opcua::faultPair;
  const std::string path = "field DataBrokerRegistration::";
  auto shmId = [](dt::DataBrokerRegistrationSync& c) { return show(c.get_shm_id("cam")); };
  auto checksum = [](dt::DataBrokerRegistrationSync& c) { return show(c.get_compute_checksum("cam")); };
  auto statistics = [](dt::DataBrokerRegistrationSync& c) { return show(c.get_statistics("cam")); };
  // Index 15 is get_shm_id, 14 get_compute_checksum, 11 get_statistics and 3 PublishData, counted
  // from 0 in the operations list. A scalar String is accepted where an array is expected, and a
  // void method ignores whatever output it gets.
  const std::vector<Case> cases = {
      {15, faultPair("Bad"), shmId, "RPC call failed: BadUserAccessDenied"},
      {15, "i=85,ns=1;i=115", shmId, "RPC call failed: BadMethodInvalid"},
      {15, faultPair("Int32"), shmId, path + "get_shm_id (return value): expected data type String, received Int32"},
      {14, faultPair("Int32"), checksum,
       path + "get_compute_checksum (return value): expected data type Boolean, received Int32"},
      {15, faultPair("NoOutput"), shmId, path + "get_shm_id (return value): expected data type String, received null"},
      {14, faultPair("Empty"), checksum,
       path + "get_compute_checksum (return value): expected data type Boolean, received null"},
      {15, faultPair("EmptyArray"), shmId,
       path + "get_shm_id (return value): expected data type String, received array of String"},
      {11, faultPair("ScalarString"), statistics, "[1:\"only\",]"},
      {11, faultPair("EmptyArray"), statistics, "[0:]"},
      {11, faultPair("NoOutput"), statistics,
       path + "get_statistics (return value): expected data type String, received null"},
      {3, faultPair("Int32"), [](auto& c) { return run([&] { c.PublishData("cam"); }); }, "void"},
  };
  for (const auto& c : cases) {
    // A fresh client per case, since each case uses a different URI.
    auto sync = client<dt::DataBrokerRegistrationSync>(test::opcua::brokerUri(server.port(), {{c.index, c.pair}}),
                                                       replyTime(10000));
    std::string result;
    try {
      result = c.call(*sync);
    } catch (const std::exception& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.expected) << c.index << " " << c.pair;
  }
}

TEST(OpcUaDataTransfer, BadUrisAndPropertiesAreRefusedWithTheirTexts) {
  // Every case fails while the URI or properties are checked, so no server is needed on this port.
  const std::uint16_t port = test::opcua::freePort();  // nothing needs to answer
  const std::string good = test::opcua::brokerUri(port);
  const std::string fragment = good.substr(good.find('#'));
  // Builds a request/reply URI with count node IDs. 49 is odd and cannot form pairs; 48 gives 24
  // pairs against the interface's 25 methods.
  auto ids = [&](int count) {
    std::string f = "#";
    for (int i = 0; i < count; ++i) f += std::string(i ? "," : "") + "ns=1;i=" + std::to_string(i);
    return "opcua.rr://127.0.0.1:" + std::to_string(port) + f;
  };
  struct Case {
    std::string uri;
    qor::Qor::Properties properties;
    std::string expected;
  };
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const std::string property = "invalid value for QOR property \"opc.asyncCallSubmitTimeoutMs\": ";
  // The submit time-out property must be an integer as written: a unit, a leading space or an
  // empty value is refused. A leading '+' and a negative value are accepted in the test further
  // down.
  const std::vector<Case> cases = {
      {"opcua.ps://" + authority + fragment, {}, "URI is not request/response URI. Uri:opcua.ps://" + authority + fragment},
      {"opc.tcp://" + authority + fragment, {}, "URI is not request/response URI. Uri:opc.tcp://" + authority + fragment},
      {ids(49), {}, "even number of node IDs expected in URI fragment, n pairs of (objectId, methodId)"},
      {ids(48), {}, "interface has 25 methods, but 24 methods specified in URI"},
      {ids(0), {}, "interface has 25 methods, but 0 methods specified in URI"},
      {ids(49).substr(0, ids(49).rfind(',')) + ",ns=1;q=9", {},
       "invalid node id \"ns=1;q=9\" in URI fragment. Uri:" + ids(49).substr(0, ids(49).rfind(',')) + ",ns=1;q=9"},
      {"opcua.rr://operator:secret@" + authority + fragment, {},
       "URI must not carry user information. Uri:opcua.rr://operator:secret@" + authority + fragment},
      {good, {{"opc.asyncCallSubmitTimeoutMs", "250ms"}}, property + "250ms"},
      {good, {{"opc.asyncCallSubmitTimeoutMs", " 250"}}, property + " 250"},
      {good, {{"opc.asyncCallSubmitTimeoutMs", ""}}, property},
  };
  // The sync and the async interface refuse each case with the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { client<dt::DataBrokerRegistrationSync>(c.uri, {}, c.properties); }), c.expected);
    EXPECT_EQ(errorOf([&] { client<dt::DataBrokerRegistrationAsync>(c.uri, {}, c.properties); }), c.expected);
  }
}

namespace {

// Stands in for the OPC UA client: answers every call with `results` results (status Good, no outputs)
// and keeps what the entity handed over.
class FakeClient : public zan::qor::util::OpcUaClient {
 public:
  FakeClient() : OpcUaClient("opc.tcp://fake") {}
  boost::future<zan::qor::util::UaCpp<UA_CallResponse>> callMethodsAsync(const UA_CallMethodRequest* requests,
                                                                          std::size_t count, Clock::time_point submitDeadline,
                                                                          std::int64_t replyTimeMs) override {
    // Records how much of the submit time was left when the call arrived, plus the reply time and
    // the first method ID.
    submitLeft = submitDeadline - Clock::now();
    replyTime = replyTimeMs;
    methodId = zan::qor::util::nodeIdToString(requests[0].methodId);
    zan::qor::util::UaCpp<UA_CallResponse> response;
    response->resultsSize = results;
    // UA_Array_new zero-fills the results, and a zero status code is Good.
    response->results =
        static_cast<UA_CallMethodResult*>(UA_Array_new(results, &UA_TYPES[UA_TYPES_CALLMETHODRESULT]));
    return boost::make_ready_future(response);
  }
  Clock::duration submitLeft{};
  std::int64_t replyTime = -1;
  std::string methodId;
  std::size_t results = 1;
};

// Every client the flavour makes from now on is `fake` (it keeps one per endpoint and properties).
std::shared_ptr<FakeClient> useFakeClient(const std::string& uri) {
  auto fake = std::make_shared<FakeClient>();
  auto opcua = std::dynamic_pointer_cast<qor::OpcUaQor>(qor::JexFactory::getQor(uri));
  // Each later client request from this flavour gets the same fake, whatever the endpoint and
  // properties.
  opcua->setClientFactory([fake](auto&, auto&) { return fake; });
  return fake;
}

}  // namespace

TEST(OpcUaDataTransfer, ResultCountsOtherThanOneFailAndTheEntityHandsOverItsTimes) {
  const std::string uri = test::opcua::brokerUri(test::opcua::freePort());
  auto keep = qor::JexFactory::getQor(uri);  // the flavour object lives for the whole test
  auto fake = useFakeClient(uri);
  // Zero results and two results are both refused, with the count in the message.
  for (std::size_t results : {0u, 2u}) {
    fake->results = results;
    auto async = client<dt::DataBrokerRegistrationAsync>(uri);
    EXPECT_EQ(errorOf([&] { async->get_shm_id("cam").get(); }),
              "unexpected resultsSize in RPC call: " + std::to_string(results));
    EXPECT_EQ(fake->methodId, "ns=1;i=115");  // pair 15
  }
  struct Times {
    qor::Qor::Properties properties;
    qor::rr::qos::QosList qos;
    std::int64_t submitMs, replyMs;
  };
  // Without the property the submit time left is about 1000 ms, and without QoS the reply time is
  // 0. "+250" gives 250 ms. "-5" gives a deadline already past.
  for (const auto& t : {Times{{}, {}, 1000, 0}, Times{{{"opc.asyncCallSubmitTimeoutMs", "+250"}}, replyTime(3000), 250, 3000},
                        Times{{{"opc.asyncCallSubmitTimeoutMs", "-5"}}, replyTime(0), -5, 0}}) {
    fake->results = 1;
    auto async = client<dt::DataBrokerRegistrationAsync>(uri, t.qos, t.properties);
    async->PublishData("cam").get();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fake->submitLeft).count();
    // A 500 ms window, because time passes between forming the deadline and the fake reading the
    // clock.
    EXPECT_LE(left, t.submitMs);
    EXPECT_GT(left, t.submitMs - 500);
    EXPECT_EQ(fake->replyTime, t.replyMs);
  }
}

// Uses a free port with no server: close must refuse each call before any connection is attempted.
TEST(OpcUaDataTransfer, ClosedClientRefusesEveryUseWithoutTouchingItsConnection) {
  const std::string uri = test::opcua::brokerUri(test::opcua::freePort());
  auto async = client<dt::DataBrokerRegistrationAsync>(uri);
  async->close();
  EXPECT_THROW(async->get_shm_id("cam"), qor::IllegalStateException);
  EXPECT_THROW(async->asyncConnect(), qor::IllegalStateException);
  EXPECT_THROW(async->registerConnectionListener([](bool) {}), qor::IllegalStateException);
  // getQor still works after close and returns the same flavour object as the factory.
  EXPECT_EQ(async->getQor(), qor::JexFactory::getQor(uri));
}

// get_shm_id is routed to a method that answers slowly. The 2000 ms reply time must end the wait
// first.
TEST(OpcUaDataTransfer, ReplyTimeEndsAWaitForASlowMethod) {
  ServerProcess server;
  auto sync = client<dt::DataBrokerRegistrationSync>(
      test::opcua::brokerUri(server.port(), {{15, test::opcua::faultPair("Slow")}}), replyTime(2000));
  // Connects first, so session setup is not counted in the measured wait.
  sync->asyncConnect().get();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { sync->get_shm_id("cam"); }), "timeout when waiting for data");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1990ms);
  EXPECT_LT(waited, 4500ms);  // the answer comes after 5 s
}

TEST(OpcUaDataTransfer, AsyncConnectIsReadyOnlyOnceAServerAnswers) {
  const std::uint16_t port = test::opcua::freePort();
  // Reconnects every 100 ms, so the client finds the server soon after it starts.
  auto async = client<dt::DataBrokerRegistrationAsync>(test::opcua::brokerUri(port), {},
                                                       {{"opc.reconnectIntervalMs", "100"}});
  auto connected = async->asyncConnect();
  // No server on the port yet, so connecting is still not done after a second.
  EXPECT_EQ(connected.wait_for(boost::chrono::milliseconds(1000)), boost::future_status::timeout);
  ServerProcess server(port);
  EXPECT_EQ(connected.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
  connected.get();
}

TEST(OpcUaDataTransfer, KilledAndRestartedServerIsReportedOnceEachAndTheSameClientCallsAgain) {
  ServerProcess server;
  auto sync = client<dt::DataBrokerRegistrationSync>(test::opcua::brokerUri(server.port()), replyTime(5000),
                                                     {{"opc.reconnectIntervalMs", "100"}});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> seen;
  // Records every connection state change under the mutex and wakes waitFor.
  auto registration = sync->registerConnectionListener([&](bool up) {
    std::lock_guard lock(mutex);
    seen.push_back(up);
    changed.notify_all();
  });
  // Waits up to 15 s until at least n state changes have been seen.
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 15s, [&] { return seen.size() >= n; });
  };
  sync->asyncConnect().get();
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(sync->get_shm_id("a"), "vyx-5001_a");
  server.kill();
  ASSERT_TRUE(waitFor(2));
  EXPECT_THROW(sync->get_shm_id("b"), std::exception);  // no server: refused or timed out, not hanging
  server.start();
  ASSERT_TRUE(waitFor(3));
  EXPECT_EQ(sync->get_shm_id("c"), "vyx-5001_c");
  // Gives any duplicate report time to arrive before the final check, which demands exactly up,
  // down, up.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
}

TEST(OpcUaDataTransfer, TopicVariablesOfTheTestServerKeepTheirTypesThroughWriteAndRead) {
  ServerProcess server;
  const std::string port = std::to_string(server.port());
  network::uri uri("opcua.ps://127.0.0.1:" + port +
                   "#ns=1;s=Sample.topic_id,ns=1;s=Sample.meta_data.mimeType,ns=1;s=Sample.meta_data.blob,"
                   "ns=1;s=DataPacket.timestamp,ns=1;s=NotificationSample.notification_type");
  zan::qor::util::checkUri(uri, false, true);
  auto ids = zan::qor::util::getNodeIds(uri);
  auto opcua = std::dynamic_pointer_cast<qor::OpcUaQor>(qor::JexFactory::getQor(uri));
  auto ua = opcua->getClient("opc.tcp://127.0.0.1:" + port, {});
  // 2^40 does not fit in 32 bits, so reading back the same value shows the node kept a 64-bit
  // type.
  UA_UInt64 timestamp = 1ull << 40;
  UA_WriteValue write;
  UA_WriteValue_init(&write);
  // The fourth ID is DataPacket.timestamp.
  write.nodeId = *ids[3];
  write.attributeId = UA_ATTRIBUTEID_VALUE;
  write.value.hasValue = true;
  UA_Variant_setScalar(&write.value.value, &timestamp, &UA_TYPES[UA_TYPES_UINT64]);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The deadline is shared with the read below, and the last argument is 0.
  auto written = ua->writeValuesAsync(&write, 1, deadline, 0).get();
  ASSERT_EQ(written->resultsSize, 1u);
  EXPECT_EQ(written->results[0], UA_STATUSCODE_GOOD);

  auto readIds = zan::qor::util::OpcUaClient::makeReadValueIds(ids);
  std::vector<UA_ReadValueId> flat;
  // The read takes a plain array, so the owning wrappers are copied into a flat vector.
  for (const auto& id : readIds) flat.push_back(*id);
  auto read = ua->readValuesAsync(flat.data(), flat.size(), deadline).get();
  ASSERT_EQ(read->resultsSize, 5u);
  // One expected type per node, in URI order.
  const UA_DataType* expected[] = {&UA_TYPES[UA_TYPES_INT32], &UA_TYPES[UA_TYPES_STRING], &UA_TYPES[UA_TYPES_BYTESTRING],
                                   &UA_TYPES[UA_TYPES_UINT64], &UA_TYPES[UA_TYPES_INT32]};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(read->results[i].value.type, expected[i]) << i;
  EXPECT_EQ(*static_cast<UA_UInt64*>(read->results[3].value.data), timestamp);
}

TEST(OpcUaDataTransfer, FlavourRunsPostedWorkOnItsIoThreadsAndMakesNoServers) {
  auto opcua = std::dynamic_pointer_cast<qor::OpcUaQor>(qor::JexFactory::getQor("opcua.rr://127.0.0.1:1#"));
  std::promise<std::thread::id> ran;
  // The posted task reports the thread it ran on. That thread must differ from the test thread,
  // which shows the flavour runs its own I/O threads.
  boost::asio::post(opcua->getIoContext(), [&] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  ASSERT_EQ(where.wait_for(10s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
  // The opcua flavour only makes clients and publishers; asking it for a server fails with this
  // text.
  EXPECT_EQ(errorOf([&] { opcua->createServer(network::uri("opcua.rr://127.0.0.1:1"), {}, {}); }),
            "the opcua middleware flavour makes no servers. Uri:opcua.rr://127.0.0.1:1");
}
