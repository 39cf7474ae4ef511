// A publisher against real brokers that go away or that drop it: it registers once per lost registration,
// writes while the broker holds its registration, releases it at the broker, and its writes never raise
// because the broker is gone or going. The brokers' heartbeat time-out is 3 s (longer in sanitized builds
// where a test says so).
#include "BrokerTestSupport.h"

#include <cstdio>

#include "SamplePattern.h"

#include "vyx/VyxDataPublisher.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

namespace vyx::test {
namespace {

class PublisherRecovery : public BrokerProcessTest {
protected:
  /// Output lines of `process` that contain `text`, from line `from` on.
  static int CountContaining(Process& process, const std::string& text, std::size_t from = 0) {
    const auto lines = process.Lines();
    int n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      n += lines[i].find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  const std::vector<std::string> writing{"--sizes", "4096", "--slots", "16", "--interval-ms", "50"};
};

/// A publisher of this test process that writes the test programs' sample pattern on threads of its own and
/// keeps every exception its calls raise.
class Writers {
public:
  Writers(VyxDataPublisher& publisher, int threads) : publisher(publisher) {
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([this] { Write(); });
    }
  }

  ~Writers() { Stop(); }

  void Stop() {
    stop = true;
    for (auto& thread : running) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

  std::vector<std::string> Raised() {
    std::lock_guard<std::mutex> lock(mutex);
    return raised;
  }

private:
  void Write() {
    while (!stop) {
      const int id = next_id++;
      try {
        publisher.WriteData(id, e2e::SampleData(id, 1024), e2e::SampleMeta(id, 1024));
        publisher.PublishData();
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex);
        raised.push_back(e.what());
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  VyxDataPublisher& publisher;
  std::atomic<bool> stop{false};
  std::atomic<int> next_id{0};
  std::mutex mutex;
  std::vector<std::string> raised;  // guarded by mutex
  std::vector<std::thread> running;
};

void ExpectNothingRaised(Writers& writers) {
  const auto raised = writers.Raised();
  EXPECT_TRUE(raised.empty()) << raised.size() << " calls raised, the first: " << raised.front();
}

// Stopped for longer than the heartbeat time-out, the publisher finds both its link broken and its
// heartbeats lapsed: one lapse, one registration. The broker holds that registration, so samples go on,
// and the publisher's release right afterwards frees the stream at once for the next publisher.
TEST_F(PublisherRecovery, PausedPublisherRegistersOnceWritesAndItsReleaseFreesTheStream) {
  // Heartbeats of a sanitized publisher on a busy machine come late by themselves; only the pause may lapse.
  WriteBrokerIni(40, 3 * TimeScale());
  int port = 0;
  Process& broker = StartBroker(port);
  Process& publisher = StartPublisher(port, stream, writing);
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  ASSERT_TRUE(ReceivesMore(reader, 3)) << reader.Output();
  const std::string registered = "Publisher registered for data stream " + stream;
  const std::string released = "Publisher unregistered for data stream " + stream;
  ASSERT_EQ(CountContaining(broker, registered), 1) << broker.Output();

  publisher.Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return CountContaining(broker, released) == 1; }, Scaled(30s))) << broker.Output();
  std::this_thread::sleep_for(2s);  // the link's own time-out runs out as well
  const std::size_t resumed = publisher.Lines().size();
  publisher.Signal(SIGCONT);

  ASSERT_TRUE(WaitFor([&] { return CountContaining(broker, registered) == 2; }, Scaled(30s))) << broker.Output();
  // A second registration would come right behind the first one and be refused while the first is new.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(ReceivesMore(reader, 5)) << reader.Output();
  publisher.Signal(SIGTERM);
  ASSERT_EQ(publisher.Wait(Scaled(30s)), 0) << publisher.Output();

