#include "TestServer.h"

#include <zan/qor/QorException.h>
#include <zan/qor/rr/OpcUaSyncClientBase.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace zan::qor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A server with one object: method Echo(String) -> String, variables Counter (Int32), Slow (Int32, each
// write answered after 1.5 s) and Ticker (Int32, counting up every 20 ms).
std::unique_ptr<test::opcua::TestServer> makeServer(std::uint16_t port) {
  auto server = std::make_unique<test::opcua::TestServer>(port);
  UA_NodeId object = server->addObject("Thing");
  server->addMethod(object, UA_NODEID_STRING(1, const_cast<char*>("Thing.Echo")), "Echo",
                    {{"text", &UA_TYPES[UA_TYPES_STRING]}}, {{"text", &UA_TYPES[UA_TYPES_STRING]}},
                    [](const UA_Variant* in, std::size_t, UA_Variant* out) {
                      return UA_Variant_setScalarCopy(out, in[0].data, &UA_TYPES[UA_TYPES_STRING]);
                    });
  UA_Int32 zero = 0;
  UA_Variant initial;
  UA_Variant_setScalar(&initial, &zero, &UA_TYPES[UA_TYPES_INT32]);
  server->addVariable(object, "Counter", initial);
  server->addVariable(object, "Ticker", initial);
  server->addVariable(object, "Slow", initial);
  UA_ValueCallback slow{nullptr, [](UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*,
                                    const UA_NumericRange*, const UA_DataValue*) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                        }};
  UA_Server_setVariableNode_valueCallback(server->server(), UA_NODEID_STRING(1, const_cast<char*>("Slow")), slow);
  server->every(20, [ticks = 0](UA_Server* s) mutable {
    UA_Int32 value = ++ticks;
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_INT32]);
    UA_Server_writeValue(s, UA_NODEID_STRING(1, const_cast<char*>("Ticker")), v);
  });
  UA_NodeId_clear(&object);
  server->start();
  return server;
}

std::string endpoint(std::uint16_t port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

boost::future<util::UaCpp<UA_CallResponse>> echo(util::OpcUaClient& client, const std::string& text,
                                                 Clock::duration submit, std::int64_t replyTimeMs = 2000) {
  UA_String s = UA_STRING(const_cast<char*>(text.c_str()));
  UA_Variant argument;
  UA_Variant_setScalar(&argument, &s, &UA_TYPES[UA_TYPES_STRING]);
  UA_CallMethodRequest request;
  UA_CallMethodRequest_init(&request);
  request.objectId = UA_NODEID_STRING(1, const_cast<char*>("Thing"));
  request.methodId = UA_NODEID_STRING(1, const_cast<char*>("Thing.Echo"));
  request.inputArgumentsSize = 1;
  request.inputArguments = &argument;
  return client.callMethodsAsync(&request, 1, Clock::now() + submit, replyTimeMs);
}

std::string echoed(boost::future<util::UaCpp<UA_CallResponse>> f) {
  auto response = f.get();
  if (response->resultsSize != 1 || response->results[0].outputArgumentsSize != 1) return "bad response";
  auto* s = static_cast<UA_String*>(response->results[0].outputArguments[0].data);
  return std::string(reinterpret_cast<char*>(s->data), s->length);
}

// Holds the server's thread in a task of the server once start() is called, as a server that stops reading
// would, until release().
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  bool wanted = false;
  bool holding = false;
  void operator()() {
    std::unique_lock lock(mutex);
    if (!wanted) return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !wanted; });
    holding = false;
  }
  bool start() {
    std::unique_lock lock(mutex);
    wanted = true;
    return changed.wait_for(lock, 10s, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mutex);
    wanted = false;
    changed.notify_all();
  }
};

// Connection changes as a listener saw them.
struct Changes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> seen;
  void operator()(bool up) {
    std::lock_guard lock(mutex);
    seen.push_back(up);
    changed.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return seen.size() >= count; });
  }
};

}  // namespace

TEST(OpcUaClient, RequestMadeBeforeTheServerExistsIsSentOnceConnectedWithinItsSubmitDeadline) {
  auto port = test::opcua::freePort();
  auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
  auto late = echo(*client, "late", 100ms);   // no session before its deadline
  auto early = echo(*client, "", 10s);        // waits for the session
  EXPECT_THROW(late.get(), TimeoutException);
  EXPECT_FALSE(early.is_ready());
  auto server = makeServer(port);
  EXPECT_EQ(echoed(std::move(early)), "");
  EXPECT_EQ(echoed(echo(*client, "again", 1s)), "again");
}

