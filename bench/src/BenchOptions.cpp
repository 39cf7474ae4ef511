/*
 * Helpers for the benchmark options: a per-size sample count, row labels built from the size name,
 * and a check of whether a named group of rows should run.
 */
#include "BenchOptions.h"

#include "BenchSupport.h"

#include <algorithm>

namespace vyx::bench {

// Aims at 400e6 / size samples times scale, clamped to 30..1500; e.g. 1 MiB (1048576) at scale 1
// gives 381, while 100 bytes gives 4e6, cut to 1500.
int SamplesFor(std::size_t size, double scale) {
  const double wanted = 400e6 / static_cast<double>(size) * scale;
  return std::clamp(static_cast<int>(wanted), 30, 1500);
}

std::string LocalName(std::size_t size, int subscribers, bool checksum) {
  return SizeName(size) + ", " + std::to_string(subscribers) + (subscribers == 1 ? " sub, " : " subs, ") +
         (checksum ? "checksum" : "no checksum");
}

// An empty rows list runs every group; otherwise only the groups listed in it run.
bool Options::Runs(const std::string& group) const {
  return rows.empty() || std::find(rows.begin(), rows.end(), group) != rows.end();
}

std::string ImportName(std::size_t size) { return SizeName(size) + ", broker to broker"; }

}  // namespace vyx::bench
