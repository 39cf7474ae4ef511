#include "DataPath.h"

#include "BenchSupport.h"
#include "References.h"

#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxStatisticsClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vyx::bench {

namespace {

constexpr int kSubscribers = 8;
constexpr int kSamples = 8192;

/// What the publisher and its subscriber processes tell each other, in a shared mapping of its own: the
/// subscribers' progress (the publisher never overtakes the slowest by a lap of the ring) and the times of
/// each sample at each step. Times are written before the counter that publishes them.
struct Progress {
  std::atomic<int> stop;
  std::atomic<int> ready[kSubscribers];
  std::atomic<int> last_id[kSubscribers];  // highest sample id read, -1 before the first
  std::atomic<int> empty[kSubscribers];      // ReadData gave nothing
  std::atomic<int> backwards[kSubscribers];  // a sample older than one read before
  std::int64_t waited_ns[kSamples];     // the publisher waited for the slowest subscriber
  std::int64_t write_ns[kSamples];      // WriteData called
  std::int64_t written_ns[kSamples];    // WriteData returned
  std::int64_t published_ns[kSamples];  // PublishData returned
  std::int64_t callback_ns[kSubscribers][kSamples];
  std::int64_t read_ns[kSubscribers][kSamples];
};

class SharedProgress {
public:
  SharedProgress(const std::string& name, bool create) : name(name), owner(create) {
    const int fd = ::shm_open(name.c_str(), create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
    if (fd < 0 || (create && ::ftruncate(fd, sizeof(Progress)) != 0)) {
      if (fd >= 0) {
        ::close(fd);
      }
      throw std::runtime_error("cannot map " + name);
    }
    void* address = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) {
      throw std::runtime_error("cannot map " + name);
    }
    progress = static_cast<Progress*>(address);
  }
  ~SharedProgress() {
    ::munmap(progress, sizeof(Progress));
    if (owner) {
      ::shm_unlink(name.c_str());
    }
  }
  SharedProgress(const SharedProgress&) = delete;
  SharedProgress& operator=(const SharedProgress&) = delete;

  /// Zeroes the block for the next run.
  void Reset() {
    std::memset(static_cast<void*>(progress), 0, sizeof(Progress));
    for (int k = 0; k < kSubscribers; ++k) {
      progress->last_id[k] = -1;
    }
  }
  Progress* operator->() const { return progress; }

private:
  std::string name;
  bool owner;
  Progress* progress = nullptr;
};

template <class Done>
bool WaitUntil(Done done, int limit_ms) {
  const std::int64_t end = NowNs() + static_cast<std::int64_t>(limit_ms) * 1000000;
  for (int spins = 0; !done(); ++spins) {
    if (NowNs() > end) {
      return done();
    }
    if (spins > 64) {
      std::this_thread::yield();
    }
  }
  return true;
}

std::string Uri(int port) { return "wsn.rr://127.0.0.1:" + std::to_string(port); }

/// A memory figure of a process's status file ("VmRSS:", resident now; "VmHWM:", resident at most so far),
/// in MB; 0 when the process is gone.
double StatusMB(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::stod(line.substr(key.size())) * 1024 / 1e6;
    }
  }
  return 0;
}

double ResidentMB(pid_t pid) { return StatusMB(pid, "VmRSS:"); }

/// A vyxBroker process on a free port with the run's configuration folder.
class Broker {
public:
  Broker(const Options& options, const std::string& name) : port(FreePort()) {
    process = std::make_unique<Child>(ProgramFolder() + "/vyxBroker",
                                      std::vector<std::string>{"wsn.rr://*:" + std::to_string(port)},
                                      options.work + "/" + name + ".log");
    if (!WaitUntil([&] { return Serves() || !process->Running(); }, 30000) || !process->Running()) {
      throw std::runtime_error("broker " + name + " did not start; see " + options.work + "/" + name + ".log");
    }
  }
  ~Broker() {
    process->Stop(8000);
    // Segments a broker that had to be killed left behind.
    const std::string prefix = "vyx-" + std::to_string(port) + "_";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) {
        std::fprintf(stderr, "bench: segment left behind: %s\n", entry.path().c_str());
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }
  std::string uri() const { return Uri(port); }
  pid_t pid() const { return process->pid(); }

private:
  bool Serves() {
    try {
      VyxStatisticsClient client(nullptr, uri());
      client.GetRegisteredStreams();
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    }
  }

  int port;
  std::unique_ptr<Child> process;
};

struct StreamRun {
  std::string publish_broker;
  std::string subscribe_broker;
  std::string remote;  // the publishing broker, for a subscriber at another broker
  std::string stream;
  std::size_t size = 0;
  std::size_t ring_size = 0;  // largest sample the ring takes; 0: size
  bool checksum = false;
  int subscribers = 1;
  int slots = 8;
  int warmup = 8;
  int count = 100;
  double rate = 0;  // samples per second; 0: as fast as the slowest subscriber takes them
  /// Samples the publisher may be ahead of the slowest subscriber: 0, the ring's slots; a paced camera
  /// waits for nobody (kSamples).
  int window = 0;
  int reading_ms = 0;
  std::vector<pid_t> brokers;  // whose processor time is counted
  /// A process stopped (SIGSTOP) from this many seconds after the first timed sample for `stopped_s`
  /// seconds, and one whose resident memory is followed meanwhile.
  pid_t stopped = 0;
  double stop_at_s = 0;
  double stopped_s = 0;
  pid_t watched = 0;
};

