// vyx-bench: speed of the data path beside the physical limit and beside bare ZeroMQ, measured in one run
// on one machine. Prints a table on standard output and writes the figures as JSON (--json FILE).
//   vyx-bench [--json FILE] [--scale F | --quick] [--latency-rate R] [--latency-reading-ms P]
//             [--latency-size BYTES] [--sizes B,B,...] [--import-sizes B,B,...] [--work FOLDER]
//             [--rows GROUP,GROUP,...]   (local, latency, idle, round trip, import, two streams,
//                                         registration)
// The same program plays the child roles of a run (--role ...).

#include "BenchReport.h"
#include "BenchSupport.h"
#include "DataPath.h"
#include "References.h"
#include "Soak.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vyx::bench {

namespace {

// Times one memcpy of size bytes by copying repeatedly until about 256 MB have moved in total,
// with at least 8 copies, and dividing the elapsed time by the count. For 4 MiB (4194304 bytes)
// that is 61 copies; for 64 MiB the minimum of 8 applies. One untimed copy runs first so the timed
// loop starts warm.
double MemcpyUsOnce(std::size_t size) {
  std::vector<unsigned char> from(size, 1);
  std::vector<unsigned char> to(size, 2);
  const int repeats = std::max(8, static_cast<int>(256e6 / static_cast<double>(size)));
  std::memcpy(to.data(), from.data(), size);
  const std::int64_t start = NowNs();
  for (int i = 0; i < repeats; ++i) {
    // Changing one byte of the source before each copy makes every copy move different data, so
    // the copies in the loop cannot be treated as repeats of the same work.
    from[static_cast<std::size_t>(i) % size] = static_cast<unsigned char>(i);
    std::memcpy(to.data(), from.data(), size);
  }
  const double us = static_cast<double>(NowNs() - start) / 1e3 / repeats;
  // The volatile read keeps the copied buffer in use after the timing ends.
  volatile unsigned char sink = to[size / 2];
  (void)sink;
  return us;
}

// Returns the text after "model name" and its ": " on the first such line of /proc/cpuinfo, or
// "unknown" when no line matches or the file cannot be read.
std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown";
}

// Gives the first three fields of /proc/loadavg, which are the 1, 5 and 15 minute load averages.
// If the file cannot be read, the strings stay empty and the result is two spaces.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

/// The two ratios the data path is held to.
void NoteTargets(Report& report) {
  // Each target names a figure and gives the least ratio to its reference that counts as met. A
  // figure name may match several figures, and each match gets its own note.
  const std::pair<const char*, double> targets[] = {{"4 MiB, 1 sub, no checksum", 0.5}, {"16 MiB, broker to broker", 0.7},
                                                    {"1 MiB, broker to broker", 0.7}};
  for (const auto& [name, wanted] : targets) {
    for (const Figure& f : report.figures()) {
      if (f.name == name) {
        char text[96];
        std::snprintf(text, sizeof text, "%.2f of the reference, wanted at least %.2f: %s", f.Ratio(), wanted,
                      f.Ratio() >= wanted ? "met" : "short");
        // A figure that carries a status, such as one added as not measured, is noted with that
        // status in place of a ratio.
        report.Note(std::string("target ") + name, f.status.empty() ? text : f.status);
      }
    }
  }
}

/// The configuration folder of the run: brokers and clients at their shipped settings, except a port
/// range of this run and a short shared-memory time-out, so that nothing outlives the run for long.
void WriteConfiguration(const std::string& work) {
  // The brokers get a 121-port range starting at a free port. A start above 60000 is moved down by
  // 200 so the range stays below 65536: a base of 60100 gives ports 59900 to 60020.
  const int base = FreePort();
  const int low = base > 60000 ? base - 200 : base;
  std::ofstream(work + "/databroker.ini") << "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=6\n"
                                             "heartbeat_interval=1\nheartbeat_timeout=10\nmin_port="
                                          << low << "\nmax_port=" << low + 120 << "\n";
  std::ofstream(work + "/datatransferlib.ini") << "[datatransferlib]\nreply_time=6\nmax_age_data_sample=60000\n";
  // One console layout is shared by both properties files, so broker and client lines carry the
  // same timestamp pattern.
  const char* layout =
      "log4cplus.appender.OUT=log4cplus::ConsoleAppender\n"
      "log4cplus.appender.OUT.layout=log4cplus::PatternLayout\n"
      "log4cplus.appender.OUT.layout.ConversionPattern=%D{%H:%M:%S.%q} %-5p %c %m%n\n";
  // The broker logs as shipped (INFO); the benchmark's own clients only warnings.
  std::ofstream(work + "/log4cplus_vyxbroker.properties") << "log4cplus.rootLogger=INFO, OUT\n" << layout;
  std::ofstream(work + "/log4cplus_vyx-bench.properties") << "log4cplus.rootLogger=WARN, OUT\n" << layout;
  ::setenv("VYX_TRANSFERCONFIG_PATH", work.c_str(), 1);
  ::setenv("VYX_LOGCONFIG_PATH", work.c_str(), 1);
}

