// The client library's subscriber and publisher in this process against a vyxBroker that is killed (or
// stopped) and started again on its port, beside the test programs of tests/e2e. A release that fails while
// the broker is gone is reported as failed; once the broker is back, the same object can release or
// register again.
#include "BrokerTestSupport.h"

#include "SamplePattern.h"

#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/testing/CaptureAppender.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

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

  /// Whether the test subscriber `reader` reads `more` samples, all sound, that `publisher` writes from now
  /// on (one per look).
  bool Delivers(VyxDataPublisher& publisher, Process& reader, int more) {
    const int seen = reader.CountLines("sample ");
    const bool read = WaitFor(
        [&] {
          publisher.WriteData(next_id, e2e::SampleData(next_id, 1024), e2e::SampleMeta(next_id, 1024));
          ++next_id;
          publisher.PublishData();
          return reader.CountLines("sample ") >= seen + more;
        },
        Scaled(60s));
    return read && FindLine(reader, " BAD ") < 0;
  }

  /// A publisher of a ring of four 1 KiB slots, writing as the test programs do.
  std::unique_ptr<VyxDataPublisher> MakePublisher() {
    auto publisher = std::make_unique<VyxDataPublisher>(&logger);
    publisher->SetBufferSize(1024, 4);
    publisher->set_topic_id(2);
    return publisher;
  }

  const std::vector<std::string> writing{"--sizes", "4096", "--slots", "16", "--interval-ms", "50"};
  int next_id = 0;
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

// Publishers whose releases failed while the broker was gone (killed, stopped cleanly: both started again on
// their port) or unreachable (stopped by SIGSTOP, still holding the registrations): once it is back, the
// first learns by a release again that nothing of its registration is left (asked until the client has its
// link back; the broker stopped still holds it) and then registers; the second registers (at once, or, at
// the stopped broker, once it takes the registration left behind for the re-registration of a publisher
// whose heartbeats are late). The samples
// of both reach readers of that broker. A third, destroyed while the broker is away, lets go (a hang fails
// by the time-out).
TEST_F(BrokerRestart, PublisherWhoseReleaseFailedReleasesOrRegistersOnceTheBrokerIsBack) {
  int aborted = 0;
  for (const int signal : {SIGKILL, SIGTERM, SIGSTOP}) {
    SCOPED_TRACE("broker stopped with signal " + std::to_string(signal));
    // Heartbeats stopped with the link never lapse meanwhile: the registrations are still the publishers'.
    WriteBrokerIni(40, 60 * TimeScale());
    int port = 0;
    Process* broker = &StartBroker(port);
    const std::string released = stream + "r" + std::to_string(signal);
    const std::string registered = stream + "g" + std::to_string(signal);
    auto releasing = MakePublisher();
    auto registering = MakePublisher();
    auto dropped = MakePublisher();
    ASSERT_EQ(releasing->RegisterPublisher(Uri(port), released, false), 1);
    ASSERT_EQ(registering->RegisterPublisher(Uri(port), registered, false), 1);
    ASSERT_EQ(dropped->RegisterPublisher(Uri(port), stream + "d" + std::to_string(signal), false), 1);

    broker->Signal(signal);
    if (signal != SIGSTOP) {
      ASSERT_TRUE(broker->Wait(Scaled(30s))) << broker->Output();
    }
    aborted += 3;
    ASSERT_TRUE(WaitFor([&] { return Logged("VyxDataPublisher: Broker connection aborted") == aborted; },
                        Scaled(30s)));
    for (VyxDataPublisher* publisher : {releasing.get(), registering.get(), dropped.get()}) {
      EXPECT_EQ(publisher->UnregisterPublisher(), -1);
    }
    dropped.reset();

    if (signal == SIGSTOP) {
      broker->Signal(SIGCONT);
    } else {
      broker = &StartBroker(port);
    }
    auto client = Connect(port);
    ASSERT_TRUE(client);
    if (signal == SIGSTOP) {
      // The broker still holds the registration, which the publisher cannot tell from another's under the
      // same name: it stays until its publisher registers again or its heartbeats lapse.
      EXPECT_EQ(releasing->UnregisterPublisher(), -1);
      EXPECT_TRUE(client->CheckPublisherExists(released)) << broker->Output();
    } else {
      EXPECT_TRUE(WaitFor([&] { return releasing->UnregisterPublisher() == 1; }, Scaled(30s)));
      EXPECT_FALSE(client->CheckPublisherExists(released)) << broker->Output();
      EXPECT_EQ(releasing->UnregisterPublisher(), -1);  // nothing left to release
    }
    for (auto [publisher, name] : {std::pair{releasing.get(), released}, std::pair{registering.get(), registered}}) {
      // The stopped broker counts the heartbeats that waited for it as fresh: it takes the registration
      // left behind for the publisher's own once a heartbeat interval passed without one.
      ASSERT_TRUE(WaitFor([&] { return publisher->RegisterPublisher(Uri(port), name, false) == 1; }, Scaled(30s)))
          << broker->Output();
      Process& reader = StartSubscriber(port, name, {"--gaps", "--timeout-s", "300"});
      EXPECT_TRUE(Delivers(*publisher, reader, 3)) << reader.Output() << broker->Output();
      EXPECT_EQ(publisher->UnregisterPublisher(), 1);
    }
  }
}

