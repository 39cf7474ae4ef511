#include "TestServer.h"

#include <zan/qor/OpcUaUriHelper.h>
#include <zan/qor/icd/opcua/Convert.h>
#include <zan/qor/icd/opcua/TypeCheck.h>
#include <zan/qor/util/NotificationQueue.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace zan::qor;
using namespace std::chrono_literals;
using test::opcua::errorOf;

TEST(OpcUaUri, KindsAreDisjointAndOnlyOpcUaSchemesPass) {
  struct Case {
    const char* uri;
    bool reqRes, pubSub;
  };
  for (const Case& c : {Case{"opcua.rr://h:4840#i=1,i=2", true, false}, Case{"opcua.ps://h:4840#i=1", false, true},
                        Case{"opc.tcp://h:4840", false, false}, Case{"wsn.rr://h:5001", false, false},
                        Case{"opcua://h:1", false, false}}) {
    network::uri uri(c.uri);
    EXPECT_EQ(OpcUaUriHelper::isReqResUri(uri), c.reqRes) << c.uri;
    EXPECT_EQ(OpcUaUriHelper::isPubSubUri(uri), c.pubSub) << c.uri;
  }
}

TEST(OpcUaUri, CheckRefusesWhatAnEndpointMustNotCarry) {
  struct Case {
    const char* uri;
    const char* error;  // start of the text; nullptr: accepted
  };
  for (const Case& c : {
           Case{"opcua.rr://127.0.0.1:4840/a#i=1,i=2", nullptr},
           Case{"opcua.rr://user:secret@127.0.0.1:4840#i=1,i=2", "URI must not carry user information."},
           Case{"opcua.rr://user@h:4840#i=1,i=2", "URI must not carry user information."},
           Case{"opcua.rr://h#i=1,i=2", "URI has no port."},
           Case{"opcua.rr://h:4840?x=1#i=1,i=2", "URI must not have a query."},
           Case{"opcua.rr://h:4840", "URI has no fragment with node ids."},
           Case{"wsn.rr://h:4840#i=1", "URI scheme must be opcua.rr or opcua.ps."},
       }) {
    network::uri uri(c.uri);
    std::string error = errorOf([&] { util::checkUri(uri, false, true); });
    if (!c.error) {
      EXPECT_EQ(error, "no error") << c.uri;
    } else {
      EXPECT_EQ(error, std::string(c.error) + " Uri:" + c.uri);
    }
  }
}

TEST(OpcUaUri, NodeIdsOfTheFragmentInOrderWithPercentEncodedCommas) {
  network::uri uri("opcua.rr://h:1#ns=1;i=42,ns=2;s=a%2Cb%20c,i=85,ns=1;g=09087e75-8e5e-499b-954f-f2a9603db28a");
  auto ids = util::getNodeIds(uri);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(util::nodeIdToString(*ids[0]), "ns=1;i=42");
  EXPECT_EQ(util::nodeIdToString(*ids[1]), "ns=2;s=a,b c");
  EXPECT_EQ(util::nodeIdToString(*ids[2]), "i=85");
  EXPECT_EQ(ids[3]->identifierType, UA_NODEIDTYPE_GUID);
  EXPECT_TRUE(util::getNodeIds(network::uri("opcua.rr://h:1#")).empty());
  EXPECT_EQ(errorOf([] { util::getNodeIds(network::uri("opcua.rr://h:1#i=1,,i=2")); }),
            "invalid node id \"\" in URI fragment. Uri:opcua.rr://h:1#i=1,,i=2");
  EXPECT_EQ(errorOf([] { util::getNodeIds(network::uri("opcua.rr://h:1#i=1,x=y")); }),
            "invalid node id \"x=y\" in URI fragment. Uri:opcua.rr://h:1#i=1,x=y");
}

TEST(OpcUaProperties, IntAndBoolFollowTheirStrictSyntax) {
  const std::string name = "opc.asyncCallSubmitTimeoutMs";
  auto intOf = [&](const char* text) { return util::getQorProperty<int>({{name, text}}, name, 1000); };
  auto boolOf = [&](const char* text) { return util::getQorProperty<bool>({{name, text}}, name, false); };
  EXPECT_EQ(util::getQorProperty<int>({}, name, 1000), 1000);
  EXPECT_EQ(intOf("+250"), 250);
  EXPECT_EQ(intOf("-5"), -5);
  EXPECT_TRUE(boolOf("1"));
  EXPECT_TRUE(boolOf("+1"));
  EXPECT_FALSE(boolOf("0"));
  EXPECT_FALSE(boolOf("-0"));
  EXPECT_FALSE(boolOf("00"));
  for (const char* bad : {"250ms", " 250", "", "abc", "1.5", "2147483648"})
    EXPECT_EQ(errorOf([&] { intOf(bad); }), "invalid value for QOR property \"" + name + "\": " + bad);
  EXPECT_EQ(errorOf([&] { boolOf("true"); }), "invalid value for QOR property \"" + name + "\": true");
}

