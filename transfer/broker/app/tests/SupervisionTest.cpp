// A broker's supervision of its clients, with real processes: publishers and subscribers that the broker
// dropped find out and register again, a stream stays with one publisher, and a burst of slow calls from
// other clients drops nobody who keeps sending heartbeats. Publisher and subscriber are the test programs of
// tests/e2e; the brokers' heartbeat time-out is 3 s (times the build's time scale).
#include "BrokerTestSupport.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace vyx::test {
namespace {

class Supervision : public BrokerProcessTest {
protected:
  /// The brokers' heartbeat time-out, which the programs also take as the limit of their own heartbeats'
  /// silence, grows with the build's slowness: a sanitized publisher that keeps sending heartbeats on a
  /// loaded machine is neither dropped nor registers again, which would count as the dropped publisher's
  /// registration.
  void SetUp() override {
    BrokerProcessTest::SetUp();
    WriteBrokerIni(40, 3 * TimeScale());
  }

  /// Output lines of `process` that end with `text`.
  static int LinesEndingWith(Process& process, const std::string& text) {
    int n = 0;
    for (const auto& line : process.Lines()) {
      n += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0 ? 1 : 0;
    }
    return n;
  }

  /// Waits until the broker logged that it dropped the publisher of `name` (or unregistered it).
  static bool Unregistered(Process& broker, const std::string& name) {
    return WaitFor([&] { return LinesEndingWith(broker, "Publisher unregistered for data stream " + name) > 0; },
                   Scaled(30s));
  }

  /// The port of a publishing URI "wsn.ps://*:PORT/stream".
  static std::string PortOf(const std::string& publishing_uri) {
    const auto colon = publishing_uri.rfind(':');
    const auto slash = publishing_uri.find('/', colon);
    return colon == std::string::npos ? "" : publishing_uri.substr(colon + 1, slash - colon - 1);
  }

  const std::vector<std::string> writing{"--sizes", "4096", "--slots", "16", "--interval-ms", "50"};
};

TEST_F(Supervision, DroppedPublisherWhoseEndpointWasTakenRegistersAgainOnAFreshOne) {
  int port = 0;
  Process& broker = StartBroker(port);
  const std::string a = stream + "a";
  const std::string b = stream + "b";
  Process& first = StartPublisher(port, a, writing);
  auto client = Connect(port);
  ASSERT_TRUE(client);
  const std::string old_uri = client->get_publishing_uri(a);

  first.Signal(SIGSTOP);
  ASSERT_TRUE(Unregistered(broker, a)) << broker.Output();
  StartPublisher(port, b, writing);
  ASSERT_EQ(PortOf(client->get_publishing_uri(b)), PortOf(old_uri));  // the endpoint is taken now
  first.Signal(SIGCONT);

  EXPECT_TRUE(WaitFor([&] { return client->CheckPublisherExists(a); }, Scaled(30s)))
      << first.Output() << broker.Output();
  EXPECT_NE(PortOf(client->get_publishing_uri(a)), PortOf(old_uri));
  Process& reader = StartSubscriber(port, a, {"--gaps", "--timeout-s", "120"});
  EXPECT_TRUE(ReceivesMore(reader, 3)) << reader.Output() << first.Output();
}

// Publisher 1 is dropped while stopped and publisher 2 takes the stream. Publisher 1, running again, must
// not write into the ring of publisher 2 (the reader would see both sample sequences interleaved); it
// registers again only once publisher 2 has left.
TEST_F(Supervision, StreamStaysWithTheLivePublisherAndReturnsToTheDroppedOneWhenItLeaves) {
  int port = 0;
  Process& broker = StartBroker(port);
  const std::string registered = "Publisher registered for data stream " + stream;
  Process& first = StartPublisher(port, stream, writing);
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  ASSERT_TRUE(ReceivesMore(reader, 3)) << reader.Output();

  first.Signal(SIGSTOP);
  ASSERT_TRUE(Unregistered(broker, stream)) << broker.Output();
  Process& second = StartPublisher(port, stream, writing);
  first.Signal(SIGCONT);
  ASSERT_TRUE(ReceivesMore(reader, 60)) << reader.Output();

  EXPECT_EQ(LinesEndingWith(broker, registered), 2) << broker.Output();
  // The switch from publisher 1 to publisher 2 goes back in sample ids once; a sample publisher 1 was
  // writing when it was stopped may go out once more after it.
  EXPECT_LE(reader.CountLines("sample ") - LinesEndingWith(reader, " ok"), 2) << reader.Output();
  EXPECT_GE(FindLine(first, "VyxDataPublisher: Publisher not registered at the Broker"), 0) << first.Output();

  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(Scaled(30s)), 0) << second.Output();
  EXPECT_TRUE(WaitFor([&] { return LinesEndingWith(broker, registered) == 3; }, Scaled(30s)))
      << broker.Output() << first.Output();
  EXPECT_TRUE(ReceivesMore(reader, 5)) << reader.Output();
}