TEST(OpcUaClient, ListenersHearEachChangeOnceAndTheClientReconnectsWithItsMonitoredItems) {
  auto port = test::opcua::freePort();
  auto server = makeServer(port);
  auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
  Changes changes;
  auto registration = client->addConnectionCallback(std::ref(changes));
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  UA_NodeId ticker = UA_NODEID_STRING(1, const_cast<char*>("Ticker"));
  auto monitor = client->monitor(ticker, 10, [&](const UA_DataValue& value) {
    if (!value.hasValue || value.value.type != &UA_TYPES[UA_TYPES_INT32]) return;
    std::lock_guard lock(mutex);
    ++ticks;
    ticked.notify_all();
  });
  auto waitTicks = [&](int more) {
    std::unique_lock lock(mutex);
    int target = ticks + more;
    return ticked.wait_for(lock, 10s, [&] { return ticks >= target; });
  };
  client->asyncConnect().get();
  ASSERT_TRUE(changes.waitFor(1));
  ASSERT_TRUE(waitTicks(3));

  server.reset();
  ASSERT_TRUE(changes.waitFor(2));
  server = makeServer(port);
  ASSERT_TRUE(changes.waitFor(3));
  EXPECT_EQ(echoed(echo(*client, "back", 5s)), "back");
  ASSERT_TRUE(waitTicks(3));  // the monitored item was made anew on the new session
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(changes.mutex);
  EXPECT_EQ(changes.seen, (std::vector<bool>{true, false, true}));
}

// A callback on the client's thread may leave errno set, as the last failed call of any code does (here the
// "try again" of a non-blocking call, or an interrupted one). What it leaves must not hide the end of the
// connection from the client: a server gone is seen as gone, and the client reconnects to the next one.
TEST(OpcUaClient, AServerGoneIsSeenWhateverTheClientThreadsCallbacksLeftInErrno) {
  for (const int left : {EAGAIN, EINTR}) {
    SCOPED_TRACE(std::string("errno left: ") + std::strerror(left));
    auto port = test::opcua::freePort();
    auto server = makeServer(port);
    auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
    Changes changes;
    auto registration = client->addConnectionCallback([&changes, left](bool up) {
      changes(up);
      errno = left;
    });
    client->asyncConnect().get();
    ASSERT_TRUE(changes.waitFor(1));
    server.reset();
    ASSERT_TRUE(changes.waitFor(2)) << "the end of the connection went unseen";
    server = makeServer(port);
    ASSERT_TRUE(changes.waitFor(3));
    EXPECT_EQ(echoed(echo(*client, "back", 5s)), "back");
  }
}

TEST(OpcUaClient, ReleasedMonitorIsNotCalledAgain) {
  auto port = test::opcua::freePort();
  auto server = makeServer(port);
  auto client = util::OpcUaClient::create(endpoint(port), {});
  std::atomic<int> calls{0};
  std::promise<void> first;
  UA_NodeId ticker = UA_NODEID_STRING(1, const_cast<char*>("Ticker"));
  auto monitor = client->monitor(ticker, 10, [&](const UA_DataValue&) {
    if (calls++ == 0) first.set_value();
  });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  monitor.release();
  int after = calls.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), after);
}

// A released registration lets go of its callback, and of all the callback holds, with a session or without.
TEST(OpcUaClient, ReleasedRegistrationsLetGoOfTheirCallbacksWithOrWithoutASession) {
  auto port = test::opcua::freePort();
  auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
  std::unique_ptr<test::opcua::TestServer> server;
  UA_NodeId ticker = UA_NODEID_STRING(1, const_cast<char*>("Ticker"));
  for (const bool session : {false, true}) {
    if (session) {
      server = makeServer(port);
      client->asyncConnect().get();
    }
    for (const bool monitor : {false, true}) {
      SCOPED_TRACE(std::string(session ? "session, " : "no session, ") + (monitor ? "monitor" : "connection callback"));
      auto held = std::make_shared<int>(0);
      std::weak_ptr<int> watch = held;
      if (monitor) {
        auto handle = client->monitor(ticker, 10, [held](const UA_DataValue&) {});
        held.reset();
        handle.release();
      } else {
        auto handle = client->addConnectionCallback([held](bool) {});
        held.reset();
        handle.release();
      }
      for (int wait = 0; wait < 1000 && !watch.expired(); ++wait) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(watch.expired());
    }
  }
}

