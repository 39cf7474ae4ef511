// Real processes: vyxBroker with the test publisher and subscriber programs of this folder.
#include "../../transfer/broker/tests/FreePort.h"
#include "Process.h"
#include "TimeScale.h"

#include "vyx/VyxStatisticsClient.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>

namespace {

using namespace std::chrono_literals;
using vyx::e2e::Process;
using vyx::e2e::Scaled;
using vyx::e2e::TimeScale;
using vyx::test::FreePort;

// Test programs are looked up under bin/ of VYX_TEST_BINARY_DIR, or of the working directory when
// that variable is unset.
std::string Binary(const std::string& name) {
  const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

/// One test's configuration folder (short time-outs, a notification port range of its own) and the
/// shared-memory segments of its brokers, removed at the end.
class E2e : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyx-e2e-XXXXXX").string();
    // A fresh folder per test, set in the environment before any process of the test is started,
    // so its programs read this test's INI files.
    config = ::mkdtemp(pattern.data());
    ::setenv("VYX_TRANSFERCONFIG_PATH", config.c_str(), 1);
    // The first of 41 free ports; WriteConfig gives the brokers min_port to min_port + 40 as their
    // port range.
    min_port = vyx::test::FreePorts(41);
    WriteConfig(10, 12);
    // The process id keeps stream names, and thus segment names, apart from those of other test
    // processes running at once.
    stream = "e2e" + std::to_string(::getpid());
  }

  /// The clients' reply time and the brokers' heartbeat time-out, in seconds before scaling; the broker
  /// makes its clients keep the reply time below its heartbeat time-out.
  void WriteConfig(int reply_time, int heartbeat_timeout) {
    // The broker's reply_time is fixed at 2 scaled seconds, while reply_time here only goes to the
    // clients' file; with the defaults 10 and 12 and a scale of 1, clients get reply_time=10 and
    // the broker heartbeat_timeout=12.
    std::ofstream(config / "databroker.ini") << "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time="
                                             << 2 * TimeScale() << "\nheartbeat_interval=1\nheartbeat_timeout="
                                             << heartbeat_timeout * TimeScale() << "\nmin_port=" << min_port
                                             << "\nmax_port=" << min_port + 40 << "\n";
    std::ofstream(config / "datatransferlib.ini") << "[datatransferlib]\nreply_time=" << reply_time * TimeScale()
                                                  << "\nmax_age_data_sample=60000\n";
  }

  void TearDown() override {
    // A broker that still runs ends on SIGTERM with status 0 (a sanitizer report would change it).
    for (Process* broker : brokers) {
      if (broker->Running()) {
        broker->Signal(SIGTERM);
        EXPECT_EQ(broker->Wait(Scaled(30s)), 0) << broker->Output();
      }
    }
    // brokers holds raw pointers into processes, so it must not be used after this clear.
    processes.clear();
    // Only ports picked by StartBroker are listed; errors are ignored so that a missing /dev/shm
    // or a file already gone does not fail the teardown.
    for (const int port : ports) {
      const std::string prefix = "vyx-" + std::to_string(port) + "_";
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
          std::filesystem::remove(entry.path(), ignored);
        }
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
  }