constexpr const char* kUsage =
    "usage: vyx-bench [--json FILE] [--scale F | --quick] [--latency-rate R] [--latency-reading-ms P]\n"
    "                 [--latency-size BYTES] [--sizes B,B,...] [--import-sizes B,B,...] [--work FOLDER]\n"
    "                 [--rows GROUP,GROUP,...]   (local, latency, idle, round trip, import, two streams,\n"
    "                                             registration)\n";

// Parses the options and measures the references. It then runs or skips the data path and prints
// and writes the report. It returns 0 on success, 2 for an unknown option and 1 when the work
// folder or the JSON file cannot be made.
int Run(int argc, char** argv) {
  const Arguments args(argc, argv);
  if (args.Has("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const auto unknown = args.Unknown({"json", "scale", "quick", "latency-rate", "latency-reading-ms",
                                     "latency-size", "sizes", "import-sizes", "work", "rows"});
  if (!unknown.empty()) {
    std::fprintf(stderr, "vyx-bench: unknown option --%s\n%s", unknown.front().c_str(), kUsage);
    return 2;
  }
  Options options;
  // --quick wins over --scale and sets the scale to 0.2.
  options.scale = args.Has("quick") ? 0.2 : args.Real("scale", 1.0);
  options.json = args.Text("json", options.json);
  options.latency_rate = args.Real("latency-rate", options.latency_rate);
  options.latency_reading_ms = static_cast<int>(args.Number("latency-reading-ms", options.latency_reading_ms));
  options.latency_size = static_cast<std::size_t>(args.Number("latency-size", static_cast<long>(options.latency_size)));
  // Any given list replaces its whole default list rather than adding to it. An item that is not a
  // number makes std::stoul throw, and main turns that into exit code 1.
  for (const auto& [name, list] : {std::pair<const char*, std::vector<std::size_t>*>{"sizes", &options.sizes},
                                   {"import-sizes", &options.import_sizes}}) {
    if (args.Has(name)) {
      list->clear();
      std::stringstream items(args.Text(name));
      for (std::string item; std::getline(items, item, ',');) {
        list->push_back(std::stoul(item));
      }
    }
  }
  if (args.Has("rows")) {
    std::stringstream items(args.Text("rows"));
    for (std::string item; std::getline(items, item, ',');) {
      options.rows.push_back(item);
    }
    // The local rows' sizes are the only ones the references are measured for.
    if (!options.Runs("local")) {
      options.sizes.clear();
      options.large_sizes.clear();
    }
    if (!options.Runs("import")) {
      options.import_sizes.clear();
    }
  }
  // A given work folder is created if it is missing. Otherwise mkdtemp makes a new uniquely named
  // folder under the system temp directory.
  if (args.Has("work")) {
    options.work = args.Text("work");
    std::filesystem::create_directories(options.work);
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyx-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    options.work = pattern;
  }
  // The configuration and the two environment variables must be in place before any child process
  // starts, so that brokers and child roles read this run's files.
  WriteConfiguration(options.work);
  // The children of every role are started from this same program, found in the folder this
  // program runs from.
  const std::string self = ProgramFolder() + "/vyx-bench";
  const std::string log = options.work + "/references.log";

  Report report;
  // The zeroed buffer, together with the length passed as one less than its size, keeps the host
  // name terminated even if it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::time_t now = std::time(nullptr);
  char date[32];
  // The time is UTC, which the Z suffix marks.
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  report.Note("date", date);
  report.Note("host", host);
  // The usable count comes from this process's affinity mask, so it can be lower than the hardware
  // count printed beside it.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ::sched_getaffinity(0, sizeof usable, &usable);
  report.Note("processors", std::to_string(CPU_COUNT(&usable)) + " usable of " +
                                std::to_string(std::thread::hardware_concurrency()) + " x " + CpuModel());
  report.Note("sample counts", "scale " + std::to_string(options.scale) + " (about 400 MB per throughput figure at 1)");
  report.Note("ring", std::to_string(options.slots) + " slots; the publisher never overtakes the slowest subscriber");
  report.Note("throughput subscribers", "reading period " + std::to_string(options.throughput_reading_ms) + " ms");
  report.Note("latency run", SizeName(options.latency_size) + " samples at " + std::to_string(options.latency_rate) +
                                 "/s, 1 subscriber, reading period " + std::to_string(options.latency_reading_ms) +
                                 " ms");
  report.Note("logs", options.work);
  report.Note("load average at start", LoadAverage());

  References references;
  // The round-trip count is 5000 times the scale, with at least 500: --quick gives 1000.
  references.round_trip_us = ZmqRoundTripUs(self, log, std::max(500, static_cast<int>(5000 * options.scale)));
  report.Add(Figure::Measured("reference", "bare ZeroMQ request/reply round trip", references.round_trip_us, "us"));
  if (options.Runs("latency")) {
    // Paced round trips are only needed as the reference for the latency rows, and there are at
    // least 20 of them.
    references.paced_round_trip_ns = ZmqPacedRoundTripsNs(
        self, log, std::max(20, static_cast<int>(options.latency_samples * options.scale)), options.latency_rate);
  }
  // The copy times cover every local size, every large size and the latency size.
  std::vector<std::size_t> copy_sizes = options.sizes;
  copy_sizes.insert(copy_sizes.end(), options.large_sizes.begin(), options.large_sizes.end());
  copy_sizes.push_back(options.latency_size);
  for (const std::size_t size : copy_sizes) {
    // A size is measured only while MemcpyUs reports 0 for it. The time is then recorded and added
    // to the report.
    if (references.MemcpyUs(size) == 0) {
      references.memcpy_us.emplace_back(size, MemcpyUsOnce(size));
      report.Add(Figure::Measured("reference", "memcpy of " + SizeName(size), references.MemcpyUs(size), "us"));
    }
  }
  for (const std::size_t size : options.sizes) {
    for (const int subscribers : options.subscriber_counts) {
      // Each pairing of size and subscriber count gets its own ring limit, stored under that pair
      // for the data-path figures, and uses at least 100 samples.
      const int samples = std::max(SamplesFor(size, options.scale), 100);
      const double limit = MemcpyRingMBps(size, subscribers, samples, options.slots);
      references.memcpy_limit.push_back({{size, subscribers}, limit});
      report.Add(Figure::Measured("reference",
                        "memcpy limit, " + SizeName(size) + ", " + std::to_string(subscribers) +
                            (subscribers == 1 ? " reader" : " readers"),
                        limit, "MB/s"));
    }
  }
  for (const std::size_t size : options.large_sizes) {
    // Large sizes are measured with one reader only and at least 30 samples.
    const double limit = MemcpyRingMBps(size, 1, std::max(SamplesFor(size, options.scale), 30), options.slots);
    references.memcpy_limit.push_back({{size, 1}, limit});
    report.Add(Figure::Measured("reference", "memcpy limit, " + SizeName(size) + ", 1 reader", limit, "MB/s"));
  }
  for (const std::size_t size : options.import_sizes) {
    // Bulk references use half the scale.
    const double rate = ZmqBulkMBps(self, log, size, SamplesFor(size, options.scale / 2), 5);
    references.bulk.emplace_back(size, rate);
    report.Add(Figure::Measured("reference", "bare ZeroMQ, " + SizeName(size) + " messages", rate, "MB/s"));
  }

#ifdef VYX_BENCH_DATAPATH
  // The data path needs the broker program in the same folder as this one. Without it, the
  // data-path figures are added as not measured.
  if (!std::filesystem::exists(ProgramFolder() + "/vyxBroker")) {
    AddDataPathUnavailable(options, "n/a (not built)", report);
  } else {
    // An exception stops only the data path: the reference figures are still printed and written,
    // and the error is kept as a note.
    try {
      RunDataPath(options, references, report);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench: data path stopped: %s\n", e.what());
      report.Note("data path stopped", e.what());
    }
  }
#else
  AddDataPathUnavailable(options, "n/a (not built)", report);
#endif

  report.Note("load average at end", LoadAverage());
  // Targets are noted after all figures exist, since they look figures up by name.
  NoteTargets(report);
  report.PrintTable();
  // The table has already been printed when the JSON write fails, yet the exit code is still 1.
  if (!report.WriteJson(options.json)) {
    std::fprintf(stderr, "bench: cannot write %s\n", options.json.c_str());
    return 1;
  }
  std::printf("\nfigures written to %s\n", options.json.c_str());
  return 0;
}

}  // namespace

}  // namespace vyx::bench