struct StreamResult {
  std::string failure;  // empty when every sample reached every subscriber
  double seconds = 0;
  std::vector<std::int64_t> waited, write, publish, notify, read, to_callback, to_read_end;
  // WriteData of the untimed samples that first fill the ring, each into a slot never written before.
  std::vector<std::int64_t> first_lap_write;
  int lost = 0;
  // Processor time per timed sample, in microseconds: of the publisher's process, of the brokers together
  // and of one subscriber process (mean).
  double cpu_publisher = 0;
  double cpu_brokers = 0;
  double cpu_subscriber = 0;
  /// Resident memory of the watched process before the first timed sample and at its highest since, MB.
  double watched_before_mb = 0;
  double watched_most_mb = 0;
};

class Bench {
public:
  Bench(const Options& options, VyxLogger& logger)
      : options(options), logger(logger), progress_name("/vyx-bench-" + std::to_string(::getpid())),
        progress(progress_name, true) {}

  StreamResult Run(StreamRun run) {
    run.count = std::min(run.count, kSamples - run.warmup);  // the times of every sample must fit
    StreamResult result;
    progress.Reset();
    VyxDataPublisher publisher(&logger);
    if (!Register(run, publisher)) {
      result.failure = "publisher registration failed";
      return result;
    }
    std::vector<std::unique_ptr<Child>> children;
    for (int k = 0; k < run.subscribers; ++k) {
      children.push_back(Subscriber(run, k));
    }
    result.failure = Publish(run, publisher, result, children);
    progress->stop = 1;
    for (auto& child : children) {
      if (child->Wait(10000) != 0 && result.failure.empty()) {
        result.failure = "a subscriber failed; see " + options.work + "/subscribers.log";
      }
    }
    children.clear();
    publisher.UnregisterPublisher();
    if (result.failure.empty()) {
      Collect(run, result);
    }
    return result;
  }

  /// Processor time of one subscriber process that waits for samples that never come, as a share of one
  /// core over `seconds`; negative when it did not register.
  double IdleSubscriber(const StreamRun& run, double seconds) {
    progress.Reset();
    VyxDataPublisher publisher(&logger);
    if (!Register(run, publisher)) {
      return -1;
    }
    const std::unique_ptr<Child> child = Subscriber(run, 0);
    double share = -1;
    if (WaitUntil([&] { return progress->ready[0] != 0 || !child->Running(); }, 60000) && progress->ready[0] != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the registration's own work is over
      const double before = CpuUs(child->pid());
      const std::int64_t start = NowNs();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      share = (CpuUs(child->pid()) - before) / (static_cast<double>(NowNs() - start) / 1e3);
    }
    progress->stop = 1;
    child->Wait(10000);
    publisher.UnregisterPublisher();
    return share;
  }

private:
  bool Register(const StreamRun& run, VyxDataPublisher& publisher) {
    publisher.SetBufferSize(static_cast<int>(run.ring_size != 0 ? run.ring_size : run.size), run.slots);
    publisher.set_topic_id(2);
    return publisher.RegisterPublisher(run.publish_broker, run.stream, run.checksum) == 1;
  }

  std::unique_ptr<Child> Subscriber(const StreamRun& run, int k) {
    return std::make_unique<Child>(
        ProgramFolder() + "/vyx-bench",
        std::vector<std::string>{"--role", "subscriber", "--broker", run.subscribe_broker, "--stream", run.stream,
                                 "--remote", run.remote.empty() ? "-" : run.remote, "--index", std::to_string(k),
                                 "--progress", progress_name, "--reading-ms", std::to_string(run.reading_ms)},
        options.work + "/subscribers.log");
  }

