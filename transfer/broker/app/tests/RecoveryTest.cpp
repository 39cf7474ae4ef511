// What a broker gets back to after its clients or it went away, with real processes: an importing broker
// follows a publisher that came back on another endpoint, segments of a killed broker go once nobody takes
// them, and notification ports are used again once only closed connections are left on them. Publisher and
// subscriber are the test programs of tests/e2e; the brokers' heartbeat time-out is 3 s unless said otherwise.
#include "BrokerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace vyx::test {
namespace {

/// Output lines of `process` that end with `text`.
int LinesEndingWith(Process& process, const std::string& text) {
  int n = 0;
  for (const auto& line : process.Lines()) {
    n += line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0 ? 1 : 0;
  }
  return n;
}

/// The port of a publishing URI "wsn.ps://*:PORT/stream", or -1.
int PortOf(const std::string& publishing_uri) {
  const auto colon = publishing_uri.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(publishing_uri.c_str() + colon + 1);
}

/// A TCP socket listening on `port` of all IPv4 interfaces, with address reuse as the middleware's own
/// listeners have it, for the life of the object.
class PortHolder {
public:
  explicit PortHolder(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
  }
  ~PortHolder() { ::close(fd); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int fd;
  bool listening = false;
};

/// States (hexadecimal, as the kernel lists them) of the IPv4 TCP sockets whose local port is `port`.
std::set<std::string> SocketStates(int port) {
  std::set<std::string> states;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string entry, local, remote, state;
    fields >> entry >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      states.insert(state);
    }
  }
  return states;
}

constexpr const char* TIME_WAIT = "06";

/// Leaves only a socket in TIME_WAIT on `port`: a connection to a listener there, closed first by the
/// listening side, as a broker's notifier closes its subscribers' connections when it goes.
bool LeaveTimeWait(int port) {
  bool closed = false;
  {
    PortHolder listener(port);
    if (!listener.listening) {
      return false;
    }
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const int accepted = ::accept(listener.fd, nullptr, nullptr);
      ::close(accepted);
      char byte = 0;
      closed = accepted >= 0 && ::read(client, &byte, 1) == 0;
    }
    ::close(client);
  }
  return closed && WaitFor([&] { return SocketStates(port) == std::set<std::string>{TIME_WAIT}; }, 5s);
}

/// A socket descriptor closed with the object.
struct Descriptor {
  explicit Descriptor(int fd_) : fd(fd_) {}
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  void Close() {
    ::close(fd);
    fd = -1;
  }
  int fd;
};

/// How a socket without address reuse came to hold a port: the connection it leaves waiting out its close
/// keeps even a listener that reuses addresses from binding the port for that minute.
enum class Unreusable { ChosenAtConnect, BoundWithoutReuse, AcceptedWithoutReuse };

