#pragma once

#include <set>
#include <string>

namespace vyx {

class VyxLogger;

/// Common base of the broker's producers and consumers: the range of TCP ports the broker may publish on
/// (section databroker of "databroker.ini" in VYX_TRANSFERCONFIG_PATH) and the search for the lowest port
/// of that range that no IPv4 TCP socket of the machine uses.
///
/// Thread safety: GetFreePort reads only members fixed at construction and may run on any thread.
class VyxProducerConsumerBase {
public:
  enum NotificationType { NEW_DATA = 0, PUB_REG = 1, PUB_UNREG = 2, SHM_DEL = 3 };

  explicit VyxProducerConsumerBase(VyxLogger* logger);
  virtual ~VyxProducerConsumerBase() = default;

  VyxProducerConsumerBase(const VyxProducerConsumerBase&) = delete;
  VyxProducerConsumerBase& operator=(const VyxProducerConsumerBase&) = delete;

  virtual void Notify(NotificationType type) = 0;

  void Init(VyxLogger* logger);
  void LoadDefaults();
  void ReadIni();
  void PrintConfigValues();

  /// Lowest port of [min_port, max_port] not in use according to "/proc/net/tcp", or -1. A port whose only
  /// sockets wait out their close (TIME_WAIT) is free.
  int GetFreePort() const;
  /// The same over another socket table in the format of "/proc/net/tcp".
  int GetFreePort(const std::string& socket_table) const;

  /// What a registration refused for want of a port is told: the range, as configured.
  std::string NoFreePortMessage() const;

  int get_min_port() const { return min_port; }
  int get_max_port() const { return max_port; }

  /// Local ports of the IPv4 TCP sockets listed in a socket table, but for sockets in TIME_WAIT; empty when
  /// it cannot be read.
  std::set<int> ReadUsedPorts(const std::string& socket_table) const;

protected:
  int min_port;
  int max_port;
  VyxLogger* logger;
  const int default_min_port = 5100;
  const int default_max_port = 5500;
  const int min_port_span = 3;
  const int max_line_length = 256;
  const unsigned int time_wait_state = 0x06;  // TCP_TIME_WAIT in the socket table's state column
};

}  // namespace vyx