TEST(OpcUaClient, WriteThenReadGivesTheValueWithItsSourceTime) {
  auto port = test::opcua::freePort();
  auto server = makeServer(port);
  auto client = util::OpcUaClient::create(endpoint(port), {});
  UA_NodeId counter = UA_NODEID_STRING(1, const_cast<char*>("Counter"));
  UA_Int32 value = -17;
  UA_WriteValue write;
  UA_WriteValue_init(&write);
  write.nodeId = counter;
  write.attributeId = UA_ATTRIBUTEID_VALUE;
  write.value.hasValue = true;
  UA_Variant_setScalar(&write.value.value, &value, &UA_TYPES[UA_TYPES_INT32]);
  write.value.hasSourceTimestamp = true;
  write.value.sourceTimestamp = UA_DATETIME_UNIX_EPOCH + 1700000000LL * UA_DATETIME_SEC;
  auto written = client->writeValuesAsync(&write, 1, Clock::now() + 5s, 5000).get();
  ASSERT_EQ(written->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  ASSERT_EQ(written->resultsSize, 1u);
  EXPECT_EQ(written->results[0], UA_STATUSCODE_GOOD);

  std::vector<util::UaCpp<UA_NodeId>> ids{util::UaCpp<UA_NodeId>::copyOf(counter)};
  auto readIds = util::OpcUaClient::makeReadValueIds(ids);
  auto read = client->readValuesAsync(readIds[0].get(), 1, Clock::now() + 5s).get();
  ASSERT_EQ(read->resultsSize, 1u);
  EXPECT_EQ(*static_cast<UA_Int32*>(read->results[0].value.data), -17);
  EXPECT_DOUBLE_EQ(util::maxDataTimestamp(read.get()), 1700000000.0);
}

TEST(OpcUaClient, AWriteDueNowIsSentWithItsOwnTimeOutWithASessionAndFailsAtOnceWithout) {
  auto port = test::opcua::freePort();
  auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
  UA_Int32 value = 5;
  UA_WriteValue write;
  UA_WriteValue_init(&write);
  write.nodeId = UA_NODEID_STRING(1, const_cast<char*>("Slow"));
  write.attributeId = UA_ATTRIBUTEID_VALUE;
  write.value.hasValue = true;
  UA_Variant_setScalar(&write.value.value, &value, &UA_TYPES[UA_TYPES_INT32]);

  auto unsent = client->writeValuesAsync(&write, 1, Clock::now(), 0);
  ASSERT_TRUE(unsent.is_ready());  // no session: failed before the call returned
  EXPECT_THROW(unsent.get(), TimeoutException);

  auto server = makeServer(port);
  client->asyncConnect().get();
  // Its deadline has passed, and the server takes longer than the time left: still sent and answered.
  auto sent = client->writeValuesAsync(&write, 1, Clock::now() - 1s, 0).get();
  EXPECT_EQ(sent->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
  ASSERT_EQ(sent->resultsSize, 1u);
  EXPECT_EQ(sent->results[0], UA_STATUSCODE_GOOD);
}

// A request borrows the caller's arrays only during the call: a write sent at once and one that waits for
// the session both carry the values as they were when the call was made.
TEST(OpcUaClient, AWriteCarriesTheValuesOfTheCallWhateverTheCallerChangesAfterIt) {
  auto port = test::opcua::freePort();
  auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
  std::unique_ptr<test::opcua::TestServer> server;
  UA_NodeId counter = UA_NODEID_STRING(1, const_cast<char*>("Counter"));
  std::vector<util::UaCpp<UA_NodeId>> ids{util::UaCpp<UA_NodeId>::copyOf(counter)};
  auto readIds = util::OpcUaClient::makeReadValueIds(ids);
  for (const bool withSession : {false, true}) {
    SCOPED_TRACE(withSession ? "sent at once" : "sent once the session is there");
    UA_Int32 value = withSession ? 41 : 40;
    auto write = std::make_unique<UA_WriteValue>();
    UA_WriteValue_init(write.get());
    write->nodeId = counter;
    write->attributeId = UA_ATTRIBUTEID_VALUE;
    write->value.hasValue = true;
    UA_Variant_setScalar(&write->value.value, &value, &UA_TYPES[UA_TYPES_INT32]);
    auto written = client->writeValuesAsync(write.get(), 1, Clock::now() + 10s, 5000);
    const UA_Int32 expected = value;
    value = -1;
    write->attributeId = UA_ATTRIBUTEID_DISPLAYNAME;
    write.reset();
    if (!server) server = makeServer(port);
    auto response = written.get();
    ASSERT_EQ(response->resultsSize, 1u);
    EXPECT_EQ(response->results[0], UA_STATUSCODE_GOOD);
    auto read = client->readValuesAsync(readIds[0].get(), 1, Clock::now() + 5s).get();
    ASSERT_EQ(read->resultsSize, 1u);
    EXPECT_EQ(*static_cast<UA_Int32*>(read->results[0].value.data), expected);
  }
}

namespace {
class SyncProbe : public rr::OpcUaSyncClientBase {
 public:
  SyncProbe() : rr::OpcUaSyncClientBase(nullptr, 5000) {}
  boost::future<void> asyncConnect() override { return boost::make_ready_future(); }
  rr::ListenerRegistration registerConnectionListener(std::function<void(bool)>) override { return {}; }
  template <class R>
  R wait(boost::future<R> f) {
    return unpackAsync(std::move(f));
  }
};
}  // namespace

TEST(OpcUaClient, SynchronousWaitOnTheClientThreadFailsAtOnceInsteadOfDeadlocking) {
  auto port = test::opcua::freePort();
  auto server = makeServer(port);
  auto client = util::OpcUaClient::create(endpoint(port), {});
  std::promise<std::string> outcome;
  auto registration = client->addConnectionCallback([&](bool up) {
    if (!up) return;
    SyncProbe probe;
    try {
      outcome.set_value(echoed(boost::make_ready_future(probe.wait(echo(*client, "x", 1s)))));
    } catch (const IllegalStateException& e) {
      outcome.set_value(e.what());
    }
  });
  client->asyncConnect();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "synchronous OPC UA call made on an OPC UA client thread");
}

// A large request to a server that reads nothing waits in its sending, and the sending thread's wait check
// runs meanwhile. A request the check makes of the same client (a signal handler's) is refused at once: it
// could only be written into the middle of the message under way; one of another client is sent. What the
// check throws leaves the submitting call at once instead of at the request's time-out and ends the
// connection; the client connects again and answers the next request.
TEST(OpcUaClient, AWaitCheckRunsWhileALargeRequestIsSentAndWhatItThrowsEndsTheSendingThere) {
  struct Interrupted {};
  const auto port = test::opcua::freePort();
  Hold hold;
  auto server = makeServer(port);
  server->every(20, [&hold](UA_Server*) { hold(); });
  struct Release {
    Hold& hold;
    ~Release() { hold.release(); }
  } release{hold};
  auto client = util::OpcUaClient::create(endpoint(port), {{"opc.reconnectIntervalMs", "50"}});
  const auto otherPort = test::opcua::freePort();
  auto otherServer = makeServer(otherPort);
  auto other = util::OpcUaClient::create(endpoint(otherPort), {});
  ASSERT_EQ(echoed(echo(*client, "first", 10s)), "first");
  ASSERT_EQ(echoed(echo(*other, "first", 10s)), "first");
  ASSERT_TRUE(hold.start());

  const std::string large(32 << 20, 'x');  // more than the sockets' buffers take
  boost::future<util::UaCpp<UA_CallResponse>> same;
  boost::future<util::UaCpp<UA_CallResponse>> elsewhere;
  int checks = 0;
  {
    util::WaitCheck interrupt([&] {
      if (++checks == 1) {
        same = echo(*client, "same", 10s);
        elsewhere = echo(*other, "elsewhere", 10s);
        return;
      }
      throw Interrupted{};
    });
    EXPECT_THROW(echo(*client, large, 10s, 30000), Interrupted);
  }
  EXPECT_EQ(checks, 2);
  ASSERT_TRUE(same.valid() && same.is_ready());
  EXPECT_THROW(same.get(), IllegalStateException);
  ASSERT_TRUE(elsewhere.valid());
  EXPECT_EQ(echoed(std::move(elsewhere)), "elsewhere");
  hold.release();
  EXPECT_EQ(echoed(echo(*client, "next", 10s)), "next");
}
