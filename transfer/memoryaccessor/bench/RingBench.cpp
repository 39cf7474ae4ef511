// Throughput of the ring's write and read paths beside plain memcpy of the same bytes, and of its CRC beside
// zlib's, measured in one run so that the ratios compare like with like on this machine.

#include "vyx/VyxCrc32.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"

#include <zlib.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double GiBps(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / (1 << 30); }

// A ring made the way the broker makes it, removed at the end.
struct BenchRing {
  std::string name;
  std::unique_ptr<vyx::ShmSegment> segment;
  BenchRing(int max, int slots) : name("vyx-bench-" + std::to_string(::getpid())) {
    boost::interprocess::shared_memory_object::remove(name.c_str());
    segment = vyx::CreateRingSegment(name, max, slots);
    vyx::BuildRing(*segment, "bench", max, slots);
  }
  ~BenchRing() { boost::interprocess::shared_memory_object::remove(name.c_str()); }
};

double MemcpyGiBps(const std::vector<unsigned char>& source, int repeats) {
  std::vector<std::vector<unsigned char>> targets(4, std::vector<unsigned char>(source.size()));
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    std::memcpy(targets[i % 4].data(), source.data(), source.size());
  }
  const double s = Seconds(Clock::now() - start);
  volatile unsigned char sink = targets[0][source.size() / 2];
  (void)sink;
  return GiBps(source.size() * repeats, s);
}

void BenchSize(int size, bool checksum) {
  const int repeats = std::max(20, static_cast<int>((512ull << 20) / static_cast<unsigned>(size)));
  const std::vector<unsigned char> data(static_cast<std::size_t>(size), 0x5A);
  const std::vector<unsigned char> meta(100, 0x11);
  BenchRing ring(size, 4);
  vyx::VyxMemoryAccessor writer(ring.name, "bench", nullptr, 0, 10);
  writer.SetSizeConstraints(size, 1500);
  writer.set_compute_checksum(checksum);

  // One lap first: the first touch of each page of a fresh mapping is a page fault, paid once per process.
  for (int i = 0; i < 4; ++i) {
    writer.WriteData(-1, 0, i, data.data(), size, meta.data(), 100, 0);
  }
  auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    writer.WriteData(-1, 0, i, data.data(), size, meta.data(), 100, 0);
  }
  const double write = GiBps(static_cast<std::size_t>(size) * repeats, Seconds(Clock::now() - start));

  // Reads run in the data-available handler, as in a subscriber; only the get_data_packet calls are timed.
  vyx::VyxMemoryAccessor reader(ring.name, "bench", nullptr, 0, 0);
  std::atomic<int> handled{0};
  Clock::duration reading{};
  auto connection = reader.DataAvailableSignal().connect([&] {
    std::string stream;
    unsigned int sum;
    int length;
    long index;
    unsigned long stamp;
    vyx::DataSample* sample = nullptr;
    const auto t = Clock::now();
    reader.get_data_packet(&stream, &sum, &length, &index, &stamp, &sample);
    reading += Clock::now() - t;
    delete sample;
    ++handled;
  });
  reader.StartReading();
  const int reads = std::min(repeats, 2000);
  const int base = handled;  // Reset announces the newest sample once
  while (handled == base && reader.get_number_of_unread_elements() > 0) {
  }
  const int first = handled;
  for (int i = 0; i < 4; ++i) {  // a lap to fault in this process's mapping
    reader.NewData();
    while (handled < first + i + 1) {
    }
  }
  reading = {};
  const int warm = handled;
  for (int i = 0; i < reads; ++i) {
    reader.NewData();
    while (handled < warm + i + 1) {
    }
  }
  reader.StopReading();
  connection.disconnect();
  const double read = GiBps(static_cast<std::size_t>(size) * reads, Seconds(reading));
  const double copy = MemcpyGiBps(data, repeats);
  std::printf("%9d %-8s  WriteData %7.2f GiB/s (%.2f x memcpy)   get_data_packet %7.2f GiB/s (%.2f x memcpy)"
              "   memcpy %7.2f GiB/s\n",
              size, checksum ? "checksum" : "plain", write, write / copy, read, read / copy, copy);
}

void BenchCrc(std::size_t size) {
  std::vector<unsigned char> buffer(size);
  for (std::size_t i = 0; i < size; ++i) {
    buffer[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  }
  const int repeats = static_cast<int>((512u << 20) / size);
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    a = crc32_16bytes_prefetch(buffer.data(), size);
  }
  const double ours = GiBps(size * repeats, Seconds(Clock::now() - start));
  start = Clock::now();
  for (int i = 0; i < repeats; ++i) {
    b = static_cast<std::uint32_t>(crc32(0xFFFFFFFFul, buffer.data(), static_cast<uInt>(size)));
  }
  const double zlib = GiBps(size * repeats, Seconds(Clock::now() - start));
  std::printf("CRC-32 over %2zu MiB: crc32_16bytes_prefetch %.2f GiB/s, zlib crc32 %.2f GiB/s, ratio %.2f%s\n",
              size >> 20, ours, zlib, ours / zlib, a == b ? "" : "  (RESULTS DIFFER)");
}

}  // namespace

int main() {
  for (int size : {1 << 10, 1 << 20, 16 << 20}) {
    for (bool checksum : {false, true}) {
      BenchSize(size, checksum);
    }
  }
  for (std::size_t size : {4u << 20, 16u << 20}) {  // 4 MiB: a typical image sample
    BenchCrc(size);
  }
  return 0;
}
