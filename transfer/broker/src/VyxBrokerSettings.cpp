/*
 * Checks the broker's settings files before the broker reads them and returns each problem found
 * as one line of text; an empty list means no fault. BrokerSettingsFiles picks the files: the port
 * range always comes from databroker.ini in the folder named by VYX_TRANSFERCONFIG_PATH, and the
 * times come from the file given with -o or else from that same file. SettingsFile parses one file
 * once and reports missing or non-integer keys, and CheckPortRange then checks min_port and
 * max_port against valid port numbers and against each other.
 */
#include "vyx/VyxBrokerSettings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

namespace vyx {

namespace {

constexpr int FIRST_PORT = 1;
constexpr int LAST_PORT = 65535;
constexpr long long MIN_PORT_SPAN = 3;

const char* const TIME_KEYS[] = {"shm_timeout", "waiting_time", "reply_time", "heartbeat_interval",
                                 "heartbeat_timeout"};

// The keys' values of one file, read as the broker reads them later (the INI reader's conversion).
class SettingsFile {
public:
  // A missing file is a fault only when it was named explicitly. A file that exists but does not
  // parse is always a fault and leaves present false, so none of its keys is reported again.
  SettingsFile(std::string path, bool given, std::vector<std::string>& faults) : path(std::move(path)) {
    std::error_code error;
    if (!std::filesystem::exists(this->path, error)) {
      if (given) {
        faults.push_back(this->path + ": no such file (given with -o)");
      }
      return;  // without its file the broker keeps its defaults
    }
    try {
      boost::property_tree::ini_parser::read_ini(this->path, tree);
      present = true;
    } catch (const boost::property_tree::ini_parser_error& e) {
      faults.push_back(this->path + ": cannot be read as an INI file: " + e.message() + " (line " +
                       std::to_string(e.line()) + ")");
    }
  }

  /// The key's value, or nothing with a fault when the key is missing or holds no whole number. Nothing
  /// without a fault when the file is not there.
  std::optional<int> Number(const std::string& key, std::vector<std::string>& faults) const {
    if (!present) {
      return std::nullopt;
    }
    const auto text = tree.get_optional<std::string>("databroker." + key);
    if (!text) {
      faults.push_back(path + ": databroker." + key + " is missing");
      return std::nullopt;
    }
    // The key is read twice: the string read tells a missing key from one whose text does not
    // convert, so the two cases get different messages.
    const auto number = tree.get_optional<int>("databroker." + key);
    if (!number) {
      faults.push_back(path + ": databroker." + key + " = \"" + *text + "\" is no whole number");
      return std::nullopt;
    }
    return *number;
  }

  const std::string path;

private:
  boost::property_tree::ptree tree;
  bool present = false;
};

void CheckPortRange(const SettingsFile& file, std::vector<std::string>& faults) {
  const std::optional<int> low = file.Number("min_port", faults);
  const std::optional<int> high = file.Number("max_port", faults);
  bool ports = true;
  // A value outside 1..65535 is reported and clears ports, so the span below is checked only
  // between two valid ports.
  for (const auto& [key, value] : {std::pair{"min_port", low}, std::pair{"max_port", high}}) {
    if (value && (*value < FIRST_PORT || *value > LAST_PORT)) {
      faults.push_back(file.path + ": databroker." + key + " = " + std::to_string(*value) + " is no port (" +
                       std::to_string(FIRST_PORT) + ".." + std::to_string(LAST_PORT) + ")");
      ports = false;
    }
  }
  // Example: min_port 5000 and max_port 5002 give a span of 2 and a fault, while 5000 and 5003
  // pass.
  if (low && high && ports && static_cast<long long>(*high) - *low < MIN_PORT_SPAN) {
    faults.push_back(file.path + ": databroker.min_port = " + std::to_string(*low) +
                     " must lie at least 3 below databroker.max_port = " + std::to_string(*high));
  }
}

}  // namespace

VyxBrokerSettingsFiles BrokerSettingsFiles(const std::string& config_file) {
  const char* folder = std::getenv("VYX_TRANSFERCONFIG_PATH");
  VyxBrokerSettingsFiles files;
  // With VYX_TRANSFERCONFIG_PATH unset the folder is empty and the path becomes "/databroker.ini",
  // the same path VyxConnectionManager::ReadIni builds in that case.
  files.ports = std::string(folder != nullptr ? folder : "") + "/databroker.ini";
  files.times_given = !config_file.empty();
  files.times = files.times_given ? config_file : files.ports;
  return files;
}

std::vector<std::string> CheckBrokerSettings(const std::string& config_file) {
  const VyxBrokerSettingsFiles files = BrokerSettingsFiles(config_file);
  std::vector<std::string> faults;
  const SettingsFile times(files.times, files.times_given, faults);
  for (const char* key : TIME_KEYS) {
    times.Number(key, faults);
  }
  // When both roles fall to one file, it is parsed once, so a missing or unreadable file is
  // reported once and not twice.
  if (files.ports == files.times) {
    CheckPortRange(times, faults);
  } else {
    // A separate ports file is passed as not given, so its absence is no fault.
    CheckPortRange(SettingsFile(files.ports, false, faults), faults);
  }
  return faults;
}

}  // namespace vyx
