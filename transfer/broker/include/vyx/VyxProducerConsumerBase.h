#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace vyx {

class VyxLogger;

/// Common base of the broker's producers and consumers: the range of TCP ports the broker may publish on
/// (section databroker of "databroker.ini" in VYX_TRANSFERCONFIG_PATH) and the search for the lowest port
/// of that range that no IPv4 TCP socket of the machine uses and that a listener can bind.
///
/// Thread safety: GetFreePort and BindFreePort read only members fixed at construction and may run on any
/// thread.
class VyxProducerConsumerBase {
public:
  enum NotificationType { NEW_DATA = 0, PUB_REG = 1, PUB_UNREG = 2, SHM_DEL = 3 };

  /// The range of ports a broker's producers and consumers take theirs from.
  struct PortRange {
    int min_port;
    int max_port;
  };

  /// With a range, that range (the broker reads its own once, at start); without one, the range of
  /// "databroker.ini" as ReadPortRange reads it.
  explicit VyxProducerConsumerBase(VyxLogger* logger, std::optional<PortRange> range = std::nullopt);
  virtual ~VyxProducerConsumerBase() = default;

  VyxProducerConsumerBase(const VyxProducerConsumerBase&) = delete;
  VyxProducerConsumerBase& operator=(const VyxProducerConsumerBase&) = delete;

  virtual void Notify(NotificationType type) = 0;

  void Init(VyxLogger* logger);
  void LoadDefaults();
  void ReadIni();
  void PrintConfigValues();
  /// The range in section databroker of VYX_TRANSFERCONFIG_PATH + "/databroker.ini": the defaults when there
  /// is no file or it cannot be parsed, and when max_port - min_port < 3 (with a warning); a missing key or a value that
  /// is no number raises the INI reader's exception.
  static PortRange ReadPortRange(VyxLogger* logger);

  /// What BindFreePort answers when it binds no port.
  static constexpr int no_free_port = -1;  // no port of the range can be bound
  static constexpr int bind_failed = -2;   // the bind failed on a port that stays free: not for want of a port

  /// Lowest port of [min_port, max_port] not in use according to "/proc/net/tcp" that the kernel lets a
  /// listener bind as the middleware's bind theirs (with address reuse), or -1. A port whose only sockets wait
  /// out their close (TIME_WAIT) is free when those sockets reused addresses; one whose connection came from a
  /// socket without address reuse (an outgoing connection's port, one bound or accepted without it) is not,
  /// for that minute.
  int GetFreePort() const;
  /// Lowest port of the range not in use according to another socket table in the format of "/proc/net/tcp";
  /// the table alone is asked.
  int GetFreePort(const std::string& socket_table) const;
  /// Hands ports as GetFreePort finds them to `bind`, lowest first, until it binds one, and returns that port.
  /// A port whose bind fails and that the kernel no longer lets a listener bind (another program took it
  /// since it was found) is passed over. no_free_port when no port of the range could be bound; bind_failed
  /// when `bind` failed on a port that a listener can still bind (the failure lies elsewhere).
  int BindFreePort(const std::function<bool(int port)>& bind) const;

  /// What a registration refused for want of a port is told: the range, as configured.
  std::string NoFreePortMessage() const;

  int get_min_port() const { return min_port; }
  int get_max_port() const { return max_port; }

  /// Local ports of the IPv4 TCP sockets listed in a socket table, but for sockets in TIME_WAIT; empty when
  /// it cannot be read.
  std::set<int> ReadUsedPorts(const std::string& socket_table) const;

protected:
  /// Lowest port from `from` up to max_port that is not in `used` and that a listener can bind, or -1.
  int NextBindablePort(const std::set<int>& used, long long from) const;

  int min_port;
  int max_port;
  VyxLogger* logger;
  static constexpr int default_min_port = 5100;
  static constexpr int default_max_port = 5500;
  static constexpr int min_port_span = 3;
  const int max_line_length = 256;
  const unsigned int time_wait_state = 0x06;  // TCP_TIME_WAIT in the socket table's state column
};

}  // namespace vyx
