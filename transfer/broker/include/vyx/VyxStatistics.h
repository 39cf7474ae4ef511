#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vyx {

/// Statistics of one stream as a broker keeps them and as readers of the broker's statistics list get
/// them back. Plain value; no locking of its own.
struct VyxStatistics {
  std::chrono::system_clock::time_point last_received{};  // epoch while no sample came
  std::string last_received_str;                          // filled by readers of the list
  int32_t num_subscribers = 0;
  uint64_t total_samples = 0;
  uint64_t total_bytes = 0;
  uint64_t total_latency = 0;  // milliseconds
  int32_t queue_capacity = 0;
  std::string originating_broker;
};

}  // namespace vyx
