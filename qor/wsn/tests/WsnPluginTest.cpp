/*
 * An end-to-end test of the mapping plug-in. It points QOR_PLUGIN_PATH at the built plug-ins,
 * loads the flavour and registers a Shouter through the typed registerService, which goes through
 * the plug-in's registration function. It then checks that a wrong type and an unknown type are
 * refused. While the server runs on its own thread, a raw wsntest::Client request proves the
 * plug-in's entity answers. An EchoClient made through JexFactory shows the URI, qor and merged
 * properties the plug-in received.
 */
#include "EchoInterface.h"
#include "WsnTestSupport.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

using namespace zan::qor;
using namespace wsntest;

namespace {
class Shouter : public qortest::Echo {
 public:
  // The "!" proves the service ran: "hello" comes back as "hello!".
  std::string echo(const std::string& text) override { return text + "!"; }
};
// An RrEntity that is not an Echo, for the plug-in's type check to refuse.
class NotEcho : public rr::RrEntity {};
}  // namespace

TEST(WsnPlugins, ServiceAndClientAreMadeByTheMappingPlugin) {
  // Must be set before the flavour is loaded; the last argument overwrites any value already
  // there.
  setenv("QOR_PLUGIN_PATH", WSN_TEST_PLUGIN_DIR, 1);
  auto qor = loadQorForUri("wsn.rr://*:0/viewer", {}).getQor(network::uri("wsn.rr://*:0/viewer"));
  // Port 0 lets the system choose a port, which port() reads back once it is bound.
  auto server = qor->createServer(network::uri("wsn.rr://127.0.0.1:0/viewer"), rr::qos::QoS::DEFAULT,
                                  qor->getDefaultProperties());
  server->registerService<qortest::Echo>("echo", std::make_shared<Shouter>());
  EXPECT_THROW(server->registerService("other", std::make_shared<NotEcho>(), "qortest", "qortest_Echo"), QorException);
  // A type name with no registration function is expected to be refused as well.
  EXPECT_THROW(server->registerService("other", std::make_shared<Shouter>(), "qortest", "qortest_Missing"), QorException);
  // run blocks until stop; capturing by reference is fine because the thread is joined before the
  // test ends.
  std::thread serving([&] { server->run(); });

  auto port = std::to_string(dynamic_cast<rr::WsnServer&>(*server).port());
  auto wsnQor = std::dynamic_pointer_cast<WsnQor>(qor);
  auto client = std::make_shared<Client>(wsnQor, "/viewer/echo");
  client->registerAt("wsn.rr://127.0.0.1:" + port + "/viewer/echo");
  client->request(1, "hello");
  // Sent at once: the registration made before must be in place for it.
  ASSERT_TRUE(client->waitForReplies(1));
  EXPECT_EQ(client->replies()[0].payload, "hello!");

  auto uri = "wsn.rr://127.0.0.1:" + port + "/viewer/echo";
  auto echoClient = JexFactory::getClient<qortest::EchoClient>(uri, {}, {{"wsn.rr.callTimeoutSec", "5"}});
  EXPECT_EQ(echoClient->uri(), uri);
  EXPECT_EQ(echoClient->getQor(), qor);
  EXPECT_EQ(echoClient->properties().at("wsn.rr.callTimeoutSec"), "5");
  // Not given in the call, so it comes from the flavour's defaults merged into the client's
  // properties.
  EXPECT_EQ(echoClient->properties().at("wsn.rr.heartbeatIntervalMs"), "1000");  // the flavour's default

  // Unregister first, then stop the server, then join its thread.
  client->unregister();
  server->stop();
  serving.join();
}
