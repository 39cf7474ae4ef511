#pragma once

// What every process that maps a stream's segment must agree on: the slot layout, the two named objects
// and how a ring is built. Everything here lives in shared memory and is position-independent (offset
// pointers only). The layout depends on the Boost version: the broker and every client are built from
// these definitions with the same Boost.

#include <boost/circular_buffer.hpp>
#include <boost/container/string.hpp>
#include <boost/container/vector.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vyx {

using ShmSegment = boost::interprocess::managed_shared_memory;
template <class T>
using ShmAllocator = boost::interprocess::allocator<T, ShmSegment::segment_manager>;
using ShmString = boost::container::basic_string<char, std::char_traits<char>, ShmAllocator<char>>;

/// The segment's allocator for a slot's byte areas: the same object as ShmAllocator (it adds no state), except
/// that a byte made by default-initialisation keeps what the memory holds. A new ring's areas are so made
/// without writing them (see FillRing).
template <class T>
class ShmAreaAllocator : public ShmAllocator<T> {
public:
  template <class U>
  struct rebind {
    using other = ShmAreaAllocator<U>;
  };
  explicit ShmAreaAllocator(ShmSegment::segment_manager* manager) : ShmAllocator<T>(manager) {}
  template <class U>
  ShmAreaAllocator(const ShmAllocator<U>& other) : ShmAllocator<T>(other) {}  // NOLINT: as the base converts

  using ShmAllocator<T>::construct;
  void construct(const typename ShmAllocator<T>::pointer& p, const boost::container::default_init_t&) {
    ::new (static_cast<void*>(boost::interprocess::ipcdetail::to_raw_pointer(p))) T;
  }
};
using ShmBytes = boost::container::vector<unsigned char, ShmAreaAllocator<unsigned char>>;

/// Size of every slot's metadata area.
inline constexpr int META_DATA_LENGTH = 1024;
/// Bytes added to the largest sample size per slot when a segment is sized.
inline constexpr int ADDITIONAL_SPACE = 1500;
/// Name of the ring in a segment.
inline constexpr const char* kRingObjectName = "vyxcb";
/// Name of the shared writer index in a segment.
inline constexpr const char* kWriterIndexObjectName = "WriterIndex";

/// The sample part of a slot. Both areas keep the size the ring was built with; the lengths tell how much
/// of each the current sample uses.
struct DataSampleShared {
  explicit DataSampleShared(const ShmAllocator<unsigned char>& allocator)
      : topic_id(0), meta_data_length(0), meta_data(allocator), sample_id(0), data(allocator) {}

  std::int32_t topic_id;
  std::int32_t meta_data_length;
  ShmBytes meta_data;
  std::int32_t sample_id;
  ShmBytes data;
};

/// One slot of the ring.
struct DataPacketShared {
  explicit DataPacketShared(const ShmAllocator<char>& allocator)
      : data_stream_identifier(allocator), checksum(0), sample_length(0), writer_index(-1), timestamp(0),
        sample(ShmAllocator<unsigned char>(allocator)) {}

  ShmString data_stream_identifier;
  std::uint32_t checksum;       // of the sample part; 0 = none
  std::int32_t sample_length;   // bytes in use at the start of the data area
  std::int64_t writer_index;    // index of this sample in the stream
  std::uint64_t timestamp;      // milliseconds since the Unix epoch, writer's clock
  DataSampleShared sample;
};

/// The ring "vyxcb": built full, then only overwritten in place, so element i is storage slot i.
using VyxCircularBuffer = boost::circular_buffer<DataPacketShared, ShmAllocator<DataPacketShared>>;
/// "WriterIndex": number of samples written since the ring was built.
using SharedWriterIndex = std::atomic<long>;

// The slot is a contract between separately built processes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(DataSampleShared) == 80);
static_assert(sizeof(DataPacketShared) == 136);
static_assert(offsetof(DataPacketShared, data_stream_identifier) == 0);
static_assert(offsetof(DataPacketShared, checksum) == 32);
static_assert(offsetof(DataPacketShared, sample_length) == 36);
static_assert(offsetof(DataPacketShared, writer_index) == 40);
static_assert(offsetof(DataPacketShared, timestamp) == 48);
static_assert(offsetof(DataPacketShared, sample) == 56);
static_assert(offsetof(DataSampleShared, topic_id) == 0);
static_assert(offsetof(DataSampleShared, meta_data_length) == 4);
static_assert(offsetof(DataSampleShared, meta_data) == 8);
static_assert(offsetof(DataSampleShared, sample_id) == 40);
static_assert(offsetof(DataSampleShared, data) == 48);
#pragma GCC diagnostic pop
static_assert(SharedWriterIndex::is_always_lock_free, "the writer index is shared between processes");

/// Size in bytes of a stream's segment: (largest sample + ADDITIONAL_SPACE) x (slots + 1).
std::uint64_t RingSegmentSize(int max_data_sample_size, int number_of_samples);

/// Creates a new segment sized by RingSegmentSize, with permissions 0664 whatever the umask.
/// Throws boost::interprocess::interprocess_exception (already_exists_error when the name is taken).
std::unique_ptr<ShmSegment> CreateRingSegment(const std::string& shm_id, int max_data_sample_size,
                                              int number_of_samples);

/// Constructs the empty ring "vyxcb" of the given capacity. Throws interprocess_exception when the name
/// exists or the segment has no room.
VyxCircularBuffer* ConstructRing(ShmSegment& segment, int number_of_samples);

/// Fills an empty ring completely with copies of the new-ring slot: the stream identifier, checksum 0,
/// sample_length = largest sample size, writer_index -1, timestamp 0, topic_id 0, meta_data_length 1024
/// and zeroed areas of 1024 and largest-sample-size bytes. Throws boost::interprocess::bad_alloc when the
/// segment is too small.
void FillRing(ShmSegment& segment, VyxCircularBuffer& ring, const std::string& data_stream_identifier,
              int max_data_sample_size);

/// Constructs "WriterIndex" with the value 0. Throws interprocess_exception when the name exists.
SharedWriterIndex* ConstructWriterIndex(ShmSegment& segment);

/// ConstructRing, FillRing and ConstructWriterIndex in one go.
void BuildRing(ShmSegment& segment, const std::string& data_stream_identifier, int max_data_sample_size,
               int number_of_samples);

}  // namespace vyx
