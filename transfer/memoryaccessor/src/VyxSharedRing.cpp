#include "vyx/VyxSharedRing.h"

#include <boost/container/throw_exception.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>

namespace vyx {

namespace {
constexpr int kSegmentPermissions = 0664;
}

std::uint64_t RingSegmentSize(int max_data_sample_size, int number_of_samples) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(max_data_sample_size) + ADDITIONAL_SPACE) *
         static_cast<std::uint64_t>(static_cast<std::int64_t>(number_of_samples) + 1);
}

std::unique_ptr<ShmSegment> CreateRingSegment(const std::string& shm_id, int max_data_sample_size,
                                              int number_of_samples) {
  // Boost sets the mode with fchmod after creating the object, so the umask does not narrow it.
  return std::make_unique<ShmSegment>(boost::interprocess::create_only, shm_id.c_str(),
                                      RingSegmentSize(max_data_sample_size, number_of_samples), nullptr,
                                      boost::interprocess::permissions(kSegmentPermissions));
}

VyxCircularBuffer* ConstructRing(ShmSegment& segment, int number_of_samples) {
  const ShmAllocator<DataPacketShared> allocator(segment.get_segment_manager());
  return segment.construct<VyxCircularBuffer>(kRingObjectName)(
      static_cast<VyxCircularBuffer::capacity_type>(number_of_samples), allocator);
}

void FillRing(ShmSegment& segment, VyxCircularBuffer& ring, const std::string& data_stream_identifier,
              int max_data_sample_size) {
  // Each slot is made in place from its own allocations, none written beyond the allocator's own words: a
  // new segment reads as zeros and the segment's allocator clears what it keeps in a block before handing
  // it out, so memory handed out for the first time holds zeros. Nothing is freed while a ring is built
  // (no prototype, no copies), so every area is such memory. A ring of many large slots then costs no pass
  // over its bytes: the segment's creation has reserved them already.
  const ShmAllocator<char> allocator(segment.get_segment_manager());
  try {
    while (!ring.full()) {
      DataPacketShared slot{allocator};
      slot.data_stream_identifier.assign(data_stream_identifier.data(), data_stream_identifier.size());
      slot.checksum = 0;
      slot.sample_length = max_data_sample_size;
      slot.writer_index = -1;
      slot.timestamp = 0;
      slot.sample.topic_id = 0;
      slot.sample.meta_data_length = META_DATA_LENGTH;
      slot.sample.sample_id = 0;
      slot.sample.meta_data.reserve(META_DATA_LENGTH);
      slot.sample.meta_data.resize(META_DATA_LENGTH, boost::container::default_init);
      slot.sample.data.reserve(static_cast<std::size_t>(max_data_sample_size));
      slot.sample.data.resize(static_cast<std::size_t>(max_data_sample_size), boost::container::default_init);
      ring.push_back(std::move(slot));  // the containers move their storage; nothing is copied or freed
    }
  } catch (const boost::container::length_error&) {
    // The segment's allocator reports its free space as max_size(): an area larger than that is the
    // same shortage as a failed allocation.
    throw boost::interprocess::bad_alloc();
  }
}

SharedWriterIndex* ConstructWriterIndex(ShmSegment& segment) {
  return segment.construct<SharedWriterIndex>(kWriterIndexObjectName)(0);
}

void BuildRing(ShmSegment& segment, const std::string& data_stream_identifier, int max_data_sample_size,
               int number_of_samples) {
  VyxCircularBuffer* ring = ConstructRing(segment, number_of_samples);
  FillRing(segment, *ring, data_stream_identifier, max_data_sample_size);
  ConstructWriterIndex(segment);
}

}  // namespace vyx