  EXPECT_EQ(CountContaining(broker, registered), 2) << broker.Output();
  EXPECT_EQ(CountContaining(broker, "has a registered Publisher"), 0) << broker.Output();
  EXPECT_EQ(CountContaining(publisher, "Error reregistering Publisher", resumed), 0) << publisher.Output();
  // Once while the registration was lost, never while the broker held it.
  EXPECT_LE(CountContaining(publisher, "samples are not written", resumed), 1) << publisher.Output();
  EXPECT_EQ(CountContaining(broker, released), 2) << broker.Output();
  auto client = Connect(port);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->CheckPubRegistrationPermitted(stream));
  StartPublisher(port, stream, writing);
  EXPECT_EQ(CountContaining(broker, registered), 3) << broker.Output();
}

// The broker stops (cleanly or killed) under a publisher that writes on three threads and comes back on its
// port: no write or publish raises, and the publisher's samples reach a reader of the new broker.
TEST_F(PublisherRecovery, WritesNeverRaiseWhileTheBrokerStopsAndSamplesFlowOnceItIsBack) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE("broker stopped with signal " + std::to_string(signal));
    WriteBrokerIni(40);  // notification ports the brokers before have not used
    int port = 0;
    Process* broker = &StartBroker(port);
    const std::string name = stream + "s" + std::to_string(signal);
    VyxLogger logger("test-publisher");
    logger.SetLogLevel(3);
    VyxDataPublisher publisher(&logger);
    publisher.SetBufferSize(1024, 16);
    publisher.set_topic_id(2);  // as the test programs write
    ASSERT_EQ(publisher.RegisterPublisher(Uri(port), name, false), 1);
    Writers writers(publisher, 3);
    std::this_thread::sleep_for(300ms);

    broker->Signal(signal);
    ASSERT_TRUE(broker->Wait(Scaled(30s)).has_value()) << broker->Output();
    std::this_thread::sleep_for(1s);
    broker = &StartBroker(port);
    auto client = Connect(port);
    ASSERT_TRUE(client);
    EXPECT_TRUE(WaitFor([&] { return client->CheckPublisherExists(name); }, Scaled(30s))) << broker->Output();
    Process& reader = StartSubscriber(port, name, {"--gaps", "--timeout-s", "300"});
    EXPECT_TRUE(ReceivesMore(reader, 5)) << reader.Output();
    writers.Stop();
    ExpectNothingRaised(writers);
    EXPECT_EQ(publisher.UnregisterPublisher(), 1);
  }
}

// One thread releases the stream and registers it again, over and over, while three others write. The
// registration replaces the broker client the writes call: the thread-sanitized build sees any write that
// meets it.
TEST_F(PublisherRecovery, WritesNeverRaiseWhileAnotherThreadReleasesAndRegistersAgain) {
  int port = 0;
  StartBroker(port);
  VyxLogger logger("test-publisher");
  logger.SetLogLevel(3);
  VyxDataPublisher publisher(&logger);
  publisher.SetBufferSize(1024, 16);
  publisher.set_topic_id(2);
  ASSERT_EQ(publisher.RegisterPublisher(Uri(port), stream, false), 1);
  Writers writers(publisher, 3);
  for (int round = 0; round < 4; ++round) {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(publisher.UnregisterPublisher(), 1);
    EXPECT_EQ(publisher.RegisterPublisher(Uri(port), stream, false), 1);
  }
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  EXPECT_TRUE(ReceivesMore(reader, 5)) << reader.Output();
  writers.Stop();
  ExpectNothingRaised(writers);
}

// A registration the publisher gave up waiting for (the broker answers after its reply time) is not carried
// out behind its back: a new registration of the stream right away is taken, and once it is released the
// broker holds no publisher of the stream, the one given up on included.
TEST_F(PublisherRecovery, RegistrationTheClientGaveUpOnLeavesNothingThatBlocksTheNextOne) {
  // The broker takes 3 s to register; the first publisher waits 2 s, the second 8 s.
  WriteBrokerIni(40, 20, 1, 3000);
  int port = 0;
  Process& broker = StartBroker(port);
  VyxLogger logger("test-publisher");
  logger.SetLogLevel(3);
  VyxDataPublisher impatient(&logger);
  impatient.SetBufferSize(4096, 4);
  ASSERT_EQ(impatient.RegisterPublisher(Uri(port), stream, false), -1);

  WriteClientIni(8);
  VyxDataPublisher next(&logger);
  next.SetBufferSize(4096, 4);
  ASSERT_EQ(next.RegisterPublisher(Uri(port), stream, false), 1) << broker.Output();
  std::this_thread::sleep_for(3s);  // the registration given up on would have been carried out by now
  auto client = Connect(port);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->CheckPublisherExists(stream));
  EXPECT_EQ(next.UnregisterPublisher(), 1);
  EXPECT_FALSE(client->CheckPublisherExists(stream));
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(client->CheckPublisherExists(stream)) << broker.Output();
  EXPECT_EQ(CountContaining(broker, "Publisher registered for data stream " + stream), 1) << broker.Output();
}

}  // namespace
}  // namespace vyx::test