  std::string Publish(const StreamRun& run, VyxDataPublisher& publisher, StreamResult& result,
                      std::vector<std::unique_ptr<Child>>& children) {
    bool failed = false;
    WaitUntil(
        [&] {
          for (int k = 0; k < run.subscribers; ++k) {
            if (progress->ready[k] == 0) {
              failed = !children[static_cast<std::size_t>(k)]->Running();
              return failed;
            }
          }
          return true;
        },
        60000);
    if (failed || std::any_of(progress->ready, progress->ready + run.subscribers, [](const auto& r) { return r == 0; })) {
      return "subscribers did not register; see " + options.work + "/subscribers.log";
    }
    std::vector<unsigned char> data(run.size);
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    const std::vector<unsigned char> meta(64, 0x4D);
    auto slowest = [&] {
      int least = kSamples;
      for (int k = 0; k < run.subscribers; ++k) {
        least = std::min(least, progress->last_id[k].load(std::memory_order_acquire));
      }
      return least;
    };
    const int total = run.warmup + run.count;
    std::int64_t start = 0;
    auto cpu = [&] {
      std::vector<double> times{CpuUs(::getpid()), 0, 0};
      for (const pid_t broker : run.brokers) {
        times[1] += CpuUs(broker);
      }
      for (const auto& child : children) {
        times[2] += CpuUs(child->pid());
      }
      return times;
    };
    std::vector<double> cpu_start;
    bool stopped = false;
    struct Resume {
      pid_t pid;
      const bool& stopped;
      ~Resume() {
        if (stopped) {
          ::kill(pid, SIGCONT);
        }
      }
    } resume{run.stopped, stopped};
    for (int id = 0; id < total; ++id) {
      if (id == run.warmup) {
        start = NowNs();
        cpu_start = cpu();
      }
      if (run.rate > 0 && id >= run.warmup) {
        const auto due = start + static_cast<std::int64_t>((id - run.warmup) * 1e9 / run.rate);
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, due - NowNs())));
      }
      if (id >= run.warmup && run.stopped != 0) {
        const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
        if (!stopped && elapsed >= run.stop_at_s && elapsed < run.stop_at_s + run.stopped_s) {
          stopped = ::kill(run.stopped, SIGSTOP) == 0;
        } else if (stopped && elapsed >= run.stop_at_s + run.stopped_s) {
          ::kill(run.stopped, SIGCONT);
          stopped = false;
        }
      }
      if (run.watched != 0) {
        const double mb = ResidentMB(run.watched);
        if (id < run.warmup) {
          result.watched_before_mb = mb;
        }
        result.watched_most_mb = std::max(result.watched_most_mb, mb);
      }
      const std::int64_t before = NowNs();
      const int window = run.window > 0 ? run.window : run.slots;
      if (id >= run.warmup && !WaitUntil([&] { return slowest() >= id - window + 1; }, 20000)) {
        return "subscribers stalled before sample " + std::to_string(id);
      }
      progress->write_ns[id] = NowNs();
      progress->waited_ns[id] = progress->write_ns[id] - before;
      publisher.WriteData(id, data.data(), static_cast<int>(data.size()), meta.data(), static_cast<int>(meta.size()));
      progress->written_ns[id] = NowNs();
      publisher.PublishData();
      progress->published_ns[id] = NowNs();
      if (id < run.warmup) {
        // One at a time while fresh subscriptions settle; a notification lost there is not counted.
        WaitUntil([&] { return slowest() >= id; }, 1000);
      }
    }
    if (!WaitUntil([&] { return slowest() >= total - 1; }, 30000)) {
      return "the last sample did not reach every subscriber";
    }
    const std::vector<double> cpu_end = cpu();
    result.cpu_publisher = (cpu_end[0] - cpu_start[0]) / run.count;
    result.cpu_brokers = (cpu_end[1] - cpu_start[1]) / run.count;
    result.cpu_subscriber = (cpu_end[2] - cpu_start[2]) / run.count / run.subscribers;
    std::int64_t end = 0;
    for (int k = 0; k < run.subscribers; ++k) {
      end = std::max(end, progress->read_ns[k][total - 1]);
    }
    result.seconds = static_cast<double>(end - start) / 1e9;
    return {};
  }

  void Collect(const StreamRun& run, StreamResult& result) {
    for (int id = 0; id < std::min(run.warmup, run.slots); ++id) {
      result.first_lap_write.push_back(progress->written_ns[id] - progress->write_ns[id]);
    }
    for (int id = run.warmup; id < run.warmup + run.count; ++id) {
      result.waited.push_back(progress->waited_ns[id]);
      result.write.push_back(progress->written_ns[id] - progress->write_ns[id]);
      result.publish.push_back(progress->published_ns[id] - progress->written_ns[id]);
      for (int k = 0; k < run.subscribers; ++k) {
        const std::int64_t callback = progress->callback_ns[k][id];
        const std::int64_t read_end = progress->read_ns[k][id];
        if (callback == 0) {
          ++result.lost;
          continue;
        }
        result.notify.push_back(callback - progress->written_ns[id]);
        result.read.push_back(read_end - callback);
        result.to_callback.push_back(callback - progress->write_ns[id]);
        result.to_read_end.push_back(read_end - progress->write_ns[id]);
      }
    }
    for (int k = 0; k < run.subscribers; ++k) {
      result.lost += progress->empty[k] + progress->backwards[k];
    }
  }

  const Options& options;
  VyxLogger& logger;
  std::string progress_name;
  SharedProgress progress;
};

/// A stream published at one broker and imported by another as fast as the path takes it, with one
/// subscriber at the importing broker, in this process; stopped when destroyed.
class ImportedLoad {
public:
  ImportedLoad(VyxLogger& logger, const std::string& publish_broker, const std::string& import_broker,
               std::size_t size, int slots)
      : publisher(&logger), subscriber(&logger) {
    publisher.SetBufferSize(static_cast<int>(size), slots);
    publisher.set_topic_id(2);
    if (publisher.RegisterPublisher(publish_broker, "imported", false) != 1) {
      failure = "publisher registration failed";
      return;
    }
    if (subscriber.RegisterSubscriber(import_broker, "imported", publish_broker, 0) != 1) {
      failure = "import failed";
      return;
    }
    connection = subscriber.connect([this] {
      std::unique_ptr<DataSample> sample(subscriber.ReadData());
      if (sample) {
        ++received;
      }
    });
    worker = std::thread([this, size] {
      const std::vector<unsigned char> data(size, 0x5A);
      const std::vector<unsigned char> meta(64, 0x4D);
      for (int id = 0; !stop; ++id) {
        publisher.WriteData(id, data.data(), static_cast<int>(data.size()), meta.data(), static_cast<int>(meta.size()));
        publisher.PublishData();
      }
    });
    if (!WaitUntil([&] { return received >= 20; }, 30000)) {
      failure = "nothing arrived through the import";
    }
  }
  ~ImportedLoad() {
    stop = true;
    if (worker.joinable()) {
      worker.join();
    }
    connection.disconnect();
    subscriber.UnregisterSubscriber();
    publisher.UnregisterPublisher();
  }
  ImportedLoad(const ImportedLoad&) = delete;
  ImportedLoad& operator=(const ImportedLoad&) = delete;

