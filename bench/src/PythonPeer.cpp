// vyx-bench-peer: the C++ publisher and subscriber beside which bench/python_rows.py measures the Python
// ones, with the same protocol as the Python roles there.
//   --role publisher|subscriber --broker URI --stream S --size BYTES --count N --slots K --progress FILE
//   [--warmup W]   (publisher: the first W of the N samples come before "start")
// The progress file holds two int32: the id of the last sample the subscriber read (-1 before the first) and
// a ready flag the subscriber sets once registered. The publisher starts once the flag is set and never
// writes a sample a lap of the ring ahead of the subscriber, so nothing is lost. Output: the publisher prints
// "registered" once its stream is, and "start <ns>" before its first write, the subscriber
// "end <ns> <samples read>" after its last read (CLOCK_MONOTONIC, as Python's time.monotonic_ns()).
#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct ProgressFile {
  explicit ProgressFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
      throw std::runtime_error("cannot open " + path);
    }
    void* address = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (address == MAP_FAILED) {
      throw std::runtime_error("cannot map " + path);
    }
    words = static_cast<std::atomic<std::int32_t>*>(address);
  }
  ~ProgressFile() { ::munmap(words, 8); }
  std::atomic<std::int32_t>& last_id() { return words[0]; }
  std::atomic<std::int32_t>& ready() { return words[1]; }

  std::atomic<std::int32_t>* words;
};

int Publisher(const std::map<std::string, std::string>& a, ProgressFile& progress) {
  const int size = std::stoi(a.at("size"));
  const int count = std::stoi(a.at("count"));
  const int slots = std::stoi(a.at("slots"));
  const int warmup = a.count("warmup") != 0 ? std::stoi(a.at("warmup")) : 0;
  vyx::VyxDataPublisher publisher(nullptr);
  publisher.SetBufferSize(size, slots);
  if (publisher.RegisterPublisher(a.at("broker"), a.at("stream"), false) != 1) {
    std::printf("register failed\n");
    return 3;
  }
  std::printf("registered\n");
  std::fflush(stdout);
  const std::vector<unsigned char> data(static_cast<std::size_t>(size), 0x5a);
  const std::vector<unsigned char> meta(16, 1);
  const std::int64_t give_up = NowNs() + 60'000'000'000;
  while (progress.ready() == 0 && NowNs() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < count; ++i) {
    while (i - progress.last_id() > slots - 2 && NowNs() < give_up) {
      std::this_thread::yield();
    }
    if (i == warmup) {
      std::printf("start %lld\n", static_cast<long long>(NowNs()));
      std::fflush(stdout);
    }
    publisher.WriteData(i, data, meta);
    publisher.PublishData();
  }
  // Stays registered until the subscriber has read the last sample.
  while (progress.last_id() < count - 1 && NowNs() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  publisher.UnregisterPublisher();
  return 0;
}

int Subscriber(const std::map<std::string, std::string>& a, ProgressFile& progress) {
  const int count = std::stoi(a.at("count"));
  vyx::VyxDataSubscriber subscriber(nullptr);
  if (subscriber.RegisterSubscriber(a.at("broker"), a.at("stream"), "", 0) != 1) {
    std::printf("register failed\n");
    return 3;
  }
  std::atomic<int> read{0};
  std::atomic<std::int64_t> end{0};
  auto connection = subscriber.connect([&] {
    std::unique_ptr<vyx::DataSample> sample(subscriber.ReadData());
    if (sample) {
      progress.last_id() = sample->sample_id;
      if (++read == count) {
        end = NowNs();
      }
    }
  });
  progress.ready() = 1;
  const std::int64_t give_up = NowNs() + 120'000'000'000;
  while (read < count && NowNs() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  connection.disconnect();
  subscriber.UnregisterSubscriber();
  std::printf("end %lld %d\n", static_cast<long long>(end.load()), read.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) {
    a[std::string(argv[i]).substr(2)] = argv[i + 1];
  }
  try {
    ProgressFile progress(a.at("progress"));
    return a.at("role") == "publisher" ? Publisher(a, progress) : Subscriber(a, progress);
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    return 2;
  }
}
