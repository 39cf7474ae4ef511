/*
 * Test helpers for a shared-memory ring. TestRing creates a segment under a name unique to this
 * process and builds a ring in it. LogCapture keeps a logger's events so tests can count them, and
 * WaitUntil polls a condition. Pattern makes seeded bytes that WriteSample sends through an
 * accessor and HoldsWrittenBytes checks again on receipt. Take pulls one packet from an accessor,
 * and Collector gathers the packets its signal announces.
 */
#include "RingTestSupport.h"

#include "vyx/testing/CaptureAppender.h"

#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace ringtest {

namespace {

// Combined with the pid, this gives each TestRing in a process its own name. It is atomic so rings
// made on different threads never share a number.
std::atomic<int> ring_counter{0};

using vyx::testing::CaptureAppender;

}  // namespace

TestRing::TestRing(int max_data_sample_size, int number_of_samples, const std::string& stream)
    : shm_id("vyx-ringtest-" + std::to_string(::getpid()) + "-" + std::to_string(ring_counter++)),
      stream(stream), max_data_sample_size(max_data_sample_size), number_of_samples(number_of_samples) {
  boost::interprocess::shared_memory_object::remove(shm_id.c_str());
  Recreate();
}

TestRing::~TestRing() { Remove(); }

void TestRing::Recreate() {
  // The old mapping is released before its name is removed. CreateRingSegment uses create_only, so
  // it would throw if the name still existed.
  segment.reset();
  boost::interprocess::shared_memory_object::remove(shm_id.c_str());
  segment = vyx::CreateRingSegment(shm_id, max_data_sample_size, number_of_samples);
  vyx::BuildRing(*segment, stream, max_data_sample_size, number_of_samples);
}

void TestRing::Remove() { boost::interprocess::shared_memory_object::remove(shm_id.c_str()); }

vyx::VyxCircularBuffer& TestRing::ring() {
  // The result of find is dereferenced without a check. This relies on BuildRing having
  // constructed the object under this name.
  return *segment->find<vyx::VyxCircularBuffer>(vyx::kRingObjectName).first;
}

vyx::SharedWriterIndex& TestRing::writer_index() {
  return *segment->find<vyx::SharedWriterIndex>(vyx::kWriterIndexObjectName).first;
}

LogCapture::LogCapture() : vyx_logger("ringtest"), appender(new CaptureAppender) {
  log4cplus::Logger l = vyx_logger.get_logger();
  l.addAppender(appender);
}

LogCapture::~LogCapture() {
  log4cplus::Logger l = vyx_logger.get_logger();
  l.removeAppender(appender);
}

int LogCapture::Count(int level, const std::string& text) {
  int n = 0;
  for (const auto& m : Messages(level)) {
    n += m.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

std::vector<std::string> LogCapture::Messages(int level) {
  std::vector<std::string> out;
  // This cast holds only because the constructor stored a CaptureAppender in appender.
  for (const auto& e : static_cast<CaptureAppender&>(*appender).events()) {
    if (e.level == level) {
      out.push_back(e.message);
    }
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // One last check after the deadline, so a condition that came true during the final sleep
      // still counts.
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<unsigned char> Pattern(std::size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    // With seed 1, byte 0 is 7 and byte 1 is 138. The i >> 8 term shifts each 256-byte block, so
    // the pattern never repeats with period 256.
    bytes[i] = static_cast<unsigned char>((i * 131u + seed * 7u + (i >> 8)) & 0xFF);
  }
  return bytes;
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace ringtest

#include "AccessorTestSupport.h"

namespace ringtest {

Received Take(vyx::VyxMemoryAccessor& accessor) {
  Received r;
  vyx::DataSample* sample = nullptr;
  accessor.get_data_packet(&r.stream, &r.checksum, &r.sample_length, &r.writer_index, &r.timestamp, &sample);
  // r.sample takes ownership of the pointer. It stays null when get_data_packet hands out no
  // sample.
  r.sample.reset(sample);
  return r;
}

Collector::Collector(vyx::VyxMemoryAccessor& accessor, std::function<void(const Received&)> also)
    : accessor(accessor), also(std::move(also)) {
  connection = accessor.DataAvailableSignal().connect([this] {
    // The packet is taken outside the lock, so the mutex is held only for the push.
    Received r = Take(this->accessor);
    if (this->also) {
      this->also(r);
    }
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(std::move(r));
  });
}

Collector::~Collector() {
  // Reading stops before the connection is cut, because the handler uses this.
  accessor.StopReading();
  connection.disconnect();
}

std::size_t Collector::size() {
  std::lock_guard<std::mutex> lock(mutex);
  return received.size();
}

std::vector<Received> Collector::items() {
  std::lock_guard<std::mutex> lock(mutex);
  // Returns a copy, so callers can iterate without holding the lock.
  return received;
}

std::vector<int> Collector::ids() {
  std::vector<int> out;
  for (const auto& r : items()) {
    out.push_back(r.sample ? r.sample->sample_id : -1);
  }
  return out;
}

void WriteSample(vyx::VyxMemoryAccessor& writer, int sample_id, int length, int meta_length,
                 unsigned long timestamp, int writer_index) {
  const auto data = Pattern(static_cast<std::size_t>(length), static_cast<unsigned>(sample_id));
  // The metadata is seeded with the complement of the id, so it differs from the data bytes of the
  // same sample.
  const auto meta = Pattern(static_cast<std::size_t>(meta_length), ~static_cast<unsigned>(sample_id));
  writer.WriteData(writer_index, 2, sample_id, data.data(), length, meta.data(), meta_length, timestamp);
}

bool HoldsWrittenBytes(const Received& r, int length, int meta_length) {
  // Topic 2 is the value WriteSample always passes to WriteData.
  if (!r.sample || r.sample_length != length || r.sample->meta_data_length != meta_length ||
      r.sample->topic_id != 2) {
    return false;
  }
  const auto data = Pattern(static_cast<std::size_t>(length), static_cast<unsigned>(r.sample->sample_id));
  const auto meta = Pattern(static_cast<std::size_t>(meta_length), ~static_cast<unsigned>(r.sample->sample_id));
  return std::equal(data.begin(), data.end(), r.sample->data.begin()) &&
         std::equal(meta.begin(), meta.end(), r.sample->meta_data.begin());
}

}  // namespace ringtest