  /// Starts a broker on `port` (a new free one when 0) and waits until it serves.
  Process& StartBroker(int& port) {
    const bool any_port = port == 0;
    // Up to ten tries: with port 0 each try picks and records a new free port, otherwise the same
    // port is retried, as for a restart after a kill.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (any_port) {
        port = FreePort();
        ports.push_back(port);
      }
      Process& broker = Start(Binary("vyxBroker"), {"wsn.rr://*:" + std::to_string(port)});
      // The wait ends early when the broker exits, which is taken as the port being unusable.
      WaitFor([&] { return !broker.Running() || BrokerServes(port); }, Scaled(30s));
      if (broker.Running()) {
        brokers.push_back(&broker);
        return broker;
      }
      // The port was taken meanwhile (or, for a restart, is not free again yet).
      std::this_thread::sleep_for(200ms);
    }
    // After ten failures the test fails, but the last process is still returned so that callers
    // keep a valid reference; it is not added to brokers.
    ADD_FAILURE() << "no broker serves at port " << port << "\n" << processes.back()->Output();
    return *processes.back();
  }

  Process& Start(const std::string& program, const std::vector<std::string>& arguments) {
    processes.push_back(std::make_unique<Process>(program, arguments));
    return *processes.back();
  }

  Process& StartPublisher(int port, const std::string& name, std::vector<std::string> more) {
    // The go-file holds the publisher back until Go creates it, so that the subscribers are
    // registered before the first sample.
    std::vector<std::string> arguments{"--broker", Uri(port), "--stream", name, "--go-file", GoFile(name)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    Process& publisher = Start(Binary("vyx-e2e-publisher"), arguments);
    EXPECT_TRUE(publisher.WaitForLine("registered", Scaled(30s))) << publisher.Output();
    return publisher;
  }

  Process& StartSubscriber(int port, const std::string& name, std::vector<std::string> more) {
    std::vector<std::string> arguments{"--broker", Uri(port), "--stream", name};
    arguments.insert(arguments.end(), more.begin(), more.end());
    Process& subscriber = Start(Binary("vyx-e2e-subscriber"), arguments);
    EXPECT_TRUE(subscriber.WaitForLine("registered", Scaled(40s))) << subscriber.Output();
    return subscriber;
  }

  /// Lets the publisher of `name` start writing (its subscribers are registered by then).
  void Go(const std::string& name) { std::ofstream(GoFile(name)) << "go\n"; }
  std::string GoFile(const std::string& name) const { return (config / ("go-" + name)).string(); }

  static std::string Uri(int port) { return "wsn.rr://127.0.0.1:" + std::to_string(port); }

  /// Whether a broker answers at `port`: it reports the heartbeat interval of this test's INI file.
  static bool BrokerServes(int port) {
    try {
      const std::string uri = Uri(port) + "/broker/Broker1";
      // Reply time and connect wait are scaled, so that a slow machine is not taken for a broker
      // that does not serve.
      zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(1000 * TimeScale())};
      auto client = zan::qor::JexFactory::getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(uri, qos, {});
      // Any exception, including a failed connection, counts as not serving; heartbeat interval 1
      // matches WriteConfig, telling this test's broker apart from another program on the port.
      return client->asyncConnect().wait_for(boost::chrono::seconds(2 * TimeScale())) ==
                 boost::future_status::ready &&
             client->get_heartbeat_interval() == 1;
    } catch (const std::exception&) {
      return false;
    }
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every 50 ms; the condition's last check comes before the deadline is found passed, so
    // a condition turning true later is reported false.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  bool SegmentExists(int port, const std::string& name) const {
    return std::filesystem::exists("/dev/shm/vyx-" + std::to_string(port) + "_" + name);
  }

  std::filesystem::path config;
  int min_port = 0;
  std::string stream;
  std::vector<int> ports;
  std::vector<std::unique_ptr<Process>> processes;
  std::vector<Process*> brokers;
};

/// The ids of the "sample <id> <length> ok" lines; every other sample line is returned in `bad`.
std::vector<int> GoodSamples(Process& subscriber, std::vector<std::string>& bad) {
  std::vector<int> ids;
  const std::regex good("sample (\\d+) (\\d+) ok");
  for (const auto& line : subscriber.Lines()) {
    std::smatch match;
    // regex_match needs the whole line, so "sample 3 1024 bad" or a line with trailing text goes
    // to bad.
    if (std::regex_match(line, match, good)) {
      ids.push_back(std::stoi(match[1]));
    } else if (line.rfind("sample ", 0) == 0) {
      bad.push_back(line);
    }
  }
  return ids;
}

