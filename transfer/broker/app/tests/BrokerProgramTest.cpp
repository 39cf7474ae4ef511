// vyxBroker as a process: command line, URI rules, list mode and the shutdown by signal.
#include "BrokerTestSupport.h"

#include <csignal>

namespace vyx::test {
namespace {

class BrokerProgram : public BrokerProcessTest {};

TEST_F(BrokerProgram, CommandLineAndUriOutcomes) {
  const std::string nobody = Uri(FreePort());
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string line;     // expected in the output
    std::string absent;   // must not be in the output
  };
  const std::vector<Case> cases{
      {{"-h"}, 0, "General Options", "Starting VyxBroker..."},
      {{}, 1, "Parsing arguments failed: ", "Starting VyxBroker..."},
      {{"--no-such-option", "wsn.rr://*:5001"}, 1, "Parsing arguments failed: ", "Starting VyxBroker..."},
      {{nobody + "/other"}, 1, "Invalid URI! " + nobody + "/other is no broker URI; taken are SCHEME://HOST:PORT and "
                              "SCHEME://HOST:PORT/broker", "Server URI: "},
      {{nobody + "/broker/"}, 1, "Invalid URI!", "Server URI: "},
      {{"-l", nobody + "/broker/x"}, 1, "Invalid URI!", "Client URI: "},
      {{"-l", nobody}, 1, "VyxBroker: Remote Broker connection failed.", "List of datastreams"},
  };
  std::vector<Process*> runs;
  for (const Case& c : cases) {
    runs.push_back(&RunBroker(c.arguments));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Process& run = *runs[i];
    EXPECT_EQ(run.Wait(30s), cases[i].status) << "case " << i << "\n" << run.Output();
    EXPECT_GE(FindLine(run, cases[i].line), 0) << "case " << i << "\n" << run.Output();
    EXPECT_LT(FindLine(run, cases[i].absent), 0) << "case " << i << "\n" << run.Output();
  }
  EXPECT_GE(FindLine(*runs[3], "VyxBroker stopped"), 0);
}

// The broker checks every setting it reads before it serves: a key that is missing or does not hold a
// usable value ends it with status 1 and a line naming the file and the key, and no client ever meets it.
// The five times come from the file given with -o (else databroker.ini), the port range from databroker.ini
// of VYX_TRANSFERCONFIG_PATH.
TEST_F(BrokerProgram, SettingsItCannotServeWithEndTheStartNamingTheFileAndTheKey) {
  const int low = FreePorts(4);
  const std::string times = "shm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=1\n";
  const std::string timeout = "heartbeat_timeout=3\n";
  const std::string range = "min_port=" + std::to_string(low) + "\nmax_port=" + std::to_string(low + 3) + "\n";
  struct Case {
    std::string what;
    std::string ini;        // databroker.ini of the case's folder
    std::string own;        // the file given with -o: "" none, "-" one that does not exist
    std::string key;        // named in the message; "" when the file itself is at fault
  };
  const std::vector<Case> cases{
      {"no port range", times + timeout, "", "min_port"},
      {"no max_port", times + timeout + "min_port=" + std::to_string(low) + "\n", "", "max_port"},
      {"min_port not a number", times + timeout + "min_port=51OO\nmax_port=5500\n", "", "min_port"},
      {"min_port above max_port",
       times + timeout + "min_port=" + std::to_string(low + 3) + "\nmax_port=" + std::to_string(low) + "\n", "",
       "min_port"},
      {"max_port beyond the last port", times + timeout + "min_port=65530\nmax_port=70000\n", "", "max_port"},
      {"no heartbeat_timeout", times + range, "", "heartbeat_timeout"},
      {"reply_time not a number",
       "shm_timeout=2\nwaiting_time=1000\nreply_time=2s\nheartbeat_interval=1\n" + timeout + range, "",
       "reply_time"},
      {"-o file without shm_timeout", times + timeout + range,
       "[databroker]\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=1\n" + timeout, "shm_timeout"},
      {"-o file that does not exist", times + timeout + range, "-", ""},
      {"file that does not parse", "[databroker\n" + times + timeout + range, "", ""},
  };
  struct Run {
    Process* process;
    std::string file;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::filesystem::path folder = config / ("case" + std::to_string(i));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "databroker.ini") << (c.ini.rfind('[', 0) == 0 ? "" : "[databroker]\n") << c.ini;
    std::vector<std::string> arguments{Uri(FreePort())};
    std::string file = (folder / "databroker.ini").string();
    if (!c.own.empty()) {
      file = (folder / "own.ini").string();
      if (c.own != "-") {
        std::ofstream(file) << c.own;
      }
      arguments.insert(arguments.end(), {"-o", file});
    }
    runs.push_back({&RunBrokerIn(folder, arguments), file});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Process& run = *runs[i].process;
    const std::optional<int> status = run.Wait(30s);
    EXPECT_EQ(status, 1) << run.Output();
    const std::string key = cases[i].key.empty() ? runs[i].file : "databroker." + cases[i].key;
    bool named = false;
    for (const std::string& line : run.Lines()) {
      named = named || (line.find(runs[i].file) != std::string::npos && line.find(key) != std::string::npos);
    }
    EXPECT_TRUE(named) << run.Output();
    EXPECT_LT(FindLine(run, "Server ready"), 0) << run.Output();
  }

