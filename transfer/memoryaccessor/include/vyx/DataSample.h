#pragma once

#include <cstdint>
#include <vector>

namespace vyx {

/// A sample copied out of a ring for one reader (a plain heap object; whoever receives it owns it).
/// The two vectors hold the slot's whole areas, not only the lengths in use.
struct DataSample {
  /// Zero-filled areas of the given sizes, `data_length` as given; a negative size throws
  /// std::length_error.
  DataSample(int sample_id, int meta_data_length, int data_length);

  std::int32_t topic_id;
  std::int32_t meta_data_length;
  std::vector<unsigned char> meta_data;
  std::int32_t sample_id;
  std::vector<unsigned char> data;
  /// Bytes at the start of `data` that belong to the sample: its length as written into the ring.
  std::int32_t data_length;
};

}  // namespace vyx