/// Closes a loopback connection whose socket on `port` (the kernel's choice at connect when 0) has no address
/// reuse, that side first; the other side reads to the end and closes. Returns the port once that
/// connection, waiting out its close, is all that is left on it; -1 when the port could not be had.
int LeaveUnreusableTimeWait(Unreusable how, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  auto* any = reinterpret_cast<sockaddr*>(&address);
  std::unique_ptr<Descriptor> near;  // the side on `port`
  std::unique_ptr<Descriptor> far;
  if (how == Unreusable::AcceptedWithoutReuse) {
    Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    if (::bind(listener.fd, any, sizeof address) != 0 || ::listen(listener.fd, 1) != 0) {
      return -1;
    }
    far = std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM, 0));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(far->fd, any, sizeof address) != 0) {
      return -1;
    }
    near = std::make_unique<Descriptor>(::accept(listener.fd, nullptr, nullptr));
  } else {
    ListeningSocket peer;
    near = std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM, 0));
    if (peer.port == 0 || (how == Unreusable::BoundWithoutReuse && ::bind(near->fd, any, sizeof address) != 0)) {
      return -1;
    }
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(peer.port));
    if (::connect(near->fd, any, sizeof address) != 0) {
      return -1;
    }
    far = std::make_unique<Descriptor>(::accept(peer.fd, nullptr, nullptr));
  }
  socklen_t length = sizeof address;
  if (near->fd < 0 || far->fd < 0 || ::getsockname(near->fd, any, &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  near->Close();
  char byte = 0;
  while (::read(far->fd, &byte, 1) > 0) {
  }
  far->Close();
  return WaitFor([&] { return SocketStates(port) == std::set<std::string>{TIME_WAIT}; }, 5s) ? port : -1;
}

const std::vector<std::string> writing{"--sizes", "4096", "--slots", "16", "--interval-ms", "50"};

class ImportedStream : public BrokerProcessTest {};

// The publisher at A, read at A and, through B's import, at B. A drops the stopped publisher; another
// socket takes its endpoint meanwhile, so that it registers again on a fresh one. B listens on the old
// endpoint and must follow the stream to the new one, as A's own subscriber does.
TEST_F(ImportedStream, PublisherBackOnAFreshEndpointReachesTheImportingBrokersSubscriberAgain) {
  int a = 0;
  int b = 0;
  Process& broker_a = StartBroker(a);
  Process& broker_b = StartBroker(b);
  Process& publisher = StartPublisher(a, stream, writing);
  Process& local = StartSubscriber(a, stream, {"--gaps", "--timeout-s", "300"});
  Process& imported = StartSubscriber(b, stream, {"--remote", Uri(a), "--gaps", "--timeout-s", "300"});
  ASSERT_TRUE(ReceivesMore(local, 3)) << local.Output();
  ASSERT_TRUE(ReceivesMore(imported, 3)) << imported.Output() << broker_b.Output();
  auto client = Connect(a);
  ASSERT_TRUE(client);
  const int old_port = PortOf(client->get_publishing_uri(stream));

  publisher.Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return LinesEndingWith(broker_a, "Publisher unregistered for data stream " + stream) > 0; },
                      Scaled(30s)))
      << broker_a.Output();
  // The dropped producer's endpoint lets go of the port a moment after the broker logged the release.
  std::unique_ptr<PortHolder> taken;
  ASSERT_TRUE(WaitFor(
      [&] {
        taken = std::make_unique<PortHolder>(old_port);
        return taken->listening;
      },
      Scaled(10s)));
  // Under load the broker may have registered the publisher again before it was stopped: the registration
  // waited for is the one after this count.
  const std::string registered = "Publisher registered for data stream " + stream;
  const int registrations = LinesEndingWith(broker_a, registered);
  publisher.Signal(SIGCONT);
  ASSERT_TRUE(WaitFor([&] { return LinesEndingWith(broker_a, registered) > registrations; }, Scaled(30s)))
      << broker_a.Output() << publisher.Output();
  ASSERT_GE(FindLine(broker_a, "choosing another one"), 0) << broker_a.Output();

  // Within the heartbeat time-out and a few seconds of the new registration.
  const int local_seen = local.CountLines("sample ");
  const int imported_seen = imported.CountLines("sample ");
  EXPECT_TRUE(local.WaitForLine("sample ", Scaled(15s), local_seen + 2)) << local.Output();
  EXPECT_TRUE(imported.WaitForLine("sample ", Scaled(15s), imported_seen + 2))
      << imported.Output() << broker_b.Output();
}

class LeftSegment : public BrokerProcessTest {};

// A killed broker leaves a publisher's segment; the restarted broker refuses the stream's next registration
// (far more memory than there is). Nobody holds the segment then: it goes after the heartbeat time-out, or
// at the clean stop when that comes first. A registration that does take it over keeps it.
TEST_F(LeftSegment, SegmentOfARefusedRegistrationGoesAfterTheTimeOutOrAtTheStop) {
  struct Case {
    const char* what;
    int heartbeat_timeout;
    bool taken_over_next;
    bool stop_at_once;
  };
  const Case cases[] = {
      {"removed after the time-out", 3, false, false},
      {"removed at the clean stop", 60, false, true},
      {"taken over by the next registration", 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBrokerIni(40, c.heartbeat_timeout);
    int port = 0;
    Process* broker = &StartBroker(port);
    auto client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->RegisterPublisher(stream, 10000, 10, 1024, 4, false, ""), 1);
    broker->Signal(SIGKILL);
    ASSERT_TRUE(broker->Wait(Scaled(10s)));
    const std::vector<std::string> left{"vyx-" + std::to_string(port) + "_" + stream};
    ASSERT_EQ(Segments(port), left);

    broker = &StartBroker(port);
    EXPECT_GE(FindLine(*broker, "Shared memory left behind"), 0) << broker->Output();
    client = Connect(port);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->RegisterPublisher(stream, 10000, 10, 2000000000, 1000, false, ""), -2) << broker->Output();
    if (c.taken_over_next) {
      ASSERT_EQ(client->RegisterPublisher(stream, 10000, 10, 1024, 4, false, ""), 1) << broker->Output();
      // Past the time-out the publisher still holds it.
      const auto past = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(c.heartbeat_timeout) + 2s);
      while (std::chrono::steady_clock::now() < past) {
        client->UpdateHeartbeat(stream);
        std::this_thread::sleep_for(200ms);
      }
      EXPECT_EQ(Segments(port), left) << broker->Output();
    } else if (!c.stop_at_once) {
      EXPECT_TRUE(WaitFor([&] { return Segments(port).empty(); },
                          Scaled(std::chrono::seconds(c.heartbeat_timeout) + 10s)))
          << broker->Output();
    }
    client.reset();
    broker->Signal(SIGTERM);
    ASSERT_EQ(broker->Wait(Scaled(30s)), 0) << broker->Output();
    EXPECT_TRUE(Segments(port).empty()) << broker->Output();
  }
}

