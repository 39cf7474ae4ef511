#pragma once

// Small helpers of the benchmark: clock, child processes, free ports, statistics of samples of times.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vyx::bench {

/// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the host, so that times taken in a
/// publisher and in a subscriber process can be subtracted.
std::int64_t NowNs();

/// Folder of this program; the other programs of the build are beside it.
std::string ProgramFolder();

/// A free TCP port of the loopback interface (free when asked; the caller binds it soon after).
int FreePort();

/// A child process started with extra environment entries, its output appended to log_path. The destructor
/// ends a child that still runs (SIGTERM, then SIGKILL after two seconds).
class Child {
public:
  Child(const std::string& program, const std::vector<std::string>& arguments, const std::string& log_path,
        const std::vector<std::string>& environment = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return process; }
  bool Running();
  /// The exit status, -signal when a signal ended it, or -1000 when it still runs after wait_ms.
  int Wait(int wait_ms);
  /// SIGTERM, then SIGKILL after grace_ms; the exit status as Wait gives it.
  int Stop(int grace_ms);

private:
  pid_t process = -1;
  int status = -1000;
};

/// Processor time (user and system) a process has used so far, in microseconds; 0 when it is gone.
double CpuUs(pid_t pid);

/// Median, 99th percentile and maximum of a set of durations (nanoseconds).
struct Spread {
  double median = 0;
  double p99 = 0;
  double max = 0;
  std::size_t count = 0;
};
Spread SpreadOf(std::vector<std::int64_t> values);

std::string SizeName(std::size_t bytes);

/// "--name value" pairs of a command line; a name without a value maps to "".
class Arguments {
public:
  Arguments(int argc, char** argv);
  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Text(const std::string& name, const std::string& fallback = "") const;
  long Number(const std::string& name, long fallback) const;
  double Real(const std::string& name, double fallback) const;
  /// The names given that are not among `known`.
  std::vector<std::string> Unknown(const std::vector<std::string>& known) const {
    std::vector<std::string> unknown;
    for (const auto& [name, value] : values) {
      if (std::find(known.begin(), known.end(), name) == known.end()) unknown.push_back(name);
    }
    return unknown;
  }

private:
  std::map<std::string, std::string> values;
};

}  // namespace vyx::bench
