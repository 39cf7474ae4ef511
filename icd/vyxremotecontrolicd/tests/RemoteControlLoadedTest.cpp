// The remote-control mapping as programs use it: loaded by the middleware at run time (this program does not
// link it), over loopback, with the server in this process or in a second one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/qor/rr/qos/QoS.h>

#include "TestServices.h"

#include "../../../transfer/broker/tests/FreePort.h"

using namespace std::chrono_literals;
using rctest::rc::RemoteControlRegistrationAsync;
using rctest::rc::RemoteControlRegistrationSync;
using zan::qor::JexFactory;

namespace {

zan::qor::rr::qos::QosList replyTime(std::int64_t ms) {
  return {std::make_shared<zan::qor::rr::qos::ReplyTime>(ms)};
}

template <typename T>
std::unique_ptr<T> client(const std::string& uri, std::int64_t replyTimeMs = 5000) {
  zan::qor::loadQorForUri(uri, rctest::fastProperties());
  return JexFactory::getClient<T>(uri, replyTime(replyTimeMs), rctest::fastProperties());
}

template <typename C>
void waitConnected(C& c) {
  ASSERT_EQ(c.asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
}

bool mappingLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libqor-wsn-vyxremotecontrolicd") != std::string::npos) return true;
  return false;
}

// Records connection changes and lets a test wait for the n-th one.
struct ConnectionLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> values;
  void operator()(bool value) {
    std::lock_guard lock(mutex);
    values.push_back(value);
    changed.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return values.size() >= count; });
  }
  std::vector<bool> snapshot() {
    std::lock_guard lock(mutex);
    return values;
  }
  void clear() {
    std::lock_guard lock(mutex);
    values.clear();
  }
};