TEST(OpcUaConvert, ResultsAreCheckedBeforeTheyAreRead) {
  const char* path = "I::op (return value)";
  UA_Int32 number = 7;
  UA_String text = UA_STRING(const_cast<char*>("abc"));
  UA_Variant empty;
  UA_Variant_init(&empty);
  UA_Variant emptyArray;
  UA_Variant_setArray(&emptyArray, UA_EMPTY_ARRAY_SENTINEL, 0, &UA_TYPES[UA_TYPES_STRING]);
  UA_Variant int32 = icd::opcua::borrowScalar(&number, &UA_TYPES[UA_TYPES_INT32]);
  UA_Variant string = icd::opcua::borrowScalar(&text, &UA_TYPES[UA_TYPES_STRING]);

  EXPECT_EQ(icd::opcua::readInt32(path, int32), 7);
  EXPECT_EQ(icd::opcua::readString(path, string), "abc");
  EXPECT_EQ(icd::opcua::readStringList(path, string), std::vector<std::string>{"abc"});
  EXPECT_TRUE(icd::opcua::readStringList(path, emptyArray).empty());
  EXPECT_EQ(errorOf([&] { icd::opcua::readString(path, int32); }),
            "field I::op (return value): expected data type String, received Int32");
  EXPECT_EQ(errorOf([&] { icd::opcua::readBoolean(path, empty); }),
            "field I::op (return value): expected data type Boolean, received null");
  EXPECT_EQ(errorOf([&] { icd::opcua::readString(path, emptyArray); }),
            "field I::op (return value): expected data type String, received array of String");
}

TEST(OpcUaConvert, EmptyArgumentsAreEmptyButNotNull) {
  icd::opcua::Argument text{std::string()};
  const auto* s = static_cast<const UA_String*>(text.variant().data);
  EXPECT_EQ(s->length, 0u);
  EXPECT_NE(s->data, nullptr);
  icd::opcua::Argument list{std::vector<std::string>()};
  EXPECT_EQ(list.variant().arrayLength, 0u);
  EXPECT_EQ(list.variant().data, UA_EMPTY_ARRAY_SENTINEL);
  icd::opcua::Argument big{std::uint64_t{1} << 40};
  EXPECT_EQ(list.variant().type, &UA_TYPES[UA_TYPES_STRING]);
  EXPECT_EQ(*static_cast<const UA_UInt64*>(big.variant().data), std::uint64_t{1} << 40);
}

using Queue = util::NotificationQueue<std::function<void()>>;

TEST(OpcUaNotificationQueue, ReleaseWaitsForARunningCallbackAndNoCallFollows) {
  Queue queue;
  std::atomic<int> calls{0};
  std::promise<void> entered, leave;
  auto leaveFuture = leave.get_future().share();
  auto handle = queue.add([&] {
    if (calls++ == 0) {
      entered.set_value();
      leaveFuture.wait();
    }
  });
  std::thread dispatcher([&] { queue.forEach([](auto& f) { f(); }); });
  entered.get_future().wait();
  auto released = std::async(std::launch::async, [&] { handle.release(); });
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);  // still inside the callback
  leave.set_value();
  released.get();
  dispatcher.join();
  queue.forEach([](auto& f) { f(); });
  EXPECT_EQ(calls.load(), 1);
}

TEST(OpcUaNotificationQueue, ReleaseFromInsideItsOwnCallbackDoesNotWaitForItself) {
  Queue queue;
  int calls = 0;
  Queue::Handle handle;
  handle = queue.add([&] {
    ++calls;
    handle.release();
  });
  queue.forEach([](auto& f) { f(); });
  queue.forEach([](auto& f) { f(); });
  EXPECT_EQ(calls, 1);
  int gone = 0;
  EXPECT_TRUE(queue.collect([&](auto&) { ++gone; }));
  EXPECT_EQ(gone, 1);
}

TEST(OpcUaTime, TheNewestSourceTimeOfAReadFallsBackToTheNewestServerTimeOnlyWhenNoValueHasOne) {
  auto at = [](double seconds) { return UA_DATETIME_UNIX_EPOCH + static_cast<UA_DateTime>(seconds * UA_DATETIME_SEC); };
  struct Value {
    double source;  // 0: none
    double server;  // 0: none
  };
  const struct {
    std::vector<Value> values;
    double newest;
  } cases[] = {
      {{{10, 50}, {20, 60}}, 20},  // source times win over newer server times
      {{{0, 50}, {20, 60}}, 20},   // one source time is enough
      {{{0, 50}, {0, 60}}, 60},    // none: the newest server time
      {{{0, 0}, {0, 0}}, 0},       // neither
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::vector<UA_DataValue> results(c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      UA_DataValue_init(&results[i]);
      results[i].hasSourceTimestamp = c.values[i].source != 0;
      results[i].sourceTimestamp = at(c.values[i].source);
      results[i].hasServerTimestamp = c.values[i].server != 0;
      results[i].serverTimestamp = at(c.values[i].server);
    }
    UA_ReadResponse response;
    UA_ReadResponse_init(&response);
    response.results = results.data();
    response.resultsSize = results.size();
    EXPECT_DOUBLE_EQ(util::maxDataTimestamp(&response), c.newest);
  }
}

// Source picoseconds count units of 10 ps (0 to 9999 below one 100 ns tick), as the publisher writes them.
TEST(OpcUaTime, SourcePicosecondsCountTensOfPicoseconds) {
  const struct {
    UA_DateTime time;
    UA_UInt16 picoseconds;
    double seconds;
  } cases[] = {
      {UA_DATETIME_UNIX_EPOCH, 5000, 5e-8},  // half a tick
      {UA_DATETIME_UNIX_EPOCH, 9999, 9.999e-8},
      {UA_DATETIME_UNIX_EPOCH - 1, 5000, -5e-8},
      {UA_DATETIME_UNIX_EPOCH + 15000000, 0, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_NEAR(util::unixTimestamp(c.time, c.picoseconds), c.seconds, 1e-15);
  }
}