  std::string failure;
  std::atomic<int> received{0};

private:
  VyxDataPublisher publisher;
  VyxDataSubscriber subscriber;
  boost::signals2::connection connection;
  std::atomic<bool> stop{false};
  std::thread worker;
};

double Median(const std::vector<std::int64_t>& values) { return SpreadOf(values).median; }

double Mean(const std::vector<std::int64_t>& values) {
  double sum = 0;
  for (const auto v : values) {
    sum += static_cast<double>(v);
  }
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

Figure Throughput(const std::string& group, const std::string& name, const StreamRun& run, const StreamResult& r,
                  const std::string& reference, double reference_value) {
  Figure f = Figure::Measured(group, name, 0, "MB/s", reference, reference_value, "MB/s");
  if (!r.failure.empty()) {
    f.status = "failed: " + r.failure;
  } else {
    f.value = static_cast<double>(run.size) * run.count / 1e6 / r.seconds;
    f.per_second = run.count / r.seconds;
    if (r.lost > 0) {
      f.status = "lost " + std::to_string(r.lost) + " samples";
    }
  }
  return f;
}

Figure Cost(const std::string& group, const std::string& name, double us, const std::string& reference,
            double reference_us) {
  return Figure::Measured(group, name, us, "us", reference, reference_us, "us");
}

void AddSpread(Report& report, const std::string& what, const std::vector<std::int64_t>& ns,
               const std::string& reference, double reference_us) {
  const Spread spread = SpreadOf(ns);
  for (const auto& [which, value] : {std::pair<const char*, double>{"median", spread.median},
                                     {"p99", spread.p99}, {"max", spread.max}}) {
    report.Add(Cost("latency", what + ", " + which, value / 1e3, reference, reference_us));
  }
}

double PeakResidentMB(pid_t pid) { return StatusMB(pid, "VmHWM:"); }

/// How long a publisher's RegisterPublisher takes for a ring of `slots` x `size` bytes, in seconds (negative
/// when it failed); the stream is released again at once, which removes its ring.
double RegistrationSeconds(const std::string& broker, VyxLogger& logger, const std::string& stream, int size,
                           int slots) {
  VyxDataPublisher publisher(&logger);
  publisher.SetBufferSize(size, slots);
  publisher.set_topic_id(0);
  const std::int64_t start = NowNs();
  const int rc = publisher.RegisterPublisher(broker, stream, false);
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  if (rc != 1) {
    return -1;
  }
  publisher.UnregisterPublisher();
  return seconds;
}

/// RegisterPublisher of deep rings of 4096 x 4096 16-bit images beside a small ring, taking turns, and of a
/// small ring while a deep one is made for another stream: making a ring must cost about what reserving its
/// memory costs, and hold up no other client.
void AddRegistrationRows(const Broker& broker, VyxLogger& logger, Report& report) {
  constexpr int kImage = 4096 * 4096 * 2;
  constexpr int kRounds = 3;
  const double peak_before = PeakResidentMB(broker.pid());
  const struct {
    const char* name;
    int size;
    int slots;
  } rings[] = {{"4 x 1 KiB", 1024, 4}, {"16 x 32 MiB", kImage, 16}, {"64 x 32 MiB", kImage, 64}};
  std::vector<std::vector<std::int64_t>> ns(std::size(rings));
  std::vector<int> failed(std::size(rings), 0);
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(rings); ++i) {
      const double s = RegistrationSeconds(broker.uri(), logger, "reg" + std::to_string(i) + "_" + std::to_string(round),
                                           rings[i].size, rings[i].slots);
      if (s < 0) {
        ++failed[i];
      } else {
        ns[i].push_back(static_cast<std::int64_t>(s * 1e9));
      }
    }
  }
  const double small = failed[0] == 0 ? Median(ns[0]) / 1e9 : 0;
  for (std::size_t i = 0; i < std::size(rings); ++i) {
    const std::string name = std::string("RegisterPublisher, ring of ") + rings[i].name + ", median of " +
                             std::to_string(kRounds);
    if (failed[i] > 0) {
      report.Add(Figure::Missing("registration", name, "s",
                                 "failed: " + std::to_string(failed[i]) + " of " + std::to_string(kRounds)));
    } else if (i == 0 || small == 0) {
      report.Add(Figure::Measured("registration", name, Median(ns[i]) / 1e9, "s"));
    } else {
      report.Add(Figure::Measured("registration", name, Median(ns[i]) / 1e9, "s", "ring of 4 x 1 KiB", small, "s"));
    }
  }
  report.Add(Figure::Measured("registration", "broker's peak resident memory, before and after these", PeakResidentMB(broker.pid()),
                              "MB", "before", peak_before, "MB"));

  // The small registration starts while the deep one is being made.
  double deep = -1;
  std::thread making([&] { deep = RegistrationSeconds(broker.uri(), logger, "reg_deep_beside", kImage, 64); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double beside = RegistrationSeconds(broker.uri(), logger, "reg_small_beside", 1024, 4);
  making.join();
  const std::string name = "RegisterPublisher, ring of 4 x 1 KiB, while a ring of 64 x 32 MiB is made";
  if (beside < 0) {
    report.Add(Figure::Missing("registration", name, "s", "failed"));
  } else if (small == 0) {
    report.Add(Figure::Measured("registration", name, beside, "s"));
  } else {
    report.Add(Figure::Measured("registration", name, beside, "s", "same alone", small, "s"));
  }
  if (deep < 0) {
    report.Add(Figure::Missing("registration", "the ring of 64 x 32 MiB meanwhile", "s", "failed"));
  } else {
    report.Add(Figure::Measured("registration", "the ring of 64 x 32 MiB meanwhile", deep, "s"));
  }
}

}  // namespace

