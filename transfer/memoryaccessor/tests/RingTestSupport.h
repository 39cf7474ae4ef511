#pragma once

#include "vyx/VyxLogger.h"
#include "vyx/VyxSharedRing.h"

#include <log4cplus/appender.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ringtest {

/// A ring built the way the broker builds it, under a name unique to this process; removed at the end.
class TestRing {
public:
  TestRing(int max_data_sample_size, int number_of_samples, const std::string& stream = "stream1");
  ~TestRing();
  TestRing(const TestRing&) = delete;
  TestRing& operator=(const TestRing&) = delete;

  /// Removes the segment and builds a new one under the same name.
  void Recreate();
  /// Removes the segment's name (mappings stay valid).
  void Remove();

  const std::string& name() const { return shm_id; }
  vyx::VyxCircularBuffer& ring();
  vyx::SharedWriterIndex& writer_index();
  vyx::DataPacketShared& slot(std::size_t i) { return ring()[i]; }

private:
  std::string shm_id;
  std::string stream;
  int max_data_sample_size;
  int number_of_samples;
  std::unique_ptr<vyx::ShmSegment> segment;
};

/// A logger whose events are kept for inspection.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  vyx::VyxLogger* logger() { return &vyx_logger; }
  /// Number of events at the log4cplus level whose message contains text.
  int Count(int level, const std::string& text);
  std::vector<std::string> Messages(int level);

private:
  vyx::VyxLogger vyx_logger;
  log4cplus::SharedAppenderPtr appender;
};

/// Polls until the condition holds or ten seconds have passed; returns the last result.
bool WaitUntil(const std::function<bool()>& condition);

/// Bytes with a pattern that depends on the seed and position.
std::vector<unsigned char> Pattern(std::size_t length, unsigned seed);

std::uint64_t NowMs();

}  // namespace ringtest
