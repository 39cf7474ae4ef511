#pragma once

#include <string>
#include <vector>

namespace vyx {

/// The files a broker takes its settings from (section databroker): the five times (shm_timeout,
/// waiting_time, reply_time, heartbeat_interval, heartbeat_timeout) from the file given with -o, else from
/// VYX_TRANSFERCONFIG_PATH + "/databroker.ini"; the port range (min_port, max_port) always from the latter.
struct VyxBrokerSettingsFiles {
  std::string times;
  std::string ports;
  bool times_given = false;  // named with -o
};

VyxBrokerSettingsFiles BrokerSettingsFiles(const std::string& config_file);

/// What keeps a broker from serving with the settings it would read, one line per fault, each naming the file
/// and the key: a file named with -o that is missing, a file that is there but cannot be read or parsed, a
/// missing key, a value that is no whole number, a port outside 1..65535 or a range of fewer than four ports
/// (max_port - min_port < 3). Empty when the broker can serve. A databroker.ini that is not there at all leaves
/// the defaults, and times below their minimum are reset with a warning when read, as ever.
std::vector<std::string> CheckBrokerSettings(const std::string& config_file);

}  // namespace vyx
