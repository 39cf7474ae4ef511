#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vyx {

class SampleBufferStore;

/// A sample copied out of a ring for one reader (a plain heap object; whoever receives it owns it).
/// The two vectors hold the slot's whole areas, not only the lengths in use.
///
/// A copy made by a reader hands the storage of `data` back to that reader when it is deleted (as long as
/// the reader lives), and the reader's next copy goes into it: storage the process already uses costs a
/// copy, where fresh storage of a large sample costs a page fault per page on top.
struct DataSample {
  /// Zero-filled areas of the given sizes, `data_length` as given; a negative size throws
  /// std::length_error.
  DataSample(int sample_id, int meta_data_length, int data_length);
  DataSample(const DataSample&) = default;
  DataSample(DataSample&&) noexcept = default;
  DataSample& operator=(const DataSample&) = default;
  DataSample& operator=(DataSample&&) noexcept = default;
  ~DataSample();

  std::int32_t topic_id;
  std::int32_t meta_data_length;
  std::vector<unsigned char> meta_data;
  std::int32_t sample_id;
  std::vector<unsigned char> data;
  /// Bytes at the start of `data` that belong to the sample: its length as written into the ring.
  std::int32_t data_length;

private:
  friend class VyxMemoryAccessor;
  friend void KeepDataPrefix(DataSample& sample, std::size_t length);
  /// The reader whose storage `data` came from; none for a sample made by the constructor.
  std::weak_ptr<SampleBufferStore> data_store;
};

/// Keeps the first `length` bytes of the sample's data. Where that leaves most of its storage unused, the
/// bytes move to storage of their own and the large storage goes back to the reader the sample came from.
void KeepDataPrefix(DataSample& sample, std::size_t length);

}  // namespace vyx
