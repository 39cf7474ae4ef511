#pragma once

#include "vyx/DataSample.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace vyx {

class VyxLogger;
struct DataSampleShared;

/// One process's handle on the ring of one stream, in a segment that the broker created (see
/// VyxSharedRing.h); it opens, never creates. Writers copy samples into the next slot; readers count
/// unread samples (NewData), and the reader thread announces at most one per reading period through the
/// data-available signal, whose handlers take a checked copy with get_data_packet.
///
/// Notifications carry no sample number, and some arrive late: for samples an overtake skipped, or announced
/// after a Reset (a reader that registers again while its publisher writes). A notification counts only
/// while a written sample is left unannounced, so none announces an older lap. A lapped reader goes on at
/// the oldest sample still in the ring, or at the newest once its writer refilled an announced sample
/// before it was copied (until the reader catches up again).
///
/// The reader keeps its place as a position in the stream (the shared writer index of a sample), not as a
/// slot: each pending entry names the sample it stands for, and a copy is handed out only when the shared
/// writer index and the slot's mark show that this sample was written and its slot not yet refilled when
/// the copy ended. Samples so come out in stream order, and a sample the writer overtook is reported lost.
/// The value of the slot's writer index does not name the sample: for an imported stream the broker
/// stores the remote broker's index there.
///
/// Thread safety: WriteData, NewData, the getters and get_data_packet may be called from any thread.
/// Open, close, Reattach, StartReading and StopReading come from one controlling thread at a time.
/// Handlers run on the reader thread with the counter lock held: they may call get_data_packet and
/// get_data_available, nothing else of this accessor.
class VyxMemoryAccessor {
public:
  VyxMemoryAccessor();
  /// Attaches at once; a segment that cannot be opened leaves get_is_initialized() false.
  VyxMemoryAccessor(const std::string& shm_id, const std::string& data_stream_identifier, VyxLogger* logger,
                    unsigned long max_age_data_sample, int reading_frequency);
  /// Stops the reader thread, then unmaps. Never throws.
  virtual ~VyxMemoryAccessor();

  VyxMemoryAccessor(const VyxMemoryAccessor&) = delete;
  VyxMemoryAccessor& operator=(const VyxMemoryAccessor&) = delete;

  void Init(const std::string& shm_id, const std::string& data_stream_identifier, VyxLogger* logger,
            unsigned long max_age_data_sample, int reading_frequency);

  /// 1 when the ring is usable (at once if it already was), otherwise the first failing step's result.
  int OpenSharedMemory();
  /// Maps the existing segment shm_id (a previous mapping is closed first): 1, or -1 with a WARN line.
  int CreateNewShm();
  /// Finds and checks "vyxcb" in the mapped segment: 1 or -1.
  int SearchCircBuffer();
  /// Finds "WriterIndex" in the mapped segment: 1 or -1.
  int SearchWriterIndex();
  /// Waits for running copies and writes, unmaps and drops the pending entries. Not from a handler.
  void CloseSharedMemory();
  /// Where the reader knows its place in this ring (it stayed open, or was opened again as the same
  /// shared-memory object): announces every sample written since that it has not announced, none twice.
  /// Otherwise (a ring opened for the first time, or built anew): the newest written sample, if any.
  void Reset();
  /// Stops reading, closes, reopens (a ring built anew is taken as it is), resets, restarts reading.
  /// When the ring cannot be opened again the accessor stays closed and reading stays stopped.
  void Reattach();

  /// Whether opening a ring reads every page of it through this mapping (the default, for readers): the
  /// first copy out of each page then costs no more than later ones. A writer or the broker, whose
  /// mapping of a deep ring would take seconds to read through, turns it off before Init.
  void set_touch_pages_on_open(bool touch);

  void SetSizeConstraints(int max_data_size, int max_meta_size);
  /// Copies one sample into the next slot; true when it was written. A sample longer than the limits or
  /// the slot's areas, a negative length, a null pointer with a length, or a closed ring: ERROR logged,
  /// nothing written, false. writer_index < 0 stores the shared writer index. The slot's writer index is
  /// -1 from the start of the write until the sample is counted in the shared writer index.
  bool WriteData(int writer_index, int topic_id, int sample_id, const unsigned char* data, int data_length,
                 const unsigned char* meta_data, int meta_data_length, unsigned long timestamp);
  /// Logs the slot the next write fills, at DEBUG.
  void PrintData();

  void set_compute_checksum(bool compute_checksum);
  bool get_compute_checksum() const;
  bool get_is_initialized() const;

  /// Sum of the CRCs of topic_id, meta_data_length, the whole metadata area, sample_id and the whole
  /// data area. The caller makes sure both areas are readable.
  static std::uint32_t ComputeChecksum(DataSampleShared* sample);
  static std::uint32_t ComputeChecksum(DataSample* sample);