class NotificationPorts : public BrokerProcessTest {
protected:
  /// Moves the brokers' port range in "databroker.ini" to [min_port, max_port].
  void SetPortRange(int min_port, int max_port) {
    std::stringstream kept;
    {
      std::ifstream ini(config / "databroker.ini");
      std::string line;
      while (std::getline(ini, line)) {
        if (line.rfind("min_port=", 0) != 0 && line.rfind("max_port=", 0) != 0) {
          kept << line << "\n";
        }
      }
    }
    std::ofstream(config / "databroker.ini") << kept.str() << "min_port=" << min_port << "\nmax_port=" << max_port
                                             << "\n";
  }

  /// Output lines of `process` that name the port range [min_port, max_port].
  static int LinesNamingRange(Process& process, int min_port, int max_port) {
    int n = 0;
    for (const auto& line : process.Lines()) {
      n += line.find(std::to_string(min_port)) != std::string::npos &&
                   line.find(std::to_string(max_port)) != std::string::npos
               ? 1
               : 0;
    }
    return n;
  }
};

// Quick restarts of a broker and subscribers that come and go leave closed connections on the range's
// ports for a minute; the ports are free all the same.
TEST_F(NotificationPorts, PortsWithOnlyClosedConnectionsLeftAreUsedAgain) {
  const int min_port = WriteBrokerIni(3);
  for (int p = min_port; p <= min_port + 3; ++p) {
    ASSERT_TRUE(LeaveTimeWait(p)) << p;
  }
  int port = 0;
  Process& broker = StartBroker(port);
  StartPublisher(port, stream, writing);
  Process& reader = StartSubscriber(port, stream, {"--gaps", "--timeout-s", "300"});
  EXPECT_TRUE(ReceivesMore(reader, 3)) << reader.Output() << broker.Output();
  auto client = Connect(port);
  ASSERT_TRUE(client);
  for (const int used : {PortOf(client->get_publishing_uri(stream)), int{client->get_notification_port(stream)}}) {
    EXPECT_GE(used, min_port);
    EXPECT_LE(used, min_port + 3);
  }
}

// A closed connection whose socket on a port had no address reuse (the port the kernel chose for an outgoing
// connection, one bound without reuse, one accepted by a listener without it) keeps every listener off the
// port for a minute. The brokers pass over such ports to the next of the range: the publishing broker for its
// producer and notifier, the importing broker for its own notifier, and again when the publisher comes back.
TEST_F(NotificationPorts, PortsThatClosedConnectionsStillKeepFromBindingArePassedOver) {
  WriteBrokerIni(10);
  // The lowest port comes from the kernel's choice at connect; the two after it are taken the other ways.
  int min_port = -1;
  for (int attempt = 0; attempt < 20 && min_port < 0; ++attempt) {
    const int first = LeaveUnreusableTimeWait(Unreusable::ChosenAtConnect, 0);
    if (first > 0 && first + 10 <= 65535 &&
        LeaveUnreusableTimeWait(Unreusable::BoundWithoutReuse, first + 1) == first + 1 &&
        LeaveUnreusableTimeWait(Unreusable::AcceptedWithoutReuse, first + 2) == first + 2) {
      min_port = first;
    }
  }
  ASSERT_GE(min_port, 0);
  const std::set<int> blocked{min_port, min_port + 1, min_port + 2};
  for (const int p : blocked) {
    ASSERT_FALSE(PortHolder(p).listening) << "a listener that reuses addresses binds " << p;
  }
  const int max_port = min_port + 10;  // eight more ports
  SetPortRange(min_port, max_port);

  int a = 0;
  int b = 0;
  Process& broker_a = StartBroker(a);
  Process& broker_b = StartBroker(b);
  Process* publisher = &StartPublisher(a, stream, writing);
  ASSERT_EQ(publisher->CountLines("registered"), 1) << broker_a.Output();
  Process& local = StartSubscriber(a, stream, {"--gaps", "--timeout-s", "300"});
  Process& imported = StartSubscriber(b, stream, {"--remote", Uri(a), "--gaps", "--timeout-s", "300"});
  ASSERT_TRUE(ReceivesMore(local, 3)) << local.Output() << broker_a.Output();
  ASSERT_TRUE(ReceivesMore(imported, 3)) << imported.Output() << broker_b.Output();
  auto client_a = Connect(a);
  auto client_b = Connect(b);
  ASSERT_TRUE(client_a && client_b);
  const int used[] = {PortOf(client_a->get_publishing_uri(stream)), client_a->get_notification_port(stream),
                      client_b->get_notification_port(stream)};
  for (const int port : used) {
    EXPECT_GE(port, min_port);
    EXPECT_LE(port, max_port);
    EXPECT_EQ(blocked.count(port), 0u) << port;
  }

  // Released and registered again: the stream gets a publishing port once more.
  publisher->Signal(SIGTERM);
  ASSERT_TRUE(publisher->Wait(Scaled(30s)));
  publisher = &StartPublisher(a, stream, writing);
  ASSERT_EQ(publisher->CountLines("registered"), 1) << broker_a.Output();
  EXPECT_TRUE(ReceivesMore(local, 3)) << local.Output() << broker_a.Output();
  EXPECT_TRUE(ReceivesMore(imported, 3)) << imported.Output() << broker_b.Output();
}

