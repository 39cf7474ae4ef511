#pragma once

#include "vyx/VyxMemoryAccessor.h"

#include "RingTestSupport.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ringtest {

/// What one get_data_packet call handed out.
struct Received {
  std::string stream;
  unsigned int checksum = 0;
  int sample_length = -2;
  long writer_index = -2;
  unsigned long timestamp = 0;
  std::shared_ptr<vyx::DataSample> sample;  // null when dropped
};

Received Take(vyx::VyxMemoryAccessor& accessor);

/// Connects a handler that takes every announced sample; stops the reader before it goes away.
class Collector {
public:
  explicit Collector(vyx::VyxMemoryAccessor& accessor, std::function<void(const Received&)> also = {});
  ~Collector();
  std::size_t size();
  std::vector<Received> items();
  /// Sample ids in order of delivery, -1 for a dropped sample.
  std::vector<int> ids();

private:
  vyx::VyxMemoryAccessor& accessor;
  std::function<void(const Received&)> also;
  std::mutex mutex;
  std::vector<Received> received;
  boost::signals2::connection connection;
};

/// Writes a sample whose data is Pattern(length, sample_id) and whose metadata is Pattern(meta, ~sample_id).
void WriteSample(vyx::VyxMemoryAccessor& writer, int sample_id, int length, int meta_length = 16,
                 unsigned long timestamp = NowMs(), int writer_index = -1);

/// Whether a received sample carries exactly what WriteSample wrote for that id.
bool HoldsWrittenBytes(const Received& r, int length, int meta_length = 16);

}  // namespace ringtest
