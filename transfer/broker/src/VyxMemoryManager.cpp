#include "vyx/VyxMemoryManager.h"

#include "BrokerSupport.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSegmentCheck.h"
#include "vyx/VyxSharedRing.h"
#include "vyx/VyxStreamIdentifier.h"

#include <boost/interprocess/errors.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace bip = boost::interprocess;

namespace vyx {

namespace test_hooks {
std::atomic<void (*)()> ring_building{nullptr};
}  // namespace test_hooks

using namespace brokersupport;

struct ShmMapping {
  std::unique_ptr<ShmSegment> memory;
};

void ShmMappingDeleter::operator()(ShmMapping* mapping) const { delete mapping; }

namespace {

constexpr int already_exists_code = bip::already_exists_error;

std::string ExceptionLine(const bip::interprocess_exception& e) {
  return "VyxMemoryManager: An exception occurred. Exception Error Code " + std::to_string(e.get_error_code()) +
         ": " + e.what();
}

// Whether a segment holds exactly the ring a stream asks for: capacity, fill and both areas of every slot.
bool RingMatches(ShmSegment& segment, int max_data_sample_size, int number_of_samples) {
  VyxCircularBuffer* ring = segment.find<VyxCircularBuffer>(kRingObjectName).first;
  SharedWriterIndex* writer_index = segment.find<SharedWriterIndex>(kWriterIndexObjectName).first;
  if (ring == nullptr || writer_index == nullptr) {
    return false;
  }
  if (ring->capacity() != static_cast<std::size_t>(number_of_samples) || ring->size() != ring->capacity()) {
    return false;
  }
  for (const DataPacketShared& slot : *ring) {
    if (slot.sample.data.size() != static_cast<std::size_t>(max_data_sample_size) ||
        slot.sample.meta_data.size() != static_cast<std::size_t>(META_DATA_LENGTH)) {
      return false;
    }
  }
  return true;
}

}  // namespace

VyxMemoryManager::VyxMemoryManager(VyxLogger* logger_, std::string port_) : logger(nullptr) {
  Init(logger_, std::move(port_));
  FindLeftOverSegments();
}

void VyxMemoryManager::FindLeftOverSegments() {
  const std::string prefix = get_shm_id("");
  std::error_code error;
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(shm_folder, error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (name.rfind(prefix, 0) != 0 || !IsValidStreamIdentifier(name.substr(prefix.size())) ||
        ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    Log(logger, INFO, "VyxMemoryManager: Shared memory left behind: " + name);
    found.insert(name.substr(prefix.size()));
  }
  std::lock_guard<std::mutex> lock(shm_mutex);
  left_over = std::move(found);
}

bool VyxMemoryManager::HasLeftOverSegments() {
  std::lock_guard<std::mutex> lock(shm_mutex);
  return !left_over.empty();
}

void VyxMemoryManager::RemoveLeftOverSegments() {
  std::lock_guard<std::mutex> lock(shm_mutex);
  for (const std::string& stream : left_over) {
    if (shared_memory.count(stream) == 0 && bip::shared_memory_object::remove(get_shm_id(stream).c_str())) {
      Log(logger, INFO, "VyxMemoryManager: Shared memory left behind removed: " + get_shm_id(stream));
    }
  }
  left_over.clear();
  left_over_removed = true;
}

void VyxMemoryManager::ReturnLeftOver(const std::string& stream) {
  std::lock_guard<std::mutex> lock(shm_mutex);
  if (shared_memory.count(stream) != 0) {
    return;
  }
  if (!left_over_removed) {
    left_over.insert(stream);
  } else if (bip::shared_memory_object::remove(get_shm_id(stream).c_str())) {
    Log(logger, INFO, "VyxMemoryManager: Shared memory left behind removed: " + get_shm_id(stream));
  }
}

VyxMemoryManager::~VyxMemoryManager() {
  // Records are dropped without unmapping their segments or deleting their accessors.
  for (auto& [stream, record] : shared_memory) {
    (void)record.segment.release();
    // Left alive on purpose, as the segment is left mapped.
    (void)new std::shared_ptr<VyxMemoryAccessor>(std::move(record.memory_accessor));
  }
}

void VyxMemoryManager::Init(VyxLogger* logger_, std::string port_) {
  logger = logger_;
  port = std::move(port_);
}

std::string VyxMemoryManager::get_shm_id(std::string data_stream_identifier) const {
  return "vyx-" + port + "_" + data_stream_identifier;
}

std::string VyxMemoryManager::get_shm_full_path(std::string data_stream_identifier) const {
  return shm_folder + "/" + get_shm_id(data_stream_identifier);
}

bool VyxMemoryManager::CheckIfShmExists(std::string data_stream_identifier) {
  std::lock_guard<std::mutex> lock(shm_mutex);
  return shared_memory.count(data_stream_identifier) != 0;
}

int VyxMemoryManager::get_max_data_sample_size(std::string data_stream_identifier) {
  std::lock_guard<std::mutex> lock(shm_mutex);
  auto it = shared_memory.find(data_stream_identifier);
  return it == shared_memory.end() ? -1 : it->second.max_data_sample_size;
}

int VyxMemoryManager::get_number_of_samples(std::string data_stream_identifier) {
  std::lock_guard<std::mutex> lock(shm_mutex);
  auto it = shared_memory.find(data_stream_identifier);
  return it == shared_memory.end() ? -1 : it->second.number_of_samples;
}

VyxMemoryAccessor* VyxMemoryManager::get_memory_accessor(std::string data_stream_identifier) {
  return share_memory_accessor(std::move(data_stream_identifier)).get();
}

std::shared_ptr<VyxMemoryAccessor> VyxMemoryManager::share_memory_accessor(const std::string& data_stream_identifier) {
  std::lock_guard<std::mutex> lock(shm_mutex);
  auto it = shared_memory.find(data_stream_identifier);
  return it == shared_memory.end() ? nullptr : it->second.memory_accessor;
}

uint64_t VyxMemoryManager::SegmentSize(int max_data_sample_size, int number_of_samples) {
  return RingSegmentSize(max_data_sample_size, number_of_samples);
}

int VyxMemoryManager::MaxBufferSizeFor(uint64_t free_bytes, int max_data_sample_size) {
  // A sample size below 1 is no segment anyone can create; it must not divide by zero or wrap.
  if (max_data_sample_size < 1) {
    return 0;
  }
  uint64_t q = free_bytes / (static_cast<uint64_t>(max_data_sample_size) + ADDITIONAL_SPACE);
  if (q < 1) {
    return 0;
  }
  return q - 1 > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(q - 1);
}

uint64_t VyxMemoryManager::GetAvailableSpace() {
  // The same figure as df's "Available" column of the file system, in whole 1024-byte blocks.
  struct statvfs vfs {};
  if (::statvfs(shm_folder.c_str(), &vfs) != 0) {
    Log(logger, WARN, "VyxMemoryManager: Unable to read available space on " + shm_folder);
    return 0;
  }
  uint64_t bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return bytes / 1024 * 1024;
}

int VyxMemoryManager::GetMaxPossibleBufferSize(int max_data_sample_size) {
  if (max_data_sample_size < 1) {
    return 0;
  }
  return MaxBufferSizeFor(GetAvailableSpace(), max_data_sample_size);
}

bool VyxMemoryManager::CheckSpaceAvailability(int max_data_sample_size, int number_of_samples) {
  return GetMaxPossibleBufferSize(max_data_sample_size) >= number_of_samples;
}

std::shared_ptr<VyxMemoryAccessor> VyxMemoryManager::NewAccessor(const std::string& shm_id,
                                                                 const std::string& stream,
                                                                 int max_data_sample_size) {
  // The broker reads a ring only to forward its samples: reading every page of a deep ring when it is made
  // would take seconds of a registration. Its reader announces every sample at once (a period of 0): the
  // stream's forwarder runs apart from the publisher, and a period would cap what importing brokers get
  // (100 samples/s at 10 ms) while the publisher writes faster.
  auto accessor = std::make_shared<VyxMemoryAccessor>();
  accessor->set_touch_pages_on_open(false);
  accessor->Init(shm_id, stream, logger, 0, 0);
  accessor->SetSizeConstraints(max_data_sample_size, ADDITIONAL_SPACE);
  return accessor;
}

int VyxMemoryManager::TakeOver(const std::string& stream, int max_data_sample_size, int number_of_samples,
                               const std::string& shm_id) {
  // Looked at before it is mapped: mapping an empty or unfinished object waits for minutes. Only an object
  // of ours with the size and header of a finished segment is opened; anything else is made anew (or, when
  // another user holds the name, refused by the creation).
  switch (CheckSegmentObject(shm_id, RingSegmentSize(max_data_sample_size, number_of_samples))) {
    case SegmentState::Missing:
      Log(logger, DEBUG, "VyxMemoryManager: Shared memory does not exist.");
      return 0;
    case SegmentState::Usable:
      break;
    case SegmentState::Foreign:
    case SegmentState::Unusable:
      Log(logger, WARN, "VyxMemoryManager: Existing shared memory " + shm_id + " does not fit, creating it anew");
      return 0;
  }
  std::unique_ptr<ShmMapping, ShmMappingDeleter> segment(new ShmMapping);
  try {
    segment->memory = std::make_unique<ShmSegment>(bip::open_only, shm_id.c_str());
  } catch (const bip::interprocess_exception&) {
    Log(logger, WARN, "VyxMemoryManager: Existing shared memory " + shm_id + " cannot be opened, creating it anew");
    return 0;
  }
  // A segment left behind is used only when it holds exactly the ring now asked for; anything else is made
  // anew, so that no writer copies beyond the areas of a ring built for other sizes.
  if (!RingMatches(*segment->memory, max_data_sample_size, number_of_samples)) {
    Log(logger, WARN, "VyxMemoryManager: Existing shared memory " + shm_id + " does not fit, creating it anew");
    return 0;
  }
  std::lock_guard<std::mutex> lock(shm_mutex);
  Shm& record = shared_memory[stream];
  record.segment = std::move(segment);
  record.max_data_sample_size = max_data_sample_size;
  record.number_of_samples = number_of_samples;
  record.memory_accessor = NewAccessor(shm_id, stream, max_data_sample_size);
  return 1;
}

int VyxMemoryManager::CreateSharedMemory(std::string stream, int max_data_sample_size, int number_of_samples) {
  bool claimed = false;
  {
    // Claimed before anything else: a segment left behind is no longer removed while it is taken over.
    std::lock_guard<std::mutex> lock(shm_mutex);
    claimed = left_over.erase(stream) != 0;
  }
  const int rc = CreateClaimed(stream, max_data_sample_size, number_of_samples);
  if (rc != 1 && claimed) {
    // Refused (no room, wrong sizes): nobody holds the segment.
    ReturnLeftOver(stream);
  }
  return rc;
}

int VyxMemoryManager::CreateClaimed(const std::string& stream, int max_data_sample_size, int number_of_samples) {
  const std::string shm_id = get_shm_id(stream);
  if (max_data_sample_size < 1 || number_of_samples < 1) {
    Log(logger, WARN, "VyxMemoryManager: max_data_sample_size < 1 || number_of_samples < 1");
    return -1;
  }
  if (CheckIfShmExists(stream)) {
    // Callers delete a stream's segment before they create it again; never map a second one under a record.
    Log(logger, WARN, "VyxMemoryManager: Shared memory of this stream is already held");
    return -1;
  }
  if (TakeOver(stream, max_data_sample_size, number_of_samples, shm_id) == 1) {
    return 1;
  }
  Log(logger, INFO,
      "VyxMemoryManager: Try to create shared memory for " + std::to_string(number_of_samples) +
          " data samples of maximum size " + std::to_string(max_data_sample_size));
  if (!CheckSpaceAvailability(max_data_sample_size, number_of_samples)) {
    Log(logger, ERROR, "VyxMemoryManager: Unable to create shared memory! Not enough memory available.");
    return -2;
  }
  return CreateNewSharedMemory(stream, max_data_sample_size, number_of_samples, shm_id);
}

int VyxMemoryManager::CreateNewSharedMemory(const std::string& stream, int max_data_sample_size,
                                            int number_of_samples, const std::string& shm_id) {
  // The segment is made and filled without shm_mutex: a deep ring takes a while to reserve, and the other
  // streams' queries must not wait for it. Only one creation of a stream runs at a time, and its segment is
  // nobody's to remove until its record is in place.
  {
    std::lock_guard<std::mutex> lock(shm_mutex);
    if (shared_memory.count(stream) != 0 || !creating.insert(stream).second) {
      Log(logger, WARN, "VyxMemoryManager: Shared memory of this stream is already being created");
      return -1;
    }
  }
  struct CreationEnd {
    VyxMemoryManager& manager;
    const std::string& stream;
    ~CreationEnd() {
      std::lock_guard<std::mutex> lock(manager.shm_mutex);
      manager.creating.erase(stream);
    }
  } creation_end{*this, stream};

  bip::shared_memory_object::remove(shm_id.c_str());
  std::unique_ptr<ShmMapping, ShmMappingDeleter> segment(new ShmMapping);
  try {
    // One reservation at a time: deep rings reserved side by side on a nearly full folder would each get part
    // of the room and all fail, where one of them fits.
    std::lock_guard<std::mutex> reserving(reserve_mutex);
    segment->memory = CreateRingSegment(shm_id, max_data_sample_size, number_of_samples);
  } catch (const bip::interprocess_exception& e) {
    Log(logger, ERROR, ExceptionLine(e));
    Log(logger, ERROR, "VyxMemoryManager: Error creating managed shared memory!");
    if (e.get_error_code() == already_exists_code) {
      return -4;  // the name is someone else's
    }
    // The name is this creation's own (an earlier one was removed above): nothing half made stays behind.
    bip::shared_memory_object::remove(shm_id.c_str());
    return e.get_error_code() == bip::out_of_space_error ? -2 : -1;
  }
  int rc = CreateCircularBuffer(*segment, stream, max_data_sample_size, number_of_samples, shm_id);
  if (rc != 1) {
    return rc;
  }
  try {
    ConstructWriterIndex(*segment->memory);
  } catch (const bip::interprocess_exception& e) {
    Log(logger, ERROR, ExceptionLine(e));
    Log(logger, ERROR, "VyxMemoryManager: Error creating writer index!");
    Discard(shm_id);
    return -1;
  }
  std::shared_ptr<VyxMemoryAccessor> accessor = NewAccessor(shm_id, stream, max_data_sample_size);
  {
    std::lock_guard<std::mutex> lock(shm_mutex);
    Shm& record = shared_memory[stream];
    record.segment = std::move(segment);
    record.max_data_sample_size = max_data_sample_size;
    record.number_of_samples = number_of_samples;
    record.memory_accessor = std::move(accessor);
  }
  Log(logger, INFO, "VyxMemoryManager: Shared memory created");
  return 1;
}

int VyxMemoryManager::CreateCircularBuffer(ShmMapping& mapping, const std::string& stream, int max_data_sample_size,
                                           int number_of_samples, const std::string& shm_id) {
  ShmSegment& segment = *mapping.memory;
  VyxCircularBuffer* ring = nullptr;
  try {
    ring = ConstructRing(segment, number_of_samples);
  } catch (const bip::interprocess_exception& e) {
    Log(logger, ERROR, ExceptionLine(e));
    Log(logger, ERROR, "VyxMemoryManager: Error creating circular buffer!");
    Discard(shm_id);
    return -1;
  }
  if (auto pause = test_hooks::ring_building.load()) {
    pause();
  }
  try {
    FillRing(segment, *ring, stream, max_data_sample_size);
  } catch (const bip::bad_alloc& e) {
    Log(logger, ERROR, ExceptionLine(e));
    Log(logger, ERROR, "VyxMemoryManager: Allocation failed: not enough memory available!");
    Log(logger, ERROR, "VyxMemoryManager: Error initializing circular buffer!");
    Discard(shm_id);
    return -1;
  } catch (const bip::interprocess_exception& e) {
    Log(logger, ERROR, ExceptionLine(e));
    Log(logger, ERROR, "VyxMemoryManager: Error initializing circular buffer!");
    Discard(shm_id);
    return -1;
  }
  return 1;
}

void VyxMemoryManager::Discard(const std::string& shm_id) {
  bip::shared_memory_object::remove(shm_id.c_str());
  Log(logger, INFO, "VyxMemoryManager: Shared memory deleted");
}

void VyxMemoryManager::ReleaseRecordLocked(const std::string& stream) {
  auto it = shared_memory.find(stream);
  if (it == shared_memory.end()) {
    return;
  }
  it->second.segment.reset();
  it->second.memory_accessor.reset();
  shared_memory.erase(it);
}

bool VyxMemoryManager::DeleteSharedMemory(std::string stream) {
  const std::string shm_id = get_shm_id(stream);
  std::lock_guard<std::mutex> lock(shm_mutex);
  if (creating.count(stream) != 0) {
    // Its name is the new segment's, which nobody holds yet.
    return false;
  }
  const bool removed = bip::shared_memory_object::remove(shm_id.c_str());
  const bool held = shared_memory.count(stream) != 0;
  if (!removed && !held) {
    return false;
  }
  if (!removed) {
    // Removed from outside: the record must still go, or the stream could never get a segment again.
    Log(logger, WARN, "VyxMemoryManager: Shared memory " + shm_id + " was already removed");
  }
  ReleaseRecordLocked(stream);
  Log(logger, INFO, "VyxMemoryManager: Shared memory deleted");
  return true;
}

}  // namespace vyx
