#include "vyx/VyxMemoryAccessor.h"

#include "vyx/VyxCrc32.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxSharedRing.h"

#include "ReaderPause.h"
#include "SampleBufferStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyx {

namespace test_hooks {
std::atomic<void (*)()> reader_ending{nullptr};
}  // namespace test_hooks

namespace {

constexpr int kDebug = 1;
constexpr int kInfo = 2;
constexpr int kWarn = 3;
constexpr int kError = 4;

const char* const kSizeMismatch =
    "VyxMemoryWriter: data sample size or meta data size does not matatch the specified maximum size!";
const char* const kNotOpen = "VyxMemoryAccessor: shared memory is not open";

// A slot's writer index while a writer fills it (and in a slot never written): no sample has this index.
constexpr std::int64_t kSlotBeingWritten = -1;

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Five independent CRCs summed; the same for a slot in shared memory and a reader's copy of it.
template <class Sample>
std::uint32_t SampleChecksum(const Sample& sample) {
  return crc32_16bytes_prefetch(&sample.topic_id, sizeof sample.topic_id) +
         crc32_16bytes_prefetch(&sample.meta_data_length, sizeof sample.meta_data_length) +
         crc32_16bytes_prefetch(sample.meta_data.data(), sample.meta_data.size()) +
         crc32_16bytes_prefetch(&sample.sample_id, sizeof sample.sample_id) +
         crc32_16bytes_prefetch(sample.data.data(), sample.data.size());
}

// Reads every page of a freshly opened segment through this mapping. Otherwise the first read of each
// page costs a few microseconds more, mapped or not: the first copy of each 1 MiB slot took 1.3 to 1.9 ms
// against 0.05 ms on later laps (also after madvise(MADV_POPULATE_READ), which did not help), so that a
// reader fell behind on the first lap of a stream.
void TouchAllPages(ShmSegment& shm) {
  const auto* const base = static_cast<const unsigned char*>(shm.get_address());
  const std::size_t size = shm.get_size();
  const auto page = static_cast<std::size_t>(std::max(::sysconf(_SC_PAGESIZE), 1L));
  for (std::size_t offset = 0; offset < size; offset += page) {
    (void)*static_cast<const volatile unsigned char*>(base + offset);
  }
}

// Which object the name "/" + shm_id stands for now (device and inode), or 0 when there is none.
std::uint64_t ObjectIdentity(const std::string& shm_id) {
  const std::string name = shm_id.rfind('/', 0) == 0 ? shm_id : "/" + shm_id;
  const int fd = ::shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    return 0;
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  return known ? (static_cast<std::uint64_t>(st.st_dev) << 40) ^ static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Number of samples written into the ring (another process could store anything there).
std::uint64_t Written(const SharedWriterIndex& index) {
  return static_cast<std::uint64_t>(std::max(index.load(), 0L));
}

}  // namespace

// The mapping of a segment and what was found in it. Everything read through it comes from memory that
// other processes can write, so container headers are checked against the mapping's bounds and the sizes
// known from when the ring was opened before anything is copied.
struct VyxMemoryAccessor::Mapping {
  std::unique_ptr<ShmSegment> shm;
  DataPacketShared* slots = nullptr;  // storage slot i is ring element i
  std::size_t slot_count = 0;
  std::size_t data_area_size = 0;
  SharedWriterIndex* writer_index = nullptr;
  // The shared-memory object mapped (see ObjectIdentity), 0 when not known for sure.
  std::uint64_t object = 0;