// Every port of the range taken: each registration that needs a port of its own is refused with a message
// naming the range, at the broker that lacks it, and no endpoint on port -1 is ever made. Once a port is
// free again, registrations succeed.
TEST_F(NotificationPorts, RegistrationsNeedingAPortOfAnExhaustedRangeAreRefusedNamingTheRange) {
  // Supervision off: the registrations below are made by this test, which sends no heartbeats.
  const int min_port = WriteBrokerIni(3, 3, 0);
  const int max_port = min_port + 3;
  int a = 0;
  int b = 0;
  Process& broker_a = StartBroker(a);
  Process& broker_b = StartBroker(b);
  auto held = std::make_unique<PortHolder>(max_port);
  ASSERT_TRUE(held->listening);
  auto client_a = Connect(a);
  auto client_b = Connect(b);
  ASSERT_TRUE(client_a && client_b);
  const std::string s1 = stream + "x";
  const std::string s2 = stream + "y";
  // Three of the four ports: two producers and the notifier of s1.
  ASSERT_EQ(client_a->RegisterPublisher(s1, 10000, 10, 1024, 4, false, ""), 1) << broker_a.Output();
  ASSERT_EQ(client_a->RegisterPublisher(s2, 10000, 10, 1024, 4, false, ""), 1) << broker_a.Output();
  ASSERT_EQ(client_a->RegisterSubscriber("reader1", s1, "", 10000, 10), 1) << broker_a.Output();

  const std::string remote = Uri(a) + "/broker/Broker1";
  struct Case {
    const char* what;
    std::function<int()> call;
    Process& broker;
  };
  const Case cases[] = {
      {"a subscriber's notifier", [&] { return client_a->RegisterSubscriber("reader2", s2, "", 10000, 10); },
       broker_a},
      {"a remote broker's consumer",
       [&] { return client_a->RegisterRemoteSubscriber(Uri(b) + "/broker", "reader3", s2, 10000, 10); }, broker_a},
      {"an importing broker's notifier", [&] { return client_b->RegisterSubscriber("reader4", s1, remote, 10000, 10); },
       broker_b},
      {"a publisher's producer",
       [&] { return client_a->RegisterPublisher(stream + "z", 10000, 10, 1024, 4, false, ""); }, broker_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int named = LinesNamingRange(c.broker, min_port, max_port);
    int result = 0;
    try {
      result = c.call();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "refused with an exception, not an answer: " << e.what();
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(WaitFor([&] { return LinesNamingRange(c.broker, min_port, max_port) > named; }, Scaled(5s)))
        << c.broker.Output();
  }
  for (Process* broker : {&broker_a, &broker_b}) {
    EXPECT_LT(FindLine(*broker, ":-1/"), 0) << broker->Output();
  }

  held.reset();
  EXPECT_EQ(client_a->RegisterSubscriber("reader2", s2, "", 10000, 10), 1) << broker_a.Output();
}

}  // namespace
}  // namespace vyx::test
