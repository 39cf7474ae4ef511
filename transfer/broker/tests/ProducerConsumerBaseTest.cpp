#include "vyx/VyxProducerConsumerBase.h"

#include "FreePort.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <vector>

namespace {

using vyx::test::BrokerIni;
using vyx::test::CapturedLogger;
using vyx::test::ScopedEnv;
using vyx::test::TempDir;

class PortUser : public vyx::VyxProducerConsumerBase {
public:
  PortUser() : VyxProducerConsumerBase(nullptr) {}
  void Notify(NotificationType) override {}
};

const char* kTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string TableLine(int entry, const char* local_port_hex, const char* state = "0A") {
  return "   " + std::to_string(entry) + ": 0100007F:" + local_port_hex + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

/// A TCP socket listening on `port` of all IPv4 interfaces for the life of the object.
struct Listener {
  explicit Listener(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd;
  bool listening = false;
};

TEST(ProducerConsumerBase, PortRangeFromIniWithRangeRule) {
  struct Case {
    std::string body;
    int min;
    int max;
  };
  const Case cases[] = {
      {"min_port=6000\nmax_port=6003\n", 6000, 6003},
      {"min_port=5100\nmax_port=5102\n", 5100, 5500},            // span 2 < 3
      {"min_port=6000\nmax_port=5000\n", 5100, 5500},            // negative span
      {"min_port=-2147483648\nmax_port=2147483647\n", -2147483648, 2147483647},
      {"min_port=2147483647\nmax_port=-2147483648\n", 5100, 5500},  // must not wrap into a valid span
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("databroker.ini", BrokerIni(c.body));
    ScopedEnv env("VYX_TRANSFERCONFIG_PATH", dir.path().string());
    PortUser user;
    EXPECT_EQ(user.get_min_port(), c.min) << c.body;
    EXPECT_EQ(user.get_max_port(), c.max) << c.body;
  }
}

TEST(ProducerConsumerBase, MissingFileKeepsDefaultsAndMissingKeyFailsConstruction) {
  {
    TempDir dir;
    ScopedEnv env("VYX_TRANSFERCONFIG_PATH", dir.path().string());
    PortUser user;
    EXPECT_EQ(user.get_min_port(), 5100);
    EXPECT_EQ(user.get_max_port(), 5500);
    // Said as missing, with the path, not as a file that did not parse.
    CapturedLogger captured("ProducerConsumerBaseIni");
    const auto range = vyx::VyxProducerConsumerBase::ReadPortRange(&captured.logger);
    EXPECT_EQ(std::make_pair(range.min_port, range.max_port), std::make_pair(5100, 5500));
    std::vector<std::string> warnings;
    for (const auto& event : captured.capture->events()) {
      if (event.level == log4cplus::WARN_LOG_LEVEL) {
        warnings.push_back(event.message);
      }
    }
    const std::string said =
        "No ini file found at " + (dir.path() / "databroker.ini").string() + ". Using default values!";
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings.front().ends_with(said)) << warnings.front();
  }
  {
    TempDir dir;
    dir.Write("databroker.ini", BrokerIni("min_port=6000\n"));
    ScopedEnv env("VYX_TRANSFERCONFIG_PATH", dir.path().string());
    EXPECT_THROW(PortUser(), boost::property_tree::ptree_error);
  }
}

TEST(ProducerConsumerBase, FreePortIsTheLowestUnusedPortOfTheRange) {
  TempDir dir;
  dir.Write("databroker.ini", BrokerIni("min_port=5100\nmax_port=5103\n"));
  ScopedEnv env("VYX_TRANSFERCONFIG_PATH", dir.path().string());
  PortUser user;

  struct Case {
    std::string table;
    int expected;
  };
  const std::string header = kTableHeader;
  const Case cases[] = {
      {header + TableLine(0, "13EC") + TableLine(1, "13ED", "01"), 5102},
      {header + TableLine(0, "13ED"), 5100},
      {header + TableLine(0, "13EC") + TableLine(1, "13ED") + TableLine(2, "13EE") + TableLine(3, "13EF"), -1},
      {header, 5100},
      // The title line is never read as a socket, whatever it holds.
      {TableLine(0, "13EC") + TableLine(1, "13ED"), 5100},
      // Connections only waiting out their close (TIME_WAIT) leave a port free for a listener that reuses
      // addresses; any other socket beside them still takes it.
      {header + TableLine(0, "13EC", "06") + TableLine(1, "13ED", "06"), 5100},
      {header + TableLine(0, "13EC", "06") + TableLine(1, "13EC", "01") + TableLine(2, "13ED", "06"), 5101},
      {header + TableLine(0, "13EC") + TableLine(1, "13ED", "06") + TableLine(2, "13ED", "0A"), 5102},
  };
  for (const Case& c : cases) {
    const std::string table = dir.Write("tcp", c.table);
    EXPECT_EQ(user.GetFreePort(table), c.expected) << c.table;
  }
  EXPECT_EQ(user.GetFreePort((dir.path() / "missing").string()), 5100);
}

TEST(ProducerConsumerBase, FreePortOfTheMachineSkipsAPortASocketListensOn) {
  // A socket of this process on the lowest port of a range of four: the machine's socket table shows it.
  vyx::test::ListeningSocket held;
  const int port = held.port;
  ASSERT_NE(port, 0);

  TempDir dir;
  dir.Write("databroker.ini",
            BrokerIni("min_port=" + std::to_string(port) + "\nmax_port=" + std::to_string(port + 3) + "\n"));
  ScopedEnv env("VYX_TRANSFERCONFIG_PATH", dir.path().string());
  PortUser user;
  ASSERT_EQ(user.get_min_port(), port);
  const int free_port = user.GetFreePort();
  EXPECT_NE(free_port, port);
  EXPECT_LE(free_port, port + 3);
}

// Another program may bind the port found before the caller does: the next port of the range is tried then.
// A bind that fails on a port that stays free is no matter of ports, and ends the search at once.
TEST(ProducerConsumerBase, BindMovesOnPastAPortTakenMeanwhileAndStopsOnAnyOtherFailure) {
  const int min_port = vyx::test::FreePorts(4);
  TempDir dir;
  dir.Write("databroker.ini", BrokerIni("min_port=" + std::to_string(min_port) +
                                        "\nmax_port=" + std::to_string(min_port + 3) + "\n"));
  ScopedEnv env("VYX_TRANSFERCONFIG_PATH", dir.path().string());
  PortUser user;

  struct Case {
    const char* what;
    bool taken_first;  // the first port handed is bound by someone else before the bind fails
    bool binds;        // the bind succeeds unless the port was taken
    bool moves_on;
  };
  const Case cases[] = {
      {"taken meanwhile", true, true, true},
      {"bound at once", false, true, false},
      {"failing for another reason", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> handed;
    std::vector<std::unique_ptr<Listener>> taken;
    const int bound = user.BindFreePort([&](int port) {
      handed.push_back(port);
      if (c.taken_first && handed.size() == 1) {
        taken.push_back(std::make_unique<Listener>(port));
        EXPECT_TRUE(taken.back()->listening) << port;
        return false;
      }
      return c.binds;
    });
    ASSERT_EQ(handed.size(), c.moves_on ? 2u : 1u);
    EXPECT_GE(handed.front(), min_port);
    EXPECT_LE(handed.back(), min_port + 3);
    if (c.moves_on) {
      EXPECT_GT(handed[1], handed[0]);
    }
    EXPECT_EQ(bound, c.binds ? handed.back() : PortUser::bind_failed);
  }
}

}  // namespace
