#include "vyx/VyxProducerConsumerBase.h"

#include "BrokerSupport.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vyx {

using namespace brokersupport;

namespace {

const char* const socket_table_of_machine = "/proc/net/tcp";

/// Whether the kernel lets a listener on all IPv4 interfaces have `port` as the middleware's listeners take
/// theirs, with address reuse. A connection waiting out its close keeps such a listener off the port only when
/// its own socket did not reuse addresses, which the socket table does not show.
bool ListenerCanBind(long long port) {
  // Binding port 0 would take any port the kernel chose.
  if (port < 1 || port > 65535) {
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

VyxProducerConsumerBase::VyxProducerConsumerBase(VyxLogger* logger_, std::optional<PortRange> range)
    : min_port(0), max_port(0), logger(nullptr) {
  Init(logger_);
  LoadDefaults();
  if (range) {
    min_port = range->min_port;
    max_port = range->max_port;
  } else {
    ReadIni();
  }
  PrintConfigValues();
}

void VyxProducerConsumerBase::Init(VyxLogger* logger_) { logger = logger_; }

void VyxProducerConsumerBase::LoadDefaults() {
  min_port = default_min_port;
  max_port = default_max_port;
}

void VyxProducerConsumerBase::ReadIni() {
  const PortRange range = ReadPortRange(logger);
  min_port = range.min_port;
  max_port = range.max_port;
}

VyxProducerConsumerBase::PortRange VyxProducerConsumerBase::ReadPortRange(VyxLogger* logger) {
  const PortRange defaults{default_min_port, default_max_port};
  std::string folder;
  if (const char* env = std::getenv("VYX_TRANSFERCONFIG_PATH")) {
    folder = env;
  } else {
    Log(logger, WARN, "VYX_TRANSFERCONFIG_PATH not initialized!");
  }
  const std::string path = folder + "/databroker.ini";
  Log(logger, DEBUG, "VyxProducerConsumerBase: config file: " + path);

  boost::property_tree::ptree tree;
  if (!IniFileFound(logger, path)) {
    return defaults;
  }
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ini_parser_error& e) {
    Log(logger, WARN, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, WARN, "thrown in VyxProducerConsumerBase: ReadIni()");
    Log(logger, WARN, "Using default values!");
    return defaults;
  }
  const PortRange range{tree.get<int>("databroker.min_port"), tree.get<int>("databroker.max_port")};
  // Computed in 64 bits: the difference of two extreme 32-bit values must not wrap into a valid span.
  if (static_cast<long long>(range.max_port) - static_cast<long long>(range.min_port) < min_port_span) {
    Log(logger, WARN,
        "difference between min_port and max_port has to be at least 3! Reset to default values (5100 | 5500).");
    return defaults;
  }
  return range;
}

void VyxProducerConsumerBase::PrintConfigValues() {
  Log(logger, DEBUG, "min port: " + std::to_string(min_port));
  Log(logger, DEBUG, "max port: " + std::to_string(max_port));
}

std::set<int> VyxProducerConsumerBase::ReadUsedPorts(const std::string& socket_table) const {
  std::set<int> ports;
  FILE* file = std::fopen(socket_table.c_str(), "r");
  if (file == nullptr) {
    return ports;
  }
  std::vector<char> line(static_cast<std::size_t>(max_line_length));
  bool header = true;
  while (std::fgets(line.data(), max_line_length, file) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    unsigned int port = 0;
    unsigned int state = 0;
    const int fields = std::sscanf(line.data(), "%*d: %*8x:%4x %*8x:%*4x %2x", &port, &state);
    // A connection that only waits out its close (quick restarts, subscribers that came and went) does not
    // keep a listener that reuses addresses, as the middleware's do, from binding the port.
    if (fields >= 1 && !(fields == 2 && state == time_wait_state)) {
      ports.insert(static_cast<int>(port));
    }
  }
  std::fclose(file);
  return ports;
}

int VyxProducerConsumerBase::GetFreePort() const {
  return NextBindablePort(ReadUsedPorts(socket_table_of_machine), min_port);
}

int VyxProducerConsumerBase::NextBindablePort(const std::set<int>& used, long long from) const {
  const long long last = std::min<long long>(max_port, 65535);
  for (long long port = std::max<long long>(from, 1); port <= last; ++port) {
    if (used.count(static_cast<int>(port)) != 0) {
      continue;
    }
    if (ListenerCanBind(port)) {
      return static_cast<int>(port);
    }
    Log(logger, DEBUG, "VyxProducerConsumerBase: port " + std::to_string(port) + " cannot be bound, passed over");
  }
  return no_free_port;
}

int VyxProducerConsumerBase::BindFreePort(const std::function<bool(int port)>& bind) const {
  const std::set<int> used = ReadUsedPorts(socket_table_of_machine);
  for (long long from = min_port;;) {
    const int port = NextBindablePort(used, from);
    if (port < 0 || bind(port)) {
      return port;
    }
    if (ListenerCanBind(port)) {
      return bind_failed;
    }
    // Another program (a broker beside this one) bound it between the search and the bind.
    Log(logger, WARN,
        "VyxProducerConsumerBase: port " + std::to_string(port) + " was taken meanwhile, trying the next one");
    from = static_cast<long long>(port) + 1;
  }
}

std::string VyxProducerConsumerBase::NoFreePortMessage() const {
  return "No free port in the port range " + std::to_string(min_port) + ".." + std::to_string(max_port) +
         " (min_port..max_port of databroker.ini)";
}

int VyxProducerConsumerBase::GetFreePort(const std::string& socket_table) const {
  const std::set<int> used = ReadUsedPorts(socket_table);
  if (min_port > max_port) {
    return -1;
  }
  for (long long port = min_port; port <= max_port; ++port) {
    if (used.count(static_cast<int>(port)) == 0) {
      return static_cast<int>(port);
    }
  }
  return -1;
}

}  // namespace vyx