  // Without any databroker.ini the broker serves with its defaults, as it always did.
  const std::filesystem::path bare = config / "no-file";
  std::filesystem::create_directories(bare);
  Process& broker = RunBrokerIn(bare, {Uri(FreePort())});
  EXPECT_TRUE(WaitFor([&] { return !broker.Running() || FindLine(broker, "Server ready") >= 0; }, 20s))
      << broker.Output();
  broker.Signal(SIGTERM);
  EXPECT_EQ(broker.Wait(30s), 0) << broker.Output();
}

TEST_F(BrokerProgram, ListModePrintsTheStreamsOfARunningBroker) {
  int port = 0;
  StartBroker(port);
  auto expect_listing = [&](const std::vector<std::string>& streams) {
    Process& list = RunBroker({"-l", Uri(port)});
    ASSERT_EQ(list.Wait(30s), 0) << list.Output();
    const auto lines = list.Lines();
    const int header = FindLine(list, "List of datastreams registered:");
    ASSERT_GE(header, 1) << list.Output();
    EXPECT_EQ(lines[static_cast<std::size_t>(header) - 1], "");
    ASSERT_GE(lines.size(), header + streams.size() + 2) << list.Output();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      EXPECT_EQ(lines[header + 1 + i], "\t" + streams[i]);
    }
    EXPECT_EQ(lines[header + 1 + streams.size()], "");
  };
  expect_listing({});
  auto client = Connect(port);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->RegisterPublisher(stream + "b", 10000, 10, 1024, 4, false, ""), 1);
  ASSERT_EQ(client->RegisterPublisher(stream + "a", 10000, 10, 1024, 4, false, ""), 1);
  expect_listing({stream + "a", stream + "b"});
}

TEST_F(BrokerProgram, SignalUnregistersEverythingRemovesTheSegmentsAndEndsWithStatusZero) {
  for (const int signal : {SIGINT, SIGTERM}) {
    int port = 0;
    Process& broker = StartBroker(port);
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->RegisterPublisher(stream, 10000, 10, 1024, 4, false, ""), 1);
    ASSERT_EQ(client->RegisterSubscriber("reader", stream, "", 10000, 10), 1);
    ASSERT_EQ(Segments(port).size(), 1u);
    client.reset();

    broker.Signal(signal);
    ASSERT_EQ(broker.Wait(30s), 0) << broker.Output();
    int at = FindLine(broker, "Interrupt signal: " + std::to_string(signal));
    for (const char* line : {"Unregister service", "UnregisterSubscribers", "UnregisterPublishers",
                             "Delete connection_manager", "Delete memory_manager", "Exit now"}) {
      const int next = FindLine(broker, line, at);
      EXPECT_GT(next, at) << line << "\n" << broker.Output();
      at = next;
    }
    EXPECT_TRUE(Segments(port).empty());
  }
}

