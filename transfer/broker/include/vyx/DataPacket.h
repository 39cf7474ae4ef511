#pragma once

#include "vyx/DataSample.h"

#include <cstdint>
#include <string>

namespace vyx {

/// The broker's in-process copy of one ring slot, on its way to the brokers that import the stream.
struct DataPacket {
  std::string data_stream_identifier;
  unsigned int checksum = 0;
  int sample_length = 0;
  int64_t writer_index = 0;
  uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  DataSample sample{0, 0, 0};
};

}  // namespace vyx