  bool Contains(const void* p, std::size_t n) const {
    const auto base = reinterpret_cast<std::uintptr_t>(shm->get_address());
    const std::size_t size = shm->get_size();
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= base && n <= size && a - base <= size - n;
  }
  // The area's bytes when it has exactly the expected size and lies inside the mapping, else null.
  unsigned char* Area(ShmBytes& area, std::size_t expected) const {
    if (area.size() != expected) {
      return nullptr;
    }
    unsigned char* p = area.data();
    return Contains(p, expected) ? p : nullptr;
  }
  bool ValidString(const ShmString& s) const {
    const std::size_t cap = s.capacity();
    return s.size() <= cap && cap < shm->get_size() && Contains(s.data(), cap + 1);
  }
  // A named object of the segment, or null.
  template <class T>
  T* Find(const char* name) const {
    try {
      return shm->find<T>(name).first;
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  bool ValidSlot(DataPacketShared& slot) const {
    return ValidString(slot.data_stream_identifier) && Area(slot.sample.meta_data, META_DATA_LENGTH) != nullptr &&
           Area(slot.sample.data, data_area_size) != nullptr;
  }
};

// Keeps the mapping alive while a write, a copy or an announcement runs. CloseSharedMemory marks the
// mapping unusable (no new uses) and waits until the running ones have ended before it unmaps. Counting
// rather than a shared lock: a handler's copy may start while its reader thread's period is in progress.
class VyxMemoryAccessor::MappingUse {
public:
  explicit MappingUse(VyxMemoryAccessor& accessor) : accessor(accessor) {
    std::lock_guard<std::mutex> lock(accessor.mapping_mutex);
    usable = accessor.mapping_usable;
    if (usable) {
      ++accessor.mapping_users;
      mapping = accessor.segment.get();
    }
  }
  ~MappingUse() {
    if (usable) {
      std::lock_guard<std::mutex> lock(accessor.mapping_mutex);
      if (--accessor.mapping_users == 0) {
        accessor.mapping_released.notify_all();
      }
    }
  }
  MappingUse(const MappingUse&) = delete;
  MappingUse& operator=(const MappingUse&) = delete;

  explicit operator bool() const { return usable; }
  Mapping& operator*() const { return *mapping; }
  Mapping* operator->() const { return mapping; }

private:
  VyxMemoryAccessor& accessor;
  Mapping* mapping = nullptr;
  bool usable = false;
};

VyxMemoryAccessor::VyxMemoryAccessor() { SetDefaults(); }

VyxMemoryAccessor::VyxMemoryAccessor(const std::string& shm_id, const std::string& data_stream_identifier,
                                     VyxLogger* logger, unsigned long max_age_data_sample,
                                     int reading_frequency) {
  SetDefaults();
  Init(shm_id, data_stream_identifier, logger, max_age_data_sample, reading_frequency);
}

VyxMemoryAccessor::~VyxMemoryAccessor() {
  try {
    StopReading();
  } catch (...) {
  }
  try {
    CloseSharedMemory();
  } catch (...) {
  }
}

void VyxMemoryAccessor::SetDefaults() {
  mapping_usable = false;
  mapping_users = 0;
  max_age_data_sample = 0;
  reading_frequency = 0;
  write_position = 0;
  read_position = 0;
  read_position_known = false;
  positions_object = 0;
  outrun = false;
  number_of_unread_elements = 0;
  capacity = 0;
  missed_while_unhandled = false;
  is_initialized = false;
  handlers_only = false;
  reading = false;
  pub_unreg = false;
  compute_checksum = false;
  max_data_size = -1;
  max_meta_size = -1;
  touch_pages_on_open = true;
  sample_buffers = std::make_shared<SampleBufferStore>();
  logger = nullptr;
}

void VyxMemoryAccessor::set_touch_pages_on_open(bool touch) { touch_pages_on_open = touch; }

void VyxMemoryAccessor::Log(int severity, const std::string& message) const {
  VyxLogger::WriteToLogger(logger, severity, message);
}

void VyxMemoryAccessor::Init(const std::string& shm_id, const std::string& data_stream_identifier,
                             VyxLogger* logger, unsigned long max_age_data_sample, int reading_frequency) {
  this->shm_id = shm_id;
  this->data_stream_identifier = data_stream_identifier;
  this->max_age_data_sample = max_age_data_sample;
  this->reading_frequency = reading_frequency;
  this->logger = logger;
  if (OpenSharedMemory() != 1) {
    return;
  }
  Reset();
  is_initialized = SyncWritePosition();
}

bool VyxMemoryAccessor::SyncWritePosition() {
  MappingUse use(*this);
  if (!use) {
    return false;
  }
  std::lock_guard<std::mutex> lock(counter_mutex);
  write_position = static_cast<int>(static_cast<std::uint64_t>(use->writer_index->load()) % capacity);
  return true;
}

int VyxMemoryAccessor::OpenSharedMemory() {
  bool mapped;
  {
    std::lock_guard<std::mutex> lock(mapping_mutex);
    if (mapping_usable) {
      return 1;
    }
    mapped = segment != nullptr;
  }
  int rc = mapped ? 1 : CreateNewShm();
  if (rc == 1) {
    rc = SearchCircBuffer();
  }
  if (rc == 1) {
    rc = SearchWriterIndex();
  }
  if (rc == 1) {
    // A ring opened anew may be another one than before (smaller, or its index back at 0): the next
    // write goes where its writer index says, before any write can use the mapping.
    Mapping* m = CurrentMapping();
    {
      std::lock_guard<std::mutex> lock(counter_mutex);
      write_position = static_cast<int>(static_cast<std::uint64_t>(m->writer_index->load()) % capacity);
    }
    std::lock_guard<std::mutex> lock(mapping_mutex);
    mapping_usable = true;
  }
  return rc;
}

VyxMemoryAccessor::Mapping* VyxMemoryAccessor::CurrentMapping() {
  std::lock_guard<std::mutex> lock(mapping_mutex);
  return segment.get();
}

int VyxMemoryAccessor::CreateNewShm() {
  if (CurrentMapping() != nullptr) {
    CloseSharedMemory();
  }
  try {
    auto mapping = std::make_unique<Mapping>();
    // The same object before and after the opening is the one mapped (unless the name was replaced twice
    // meanwhile): a reader reopening the very ring it read keeps its place in it.
    const std::uint64_t object = ObjectIdentity(shm_id);
    mapping->shm = std::make_unique<ShmSegment>(boost::interprocess::open_only, shm_id.c_str());
    mapping->object = object != 0 && ObjectIdentity(shm_id) == object ? object : 0;
    if (touch_pages_on_open) {
      TouchAllPages(*mapping->shm);
    }
    {
      std::lock_guard<std::mutex> lock(mapping_mutex);
      segment = std::move(mapping);
    }
    Log(kDebug, "VyxMemoryAccessor: Opened shared memory with id " + shm_id);
    return 1;
  } catch (const std::exception& e) {
    Log(kWarn, std::string("VyxMemoryAccessor: Error opening shared memory with exception: ") + e.what());
    return -1;
  }
}

// The mapping is not usable yet while the lookups run, so nothing else reads it; only the controlling
// thread replaces it.
int VyxMemoryAccessor::SearchCircBuffer() {
  Mapping* m = CurrentMapping();
  VyxCircularBuffer* ring = m != nullptr ? m->Find<VyxCircularBuffer>(kRingObjectName) : nullptr;
  if (ring == nullptr) {
    Log(kWarn, "VyxMemoryAccessor: vyx_circular_buffer not found");
    return -1;
  }
  const std::size_t slots = ring->capacity();
  const auto storage = ring->array_one();
  bool sound = slots >= 1 && slots <= static_cast<std::size_t>(INT_MAX) && ring->size() == slots &&
               storage.second == slots && m->Contains(&*storage.first, slots * sizeof(DataPacketShared));
  if (sound) {
    m->slots = &*storage.first;
    m->slot_count = slots;
    m->data_area_size = m->slots[0].sample.data.size();
    sound = m->data_area_size >= 1 && m->data_area_size <= static_cast<std::size_t>(INT_MAX) &&
            m->ValidSlot(m->slots[0]);
  }
  if (!sound) {
    m->slots = nullptr;
    m->slot_count = 0;
    Log(kWarn, "VyxMemoryAccessor: vyx_circular_buffer in shared memory " + shm_id + " is damaged");
    return -1;
  }
  std::lock_guard<std::mutex> lock(counter_mutex);
  // A position in another ring says nothing about this one; in the same ring, opened again, it still holds.
  if (m->object == 0 || m->object != positions_object || static_cast<int>(slots) != capacity) {
    read_position_known = false;
  }
  positions_object = m->object;
  capacity = static_cast<int>(slots);
  return 1;
}

int VyxMemoryAccessor::SearchWriterIndex() {
  Mapping* m = CurrentMapping();
  SharedWriterIndex* index = m != nullptr ? m->Find<SharedWriterIndex>(kWriterIndexObjectName) : nullptr;
  if (index == nullptr) {
    Log(kWarn, "writer_index not found");
    return -1;
  }
  m->writer_index = index;
  return 1;
}

void VyxMemoryAccessor::CloseSharedMemory() {
  std::unique_ptr<Mapping> closed;
  {
    std::unique_lock<std::mutex> lock(mapping_mutex);
    mapping_usable = false;
    mapping_released.wait(lock, [this] { return mapping_users == 0; });
    closed = std::move(segment);
  }
  // Entries are slot indexes of the mapping that is going away; none can be added while it is unusable.
  std::lock_guard<std::mutex> lock(pending_mutex);
  pending.clear();
}

void VyxMemoryAccessor::Reset() {
  MappingUse use(*this);
  if (!use) {
    Log(kWarn, kNotOpen);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(counter_mutex);
    ResetLocked(*use);
  }
  wake.notify_all();
}

void VyxMemoryAccessor::ResetLocked(Mapping& m) {
  const std::uint64_t written = Written(*m.writer_index);
  if (read_position_known && written >= read_position) {
    // The reader knows its place in this very ring (it stayed open, or was opened again): what it announced
    // stays announced, and every sample written since is announced, whether or not its notification came.
    missed_while_unhandled = false;
    outrun = false;
    number_of_unread_elements =
        static_cast<int>(std::min<std::uint64_t>(written - read_position, static_cast<std::uint64_t>(capacity)));
    return;
  }
  StartFromNewestLocked(m);
}

void VyxMemoryAccessor::StartFromNewestLocked(Mapping& m) {
  missed_while_unhandled = false;
  outrun = false;
  const std::uint64_t written = Written(*m.writer_index);
  number_of_unread_elements = written > 0 ? 1 : 0;
  // Notifications of samples written before this point may still be on their way (a reader that registers
  // again while its publisher writes): only written samples not yet announced count (see
  // DropStaleNotifications).
  read_position = written - static_cast<std::uint64_t>(number_of_unread_elements);
  read_position_known = true;
}

void VyxMemoryAccessor::Reattach() {
  StopReading();
  CloseSharedMemory();
  if (OpenSharedMemory() != 1) {
    Log(kError, "VyxMemoryAccessor: Reattach failed; shared memory " + shm_id + " stays closed");
    return;
  }
  Reset();
  if (SyncWritePosition()) {
    StartReading();
  }
}

void VyxMemoryAccessor::SetSizeConstraints(int max_data_size, int max_meta_size) {
  this->max_data_size = max_data_size;
  this->max_meta_size = max_meta_size;
}

bool VyxMemoryAccessor::WriteData(int writer_index, int topic_id, int sample_id, const unsigned char* data,
                                  int data_length, const unsigned char* meta_data, int meta_data_length,
                                  unsigned long timestamp) {
  if (data_length < 0 || meta_data_length < 0 || data_length > max_data_size ||
      meta_data_length > META_DATA_LENGTH) {
    Log(kError, kSizeMismatch);
    return false;
  }
  if ((data == nullptr && data_length > 0) || (meta_data == nullptr && meta_data_length > 0)) {
    Log(kError, "VyxMemoryWriter: no data given for a data sample or meta data length above 0!");
    return false;
  }
  MappingUse use(*this);
  if (!use) {
    Log(kError, std::string(kNotOpen) + "; data sample not written");
    return false;
  }
  Mapping& m = *use;
  std::lock_guard<std::mutex> lock(counter_mutex);
  if (write_position < 0 || static_cast<std::size_t>(write_position) >= m.slot_count) {
    throw std::out_of_range("circular_buffer");
  }
  DataPacketShared& slot = m.slots[write_position];
  if (!m.ValidSlot(slot)) {
    Log(kError, "VyxMemoryWriter: slot " + std::to_string(write_position) +
                    " of the ring is damaged; data sample not written");
    return false;
  }
  if (static_cast<std::size_t>(data_length) > m.data_area_size) {
    Log(kError, kSizeMismatch);
    return false;
  }
  const long index = writer_index >= 0 ? writer_index : m.writer_index->load();
  // The slot's writer index says "being written" from the start of the write until the sample is counted,
  // so that no reader takes a slot in which the next lap's sample is complete but not yet counted for the
  // sample before it (see TakePacket).
  std::atomic_ref<std::int64_t> mark(slot.writer_index);
  mark.store(kSlotBeingWritten, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.data_stream_identifier.assign(data_stream_identifier.data(), data_stream_identifier.size());
  slot.sample_length = data_length;
  slot.sample.sample_id = sample_id;
  if (data_length > 0) {
    std::memcpy(slot.sample.data.data(), data, static_cast<std::size_t>(data_length));
  }
  slot.sample.topic_id = topic_id;
  slot.sample.meta_data_length = meta_data_length;
  if (meta_data_length > 0) {
    std::memcpy(slot.sample.meta_data.data(), meta_data, static_cast<std::size_t>(meta_data_length));
  }
  slot.checksum = compute_checksum ? ComputeChecksum(&slot.sample) : 0;
  slot.timestamp = timestamp;
  // The slot is complete before the index moves; readers are told only after this returns.
  const long written = m.writer_index->fetch_add(1) + 1;
  mark.store(index, std::memory_order_release);
  PrintSlot(m, write_position);
  write_position = static_cast<int>(static_cast<std::uint64_t>(written) % m.slot_count);
  return true;
}

void VyxMemoryAccessor::PrintData() {
  MappingUse use(*this);
  if (!use) {
    Log(kWarn, kNotOpen);
    return;
  }
  std::lock_guard<std::mutex> lock(counter_mutex);
  if (write_position >= 0 && static_cast<std::size_t>(write_position) < use->slot_count) {
    PrintSlot(*use, write_position);
  }
}

void VyxMemoryAccessor::PrintSlot(Mapping& m, int position) {
  // Every write dumps its slot: formatting eleven lines that the threshold throws away costs more than
  // the copy of a small sample.
  if (logger == nullptr || !logger->IsEnabledFor(kDebug)) {
    return;
  }
  DataPacketShared& slot = m.slots[position];
  if (!m.ValidSlot(slot)) {
    return;
  }
  const std::string p = "circ_buffer->at(" + std::to_string(position) + ").";
  std::ostringstream checksum;
  checksum << std::hex << slot.checksum;
  Log(kDebug, "VyxMemoryWriter:");
  Log(kDebug, p + "data_stream_identifier: " +
                  std::string(slot.data_stream_identifier.data(), slot.data_stream_identifier.size()));
  Log(kDebug, p + "checksum: " + checksum.str());
  Log(kDebug, p + "sample_length: " + std::to_string(slot.sample_length));
  Log(kDebug, p + "writer_index: " + std::to_string(slot.writer_index));
  Log(kDebug, p + "timestamp: " + std::to_string(slot.timestamp));
  Log(kDebug, p + "sample.sample_id: " + std::to_string(slot.sample.sample_id));
  Log(kDebug, p + "sample.data: " + std::to_string(static_cast<unsigned>(slot.sample.data[0])));
  Log(kDebug, p + "sample.topic_id: " + std::to_string(slot.sample.topic_id));
  Log(kDebug, p + "sample.meta_data_length: " + std::to_string(slot.sample.meta_data_length));
  Log(kDebug, p + "sample.metadata: " + std::to_string(static_cast<unsigned>(slot.sample.meta_data[0])));
}

void VyxMemoryAccessor::set_compute_checksum(bool compute_checksum) {
  this->compute_checksum = compute_checksum;
  Log(kInfo, compute_checksum ? "VyxMemoryAccessor: checksum computation switched on"
                              : "VyxMemoryAccessor: checksum computation switched off");
}

bool VyxMemoryAccessor::get_compute_checksum() const { return compute_checksum; }

bool VyxMemoryAccessor::get_is_initialized() const { return is_initialized; }

std::uint32_t VyxMemoryAccessor::ComputeChecksum(DataSampleShared* sample) { return SampleChecksum(*sample); }

std::uint32_t VyxMemoryAccessor::ComputeChecksum(DataSample* sample) { return SampleChecksum(*sample); }

void VyxMemoryAccessor::StartReading() {
  bool active;
  {
    std::lock_guard<std::mutex> lock(counter_mutex);
    active = reading && !reader_ending;
  }
  if (active) {
    Log(kDebug, "VyxMemoryAccessor: Reading already active!");
    return;
  }
  // A reader thread that has decided to end (its publisher left and nothing was unread) no longer looks at
  // the flags but may not have cleared `reading` yet: it is gone in a moment, and a new one takes over.
  while (reading) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(counter_mutex);
    stop_requested = false;
    reader_ending = false;
  }
  // Set before the thread exists, so that a StopReading right after this always waits for it.
  reading = true;
  try {
    std::thread([this] { ReadData(); }).detach();
  } catch (...) {
    reading = false;
    throw;
  }
}

void VyxMemoryAccessor::StopReading() {
  if (!reading) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(counter_mutex);
    stop_requested = true;
  }
  wake.notify_all();
  while (reading) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The thread sleeps until a notification, a stop or the end of the period arrives: an idle reader costs
// nothing, also with a period of 0. A sample announced at once when the last announcement is at least a
// period old keeps the bound of one announcement per period without adding a period of delay.
void VyxMemoryAccessor::ReadData() {
  try {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(std::max(reading_frequency, 0));
    // How long a reader that cannot announce (ring closed) or waits for a handler looks again.
    const auto retry = std::max(period, std::chrono::milliseconds(10));
    std::unique_lock<std::mutex> lock(counter_mutex);
    Clock::time_point next_announcement = Clock::now();
    bool stalled = false;
    while (!stop_requested) {
      if (missed_while_unhandled && !data_available_signal.empty()) {
        MappingUse use(*this);
        if (use) {
          // The handler that came starts from the newest sample: entries left for a polling program would
          // make it read behind for good.
          {
            std::lock_guard<std::mutex> pending_lock(pending_mutex);
            pending.clear();
          }
          StartFromNewestLocked(*use);
        }
      }
      const Clock::time_point now = Clock::now();
      if (number_of_unread_elements > 0 && !stalled && now >= next_announcement) {
        if (AnnounceOne()) {
          next_announcement = now + period;
        } else {
          stalled = number_of_unread_elements > 0;
        }
        continue;
      }
      if (pub_unreg && number_of_unread_elements == 0) {
        break;
      }
      if (stalled || missed_while_unhandled) {
        wake.wait_for(lock, retry);
        stalled = false;
      } else if (number_of_unread_elements > 0) {
        wake.wait_until(lock, next_announcement);
      } else {
        wake.wait(lock);
      }
    }
    reader_ending = true;  // counter lock held: from here on a StartReading waits for this thread to end
  } catch (const std::exception& e) {
    Log(kError, std::string("VyxMemoryAccessor: reader thread ended by an exception: ") + e.what());
    MarkReaderEnding();
  } catch (...) {
    Log(kError, "VyxMemoryAccessor: reader thread ended by an exception");
    MarkReaderEnding();
  }
  if (auto pause = test_hooks::reader_ending.load()) {
    pause();
  }
  reading = false;  // the thread's last access to this object
}

void VyxMemoryAccessor::MarkReaderEnding() {
  try {
    std::lock_guard<std::mutex> lock(counter_mutex);
    reader_ending = true;
  } catch (...) {
  }
}

bool VyxMemoryAccessor::AnnounceOne() {
  bool dropped_oldest = false;
  bool unhandled = false;
  {
    MappingUse use(*this);
    if (!use) {
      return false;  // closed: the count waits for the ring to be opened again
    }
    const long written_now = DropStaleNotifications(*use);
    if (written_now < 0) {
      return false;
    }
    const auto written = static_cast<std::uint64_t>(written_now);
    const auto slots = static_cast<std::uint64_t>(capacity);
    const bool lapped = number_of_unread_elements > capacity || read_position + slots < written;
    if (lapped) {
      // The writer has lapped this reader: the samples it refilled are lost.
      ReportOvertake(written_now);
      if (!outrun) {
        // The ring still holds a whole lap not yet announced: from the oldest on, a reader that was held up
        // for a while (late notifications, a slow handler) hands out all of it.
        read_position = written - slots;
        number_of_unread_elements = std::min(number_of_unread_elements, capacity);
      } else {
        // The writer has refilled announced samples before they were copied: the oldest sample, the one it
        // refills next, would be lost as well. The newest has a lap of slack; notifications of the samples
        // skipped still come and are dropped.
        read_position = written - 1;
        number_of_unread_elements = 1;
      }
    }
    // Caught up by reading in order, not by a jump: the writer no longer outruns this reader (cleared before
    // the handlers run, which may find this very sample refilled).
    if (!lapped && read_position + 1 >= written && outrun.load(std::memory_order_relaxed)) {
      outrun = false;
    }
    if (handlers_only && data_available_signal.empty()) {
      // The entry stays for a program that polls ReadData; a handler that connects later drops the backlog.
      unhandled = true;
      missed_while_unhandled = true;
    }
    {
      std::lock_guard<std::mutex> lock(pending_mutex);
      // Nobody is taking entries: keep at most one lap of the ring, as older slots are overwritten anyway.
      if (pending.size() >= static_cast<std::size_t>(capacity)) {
        pending.pop_front();
        dropped_oldest = true;
      }
      pending.push_back(read_position);
    }
  }
  if (dropped_oldest) {
    Log(kDebug, "VyxMemoryAccessor: pending list full, oldest entry dropped");
  }
  // A throwing handler must not end the process; the others of this announcement are skipped.
  try {
    if (!unhandled) {
      data_available_signal();
    }
  } catch (const std::exception& e) {
    Log(kError, std::string("VyxMemoryAccessor: data-available handler failed: ") + e.what());
  } catch (...) {
    Log(kError, "VyxMemoryAccessor: data-available handler failed");
  }
  --number_of_unread_elements;
  ++read_position;
  return true;
}

void VyxMemoryAccessor::ReportOvertake(long written) {
  Log(kWarn, "overtaken the reader...");
  Log(kWarn, "writer index: " + std::to_string(written));
}

// Notifications carry no sample number, and those of samples an overtake or a Reset skipped arrive after
// the jump; announced, they would hand out the previous lap's slots after a newer sample. But each
// notification is sent only once its sample is written, so at most as many can be for samples still
// unannounced as the writer index is ahead of the next one to announce: the rest are dropped, all in this
// period.
long VyxMemoryAccessor::DropStaleNotifications(Mapping& m) {
  const std::uint64_t written = Written(*m.writer_index);
  if (!read_position_known || written < read_position) {
    // A ring found anew without a Reset, or an index that went back (which one ring's writers never do):
    // the notifications still counted stand for the newest samples.
    const auto unread = static_cast<std::uint64_t>(number_of_unread_elements);
    read_position = written - std::min(written, unread);
    read_position_known = true;
  }
  const std::uint64_t live = written - read_position;
  if (static_cast<std::uint64_t>(number_of_unread_elements) > live) {
    Log(kDebug, "VyxMemoryAccessor: " + std::to_string(number_of_unread_elements - live) +
                    " notifications for samples already announced dropped");
    number_of_unread_elements = static_cast<int>(live);
  }
  return number_of_unread_elements > 0 ? static_cast<long>(written) : -1;
}

void VyxMemoryAccessor::NewData() {
  {
    std::lock_guard<std::mutex> lock(counter_mutex);
    ++number_of_unread_elements;
  }
  wake.notify_one();
}

int VyxMemoryAccessor::get_number_of_unread_elements() {
  std::lock_guard<std::mutex> lock(counter_mutex);
  return number_of_unread_elements;
}

bool VyxMemoryAccessor::get_data_available() {
  std::lock_guard<std::mutex> lock(pending_mutex);
  return !pending.empty();
}

boost::signals2::signal<void()>& VyxMemoryAccessor::DataAvailableSignal() { return data_available_signal; }

void VyxMemoryAccessor::set_pub_unreg(bool pub_unreg) {
  {
    // Under the counter lock, so that a reader about to sleep sees the flag or the wake-up.
    std::lock_guard<std::mutex> lock(counter_mutex);
    this->pub_unreg = pub_unreg;
  }
  wake.notify_all();
}

void VyxMemoryAccessor::set_handlers_only(bool handlers_only) { this->handlers_only = handlers_only; }

void VyxMemoryAccessor::get_data_packet(std::string* data_stream_identifier, unsigned int* checksum,
                                        int* sample_length, long* writer_index, unsigned long* timestamp,
                                        DataSample** sample) {
  TakePacket(data_stream_identifier, checksum, sample_length, writer_index, timestamp, sample, false);
}

void VyxMemoryAccessor::get_used_data_packet(std::string* data_stream_identifier, unsigned int* checksum,
                                             int* sample_length, long* writer_index, unsigned long* timestamp,
                                             DataSample** sample) {
  TakePacket(data_stream_identifier, checksum, sample_length, writer_index, timestamp, sample, true);
}

// Whether the slot of the sample at `position` still held that sample when the caller's copy of it ended
// (the caller fenced after the copy); *slot_index is the slot's writer index then. The write of sample n
// fills slot n modulo the slot count, begins only once the shared writer index has reached n, sets the
// slot's writer index to -1 first and stores the final one only after n is counted. So a slot whose
// writer index is not -1, while the shared index shows no more than one lap after the sample, cannot hold
// a later sample, nor have held one during the copy: this needs no knowledge of the index values, which an
// imported stream takes from the remote broker.
VyxMemoryAccessor::SlotState VyxMemoryAccessor::SampleStillInSlot(Mapping& m, std::uint64_t position,
                                                                   std::int64_t* slot_index) {
  std::atomic_ref<std::int64_t> mark(m.slots[position % m.slot_count].writer_index);
  // The writer of the sample itself may be between counting it and storing its index: it gets a moment.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (int round = 0;; ++round) {
    *slot_index = mark.load(std::memory_order_acquire);
    const std::uint64_t written = Written(*m.writer_index);
    if (written > position + m.slot_count) {
      return SlotState::kOvertaken;
    }
    if (*slot_index != kSlotBeingWritten) {
      return SlotState::kHoldsSample;
    }
    if (std::chrono::steady_clock::now() > patience) {
      return SlotState::kUnfinished;
    }
    if (written > position + 1) {
      // The sample's own index was stored before the next sample was written: a -1 seen after that is the
      // next lap's write (or a look at the slot older than the shared index just read: look again).
      if (mark.load(std::memory_order_acquire) == kSlotBeingWritten) {
        return SlotState::kOvertaken;
      }
      continue;
    }
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

void VyxMemoryAccessor::TakePacket(std::string* data_stream_identifier, unsigned int* checksum,
                                   int* sample_length, long* writer_index, unsigned long* timestamp,
                                   DataSample** sample, bool used_part) {
  *sample = nullptr;
  MappingUse use(*this);
  if (!use) {
    return;
  }
  std::uint64_t position;
  {
    // Taken and removed in one step, so that two callers never get the same entry.
    std::lock_guard<std::mutex> lock(pending_mutex);
    if (pending.empty()) {
      return;
    }
    position = pending.front();
    pending.pop_front();
  }
  Mapping& m = *use;
  const std::size_t index = static_cast<std::size_t>(position % m.slot_count);
  DataPacketShared& slot = m.slots[index];
  const std::uint64_t written_before = Written(*m.writer_index);
  if (written_before <= position) {
    Log(kWarn, "VyxMemoryAccessor: sample " + std::to_string(position) + " is no longer in the ring of shared " +
                   "memory " + shm_id + " (its writer index went back); Data Sample dropped");
    return;
  }
  const auto overtaken = [&](const char* when) {
    Log(kWarn, std::string("VyxMemoryAccessor: overtaken the reader ") + when + " it copied sample " +
                   std::to_string(position) + " (slot " + std::to_string(index) + ") of shared memory " + shm_id +
                   "; Data Sample dropped");
  };
  if (written_before > position + m.slot_count) {
    overtaken("before");
    outrun = true;
    return;
  }
  // No lock is shared with the writer: the slot may be refilled while it is copied. Header and areas are
  // copied first and judged after (see SampleStillInSlot); nothing of the copy is handed out before.
  const std::uint32_t slot_checksum = slot.checksum;
  const std::int32_t slot_sample_length = slot.sample_length;
  const std::uint64_t slot_timestamp = slot.timestamp;
  if (!m.ValidSlot(slot)) {
    *checksum = slot_checksum;
    *sample_length = slot_sample_length;
    *writer_index = std::atomic_ref<std::int64_t>(slot.writer_index).load(std::memory_order_relaxed);
    *timestamp = slot_timestamp;
    Log(kWarn, "VyxMemoryAccessor: slot " + std::to_string(index) + " of shared memory " + shm_id +
                   " is damaged; Data Sample dropped");
    return;
  }
  std::string stream(slot.data_stream_identifier.data(), slot.data_stream_identifier.size());
  // Built empty and filled by assign: the areas are copied once, without zero-filling them first.
  auto copy = std::make_unique<DataSample>(slot.sample.sample_id, 0, 0);
  copy->topic_id = slot.sample.topic_id;
  copy->meta_data_length = slot.sample.meta_data_length;
  copy->data_length = slot_sample_length;
  const unsigned char* meta_area = slot.sample.meta_data.data();
  const unsigned char* data_area = slot.sample.data.data();
  // A checksum covers the whole areas; without one only the used part needs to travel, so that a small
  // sample in a ring sized for large ones costs what its own bytes cost.
  const bool whole = !used_part || slot_checksum != 0;
  const std::size_t meta_copied =
      whole ? META_DATA_LENGTH
            : static_cast<std::size_t>(std::clamp<long>(copy->meta_data_length, 0, META_DATA_LENGTH));
  const std::size_t data_copied =
      whole ? m.data_area_size
            : static_cast<std::size_t>(std::clamp<long>(slot_sample_length, 0, static_cast<long>(m.data_area_size)));
  copy->meta_data.assign(meta_area, meta_area + meta_copied);
  copy->data = sample_buffers->Take(data_copied);
  copy->data.assign(data_area, data_area + data_copied);
  copy->data_store = sample_buffers;
  std::atomic_thread_fence(std::memory_order_acquire);
  std::int64_t slot_index = kSlotBeingWritten;
  switch (SampleStillInSlot(m, position, &slot_index)) {
    case SlotState::kHoldsSample:
      break;
    case SlotState::kOvertaken:
      overtaken("while");
      outrun = true;
      return;
    case SlotState::kUnfinished:
      Log(kWarn, "VyxMemoryAccessor: sample " + std::to_string(position) + " of shared memory " + shm_id +
                     " was not finished by its writer; Data Sample dropped");
      return;
  }
  *data_stream_identifier = std::move(stream);
  *checksum = slot_checksum;
  *sample_length = slot_sample_length;
  *writer_index = slot_index;
  *timestamp = slot_timestamp;

  if (*checksum != 0 && ComputeChecksum(copy.get()) != *checksum) {
    Log(kDebug, "CORRUPTED Data Sample from stream id " + *data_stream_identifier +
                    " received at writer index " + std::to_string(*writer_index));
    return;
  }
  // Readers trust these lengths to lie inside the copied areas.
  if (*sample_length < 0 || static_cast<std::size_t>(*sample_length) > m.data_area_size ||
      copy->meta_data_length < 0 || copy->meta_data_length > META_DATA_LENGTH) {
    Log(kWarn, "VyxMemoryAccessor: Data Sample with lengths beyond its slot's areas is dropped.");
    Log(kWarn, "writer index: " + std::to_string(*writer_index));
    return;
  }
  const std::uint64_t max_age = max_age_data_sample;
  if (max_age != 0) {
    // A stamp ahead of this host's clock (a writer whose clock runs ahead) counts as age 0.
    const std::uint64_t now = NowMs();
    const std::uint64_t age = *timestamp >= now ? 0 : now - *timestamp;
    if (age > max_age) {
      Log(kWarn, "Data Sample is dropped because the specified time window is exceeded.");
      Log(kWarn, "writer index: " + std::to_string(*writer_index));
      return;
    }
  }
  if (used_part) {
    copy->data.resize(static_cast<std::size_t>(*sample_length));
    copy->meta_data.resize(static_cast<std::size_t>(copy->meta_data_length));
  }
  *sample = copy.release();
}

}  // namespace vyx
