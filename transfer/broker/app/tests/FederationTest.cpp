// Two brokers on this host: broker B imports a stream published at broker A for its own subscribers.
// Publisher and subscriber are the test programs of tests/e2e.
#include "BrokerTestSupport.h"

#include "vyx/VyxPublisher.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <csignal>
#include <regex>

namespace vyx::test {
namespace {

class Federation : public BrokerProcessTest {
protected:
  void SetUp() override {
    BrokerProcessTest::SetUp();
    // A remote subscriber's registration waits for the importing broker's own call to the publishing broker
    // (itself allowed the brokers' 2 s) and for its ring: in a sanitized build on a busy machine that took
    // longer than the same 2 s, and the registration failed though the importing broker went on to make it.
    WriteClientIni(2 * TimeScale());
  }

  Process& StartPublisher(int port, const std::vector<std::string>& more) {
    return BrokerProcessTest::StartPublisher(port, stream, more);
  }

  Process& StartRemoteSubscriber(int port, int remote_port) {
    return StartSubscriber(port, stream, {"--remote", Uri(remote_port), "--gaps", "--timeout-s", "300"});
  }

  /// Sample lines whose bytes or metadata are wrong (a publisher that starts again starts its ids at 0,
  /// so the order is not checked here).
  static std::vector<std::string> Corrupt(Process& subscriber) {
    std::vector<std::string> bad;
    const std::regex fine("sample \\d+ \\d+ (ok|BAD order after \\d+)");
    for (const auto& line : subscriber.Lines()) {
      if (line.rfind("sample ", 0) == 0 && !std::regex_match(line, fine)) {
        bad.push_back(line);
      }
    }
    return bad;
  }

  /// The brokers importing from the broker on `port`, asked through one client kept for the test.
  std::vector<std::string> ConnectedBrokers(int port) {
    auto& client = clients[port];
    if (!client) {
      client = Connect(port);
    }
    try {
      return client ? client->GetConnectedBrokers() : std::vector<std::string>{"no answer"};
    } catch (const std::exception& e) {
      return {e.what()};
    }
  }

  std::map<int, std::unique_ptr<BrokerClient>> clients;