// A release still owed once the publisher's heartbeats lapsed is not made: the broker's supervision dropped
// that registration, and the stream may be another publisher's by then. That one keeps it, and the first
// publisher may register another stream.
TEST_F(BrokerRestart, ReleaseOwedPastTheHeartbeatTimeOutLeavesTheStreamToItsNextPublisher) {
  const int timeout_s = 3 * TimeScale();
  WriteBrokerIni(40, timeout_s);
  int port = 0;
  Process* broker = &StartBroker(port);
  auto first = MakePublisher();
  ASSERT_EQ(first->RegisterPublisher(Uri(port), stream, false), 1);
  broker->Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker->Wait(Scaled(30s)));
  ASSERT_TRUE(WaitFor([&] { return Logged("VyxDataPublisher: Broker connection aborted") == 1; }, Scaled(30s)));
  EXPECT_EQ(first->UnregisterPublisher(), -1);

  broker = &StartBroker(port);
  Process& next = StartPublisher(port, stream, writing);
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  // No heartbeat of the first publisher reached any broker since the kill.
  std::this_thread::sleep_until(killed + std::chrono::seconds(timeout_s + 1));
  EXPECT_EQ(first->RegisterPublisher(Uri(port), stream, false), -1);  // in use
  EXPECT_EQ(first->UnregisterPublisher(), -1);
  EXPECT_TRUE(ReceivesMore(reader, 5)) << reader.Output() << next.Output();
  EXPECT_EQ(FindLine(*broker, "Publisher unregistered for data stream " + stream), -1) << broker->Output();

  ASSERT_EQ(first->RegisterPublisher(Uri(port), stream + "b", false), 1);
  EXPECT_EQ(first->UnregisterPublisher(), 1);
}

// A publisher whose release failed (the broker killed or stopped cleanly and started again on its port, or
// stopped by SIGSTOP while the release was on its way, which the broker then carried out late) never ends or
// takes the registration that another publisher made of its stream since, whatever it does next: release
// again, be destroyed, register the same stream, register another. Where nobody holds the stream, the
// release again answers that nothing of the registration is left, and the stream can be registered again.
enum class Holder { another_publisher, nobody };

class StaleRelease : public BrokerRestart, public ::testing::WithParamInterface<std::tuple<int, Holder>> {};