TEST_F(E2e, OneHostDeliversEverySampleInOrderWithExactBytesAndStatistics) {
  // The broker makes a ring of eight 16 MiB slots per stream while it registers the publisher: 2 s on an idle
  // machine, above 10 s when the whole suite runs beside it.
  WriteConfig(40, 45);
  int port = 0;
  StartBroker(port);
  const std::vector<int> sizes{1024, 65536, 1 << 20, 16 << 20};
  const int n = 8;
  const std::string names[] = {stream + "plain", stream + "crc"};
  std::vector<Process*> publishers;
  std::vector<Process*> subscribers;
  for (const auto& name : names) {
    std::vector<std::string> options{"--sizes", "1024,65536,1048576,16777216", "--count", std::to_string(n), "--slots",
                                     std::to_string(n), "--interval-ms", "100", "--linger"};
    // Only the second stream is checksummed, so both the plain and the checksummed path are
    // covered.
    if (name == names[1]) {
      options.push_back("--checksum");
    }
    publishers.push_back(&StartPublisher(port, name, options));
  }
  for (const auto& name : names) {
    // Each subscriber also gets its own time-out, in scaled seconds, besides the test's wait for
    // its exit.
    subscribers.push_back(
        &StartSubscriber(port, name, {"--count", std::to_string(n), "--timeout-s", std::to_string(150 * TimeScale())}));
    // Each publisher is released only after its own subscriber reported "registered".
    Go(name);
  }
  // Each of the four sizes is counted n / 4 = 2 times: (1024 + 65536 + 1048576 + 16777216) × 2 =
  // 35784704; the integer division is exact only while n is a multiple of 4.
  const uint64_t bytes = std::accumulate(sizes.begin(), sizes.end(), uint64_t{0}) * (n / sizes.size());
  for (Process* subscriber : subscribers) {
    EXPECT_EQ(subscriber->Wait(Scaled(180s)), 0) << subscriber->Output();
    std::vector<std::string> bad;
    const std::vector<int> ids = GoodSamples(*subscriber, bad);
    std::vector<int> expected(n);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(ids, expected) << subscriber->Output();
    EXPECT_TRUE(bad.empty()) << subscriber->Output();
    // The subscriber has already exited, so these lines are looked for in output it printed; the
    // one-second limit only bounds the search.
    const auto statistics = subscriber->WaitForLine("statistics ", Scaled(1s));
    ASSERT_TRUE(statistics);
    // capacity equals n because each publisher was started with --slots n.
    EXPECT_NE(statistics->find("samples=" + std::to_string(n) + " bytes=" + std::to_string(bytes) +
                               " subscribers=1 capacity=" + std::to_string(n) + " broker=wsn.rr://"),
              std::string::npos)
        << *statistics;
    const auto streams = subscriber->WaitForLine("streams ", Scaled(1s));
    ASSERT_TRUE(streams);
    // Each subscriber lists both streams of the broker, not only its own.
    for (const auto& name : names) {
      EXPECT_NE(streams->find(name + ","), std::string::npos) << *streams;
    }
  }
  for (Process* publisher : publishers) {
    // A publisher must have reported all n samples; it is then ended with SIGTERM and must exit
    // with status 0.
    EXPECT_TRUE(publisher->WaitForLine("done " + std::to_string(n), Scaled(10s))) << publisher->Output();
    publisher->Signal(SIGTERM);
    EXPECT_EQ(publisher->Wait(Scaled(30s)), 0) << publisher->Output();
  }
}

TEST_F(E2e, SubscriberAtOneBrokerReceivesAStreamPublishedAtAnother) {
  int a = 0;
  int b = 0;
  StartBroker(a);
  StartBroker(b);
  const int n = 8;
  Process& publisher = StartPublisher(a, stream, {"--sizes", "1024,1048576", "--count", std::to_string(n), "--slots",
                                                  std::to_string(n), "--interval-ms", "40", "--linger", "--checksum"});
  // The subscriber registers at broker b and is given broker a's URI, where the stream is
  // published.
  Process& subscriber = StartSubscriber(b, stream, {"--remote", Uri(a), "--count", std::to_string(n)});
  Go(stream);
  EXPECT_EQ(subscriber.Wait(Scaled(120s)), 0) << subscriber.Output();
  std::vector<std::string> bad;
  std::vector<int> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(GoodSamples(subscriber, bad), expected) << subscriber.Output();
  EXPECT_TRUE(bad.empty()) << subscriber.Output();
  publisher.Signal(SIGTERM);
  EXPECT_EQ(publisher.Wait(Scaled(30s)), 0) << publisher.Output();
}