// A broker killed with SIGKILL leaves its segments behind. Started again on its port, it keeps those that
// their publishers reclaim and removes the others after its heartbeat time-out (3 s); a clean stop, also one
// before that time-out, leaves none.
TEST_F(BrokerProgram, SegmentsOfAKilledBrokerThatNoPublisherReclaimsAreRemoved) {
  int port = 0;
  Process* broker = &StartBroker(port);
  const std::string kept = stream + "kept";
  const std::string lost = stream + "lost";
  auto kill_with_segments = [&] {
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->RegisterPublisher(kept, 10000, 10, 1024, 4, false, ""), 1);
    ASSERT_EQ(client->RegisterPublisher(lost, 10000, 10, 1024, 4, false, ""), 1);
    broker->Signal(SIGKILL);
    ASSERT_TRUE(broker->Wait(Scaled(10s)));
    ASSERT_EQ(Segments(port).size(), 2u);
  };
  kill_with_segments();
  broker = &StartBroker(port);
  auto client = Connect(port);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->RegisterPublisher(kept, 10000, 10, 1024, 4, false, ""), 1);
  const std::vector<std::string> only_kept{"vyx-" + std::to_string(port) + "_" + kept};
  EXPECT_TRUE(WaitFor(
      [&] {
        client->UpdateHeartbeat(kept);
        return Segments(port) == only_kept;
      },
      Scaled(20s)))
      << broker->Output();
  client.reset();
  broker->Signal(SIGTERM);
  ASSERT_EQ(broker->Wait(Scaled(30s)), 0) << broker->Output();
  EXPECT_TRUE(Segments(port).empty());

  broker = &StartBroker(port);
  kill_with_segments();
  broker = &StartBroker(port);
  broker->Signal(SIGTERM);
  ASSERT_EQ(broker->Wait(Scaled(30s)), 0) << broker->Output();
  EXPECT_TRUE(Segments(port).empty());
}

TEST_F(BrokerProgram, SignalInListModeEndsTheProcess) {
  // A broker that accepts the connection but never answers keeps list mode waiting for the reply.
  const int port = FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  Process& list = RunBroker({"-l", Uri(port)});
  ASSERT_TRUE(WaitFor([&] { return FindLine(list, "Client URI: ") >= 0; }, 20s)) << list.Output();
  list.Signal(SIGINT);
  EXPECT_EQ(list.Wait(30s), 0) << list.Output();
  EXPECT_GE(FindLine(list, "Exit now"), 0) << list.Output();
  ::close(fd);
}

TEST_F(BrokerProgram, BrokerThatCannotServeStopsItsServiceBeforeItsLoggerAndEndsWithStatusOne) {
  // The libraries of the build without the middleware's plug-in of the broker interface: the broker gets
  // as far as its connection manager, then fails to register its service.
  const std::filesystem::path libs = std::filesystem::path(config) / "lib-without-plugin";
  std::filesystem::create_directories(libs);
  const std::filesystem::path built = std::filesystem::path(Binary("vyxBroker")).parent_path().parent_path() / "lib";
  for (const auto& entry : std::filesystem::directory_iterator(built)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind("libqor-wsn-vyxdatatransfericd.so", 0) != 0) {
      std::filesystem::create_symlink(entry.path(), libs / name);
    }
  }
  Process& broker = Start("/bin/sh", {"-c", "LD_LIBRARY_PATH=\"$1\" exec \"$0\" \"$2\" 2>&1", Binary("vyxBroker"),
                                      libs.string(), Uri(FreePort())});
  EXPECT_EQ(broker.Wait(30s), 1) << broker.Output();
  const int failed = FindLine(broker, "VyxBroker: EXCEPTION: cannot find libqor-wsn-vyxdatatransfericd.so");
  EXPECT_GE(failed, 0) << broker.Output();
  // The connection manager writes its end to the program's logger: the manager must go first.
  EXPECT_LT(FindLine(broker, "log4cplus:ERROR"), 0) << broker.Output();
}

}  // namespace
}  // namespace vyx::test