  const std::vector<std::string> publishing{"--sizes", "4096,70000", "--slots", "16", "--interval-ms", "50",
                                            "--wait-subscribers", "1"};
};

TEST_F(Federation, RemotePublisherLeavingAndComingBackIsFollowed) {
  int a = 0;
  int b = 0;
  StartBroker(a);
  Process& broker_b = StartBroker(b);
  Process& first = StartPublisher(a, publishing);
  Process& subscriber = StartRemoteSubscriber(b, a);
  ASSERT_TRUE(ReceivesMore(subscriber, 3)) << subscriber.Output() << broker_b.Output();
  EXPECT_FALSE(Segments(b).empty());

  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(30s), 0) << first.Output();
  StartPublisher(a, publishing);
  EXPECT_TRUE(ReceivesMore(subscriber, 3)) << subscriber.Output() << broker_b.Output();
  EXPECT_TRUE(Corrupt(subscriber).empty()) << subscriber.Output();
}

TEST_F(Federation, KilledImportingBrokerIsCleanedUpAtThePublishingBroker) {
  int a = 0;
  int b = 0;
  Process& broker_a = StartBroker(a);
  Process& broker_b = StartBroker(b);
  StartPublisher(a, publishing);
  Process& subscriber = StartRemoteSubscriber(b, a);
  ASSERT_TRUE(ReceivesMore(subscriber, 2)) << subscriber.Output();
  const auto importing = ConnectedBrokers(a);
  ASSERT_EQ(importing.size(), 1u);
  EXPECT_NE(importing[0].find(":" + std::to_string(b) + "/broker"), std::string::npos) << importing[0];

  broker_b.Signal(SIGKILL);
  // Heartbeat time-out of this test's brokers: 3 s.
  EXPECT_TRUE(WaitFor([&] { return ConnectedBrokers(a).empty(); }, 30s)) << broker_a.Output();
  EXPECT_TRUE(broker_a.Running());
}

TEST_F(Federation, RestartedPublishingBrokerIsFoundAgain) {
  int a = 0;
  int b = 0;
  Process* broker_a = &StartBroker(a);
  Process& broker_b = StartBroker(b);
  Process& publisher = StartPublisher(a, publishing);
  Process& subscriber = StartRemoteSubscriber(b, a);
  ASSERT_TRUE(ReceivesMore(subscriber, 2)) << subscriber.Output();

  broker_a->Signal(SIGKILL);
  ASSERT_TRUE(broker_a->Wait(10s));
  publisher.Signal(SIGKILL);
  ASSERT_TRUE(publisher.Wait(10s));
  broker_a = &StartBroker(a);
  StartPublisher(a, publishing);
  // Broker B registers its subscriber again at the new broker A once A's publisher is back, and follows
  // the stream's producer there (which may have another port now).
  EXPECT_TRUE(WaitFor([&] { return ConnectedBrokers(a).size() == 1; }, 40s)) << broker_b.Output();
  EXPECT_TRUE(ReceivesMore(subscriber, 3)) << subscriber.Output() << broker_b.Output();
  EXPECT_TRUE(Corrupt(subscriber).empty()) << subscriber.Output();
  EXPECT_TRUE(broker_b.Running());
}

TEST_F(Federation, SignalAtTheImportingBrokerRemovesItsRing) {
  int a = 0;
  int b = 0;
  StartBroker(a);
  Process& broker_b = StartBroker(b);
  StartPublisher(a, publishing);
  Process& subscriber = StartRemoteSubscriber(b, a);
  ASSERT_TRUE(ReceivesMore(subscriber, 2)) << subscriber.Output();
  ASSERT_FALSE(Segments(b).empty());

  broker_b.Signal(SIGINT);
  EXPECT_EQ(broker_b.Wait(30s), 0) << broker_b.Output();
  EXPECT_TRUE(Segments(b).empty());
  // The publishing broker forgets the importing one once its heartbeats stop.
  EXPECT_TRUE(WaitFor([&] { return ConnectedBrokers(a).empty(); }, 30s));
}

// Segments are named by the port number alone, so two brokers of one port number on this host (on two
// loopback addresses, as a user tries federation on one machine) would take each other's segments. The
// second ends at start naming the first, whose stream stays readable; once the first is killed, a broker of
// that port number starts and removes what it left behind, which nobody reclaims.
TEST_F(Federation, SecondBrokerOfAPortNumberEndsAtStartAndLeavesTheFirstOnesStreams) {
  const int port = FreePort();
  ports.push_back(port);
  Process& first = RunBroker({Uri(port)});
  ASSERT_TRUE(WaitFor([&] { return !first.Running() || FindLine(first, "Server ready") >= 0; }, Scaled(20s)))
      << first.Output();
  Process& publisher = StartPublisher(port, {"--sizes", "4096", "--slots", "16", "--interval-ms", "50"});
  const std::string segment = "/dev/shm/vyx-" + std::to_string(port) + "_" + stream;
  ASSERT_TRUE(std::filesystem::exists(segment));

  const std::filesystem::path own = config / "second";
  std::filesystem::create_directories(own);
  const int min_port = FreePorts(5);
  std::ofstream(own / "databroker.ini") << "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=2\n"
                                           "heartbeat_interval=1\nheartbeat_timeout=3\nmin_port="
                                        << min_port << "\nmax_port=" << min_port + 4 << "\n";
  const std::string second_uri = "wsn.rr://127.0.0.2:" + std::to_string(port);
  Process& second = RunBrokerIn(own, {second_uri});
  EXPECT_EQ(second.Wait(Scaled(30s)), 1) << second.Output();
  const int named = FindLine(second, Uri(port) + "/broker (process " + std::to_string(first.Pid()) + ")");
  ASSERT_GE(named, 0) << second.Output();
  EXPECT_NE(second.Lines()[named].find("port " + std::to_string(port) + " "), std::string::npos) << second.Output();
  for (const char* absent : {"Shared memory left behind", "Server ready"}) {
    EXPECT_LT(FindLine(second, absent), 0) << second.Output();
  }
  EXPECT_TRUE(std::filesystem::exists(segment));
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  EXPECT_TRUE(ReceivesMore(reader, 3)) << reader.Output() << publisher.Output();

  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(Scaled(10s)));
  Process& next = RunBrokerIn(own, {second_uri});
  ASSERT_TRUE(WaitFor([&] { return !next.Running() || FindLine(next, "Server ready") >= 0; }, Scaled(20s)))
      << next.Output();
  EXPECT_TRUE(next.Running()) << next.Output();
  EXPECT_GE(FindLine(next, "Shared memory left behind: vyx-" + std::to_string(port) + "_" + stream), 0)
      << next.Output();
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(segment); }, Scaled(30s))) << next.Output();
}