// The test server program in a child process.
class ServerProcess {
public:
  explicit ServerProcess(int port) {
    const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/bin/rcmapTestServer";
    const std::string portText = std::to_string(port);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    // Only async-signal-safe calls in the child: other threads of this process may hold the heap's locks.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(program.c_str(), program.c_str(), portText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    if (fscanf(in, "PORT %d", &port_) != 1) port_ = -1;
    fclose(in);
  }
  ~ServerProcess() { kill(); }
  int port() const { return port_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace

TEST(RemoteControlLoaded, SyncAndAsyncClientsGetTheServiceReply) {
  rctest::ServedServer server;
  auto sync = client<RemoteControlRegistrationSync>(server.clientUri());
  auto async = client<RemoteControlRegistrationAsync>(server.clientUri());
  EXPECT_TRUE(mappingLoaded());
  waitConnected(*sync);
  waitConnected(*async);

  EXPECT_EQ(sync->HandleRemoteCommand("image1", "zoom", {"2", "center"}), "image1|zoom|2|center");
  EXPECT_EQ(sync->HandleRemoteCommand("image1", "list", {}), "image1|list");
  EXPECT_EQ(async->HandleRemoteCommand("w", "pan", {"a b", ""}).get(), "w|pan|a b|");
  EXPECT_EQ(sync->HandleRemoteCommand("w", "context", {}), "qor|Non AMI request");

  // The synchronous service form, served through the adapter.
  auto syncServed = client<RemoteControlRegistrationSync>(server.clientUri("SyncControl"));
  EXPECT_EQ(syncServed->HandleRemoteCommand("w", "c", {"x"}), "w|c|x");
}

TEST(RemoteControlLoaded, SeveralThreadsShareOneClient) {
  rctest::ServedServer server;
  auto async = client<RemoteControlRegistrationAsync>(server.clientUri());
  auto sync = client<RemoteControlRegistrationSync>(server.clientUri());
  waitConnected(*async);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string arg = std::to_string(t) + "." + std::to_string(i);
        try {
          const std::string reply = (i % 2 == 0) ? sync->HandleRemoteCommand("w", "c", {arg})
                                                 : async->HandleRemoteCommand("w", "c", {arg}).get();
          if (reply != "w|c|" + arg) ++wrong;
        } catch (...) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(RemoteControlLoaded, FailingServicesAnswerWithCode7) {
  rctest::ServedServer server;
  auto async = client<RemoteControlRegistrationSync>(server.clientUri());
  auto sync = client<RemoteControlRegistrationSync>(server.clientUri("SyncControl"));
  struct Case {
    RemoteControlRegistrationSync* client;
    const char* command;
    std::string text;  // empty: only the prefix is known
  };
  const Case cases[] = {
      {async.get(), "throw", "Code:7 Message:thrown by the service"},
      {async.get(), "fail", "Code:7 Message:failed future"},
      {async.get(), "failOther", "Code:7 Message:Unknown"},
      {async.get(), "drop", ""},
      {sync.get(), "throwQor", "Code:7 Message:qor failure"},
      {sync.get(), "throwStd", "Code:7 Message:std failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    try {
      c.client->HandleRemoteCommand("w", c.command, {});
      ADD_FAILURE() << "no exception";
    } catch (const zan::qor::UnhandledRemoteException& e) {
      if (c.text.empty())
        EXPECT_EQ(std::string(e.what()).rfind("Code:7 Message:", 0), 0u) << e.what();
      else
        EXPECT_EQ(e.what(), c.text);
    }
  }
  // The server goes on serving after every failure.
  EXPECT_EQ(async->HandleRemoteCommand("w", "ok", {}), "w|ok");
}

TEST(RemoteControlLoaded, SchemeOfNoShippedFlavourIsRefusedWithoutLoading) {
  if (mappingLoaded()) GTEST_SKIP() << "an earlier test of this process loaded the mapping";
  for (const char* uri : {"http://127.0.0.1:5001/viewer/RemoteControl", "wsnx.rr://127.0.0.1:5001/viewer/RemoteControl",
                          "file:///tmp/libqor-wsn-vyxremotecontrolicd"}) {
    SCOPED_TRACE(uri);
    EXPECT_THROW(zan::qor::loadQorForUri(uri, {}), zan::qor::QorException);
    EXPECT_THROW(JexFactory::getClient<RemoteControlRegistrationSync>(uri, {}, {}), zan::qor::QorException);
  }
  EXPECT_FALSE(mappingLoaded());
}

TEST(RemoteControlLoaded, ConnectionFollowsAServerProcessThatDiesAndComesBack) {
  // A port of the test alone, for both servers: one the kernel chose could, once the first server is gone,
  // be taken by any outgoing connection (the client's own attempts to reconnect included).
  auto first = std::make_unique<ServerProcess>(vyx::test::FreePort());
  const int port = first->port();
  ASSERT_GT(port, 0);
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(port) + "/viewer/RemoteControl";
  ConnectionLog log;  // outlives the client: a notification under way may still call it
  auto async = client<RemoteControlRegistrationAsync>(uri);
  auto registration = async->registerConnectionListener(std::ref(log));
  waitConnected(*async);
  // The first connection may have been made before the listener was registered, or not.
  std::this_thread::sleep_for(200ms);
  log.clear();
  EXPECT_EQ(async->HandleRemoteCommand("w", "c", {}).get(), "w|c");

  auto held = async->HandleRemoteCommand("w", "hold", {});
  first->kill();
  ASSERT_TRUE(log.waitFor(1)) << "no loss seen";
  try {
    held.get();
    ADD_FAILURE() << "a call pending at the loss still completed";
  } catch (const zan::qor::QorException& e) {
    EXPECT_STREQ(e.what(), "Client disconnected");
  }

  ServerProcess second(port);
  ASSERT_EQ(second.port(), port);
  ASSERT_TRUE(log.waitFor(2)) << "no reconnection seen";
  EXPECT_EQ(async->HandleRemoteCommand("w", "again", {}).get(), "w|again");
  std::this_thread::sleep_for(300ms);
  // Seen once each: the listener only hears about changes.
  EXPECT_EQ(log.snapshot(), (std::vector<bool>{false, true}));
}
