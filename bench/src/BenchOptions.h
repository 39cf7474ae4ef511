#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vyx::bench {

struct Options {
  std::vector<std::size_t> sizes{4u << 10, 1u << 20, 4u << 20, 16u << 20};
  std::vector<int> subscriber_counts{1, 4};
  /// Images of a 4096 x 4096 16-bit camera and twice that: local rows with one subscriber, no checksum.
  std::vector<std::size_t> large_sizes{32u << 20, 64u << 20};
  std::vector<std::size_t> import_sizes{1u << 20, 16u << 20, 32u << 20};
  int slots = 8;
  /// Multiplies every sample count (0.2 for a quick look).
  double scale = 1.0;
  std::size_t latency_size = 1u << 20;
  double latency_rate = 100;
  int latency_reading_ms = 1;
  int latency_samples = 500;
  /// Reading period of the subscribers in the throughput runs: 0, so the reader does not pace them.
  int throughput_reading_ms = 0;
  std::string json = "bench-results.json";
  std::string work;  // folder for configuration and logs of this run
  /// Groups of data-path rows to run ("local", "latency", "idle", "round trip", "import", "two streams",
  /// "registration");
  /// empty: all of them.
  std::vector<std::string> rows;

  bool Runs(const std::string& group) const;
};

/// Samples per throughput run of `size` bytes: about 400 MB times scale, 30 to 1500.
int SamplesFor(std::size_t size, double scale);

std::string LocalName(std::size_t size, int subscribers, bool checksum);
std::string ImportName(std::size_t size);

}  // namespace vyx::bench