std::unique_ptr<VyxLogger> ProgramLogger() {
  auto logger = std::make_unique<VyxLogger>("vyx-bench", (ProgramFolder() + "/vyx-bench").c_str());
  logger->SetLogLevel(3);
  return logger;
}

double References::MemcpyLimit(std::size_t size, int subscribers) const {
  for (const auto& [key, value] : memcpy_limit) {
    if (key.first == size && key.second == subscribers) {
      return value;
    }
  }
  return 0;
}

double References::MemcpyUs(std::size_t size) const {
  for (const auto& [key, value] : memcpy_us) {
    if (key == size) {
      return value;
    }
  }
  return 0;
}

double References::BulkMBps(std::size_t size) const {
  for (const auto& [key, value] : bulk) {
    if (key == size) {
      return value;
    }
  }
  return 0;
}

/// Samples the publishing broker keeps waiting for an importing broker (its 128 MiB, at least two).
int ImportQueueSamples(std::size_t size) {
  return static_cast<int>(std::max<std::size_t>(2, (std::size_t{128} << 20) / std::max<std::size_t>(size, 1)));
}

/// WriteData + PublishData of each timed sample, ns.
std::vector<std::int64_t> WriteAndPublish(const StreamResult& r) {
  std::vector<std::int64_t> both;
  for (std::size_t i = 0; i < r.write.size() && i < r.publish.size(); ++i) {
    both.push_back(r.write[i] + r.publish[i]);
  }
  return both;
}

void AddCameraImportRows(const Options& options, Bench& bench, const Broker& local, const Broker& importing,
                         Report& report) {
  constexpr std::size_t kImage = 4096 * 4096 * 2;
  constexpr double kRate = 8;
  auto camera = [&](const std::string& stream, bool imported, double seconds) {
    StreamRun run;
    run.publish_broker = local.uri();
    run.subscribe_broker = imported ? importing.uri() : local.uri();
    run.remote = imported ? local.uri() : "";
    run.stream = stream;
    run.size = kImage;
    run.slots = options.slots;
    run.rate = kRate;
    run.window = kSamples;
    run.count = std::max(24, static_cast<int>(kRate * seconds * options.scale));
    run.brokers = {local.pid()};
    if (imported) {
      run.brokers.push_back(importing.pid());
    }
    return run;
  };
  const std::string name = "32 MiB at 8/s";
  StreamRun alone_run = camera("camera_local", false, 15);
  const StreamResult alone = bench.Run(alone_run);
  StreamRun imported_run = camera("camera_import", true, 15);
  const StreamResult imported = bench.Run(imported_run);
  if (!alone.failure.empty() || !imported.failure.empty()) {
    report.Add(Figure::Missing("import", name + ": WriteData + PublishData, subscriber at a second broker", "us",
                               "failed: " + alone.failure + imported.failure));
  } else {
    const double alone_us = Median(WriteAndPublish(alone)) / 1e3;
    report.Add(Cost("import", name + ": WriteData + PublishData, subscriber at a second broker",
                    Median(WriteAndPublish(imported)) / 1e3, "subscriber at the same broker", alone_us));
    Figure delivered = Figure::Measured("import", name + ", broker to broker: delivered",
                                        (imported_run.count - imported.lost) / imported.seconds, "samples/s",
                                        "published", imported_run.count / imported.seconds, "samples/s");
    if (imported.lost > 0) {
      delivered.status = "lost " + std::to_string(imported.lost) + " of " + std::to_string(imported_run.count);
    }
    report.Add(delivered);
  }

  // The importing broker stopped (SIGSTOP) for 6 s of 20: the publishing broker's memory meanwhile.
  StreamRun behind_run = camera("camera_behind", true, 20);
  behind_run.stopped = importing.pid();
  behind_run.stop_at_s = 4;
  behind_run.stopped_s = 6;
  behind_run.watched = local.pid();
  const StreamResult behind = bench.Run(behind_run);
  const std::string memory = name + ", importing broker stopped 6 s: publishing broker's resident memory, most";
  if (!behind.failure.empty()) {
    report.Add(Figure::Missing("import", memory, "MB", "failed: " + behind.failure));
  } else {
    report.Add(Figure::Measured("import", memory, behind.watched_most_mb, "MB", "before", behind.watched_before_mb,
                                "MB"));
    report.Add(Figure::Measured("import", name + ", importing broker stopped 6 s: samples it missed",
                                behind.lost, "samples", "published while it was stopped", kRate * 6, "samples"));
  }
}