TEST_P(StaleRelease, NeverEndsOrTakesAnotherPublishersRegistrationAndRegistersWhereNobodyHoldsTheStream) {
  const auto [signal, holder] = GetParam();
  // No heartbeat time-out lapses during the test: what the broker holds is decided by the releases alone.
  WriteBrokerIni(40, 60 * TimeScale());
  int port = 0;
  Process* broker = &StartBroker(port);
  enum Action { release_again, destroy, register_same, register_other };
  const std::vector<std::string> names{stream + "a", stream + "d", stream + "s", stream + "o"};
  std::vector<std::unique_ptr<VyxDataPublisher>> stale;
  for (const std::string& name : names) {
    stale.push_back(MakePublisher());
    ASSERT_EQ(stale.back()->RegisterPublisher(Uri(port), name, false), 1);
  }

  broker->Signal(signal);
  if (signal == SIGSTOP) {
    // Sent before the publishers see the link go: the broker takes them once it runs again.
    std::vector<std::thread> releases;
    for (auto& publisher : stale) {
      releases.emplace_back([&publisher] { EXPECT_EQ(publisher->UnregisterPublisher(), -1); });
    }
    for (std::thread& release : releases) {
      release.join();
    }
    broker->Signal(SIGCONT);
    // A release sent once the middleware had given the link up is dropped with it: the broker then holds
    // that registration until the next publisher of the stream takes it over, which it lets a publisher do
    // once a heartbeat interval passed without heartbeat. Either way the stream is free for the next one.
    auto client = Connect(port);
    ASSERT_TRUE(client);
    for (const std::string& name : names) {
      ASSERT_TRUE(WaitFor([&] { return client->CheckPubRegistrationPermitted(name); }, Scaled(30s)))
          << broker->Output();
    }
    EXPECT_GE(FindLine(*broker, "Publisher unregistered for data stream "), 0) << "no release was carried out late";
  } else {
    ASSERT_TRUE(broker->Wait(Scaled(30s))) << broker->Output();
    ASSERT_TRUE(WaitFor([&] { return Logged("VyxDataPublisher: Broker connection aborted") == 4; }, Scaled(30s)));
    for (auto& publisher : stale) {
      EXPECT_EQ(publisher->UnregisterPublisher(), -1);
    }
    broker = &StartBroker(port);
  }

  std::vector<Process*> holders;
  std::vector<Process*> readers;
  if (holder == Holder::another_publisher) {
    for (const std::string& name : names) {
      holders.push_back(&StartPublisher(port, name, writing));
      readers.push_back(&StartSubscriber(port, name, {"--gaps", "--timeout-s", "300"}));
    }
  }
  const bool held = holder == Holder::another_publisher;
  if (held) {
    EXPECT_EQ(stale[release_again]->UnregisterPublisher(), -1);
  } else {
    // Asked again until the client has its link back.
    EXPECT_TRUE(WaitFor([&] { return stale[release_again]->UnregisterPublisher() == 1; }, Scaled(30s)));
  }
  stale[destroy].reset();
  EXPECT_EQ(stale[register_same]->RegisterPublisher(Uri(port), names[register_same], false), held ? -1 : 1);
  if (!held) {
    Process& reader = StartSubscriber(port, names[register_same], {"--gaps", "--timeout-s", "300"});
    EXPECT_TRUE(Delivers(*stale[register_same], reader, 3)) << reader.Output() << broker->Output();
    EXPECT_EQ(stale[register_same]->UnregisterPublisher(), 1);
  }
  ASSERT_EQ(stale[register_other]->RegisterPublisher(Uri(port), stream + "x", false), 1);
  EXPECT_EQ(stale[register_other]->UnregisterPublisher(), 1);

  // The publishers that hold the streams check their registration after each heartbeat; their readers get
  // two seconds of samples more, in order.
  for (std::size_t i = 0; i < holders.size(); ++i) {
    SCOPED_TRACE("stream " + names[i]);
    EXPECT_TRUE(ReceivesMore(*readers[i], 40)) << readers[i]->Output();
    EXPECT_EQ(FindLine(*readers[i], " BAD "), -1) << readers[i]->Output();
    // After the holder's registration, the last of the stream's in the broker's output.
    int registered = -1;
    for (int at = -1; (at = FindLine(*broker, "Publisher registered for data stream " + names[i], at + 1)) >= 0;) {
      registered = at;
    }
    ASSERT_GE(registered, 0) << broker->Output();
    EXPECT_EQ(FindLine(*broker, "Publisher unregistered for data stream " + names[i], registered), -1)
        << broker->Output();
    EXPECT_EQ(FindLine(*holders[i], "Publisher unknown to the Broker"), -1) << holders[i]->Output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrokerRestart, StaleRelease,
    ::testing::Combine(::testing::Values(SIGKILL, SIGTERM, SIGSTOP),
                       ::testing::Values(Holder::another_publisher, Holder::nobody)),
    [](const ::testing::TestParamInfo<StaleRelease::ParamType>& info) {
      const int signal = std::get<0>(info.param);
      return std::string(signal == SIGKILL ? "Killed" : signal == SIGTERM ? "Terminated" : "StoppedReleasedLate") +
             (std::get<1>(info.param) == Holder::nobody ? "NobodyHolds" : "AnotherHolds");
    });

}  // namespace
}  // namespace vyx::test
