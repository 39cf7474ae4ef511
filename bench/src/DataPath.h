#pragma once

#include "BenchOptions.h"
#include "BenchReport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyx {
class VyxLogger;
}

namespace vyx::bench {

/// The logger of this process: warnings and above, laid out by the run's properties file.
std::unique_ptr<VyxLogger> ProgramLogger();

/// The references the data-path figures are set beside.
struct References {
  double round_trip_us = 0;                      // one bare ZeroMQ request/reply
  std::vector<std::int64_t> paced_round_trip_ns; // bare round trips at the latency run's rate
  double MemcpyLimit(std::size_t size, int subscribers) const;
  double MemcpyUs(std::size_t size) const;       // one copy of size bytes
  double BulkMBps(std::size_t size) const;       // bare ZeroMQ moving samples of size bytes
  std::vector<std::pair<std::pair<std::size_t, int>, double>> memcpy_limit;
  std::vector<std::pair<std::size_t, double>> memcpy_us;
  std::vector<std::pair<std::size_t, double>> bulk;
};

/// Runs brokers (vyxBroker beside this program) and measures publisher to subscribers on this host,
/// latency, the publisher's round trips and broker-to-broker import; adds every figure to report.
void RunDataPath(const Options& options, const References& references, Report& report);

/// Adds the data-path figures as not measured, with status as their value.
void AddDataPathUnavailable(const Options& options, const std::string& status, Report& report);

/// Child role: one subscriber of a throughput or latency run.
int RunSubscriberRole(int argc, char** argv);

}  // namespace vyx::bench
