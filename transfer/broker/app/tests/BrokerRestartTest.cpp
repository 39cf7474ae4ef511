// The client library's subscriber in this process against a vyxBroker that is killed and started again on
// its port, the stream written by the test publisher of tests/e2e. A release that fails while the broker is
// gone is reported as failed; once the broker is back, the same subscriber object can release or register
// again.
#include "BrokerTestSupport.h"

#include "vyx/VyxDataSubscriber.h"
#include "vyx/testing/CaptureAppender.h"

#include <atomic>
#include <csignal>
#include <memory>

namespace vyx::test {
namespace {

class BrokerRestart : public BrokerProcessTest {
protected:
  void SetUp() override {
    BrokerProcessTest::SetUp();
    log4cplus::Logger wrapped = logger.get_logger();
    wrapped.addAppender(captured);
  }
  void TearDown() override {
    log4cplus::Logger wrapped = logger.get_logger();
    wrapped.removeAppender(captured);
    BrokerProcessTest::TearDown();
  }

  /// Number of messages of the subscribers that contain `text`.
  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& event : static_cast<vyx::testing::CaptureAppender&>(*captured).events()) {
      n += event.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  /// Whether `subscriber`'s slot is called for `more` samples from now on.
  static bool Reads(VyxDataSubscriber& subscriber, int more) {
    // Shared with the slot: one running while the connection goes may still count.
    auto read = std::make_shared<std::atomic<int>>(0);
    boost::signals2::scoped_connection connection = subscriber.connect([&subscriber, read] {
      std::unique_ptr<DataSample> sample(subscriber.ReadData());
      *read += sample ? 1 : 0;
    });
    return WaitFor([&] { return *read >= more; }, Scaled(30s));
  }

  const std::vector<std::string> writing{"--sizes", "4096", "--slots", "16", "--interval-ms", "50"};
  VyxLogger logger{"broker-restart-test"};
  log4cplus::SharedAppenderPtr captured{new vyx::testing::CaptureAppender};
};

// Two subscribers whose releases failed while the broker was down: once it is back, the first releases
// (asked again until the client has its link back) and then registers; the second registers at once.
TEST_F(BrokerRestart, SubscriberWhoseReleaseFailedReleasesOrRegistersOnceTheBrokerIsBack) {
  int port = 0;
  Process* broker = &StartBroker(port);
  Process& publisher = StartPublisher(port, stream, writing);
  VyxDataSubscriber releasing(&logger);
  VyxDataSubscriber registering(&logger);
  for (VyxDataSubscriber* subscriber : {&releasing, &registering}) {
    ASSERT_EQ(subscriber->RegisterSubscriber(Uri(port), stream, "", 2), 1);
    ASSERT_TRUE(Reads(*subscriber, 2));
  }

  broker->Signal(SIGKILL);
  ASSERT_TRUE(broker->Wait(Scaled(10s)));
  // Released once both know that the link is gone: no release is even sent.
  ASSERT_TRUE(WaitFor([&] { return Logged("VyxDataSubscriber: Broker connection aborted") == 2; }, Scaled(30s)));
  EXPECT_EQ(releasing.UnregisterSubscriber(), -1);
  EXPECT_EQ(registering.UnregisterSubscriber(), -1);

  broker = &StartBroker(port);
  auto client = Connect(port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitFor([&] { return client->CheckPublisherExists(stream); }, Scaled(30s))) << publisher.Output();

  EXPECT_TRUE(WaitFor([&] { return releasing.UnregisterSubscriber() == 1; }, Scaled(30s)));
  EXPECT_EQ(releasing.UnregisterSubscriber(), 1);  // nothing left to release
  for (VyxDataSubscriber* subscriber : {&releasing, &registering}) {
    ASSERT_EQ(subscriber->RegisterSubscriber(Uri(port), stream, "", 2), 1);
    EXPECT_TRUE(Reads(*subscriber, 2)) << publisher.Output();
  }
  EXPECT_EQ(client->get_statistics(stream).at(1), "2") << broker->Output();
  for (VyxDataSubscriber* subscriber : {&releasing, &registering}) {
    EXPECT_EQ(subscriber->UnregisterSubscriber(), 1);
  }
}

}  // namespace
}  // namespace vyx::test
