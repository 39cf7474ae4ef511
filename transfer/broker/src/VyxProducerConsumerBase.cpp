#include "vyx/VyxProducerConsumerBase.h"

#include "BrokerSupport.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vyx {

using namespace brokersupport;

VyxProducerConsumerBase::VyxProducerConsumerBase(VyxLogger* logger_) : min_port(0), max_port(0), logger(nullptr) {
  Init(logger_);
  LoadDefaults();
  ReadIni();
  PrintConfigValues();
}

void VyxProducerConsumerBase::Init(VyxLogger* logger_) { logger = logger_; }

void VyxProducerConsumerBase::LoadDefaults() {
  min_port = default_min_port;
  max_port = default_max_port;
}

void VyxProducerConsumerBase::ReadIni() {
  std::string folder;
  if (const char* env = std::getenv("VYX_TRANSFERCONFIG_PATH")) {
    folder = env;
  } else {
    Log(logger, WARN, "VYX_TRANSFERCONFIG_PATH not initialized!");
  }
  const std::string path = folder + "/databroker.ini";
  Log(logger, DEBUG, "VyxProducerConsumerBase: config file: " + path);

  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ini_parser_error& e) {
    Log(logger, WARN, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, WARN, "thrown in VyxProducerConsumerBase: ReadIni()");
    Log(logger, WARN, "Using default values!");
    return;
  }
  min_port = tree.get<int>("databroker.min_port");
  max_port = tree.get<int>("databroker.max_port");
  // Computed in 64 bits: the difference of two extreme 32-bit values must not wrap into a valid span.
  if (static_cast<long long>(max_port) - static_cast<long long>(min_port) < min_port_span) {
    Log(logger, WARN,
        "difference between min_port and max_port has to be at least 3! Reset to default values (5100 | 5500).");
    LoadDefaults();
  }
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

int VyxProducerConsumerBase::GetFreePort() const { return GetFreePort("/proc/net/tcp"); }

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
