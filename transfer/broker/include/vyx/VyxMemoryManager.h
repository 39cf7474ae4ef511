#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vyx {

class VyxLogger;
class VyxMemoryAccessor;

namespace test_hooks {
/// Called while a new ring is made, once its segment exists and before its slots are in place.
extern std::atomic<void (*)()> ring_building;
}  // namespace test_hooks

/// The manager's own mapping of one segment (defined where the segment library is used).
struct ShmMapping;
struct ShmMappingDeleter {
  void operator()(ShmMapping* mapping) const;
};

/// One stream's segment as the memory manager holds it.
struct Shm {
  std::unique_ptr<ShmMapping, ShmMappingDeleter> segment;
  int max_data_sample_size = 0;
  int number_of_samples = 0;
  // Shared with a forwarding in progress, which may outlive the record by the rest of its pass.
  std::shared_ptr<VyxMemoryAccessor> memory_accessor;
};

/// Creates, lends and removes the shared-memory segment of every stream of one broker: one segment per
/// stream, named "vyx-" + port + "_" + stream, holding the ring "vyxcb" and the shared "WriterIndex".
/// The manager owns the broker's ring accessor of each segment; a lent accessor stays valid until
/// DeleteSharedMemory of its stream, a shared one as long as its holder keeps it.
///
/// Thread safety: every operation may be called from any thread; shm_mutex guards shared_memory and
/// left_over and is the innermost lock of the broker (the manager never calls out while holding it).
class VyxMemoryManager {
public:
  VyxMemoryManager(VyxLogger* logger, std::string port);
  /// Leaves segments and accessors alone: the connection manager deletes what it still needs to delete
  /// before the broker deletes the memory manager.
  virtual ~VyxMemoryManager();

  VyxMemoryManager(const VyxMemoryManager&) = delete;
  VyxMemoryManager& operator=(const VyxMemoryManager&) = delete;

  void Init(VyxLogger* logger, std::string port);

  std::string get_shm_id(std::string data_stream_identifier) const;
  std::string get_shm_full_path(std::string data_stream_identifier) const;
  bool CheckIfShmExists(std::string data_stream_identifier);
  int get_max_data_sample_size(std::string data_stream_identifier);
  int get_number_of_samples(std::string data_stream_identifier);
  VyxMemoryAccessor* get_memory_accessor(std::string data_stream_identifier);
  /// The accessor with a share of its ownership, for work done without the registry's locks.
  std::shared_ptr<VyxMemoryAccessor> share_memory_accessor(const std::string& data_stream_identifier);

  /// 1 success, -1 invalid arguments or failure, -2 not enough free shared memory, -4 the name is taken.
  int CreateSharedMemory(std::string data_stream_identifier, int max_data_sample_size, int number_of_samples);
  /// Removes the segment and its record; true when there was a segment to remove.
  bool DeleteSharedMemory(std::string data_stream_identifier);

  /// Whether segments of this manager's naming, left behind by an earlier broker of the port (found when the
  /// manager was made), wait to be reclaimed: a creation for their stream takes them over or replaces them.
  bool HasLeftOverSegments();
  /// Removes the segments left behind that no creation has claimed; one whose claim fails afterwards is
  /// removed when that creation fails.
  void RemoveLeftOverSegments();

  /// Free bytes of the shared-memory file system, 0 when they cannot be measured.
  uint64_t GetAvailableSpace();
  int GetMaxPossibleBufferSize(int max_data_sample_size);
  bool CheckSpaceAvailability(int max_data_sample_size, int number_of_samples);

  /// Segment size for a stream: (max_data_sample_size + 1500) x (number_of_samples + 1) bytes.
  static uint64_t SegmentSize(int max_data_sample_size, int number_of_samples);
  /// Slots that fit into free_bytes for that sample size (never negative, at most INT32_MAX).
  static int MaxBufferSizeFor(uint64_t free_bytes, int max_data_sample_size);

private:
  /// CreateSharedMemory once a segment left behind for the stream is claimed.
  int CreateClaimed(const std::string& data_stream_identifier, int max_data_sample_size, int number_of_samples);
  int CreateNewSharedMemory(const std::string& data_stream_identifier, int max_data_sample_size,
                            int number_of_samples, const std::string& shm_id);
  int CreateCircularBuffer(ShmMapping& segment, const std::string& data_stream_identifier,
                           int max_data_sample_size, int number_of_samples, const std::string& shm_id);
  /// Removes the name of a segment that failed while it was made.
  void Discard(const std::string& shm_id);
  int TakeOver(const std::string& data_stream_identifier, int max_data_sample_size, int number_of_samples,
               const std::string& shm_id);
  void ReleaseRecordLocked(const std::string& data_stream_identifier);
  std::shared_ptr<VyxMemoryAccessor> NewAccessor(const std::string& shm_id,
                                                 const std::string& data_stream_identifier,
                                                 int max_data_sample_size);

  /// Finds the segments of this manager's naming and of this process's user under the shared-memory folder.
  void FindLeftOverSegments();
  /// A failed creation gives up its claim of a segment left behind: it waits again to be reclaimed, or goes
  /// at once when the time to reclaim it is over.
  void ReturnLeftOver(const std::string& data_stream_identifier);

  std::map<std::string, Shm> shared_memory;
  std::set<std::string> left_over;  // streams whose segment was left behind and not yet claimed; shm_mutex
  std::set<std::string> creating;   // streams whose segment is being made (without shm_mutex); shm_mutex
  bool left_over_removed = false;   // RemoveLeftOverSegments ran; shm_mutex
  std::mutex shm_mutex;
  std::mutex reserve_mutex;  // held while a new segment's room is reserved, never with shm_mutex
  std::string port;
  VyxLogger* logger;
  const std::string shm_folder = "/dev/shm";
  const int shm_permissions = 0664;
  const int not_found_code = 7;
};

}  // namespace vyx
