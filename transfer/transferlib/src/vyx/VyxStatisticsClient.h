#pragma once

#include "vyx/VyxDataTransferLib.h"
#include "vyx/VyxStatistics.h"

#include <string>
#include <vector>

namespace vyx {

/// A plain client of a broker's service "Broker1" that asks for the statistics of a stream, the streams
/// registered at the broker and the brokers connected to it. It registers nothing, sends no heartbeat and
/// listens to no connection changes.
///
/// Thread safety: no state of its own; the queries may be called from several threads at once.
class VyxStatisticsClient : public VyxDataTransferLib {
public:
  /// Connects to the broker; a URI that does not parse or a flavour that cannot be loaded raises.
  VyxStatisticsClient(VyxLogger* logger, std::string broker_uri);
  ~VyxStatisticsClient() override;

  void Init(std::string broker_uri);
  VyxStatistics GetStatistics(std::string data_stream_identifier);
  std::vector<std::string> GetRegisteredStreams();
  std::vector<std::string> GetConnectedBrokers();

  /// Turns the broker's seven-string statistics list into a record; stops at the first missing entry
  /// with std::out_of_range, leaving the fields converted so far in `statistics`.
  static void ParseStatistics(const std::vector<std::string>& list, VyxStatistics& statistics);
};

}  // namespace vyx