// Chooses a role from --role. No role runs the full benchmark; each child role returns its own
// exit code. An unrecognised role gives 2, and this includes the data-path roles when they are not
// built. Any exception that reaches here is printed and gives 1.
int main(int argc, char** argv) {
  using namespace vyx::bench;
  try {
    // The arguments are parsed here only to read the role; Run parses them again for its own
    // options.
    const Arguments args(argc, argv);
    const std::string role = args.Text("role");
    if (role.empty()) {
      return Run(argc, argv);
    }
    if (role == "zmq-echo") {
      return RunZmqEcho(args.Text("endpoint"));
    }
    if (role == "zmq-send") {
      return RunZmqSend(args.Text("endpoint"), static_cast<std::size_t>(args.Number("size", 0)),
                        static_cast<int>(args.Number("count", 0)));
    }
#ifdef VYX_BENCH_DATAPATH
    if (role == "subscriber") {
      return RunSubscriberRole(argc, argv);
    }
    if (role == "soak-publisher") {
      return RunSoakPublisher(argc, argv);
    }
    if (role == "soak-subscriber") {
      return RunSoakSubscriber(argc, argv);
    }
    if (role == "wait-broker") {
      return RunWaitBroker(argc, argv);
    }
#endif
    std::fprintf(stderr, "vyx-bench: unknown role %s\n", role.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyx-bench: %s\n", e.what());
    return 1;
  }
}
