// Construction, closing and destruction of the OPC UA subscribers, without a server.

#include "SubscriberSupport.h"

#include <zan/qor/QorException.h>
#include <zan/qor/ps/OpcUaMrvSubscriber.h>
#include <zan/qor/ps/OpcUaSubscriber.h>

#include <gtest/gtest.h>

namespace ua = generated::opcua::zan::vyx::datatransfer;
using namespace std::chrono_literals;
using namespace test::opcua;

namespace {

// Builds the URI for a topic's nodes on a free port where nothing listens, so these tests run
// without any server.
std::string uriOf(const std::string& topic) { return publisherUri(freePort(), topicNodes(topic)); }

// A second close of either subscriber kind throws and logs "Entity closed"; once closed, every
// operation tried here is refused with an "already closed" message.
TEST(OpcUaSubscriberLifecycle, ASecondCloseSaysEntityClosedAndClosedSubscribersRefuseEveryOperation) {
  const std::string uri = uriOf("Sample");
  auto subscriber = subscriberFor<dt::Sample>(uri, {});
  auto mrv = mrvSubscriberFor<dt::Sample>(uri, modeProps(true, 100));
  subscriber->close();
  mrv->close();
  // Captured only after the first closes, so the two expected lines are exactly the two failing
  // second closes.
  LogCapture log("jex.qor.opcua.internal");
  EXPECT_EQ(errorOf([&] { subscriber->close(); }), "Entity closed. Uri:" + uri);
  EXPECT_EQ(errorOf([&] { mrv->close(); }), "Entity closed. Uri:" + uri);
  EXPECT_EQ(log.lines(), std::vector<std::string>(2, "Entity closed. Uri:" + uri));
  // A third close still throws, and the error is an IllegalStateException.
  EXPECT_THROW(subscriber->close(), zan::qor::IllegalStateException);
  const std::string closed = "Subscriber already closed";
  EXPECT_EQ(errorOf([&] { subscriber->read(0); }), closed);
  EXPECT_EQ(errorOf([&] { subscriber->createDataEntity(); }), closed);
  EXPECT_EQ(errorOf([&] { subscriber->poll(1, 0ms); }), closed);
  EXPECT_EQ(errorOf([&] { mrv->readMostRecent(0ms); }), "WsnMrvSubscriber already closed");
}

TEST(OpcUaSubscriberLifecycle, ASubscriberNeverInitialisedRefusesCloseAndIsDestroyedQuietly) {
  const std::string uri = uriOf("NotificationSample");
  // Taken from the factory so the subscribers can be built directly, bypassing the helpers that
  // also initialise them.
  auto qor = std::dynamic_pointer_cast<zan::qor::OpcUaQor>(zan::qor::JexFactory::getQor(network::uri(uri)));
  LogCapture log("jex.qor.opcua.internal");
  {
    auto subscriber = std::make_shared<zan::qor::ps::OpcUaSubscriber<dt::NotificationSample, ua::NotificationSample>>(
        network::uri(uri), zan::qor::ps::qos::QosList{}, Props{}, qor);
    // Closing before initialisation is refused, naming the state and the URI.
    EXPECT_EQ(errorOf([&] { subscriber->close(); }), "Entity is not INITIALIZED. Uri:" + uri);
    auto mrv = std::make_shared<zan::qor::ps::OpcUaMrvSubscriber<dt::NotificationSample, ua::NotificationSample>>(
        network::uri(uri), zan::qor::ps::qos::QosList{}, Props{}, qor);
    EXPECT_EQ(errorOf([&] { mrv->close(); }), "Entity is not INITIALIZED. Uri:" + uri);
  }  // destroyed here: closing steps without the state check, nothing thrown
  // Only the two refused closes are logged; destroying the uninitialised subscribers adds no line.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(OpcUaSubscriberLifecycle, ConstructionRefusesBadUrisAndPropertiesAndWarnsOfAPollModeThatNeverPolls) {
  const std::string port = std::to_string(freePort());
  auto nodes = topicNodes("DataPacket");
  // Dropping the last node leaves 12 nodes for a type with 13 fields.
  nodes.pop_back();
  const std::string twelve = publisherUri(std::stoi(port), nodes);
  EXPECT_EQ(errorOf([&] { subscriberFor<dt::DataPacket>(twelve, {}); }),
            "number of OPC-UA nodes in the URI (12) does not match the number of fields in the data type (13) Uri:" +
                twelve);
  EXPECT_EQ(errorOf([&] { mrvSubscriberFor<dt::DataPacket>(twelve, {}); }),
            "number of OPC-UA nodes in the URI (12) does not match the number of fields in the data type (13) Uri:" +
                twelve);
  const std::string uri = uriOf("NotificationSample");
  // Two bad values: the queued subscriber names the mode, the most-recent-value one the period.
  const Props bad = {{"opc.ps.usePollSubscriber", "yes"}, {"opc.ps.pollingPeriodMs", "soon"}};
  EXPECT_EQ(errorOf([&] { subscriberFor<dt::NotificationSample>(uri, bad); }),
            "invalid value for QOR property \"opc.ps.usePollSubscriber\": yes");
  EXPECT_EQ(errorOf([&] { mrvSubscriberFor<dt::NotificationSample>(uri, bad); }),
            "invalid value for QOR property \"opc.ps.pollingPeriodMs\": soon");

  LogCapture log("jex.qor.opcua.subscriber");
  // Periods 0 and -5 in poll mode are accepted, but each construction warns once that no poll will
  // ever happen.
  for (const char* period : {"0", "-5"}) {
    auto silent = subscriberFor<dt::NotificationSample>(uri, {{"opc.ps.usePollSubscriber", "1"},
                                                              {"opc.ps.pollingPeriodMs", period}});
  }
  auto events = log.events();
  // Exactly one warning per construction, in construction order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log4cplus::WARN_LOG_LEVEL);
  EXPECT_EQ(events[0].message, "Subscriber in poll mode with opc.ps.pollingPeriodMs 0 never polls Uri:" + uri);
  EXPECT_EQ(events[1].message, "Subscriber in poll mode with opc.ps.pollingPeriodMs -5 never polls Uri:" + uri);
}

}  // namespace
