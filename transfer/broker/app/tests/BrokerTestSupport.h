#pragma once

// vyxBroker as a real process: a configuration folder of one test (short time-outs, a port range of its own),
// brokers started on free ports, and the shared-memory segments and port lock files of those brokers
// removed at the end.

#include "FreePort.h"
#include "Process.h"
#include "TimeScale.h"

#include "vyx/VyxPortLock.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vyx::test {

using namespace std::chrono_literals;
using vyx::e2e::Process;
using vyx::e2e::Scaled;
using vyx::e2e::TimeScale;
using BrokerClient = zan::vyx::datatransfer::DataBrokerRegistrationSync;

inline std::string Binary(const std::string& name) {
  const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

/// The index of the first output line that contains `text` at or after `from`, or -1.
inline int FindLine(Process& process, const std::string& text, int from = 0) {
  const auto lines = process.Lines();
  for (std::size_t i = static_cast<std::size_t>(from); i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class BrokerProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyx-broker-XXXXXX").string();
    config = ::mkdtemp(pattern.data());
    ::setenv("VYX_TRANSFERCONFIG_PATH", config.c_str(), 1);
    // Every log line on standard output at once: the tests follow the broker by its output.
    ::setenv("VYX_LOGCONFIG_PATH", config.c_str(), 1);
    std::ofstream(config / "log4cplus_vyxbroker.properties")
        << "log4cplus.rootLogger=TRACE, OUT\nlog4cplus.appender.OUT=log4cplus::ConsoleAppender\n"
           "log4cplus.appender.OUT.ImmediateFlush=true\nlog4cplus.appender.OUT.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.OUT.layout.ConversionPattern=%-5p %m%n\n";
    WriteBrokerIni(40);
    WriteClientIni(2);
    stream = "fed" + std::to_string(::getpid());
  }

  /// The test programs' "datatransferlib.ini": the reply time of their calls to the broker, in seconds.
  void WriteClientIni(int reply_time_s) {
    std::ofstream(config / "datatransferlib.ini")
        << "[datatransferlib]\nreply_time=" << reply_time_s << "\nmax_age_data_sample=60000\n";
  }

  /// The brokers' "databroker.ini": short time-outs (heartbeat time-out and interval in seconds) and a range
  /// of `port_span` notification ports; returns the range's first port.
  /// `waiting_time_ms` is the broker's pause before it announces a new publisher.
  int WriteBrokerIni(int port_span, int heartbeat_timeout = 3, int heartbeat_interval = 1,
                     int waiting_time_ms = 1000) {
    const int min_port = FreePorts(port_span + 1);
    std::ofstream(config / "databroker.ini") << "[databroker]\nshm_timeout=2\nwaiting_time=" << waiting_time_ms
                                             << "\nreply_time=2\nheartbeat_interval="
                                             << heartbeat_interval << "\nheartbeat_timeout="
                                             << heartbeat_timeout << "\nmin_port=" << min_port
                                             << "\nmax_port=" << min_port + port_span << "\n";
    return min_port;
  }

  void TearDown() override {
    // A failed test shows every program it ran: which of the brokers stopped is seldom the one asserted on.
    if (HasFailure()) {
      for (std::size_t i = 0; i < processes.size(); ++i) {
        std::cout << "---- output of program " << i << " (" << processes[i]->Command() << ")\n"
                  << processes[i]->Output() << "\n";
      }
    }
    processes.clear();
    for (const int port : ports) {
      for (const auto& name : Segments(port)) {
        std::error_code ignored;
        std::filesystem::remove("/dev/shm/" + name, ignored);
      }
      // The port lock file of a broker killed here goes with a lock taken and let go (never one a broker
      // still holds).
      VyxPortLock("/dev/shm", std::to_string(port)).Take("");
    }
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
  }

  /// vyxBroker with these arguments; standard error goes to the collected output as well.
  Process& RunBroker(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" 2>&1", Binary("vyxBroker")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return Start("/bin/sh", words);
  }

  /// vyxBroker with these arguments and VYX_TRANSFERCONFIG_PATH set to `folder`.
  Process& RunBrokerIn(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"-c", "VYX_TRANSFERCONFIG_PATH=\"$0\" exec \"$@\" 2>&1", folder.string(),
                                   Binary("vyxBroker")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return Start("/bin/sh", words);
  }

  /// Starts a broker on `port` (a new free one when 0) and waits until it serves. A new port that another
  /// test took meanwhile is replaced by the next free one.
  Process& StartBroker(int& port) {
    const bool any_port = port == 0;
    for (int attempt = 0;; ++attempt) {
      if (any_port) {
        port = FreePort();
      }
      Process& broker = RunBroker({"wsn.rr://*:" + std::to_string(port)});
      const bool ready = WaitFor([&] { return !broker.Running() || FindLine(broker, "Server ready") >= 0; }, 20s);
      if (any_port && attempt < 5 && !broker.Running()) {
        continue;
      }
      EXPECT_TRUE(ready && broker.Running()) << broker.Output();
      EXPECT_TRUE(WaitFor([&] { return !broker.Running() || Connect(port) != nullptr; }, 20s)) << broker.Output();
      if (any_port) {
        ports.push_back(port);
      }
      return broker;
    }
  }

  Process& Start(const std::string& program, const std::vector<std::string>& arguments) {
    processes.push_back(std::make_unique<Process>(program, arguments));
    return *processes.back();
  }

  static std::string Uri(int port) { return "wsn.rr://127.0.0.1:" + std::to_string(port); }

  /// The test publisher of tests/e2e on the broker at `port`, once registered.
  Process& StartPublisher(int port, const std::string& name, const std::vector<std::string>& more) {
    return StartTestProgram("vyx-e2e-publisher", port, name, more, Scaled(30s));
  }

  /// The test subscriber of tests/e2e on the broker at `port`, once registered.
  Process& StartSubscriber(int port, const std::string& name, const std::vector<std::string>& more) {
    return StartTestProgram("vyx-e2e-subscriber", port, name, more, Scaled(40s));
  }

  Process& StartTestProgram(const std::string& program, int port, const std::string& name,
                            const std::vector<std::string>& more, std::chrono::milliseconds registering) {
    std::vector<std::string> arguments{"--broker", Uri(port), "--stream", name};
    arguments.insert(arguments.end(), more.begin(), more.end());
    Process& started = Start(Binary(program), arguments);
    EXPECT_TRUE(started.WaitForLine("registered", registering)) << started.Output();
    return started;
  }

  /// Waits for `more` sample lines of a test subscriber after the ones seen so far.
  static bool ReceivesMore(Process& subscriber, int more) {
    return subscriber.WaitForLine("sample ", Scaled(60s), subscriber.CountLines("sample ") + more - 1).has_value();
  }

  /// A client of the broker's service that answers, or null.
  static std::unique_ptr<BrokerClient> Connect(int port, std::int64_t reply_time_ms = 2000) {
    try {
      zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(reply_time_ms)};
      auto client = zan::qor::JexFactory::getClient<BrokerClient>(Uri(port) + "/broker/Broker1", qos, {});
      if (client->asyncConnect().wait_for(boost::chrono::seconds(2)) != boost::future_status::ready) {
        return nullptr;
      }
      return client;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  /// Names of the segments under /dev/shm that belong to the broker on `port`.
  static std::vector<std::string> Segments(int port) {
    std::vector<std::string> names;
    const std::string prefix = "vyx-" + std::to_string(port) + "_";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }

  std::filesystem::path config;
  std::string stream;
  std::vector<int> ports;
  std::vector<std::unique_ptr<Process>> processes;
};

}  // namespace vyx::test