void RunDataPath(const Options& options, const References& references, Report& report) {
  const std::unique_ptr<VyxLogger> own_logger = ProgramLogger();
  VyxLogger& logger = *own_logger;
  Broker local(options, "broker-a");
  Bench bench(options, logger);
  const double rr = references.round_trip_us;

  // Publisher to one and to several subscribers on this host, paced only by the slowest subscriber.
  struct Breakdown {
    std::string label;
    std::size_t size;
    StreamResult result;
  };
  std::vector<Breakdown> breakdowns;
  for (const std::size_t size : options.sizes) {
    for (const int subscribers : options.subscriber_counts) {
      for (const bool checksum : {false, true}) {
        StreamRun run;
        run.publish_broker = run.subscribe_broker = local.uri();
        run.stream = "local" + std::to_string(size) + "_" + std::to_string(subscribers) + (checksum ? "c" : "p");
        run.size = size;
        run.checksum = checksum;
        run.subscribers = subscribers;
        run.slots = options.slots;
        run.count = SamplesFor(size, options.scale);
        run.reading_ms = options.throughput_reading_ms;
        run.brokers = {local.pid()};
        const StreamResult r = bench.Run(run);
        report.Add(Throughput("local", LocalName(size, subscribers, checksum), run, r, "memcpy limit",
                              references.MemcpyLimit(size, subscribers)));
        if (subscribers == 1 && r.failure.empty() &&
            ((size == options.sizes.front() && !checksum) || size == (4u << 20))) {
          breakdowns.push_back({SizeName(size) + (checksum ? " checksum: " : ": "), size, r});
        }
      }
    }
  }

  // Images of a 4096 x 4096 16-bit camera (32 MiB) and twice that: one subscriber, no checksum, and what one
  // ReadData of such an image costs beside a copy of its bytes into memory already in use.
  for (const std::size_t size : options.large_sizes) {
    StreamRun run;
    run.publish_broker = run.subscribe_broker = local.uri();
    run.stream = "large" + std::to_string(size);
    run.size = size;
    run.slots = options.slots;
    run.count = std::max(SamplesFor(size, options.scale), 30);
    run.reading_ms = options.throughput_reading_ms;
    run.brokers = {local.pid()};
    const StreamResult r = bench.Run(run);
    report.Add(Throughput("local", LocalName(size, 1, false), run, r, "memcpy limit", references.MemcpyLimit(size, 1)));
    if (r.failure.empty()) {
      report.Add(Cost("breakdown", SizeName(size) + ": ReadData (copy out)", Median(r.read) / 1e3,
                      "memcpy into memory in use", references.MemcpyUs(size)));
      report.Add(Cost("breakdown", SizeName(size) + ": WriteData into slots not written before (first lap)",
                      Median(r.first_lap_write) / 1e3, "WriteData later", Median(r.write) / 1e3));
    }
  }

  if (options.Runs("registration")) {
    AddRegistrationRows(local, logger, report);
  }

  // Where the time of one sample goes, with one subscriber: the smallest sample, and 4 MiB with and
  // without checksum.
  for (const auto& [n, size, breakdown] : breakdowns) {
    const double copy = references.MemcpyUs(size);
    report.Add(Figure::Measured("breakdown", n + "publisher waits for subscriber (mean)",
                                Mean(breakdown.waited) / 1e3, "us"));
    report.Add(Cost("breakdown", n + "WriteData (copy, UpdateStatistics)", Median(breakdown.write) / 1e3,
                    "memcpy + bare round trip", copy + rr));
    report.Add(Cost("breakdown", n + "PublishData", Median(breakdown.publish) / 1e3, "bare round trip", rr));
    report.Add(Cost("breakdown", n + "PublishData called -> callback", Median(breakdown.notify) / 1e3,
                    "bare round trip", rr));
    report.Add(Cost("breakdown", n + "ReadData (copy out)", Median(breakdown.read) / 1e3, "memcpy", copy));
    for (const auto& [who, us] : {std::pair<const char*, double>{"publisher", breakdown.cpu_publisher},
                                  {"broker", breakdown.cpu_brokers},
                                  {"subscriber", breakdown.cpu_subscriber}}) {
      report.Add(Figure::Measured("breakdown", n + "processor time of " + who, us, "us"));
    }
  }

  // Latency at a steady rate with the reading period a viewer would use.
  if (options.Runs("latency")) {
    StreamRun run;
    run.publish_broker = run.subscribe_broker = local.uri();
    run.stream = "latency";
    run.size = options.latency_size;
    run.slots = options.slots;
    run.count = std::max(20, static_cast<int>(options.latency_samples * options.scale));
    run.rate = options.latency_rate;
    run.reading_ms = options.latency_reading_ms;
    const StreamResult r = bench.Run(run);
    if (!references.paced_round_trip_ns.empty()) {
      // What the host gives one bare round trip at this rate: the tail of the rows below cannot be smaller.
      AddSpread(report, "bare ZeroMQ round trip at the same rate", references.paced_round_trip_ns,
                "bare round trip", rr);
    }
    if (r.failure.empty()) {
      AddSpread(report, "WriteData -> callback", r.to_callback, "bare round trip", rr);
      AddSpread(report, "WriteData -> end of ReadData", r.to_read_end, "bare round trip + 2 memcpy",
                rr + 2 * references.MemcpyUs(run.size));
    } else {
      report.Add(Figure::Missing("latency", "WriteData -> callback", "us", "failed: " + r.failure));
    }
  }

  // What an idle subscriber costs with a reading period of 0 (it must sleep, not poll).
  if (options.Runs("idle")) {
    StreamRun run;
    run.publish_broker = run.subscribe_broker = local.uri();
    run.stream = "idle";
    run.size = 4096;
    run.slots = options.slots;
    const double share = bench.IdleSubscriber(run, std::max(1.0, 3.0 * options.scale));
    if (share >= 0) {
      report.Add(Figure::Measured("idle", "subscriber, reading period 0: processor time", share * 100, "% of a core",
                                  "one core", 100, "% of a core"));
    } else {
      report.Add(Figure::Missing("idle", "subscriber, reading period 0: processor time", "% of a core",
                                 "failed: the subscriber did not register"));
    }
  }

  // The publisher's two broker calls per sample, with a sample small enough for the copy not to count;
  // the bare round trip measured again around it, as the load of a shared machine drifts.
  if (options.Runs("round trip")) {
    const std::string self = ProgramFolder() + "/vyx-bench";
    const std::string log = options.work + "/references.log";
    const double before = ZmqRoundTripUs(self, log, 2000);
    StreamRun run;
    run.publish_broker = run.subscribe_broker = local.uri();
    run.stream = "roundtrip";
    run.size = 64;
    run.slots = options.slots;
    run.count = std::max(200, static_cast<int>(2000 * options.scale));
    const StreamResult r = bench.Run(run);
    const double rr_here = (before + ZmqRoundTripUs(self, log, 2000)) / 2;
    report.Add(Figure::Measured("reference", "bare ZeroMQ round trip, around the next run", rr_here, "us"));
    if (r.failure.empty()) {
      std::vector<std::int64_t> both;
      for (std::size_t i = 0; i < r.write.size(); ++i) {
        both.push_back(r.write[i] + r.publish[i]);
      }
      report.Add(Cost("round trip", "WriteData + PublishData, 64 B sample", Median(both) / 1e3,
                      "2 bare ZeroMQ round trips", 2 * rr_here));
      report.Add(Cost("round trip", "WriteData (UpdateStatistics)", Median(r.write) / 1e3, "bare round trip",
                      rr_here));
      report.Add(Cost("round trip", "PublishData", Median(r.publish) / 1e3, "bare round trip", rr_here));
    } else {
      report.Add(Figure::Missing("round trip", "WriteData + PublishData, 64 B sample", "us", "failed: " + r.failure));
    }
  }

  // A subscriber at a second broker that imports the stream from the first.
  Broker importing(options, "broker-b");
  for (const std::size_t size : options.import_sizes) {
    StreamRun run;
    run.publish_broker = local.uri();
    run.subscribe_broker = importing.uri();
    run.remote = local.uri();
    run.stream = "import" + std::to_string(size);
    run.size = size;
    run.slots = options.slots;
    // Ahead of the importer by no more than the publishing broker surely queues for it, which would drop the
    // rest: ZeroMQ learns that a queue was read once half of it was, so half of it is what surely fits.
    run.window = std::min(options.slots, std::max(1, ImportQueueSamples(size) / 2));
    run.count = SamplesFor(size, options.scale / 2);
    run.brokers = {local.pid(), importing.pid()};
    const StreamResult r = bench.Run(run);
    report.Add(Throughput("import", ImportName(size), run, r, "bare ZeroMQ", references.BulkMBps(size)));
    if (r.failure.empty()) {
      report.Add(Cost("breakdown", ImportName(size) + ": PublishData", Median(r.publish) / 1e3, "bare round trip", rr));
      report.Add(Figure::Measured("breakdown", ImportName(size) + ": processor time of both brokers", r.cpu_brokers,
                                  "us"));
    }
  }

  // A camera of 4096 x 4096 16-bit images at 8 per second, which waits for nobody: its WriteData +
  // PublishData with its subscriber at the same broker and at a second broker that imports the stream, what
  // the import delivers, and the publishing broker's memory while the importing broker is stopped a while.
  if (options.Runs("import")) {
    AddCameraImportRows(options, bench, local, importing, report);
  }

  // A small sample in a ring sized for large ones, read back and forwarded by the publishing broker and
  // written by the importing one: its cost beside the same sample in a ring sized for it.
  if (options.Runs("import")) {
    std::vector<StreamResult> results;
    for (const std::size_t ring : {std::size_t{1} << 10, std::size_t{16} << 20}) {
      StreamRun run;
      run.publish_broker = local.uri();
      run.subscribe_broker = importing.uri();
      run.remote = local.uri();
      run.stream = "small" + std::to_string(ring);
      run.size = 1024;
      run.ring_size = ring;
      run.slots = options.slots;
      run.count = std::max(50, static_cast<int>(300 * options.scale));
      run.brokers = {local.pid(), importing.pid()};
      results.push_back(bench.Run(run));
    }
    const std::string name = "1 KiB sample in a 16 MiB ring, broker to broker: processor time of both brokers";
    if (results[0].failure.empty() && results[1].failure.empty()) {
      report.Add(Cost("import", name, results[1].cpu_brokers, "same in a 1 KiB ring", results[0].cpu_brokers));
    } else {
      report.Add(Figure::Missing("import", name, "us", "failed: " + results[0].failure + results[1].failure));
    }
  }

  // Two streams at one broker, one of them imported by the second broker: the other stream's rate beside
  // its rate without the import (forwarding one stream must not hold up the others).
  if (options.Runs("two streams")) {
    StreamRun run;
    run.publish_broker = run.subscribe_broker = local.uri();
    run.size = 4096;
    run.slots = options.slots;
    run.count = SamplesFor(run.size, options.scale);
    run.stream = "other_alone";
    const StreamResult alone = bench.Run(run);
    StreamResult beside;
    std::string failure = alone.failure;
    {
      ImportedLoad load(logger, local.uri(), importing.uri(), 4096, options.slots);
      run.stream = "other_beside";
      const int received_before = load.received;
      const std::int64_t start = NowNs();
      beside = bench.Run(run);
      const double seconds = static_cast<double>(NowNs() - start) / 1e9;
      if (load.failure.empty()) {
        report.Add(Figure::Measured("two streams", "imported stream meanwhile", (load.received - received_before) / seconds,
                                    "samples/s"));
      }
      failure += load.failure + beside.failure;
    }
    if (failure.empty() && alone.lost + beside.lost > 0) {
      failure = "lost " + std::to_string(alone.lost + beside.lost) + " samples";
    }
    const std::string name = "4 KiB to a local subscriber while another stream is imported";
    if (failure.empty()) {
      report.Add(Figure::Measured("two streams", name, run.count / beside.seconds, "samples/s",
                                  "same without the import", run.count / alone.seconds, "samples/s"));
    } else {
      report.Add(Figure::Missing("two streams", name, "samples/s", "failed: " + failure));
    }
  }
}