namespace {

/// Anonymous resident memory of a process (its heap, not the shared rings it maps), in bytes; 0 when gone.
std::size_t AnonymousMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) {
      return std::stoull(line.substr(8)) * 1024;
    }
  }
  return 0;
}

}  // namespace

// An importing broker that stops reading (a host that hangs, a broker held in a debugger) costs the
// publishing broker a bounded queue of samples, not every sample published meanwhile; once it runs again its
// subscriber gets the newest samples, exact, instead of working through a backlog.
TEST_F(Federation, AStoppedImporterCostsThePublishingBrokerABoundedQueueAndGetsTheNewestSamplesAfter) {
  // The publishing broker must keep the stopped one's subscription meanwhile.
  WriteBrokerIni(40, 120);
  constexpr std::size_t sample = std::size_t{4} << 20;
  // What may wait for the stopped importer, a few samples on their way, and the memory a sanitizer keeps
  // beside what the broker touches (ThreadSanitizer about twice as much again; AddressSanitizer an eighth, and
  // blocks let go of that it holds back a while).
#if defined(__SANITIZE_THREAD__)
  constexpr double shadow = 3;
#elif defined(VYX_SANITIZE_ADDRESS)
  constexpr double shadow = 1.5;
#else
  constexpr double shadow = 1;
#endif
  constexpr std::size_t queued = VyxPublisher::IMPORT_QUEUE_BYTES + 8 * sample;
  const auto bound = static_cast<std::size_t>(shadow * queued);
  int a = 0;
  int b = 0;
  Process& broker_a = StartBroker(a);
  Process& broker_b = StartBroker(b);
  StartPublisher(a, {"--sizes", std::to_string(sample), "--slots", "8", "--interval-ms", "1"});
  Process& subscriber = StartRemoteSubscriber(b, a);
  ASSERT_TRUE(ReceivesMore(subscriber, 3)) << subscriber.Output();
  auto client = Connect(a);
  ASSERT_NE(client, nullptr);
  auto published = [&] { return std::stoll(client->get_statistics(stream).at(2)); };

  const std::size_t before = AnonymousMemory(broker_a.Pid());
  broker_b.Signal(SIGSTOP);
  const long long stopped_at = published();
  std::size_t most = before;
  // Until twice what may be queued was published meanwhile: without a bound, the publishing broker would hold
  // it all (and a sanitizer its shadow of it).
  const bool enough = WaitFor(
      [&] {
        most = std::max(most, AnonymousMemory(broker_a.Pid()));
        return static_cast<std::size_t>(published() - stopped_at) * sample > 2 * queued;
      },
      Scaled(60s));
  broker_b.Signal(SIGCONT);
  ASSERT_TRUE(enough) << published() - stopped_at;
  EXPECT_LT(most - before, bound) << "grew from " << before << " to " << most;

  const long long resumed_at = published();
  const bool newest = WaitFor(
      [&] {
        const auto last = subscriber.Lines();
        for (auto line = last.rbegin(); line != last.rend(); ++line) {
          if (line->rfind("sample ", 0) == 0) {
            return std::stoll(line->substr(7)) > resumed_at;
          }
        }
        return false;
      },
      Scaled(60s));
  EXPECT_TRUE(newest) << subscriber.Output();
  EXPECT_TRUE(Corrupt(subscriber).empty()) << subscriber.Output();
  EXPECT_TRUE(broker_a.Running());
}

}  // namespace
}  // namespace vyx::test