// 48 clients register publishers at once while a publisher and a subscriber stream: the broker pauses each
// registration for its waiting time (1 s), 6 s of pauses for 8 server workers. The pair keeps sending
// heartbeats and must neither be dropped nor stop streaming; the 48, which send none, are dropped. The
// heartbeat time-out grows with the sanitizer builds' slowness (the pauses, 48 s in all, stay far above it).
TEST_F(Supervision, BurstOfSlowRegistrationsDropsNoClientThatKeepsSendingHeartbeats) {
  WriteBrokerIni(200, 3 * TimeScale());  // a notification port for every publisher of the burst
  int port = 0;
  Process& broker = StartBroker(port);
  StartPublisher(port, stream, writing);
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  ASSERT_TRUE(ReceivesMore(reader, 3)) << reader.Output();

  const int burst = 48;
  std::atomic<int> accepted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < burst; ++i) {
    callers.emplace_back([&, i] {
      auto client = Connect(port, 60000);
      if (client && client->RegisterPublisher(stream + "burst" + std::to_string(i), 10000, 10, 1024, 2, false,
                                              "") == 1) {
        ++accepted;
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(accepted, burst);
  const std::string missing = "Missing Heartbeat for client: ";
  EXPECT_TRUE(WaitFor([&] { return FindLine(broker, missing + stream + "burst") >= 0; }, Scaled(30s)));
  EXPECT_TRUE(ReceivesMore(reader, 20)) << reader.Output() << broker.Output();
  for (const auto& line : broker.Lines()) {
    const auto at = line.find(missing);
    if (at != std::string::npos) {
      EXPECT_EQ(line.compare(at + missing.size(), stream.size() + 5, stream + "burst"), 0) << line;
    }
  }
}

// A subscriber that the broker released without being asked by it (here another client releases it under
// its identifier) is not told: its heartbeats go on and find nothing. It must find out, register again and
// read again.
TEST_F(Supervision, SubscriberReleasedWithoutItsKnowledgeRegistersAgainAndReadsAgain) {
  int port = 0;
  Process& broker = StartBroker(port);
  StartPublisher(port, stream, writing);
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  ASSERT_TRUE(ReceivesMore(reader, 3)) << reader.Output();
  const auto uuid = reader.WaitForLine("uuid ", Scaled(1s));
  ASSERT_TRUE(uuid);
  const std::string id = uuid->substr(5);

  auto client = Connect(port);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->UnregisterSubscriber(stream, id), 1);
  ASSERT_EQ(client->get_notification_port(stream), -1);  // its only subscriber gone: no notifications
  EXPECT_TRUE(WaitFor([&] { return LinesEndingWith(broker, "uuid " + id + " registered for data stream " + stream) == 2; },
                      Scaled(30s)))
      << broker.Output() << reader.Output();
  EXPECT_TRUE(ReceivesMore(reader, 5)) << reader.Output();
}

}  // namespace
}  // namespace vyx::test