  /// Starts the reader thread unless one runs; one that is ending by itself (its publisher left, nothing
  /// unread) is waited for and replaced.
  void StartReading();
  /// Returns once the reader thread has ended. Not from a handler.
  void StopReading();
  void NewData();
  int get_number_of_unread_elements();
  bool get_data_available();
  boost::signals2::signal<void()>& DataAvailableSignal();
  void set_pub_unreg(bool pub_unreg);
  /// For a subscriber's reader: while no handler is connected, pending entries are kept for a program that
  /// polls ReadData, and the first period that finds a handler again drops them and announces the newest
  /// sample once, as a Reset does. Off by default: the broker takes the entries from a thread of its own.
  void set_handlers_only(bool handlers_only);
  /// Takes the oldest pending entry and copies its slot. *sample is a new object owned by the caller, or
  /// null when nothing is pending, the entry's sample was overwritten before or during the copy (overtaken;
  /// WARN), the copy fails its checksum or its lengths, or it is too old. The scalar outputs are filled
  /// whenever an entry was taken, except for an overtaken sample: its slot holds another one by then.
  void get_data_packet(std::string* data_stream_identifier, unsigned int* checksum, int* sample_length,
                       long* writer_index, unsigned long* timestamp, DataSample** sample);
  /// As get_data_packet, but the copy holds only the used part of each area: sample_length bytes of data
  /// and meta_data_length bytes of metadata. Only a slot with a checksum is copied whole (to test it).
  /// For forwarding, where the receiver writes the sample into a ring of its own.
  void get_used_data_packet(std::string* data_stream_identifier, unsigned int* checksum, int* sample_length,
                            long* writer_index, unsigned long* timestamp, DataSample** sample);

private:
  struct Mapping;
  class MappingUse;

  void SetDefaults();
  Mapping* CurrentMapping();
  bool SyncWritePosition();  // write_position from the shared writer index; false when closed
  void ReadData();
  void TakePacket(std::string* data_stream_identifier, unsigned int* checksum, int* sample_length,
                  long* writer_index, unsigned long* timestamp, DataSample** sample, bool used_part);
  enum class SlotState { kHoldsSample, kOvertaken, kUnfinished };
  SlotState SampleStillInSlot(Mapping& mapping, std::uint64_t position, std::int64_t* slot_index);
  bool AnnounceOne();  // counter lock held; false when nothing could be announced
  void ResetLocked(Mapping& mapping);  // counter lock held, mapping in use
  void StartFromNewestLocked(Mapping& mapping);  // counter lock held, mapping in use
  void MarkReaderEnding();  // on the reader thread, once it leaves by an exception
  // Counter lock held; the shared writer index, or -1 when nothing is left to announce.
  long DropStaleNotifications(Mapping& mapping);
  void ReportOvertake(long written);  // counter lock held
  void PrintSlot(Mapping& mapping, int position);  // counter lock held, mapping in use
  void Log(int severity, const std::string& message) const;

  boost::signals2::signal<void()> data_available_signal;

  // The mapping and what was found in it. Replaced only while no MappingUse is alive (see MappingUse);
  // guarded by mapping_mutex together with mapping_usable and mapping_users.
  std::unique_ptr<Mapping> segment;
  std::mutex mapping_mutex;
  std::condition_variable mapping_released;
  bool mapping_usable;
  int mapping_users;

  std::string shm_id;
  std::string data_stream_identifier;
  std::atomic<unsigned long> max_age_data_sample;
  int reading_frequency;

  // Guarded by counter_mutex.
  int write_position;
  // Position in the stream (shared writer index) of the sample announced next; its slot is this modulo
  // the capacity. Not known after a ring was found anew until a Reset, nor once the writer index went back.
  std::uint64_t read_position;
  bool read_position_known;
  // The shared-memory object read_position refers to (0: not known for sure); a ring opened again keeps
  // the reader's place only when it is the same object.
  std::uint64_t positions_object;
  int number_of_unread_elements;
  int capacity;
  // An announcement found no handler to take it (handlers_only).
  bool missed_while_unhandled;
  std::mutex counter_mutex;

  std::mutex pending_mutex;
  std::list<std::uint64_t> pending;  // positions in the stream, oldest first; guarded by pending_mutex

  std::atomic<bool> is_initialized;
  bool stop_requested = false;  // guarded by counter_mutex
  // The reader thread has decided to end and makes no further use of the flags; guarded by counter_mutex.
  bool reader_ending = false;
  // Wakes the reader thread: a notification, a Reset, the publisher's leaving or a stop.
  std::condition_variable wake;
  std::atomic<bool> reading;
  std::atomic<bool> pub_unreg;
  std::atomic<bool> handlers_only;
  // The writer refilled an announced sample before it was copied, since the reader last caught up with it
  // by reading in order: lapped, the reader then goes on at the newest sample instead of the oldest.
  std::atomic<bool> outrun;
  std::atomic<bool> compute_checksum;
  std::atomic<int> max_data_size;
  std::atomic<int> max_meta_size;

  std::atomic<bool> touch_pages_on_open;
  // Storage of large copies handed out, given back by those deleted, for the next copies.
  std::shared_ptr<SampleBufferStore> sample_buffers;

  VyxLogger* logger;  // not owned; may be null
};

}  // namespace vyx
