/*
 * Tests of the client side of the flavour: the events a registered wsntest::Client sees, how
 * registration refuses URIs, and how the flavour is loaded. For a server that comes and goes, the
 * helper program is started as a child with posix_spawn and killed with SIGKILL. This lets the
 * client see CONNECTED and DISCONNECTED as the peer process appears and vanishes on one fixed
 * port. One test unregisters from inside the event callback to show that the call completes there
 * and then.
 */
#include "WsnTestSupport.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace zan::qor;
using namespace wsntest;

// posix_spawn is given the parent's environment, so the helper sees the same settings as the test.
extern char** environ;

namespace {

// Runs a server in a process of its own (the helper program qor-wsn-serve-helper).
pid_t startServerProcess(const std::string& uri) {
  // argv needs non-const char*, so the strings are copied into buffers that can be written and
  // live until posix_spawn returns.
  std::string program = WSN_SERVE_HELPER, argument = uri;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions returning
  // void.
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// SIGKILL gives the server no chance to shut down. waitpid reaps the child before the test goes
// on.
void killServerProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

TEST(ClientEvents, ServerProcessComesAndGoes) {
  auto qor = std::make_shared<WsnQor>(fastProperties());
  auto port = std::to_string(freePort());
  auto client = std::make_shared<Client>(qor, "/viewer/svc");
  client->registerAt("wsn.rr://127.0.0.1:" + port + "/viewer/svc");
  ASSERT_TRUE(client->waitForEvents(1));
  // No server yet: heartbeat requests come, CONNECTED does not.
  ASSERT_TRUE(client->waitForHeartbeats(3));
  EXPECT_EQ(client->eventsSeen(), std::vector<WsnQorEvent>{REGISTERED});

  // The server binds "*" on the port the client already targets, so the second event is expected
  // to be CONNECTED.
  pid_t server = startServerProcess("wsn.rr://*:" + port + "/viewer");
  ASSERT_TRUE(client->waitForEvents(2));
  killServerProcess(server);
  ASSERT_TRUE(client->waitForEvents(3));
  // A fresh process on the same port: the fourth event is CONNECTED again.
  server = startServerProcess("wsn.rr://*:" + port + "/viewer");
  ASSERT_TRUE(client->waitForEvents(4));
  // Changes only: nothing more while the connection stands.
  ASSERT_TRUE(client->waitForHeartbeats(8));
  client->unregister();
  ASSERT_TRUE(client->waitForEvents(5));
  killServerProcess(server);
  EXPECT_EQ(client->eventsSeen(),
            (std::vector<WsnQorEvent>{REGISTERED, CONNECTED, DISCONNECTED, CONNECTED, UNREGISTERED}));
}

TEST(ClientEvents, UnregisteringFromTheEventThreadCompletesAtOnce) {
  // Calls unregister from inside events, which runs on the event thread. It reports whether
  // UNREGISTERED was already recorded by the time unregister returned.
  class SelfRemoving : public Client {
   public:
    using Client::Client;
    bool events(std::shared_ptr<zmq::socket_t>& socket, WsnQorEvent event) override {
      Client::events(socket, event);
      // done_ limits this to the first heartbeat request; later ones may still come, and setting
      // the promise twice would throw.
      if (event == HEARTBEAT_REQUEST && !done_) {
        done_ = true;
        unregister();
        confirmedInline.set_value(eventsSeen().back() == UNREGISTERED);
      }
      return true;
    }
    bool done_ = false;
    std::promise<bool> confirmedInline;
  };
  auto qor = std::make_shared<WsnQor>(fastProperties());
  auto client = std::make_shared<SelfRemoving>(qor, "/x");
  client->registerAt("wsn.rr://127.0.0.1:" + std::to_string(freePort()) + "/x");
  auto confirmed = client->confirmedInline.get_future();
  ASSERT_EQ(confirmed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(confirmed.get());
  // Lets the event thread finish before the client and qor are destroyed.
  drain(*qor);
}

TEST(ClientEvents, RegistrationRefusesUrisWithoutAPeer) {
  auto qor = std::make_shared<WsnQor>(fastProperties());
  auto client = std::make_shared<Client>(qor, "/x");
  // The test expects each of these to throw: a wildcard host, port 0, the publish-subscribe
  // scheme, and no port at all.
  for (const char* uri : {"wsn.rr://*:5001/x", "wsn.rr://127.0.0.1:0/x", "wsn.ps://127.0.0.1:5001/x", "wsn.rr://h/x"})
    EXPECT_THROW(client->registerAt(uri), QorException) << uri;
}

// Registering one socket again would connect it a second time; the first registration stays whole.
TEST(ClientEvents, SecondRegistrationOfOneSocketIsRefused) {
  auto qor = std::make_shared<WsnQor>(fastProperties());
  auto client = std::make_shared<Client>(qor, "/x");
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(freePort()) + "/x";
  client->registerAt(uri);
  EXPECT_THROW(client->registerAt(uri), QorException);
  ASSERT_TRUE(client->waitForEvents(1));
  client->unregister();
  ASSERT_TRUE(client->waitForEvents(2));
  EXPECT_EQ(client->eventsSeen(), (std::vector<WsnQorEvent>{REGISTERED, UNREGISTERED}));
  drain(*qor);
}

TEST(ClientEvents, FlavourIsLoadedForItsSchemes) {
  // Loading through one scheme serves the others; the property given here becomes one of the
  // flavour's defaults.
  auto factory = loadQorForUri("wsn.rr://127.0.0.1:5001/broker/Broker1", {{"wsn.rr.serverThreads", "3"}});
  auto qor = factory.getQor(network::uri("wsn.ps://127.0.0.1:5102/camera1"));
  ASSERT_TRUE(std::dynamic_pointer_cast<WsnQor>(qor));
  // The same object comes back for a different wsn.rr URI, so the flavour is one shared instance.
  EXPECT_EQ(qor, JexFactory::getQor("wsn.rr://h:1/x"));
  EXPECT_EQ(qor->getDefaultProperties().at("wsn.rr.serverThreads"), "3");
  // withDefaults lets a given value override the default.
  EXPECT_EQ(qor->withDefaults({{"wsn.rr.callTimeoutSec", "2"}}).at("wsn.rr.callTimeoutSec"), "2");
}