TEST_F(E2e, SamplesFlowAgainAfterTheBrokerIsKilledAndRestarted) {
  int port = 0;
  Process* broker = &StartBroker(port);
  Process& publisher = StartPublisher(
      port, stream, {"--sizes", "4096", "--slots", "16", "--interval-ms", "50"});
  Process& subscriber = StartSubscriber(port, stream, {"--gaps"});
  Go(stream);
  // Samples must flow before the kill, with a count of 4 "sample " lines.
  ASSERT_TRUE(subscriber.WaitForLine("sample ", Scaled(30s), 4)) << subscriber.Output();

  // SIGKILL gives the broker no chance to clean up its segments or tell its clients.
  broker->Signal(SIGKILL);
  ASSERT_TRUE(broker->Wait(Scaled(10s)));
  const int before = subscriber.CountLines("sample ");
  // port is no longer 0, so StartBroker retries the same port until the restarted broker serves
  // there.
  broker = &StartBroker(port);
  // At least four more samples must arrive after the restart than were counted before it.
  EXPECT_TRUE(subscriber.WaitForLine("sample ", Scaled(60s), before + 4)) << subscriber.Output() << publisher.Output();

  std::vector<std::string> bad;
  const std::vector<int> ids = GoodSamples(subscriber, bad);
  EXPECT_TRUE(bad.empty()) << subscriber.Output();
  // With --gaps samples may be missing across the restart, so the ids are only required to rise,
  // not to be consecutive.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << subscriber.Output();
  EXPECT_TRUE(publisher.Running());
  subscriber.Signal(SIGTERM);
  publisher.Signal(SIGTERM);
  EXPECT_EQ(subscriber.Wait(Scaled(30s)), 0) << subscriber.Output();
  EXPECT_EQ(publisher.Wait(Scaled(30s)), 0) << publisher.Output();
}

TEST_F(E2e, KilledPublisherIsCleanedUpWhileSubscriberAndBrokerStayUp) {
  int port = 0;
  Process& broker = StartBroker(port);
  Process& publisher = StartPublisher(
      port, stream, {"--sizes", "4096", "--slots", "8", "--interval-ms", "50"});
  Process& subscriber = StartSubscriber(port, stream, {"--gaps"});
  Go(stream);
  ASSERT_TRUE(subscriber.WaitForLine("sample ", Scaled(30s), 2)) << subscriber.Output();
  ASSERT_TRUE(SegmentExists(port, stream));

  // The broker must notice the killed publisher by itself and remove its segment.
  publisher.Signal(SIGKILL);
  // Heartbeat time-out (12 s, scaled) and shared-memory time-out (2 s) of this test's broker.
  EXPECT_TRUE(WaitFor([&] { return !SegmentExists(port, stream); }, Scaled(60s)));
  EXPECT_TRUE(broker.Running());
  EXPECT_TRUE(subscriber.Running());
  // The stream stays known while its subscriber does, and goes with it.
  vyx::VyxStatisticsClient statistics(nullptr, Uri(port));
  auto streams = statistics.GetRegisteredStreams();
  EXPECT_NE(std::find(streams.begin(), streams.end(), stream), streams.end());
  subscriber.Signal(SIGTERM);
  EXPECT_EQ(subscriber.Wait(Scaled(30s)), 0) << subscriber.Output();
  streams = statistics.GetRegisteredStreams();
  // Once its last subscriber has exited, the stream is no longer registered.
  EXPECT_EQ(std::find(streams.begin(), streams.end(), stream), streams.end());
  EXPECT_TRUE(broker.Running());
}

TEST_F(E2e, SubscriberThatStopsReadingDoesNotHoldUpThePublisher) {
  int port = 0;
  Process& broker = StartBroker(port);
  const int n = 300;
  Process& publisher = StartPublisher(port, stream,
                                      {"--sizes", "65536", "--count", std::to_string(n), "--slots", "8",
                                       "--interval-ms", "2", "--linger", "--checksum"});
  // The stalled subscriber stops reading; the publisher, with only 8 slots, must still get all 300
  // samples out.
  Process& stalled = StartSubscriber(port, stream, {"--stall"});
  // This reader falls behind the publisher by design: it may be overtaken, and a slot may be overwritten
  // while it copies (the checksum drops such a copy); only the bytes of what it reads are checked.
  Process& reader = StartSubscriber(port, stream, {"--unordered"});
  Go(stream);
  EXPECT_TRUE(publisher.WaitForLine("done " + std::to_string(n), Scaled(120s))) << publisher.Output();
  // The stalled subscriber must have reached its stall and still be waiting, not crashed.
  EXPECT_TRUE(stalled.WaitForLine("stalled", Scaled(1s)));
  std::vector<std::string> bad;
  EXPECT_FALSE(GoodSamples(reader, bad).empty()) << reader.Output();
  EXPECT_TRUE(bad.empty()) << reader.Output();
  EXPECT_TRUE(broker.Running());
  // Every process of the test must end on SIGTERM with status 0.
  for (Process* process : {&stalled, &reader, &publisher}) {
    process->Signal(SIGTERM);
    EXPECT_EQ(process->Wait(Scaled(60s)), 0) << process->Output();
  }
}

}  // namespace