void AddDataPathUnavailable(const Options& options, const std::string& status, Report& report) {
  for (const std::size_t size : options.sizes) {
    for (const int subscribers : options.subscriber_counts) {
      for (const bool checksum : {false, true}) {
        report.Add(Figure::Missing("local", LocalName(size, subscribers, checksum), "MB/s", status));
      }
    }
  }
  for (const std::size_t size : options.large_sizes) {
    report.Add(Figure::Missing("local", LocalName(size, 1, false), "MB/s", status));
  }
  for (const char* name : {"WriteData -> callback", "WriteData -> end of ReadData"}) {
    report.Add(Figure::Missing("latency", name, "us", status));
  }
  report.Add(Figure::Missing("round trip", "WriteData + PublishData, 64 B sample", "us", status));
  for (const std::size_t size : options.import_sizes) {
    report.Add(Figure::Missing("import", ImportName(size), "MB/s", status));
  }
}

int RunSubscriberRole(int argc, char** argv) {
  const Arguments args(argc, argv);
  const int k = static_cast<int>(args.Number("index", 0));
  SharedProgress progress(args.Text("progress"), false);
  const std::unique_ptr<VyxLogger> own_logger = ProgramLogger();
  VyxLogger& logger = *own_logger;
  VyxDataSubscriber subscriber(&logger);
  const std::string remote = args.Text("remote") == "-" ? "" : args.Text("remote");
  if (subscriber.RegisterSubscriber(args.Text("broker"), args.Text("stream"), remote,
                                    static_cast<int>(args.Number("reading-ms", 0))) != 1) {
    std::fprintf(stderr, "subscriber %d: registration failed\n", k);
    return 3;
  }
  auto connection = subscriber.connect([&] {
    const std::int64_t callback = NowNs();
    std::unique_ptr<DataSample> sample(subscriber.ReadData());
    const std::int64_t read_end = NowNs();
    if (!sample) {
      ++progress->empty[k];
      return;
    }
    const int id = sample->sample_id;
    if (id >= 0 && id < kSamples) {
      progress->callback_ns[k][id] = callback;
      progress->read_ns[k][id] = read_end;
    }
    const int last = progress->last_id[k].load();
    if (last >= 0 && id <= last) {
      ++progress->backwards[k];
    }
    progress->last_id[k].store(std::max(last, id), std::memory_order_release);
  });
  progress->ready[k] = 1;
  // Seldom: the idle-subscriber figure counts this process's processor time, this loop's included.
  while (progress->stop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  connection.disconnect();
  subscriber.UnregisterSubscriber();
  return 0;
}

}  // namespace vyx::bench
