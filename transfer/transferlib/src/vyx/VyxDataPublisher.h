#pragma once

#include "vyx/VyxDataTransferLib.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vyx {

class VyxMemoryAccessor;

/// The producer's side of a data stream: registers the stream at its broker, writes every sample straight
/// into the stream's shared-memory ring and tells the broker, keeps the registration alive by heartbeats
/// and registers again by itself when the broker link comes back, when the broker, asked after each
/// heartbeat, no longer knows the stream's publisher, or when its heartbeats may have come too late for the
/// broker's supervision. Until it is registered again it writes nothing (the stream may have another
/// publisher by then), and it tries again after each heartbeat period.
///
/// Order of use: construct; SetBufferSize; optionally SetQoS and set_topic_id; RegisterPublisher; per
/// sample WriteData, then PublishData; UnregisterPublisher (the destructor does it too).
///
/// Thread safety: WriteData, PublishData, RegisterPublisher and UnregisterPublisher come from the
/// producing program's thread; writes and publishes from other threads are safe beside them. ring_mutex
/// guards `accessor` and every use of the ring, so a write never meets the ring being reattached by the
/// re-registration thread; client_mutex keeps writes and publishes away from a broker client (and a stream
/// name) that a registration replaces.
class VyxDataPublisher : public VyxDataTransferLib {
public:
  explicit VyxDataPublisher(VyxLogger* logger);
  explicit VyxDataPublisher(const log4cplus::Logger& logger);
  ~VyxDataPublisher() override;

  /// 1 registered, else not. While it waits for the broker, the calling thread's wait check
  /// (zan::qor::util::WaitCheck: a language binding's Ctrl-C) runs every 50 ms; what it throws leaves the call
  /// once nothing of the registration is left, at the publisher or the broker. The broker's registering call
  /// itself is not cut: a check due meanwhile takes effect once the broker has answered it (at most the
  /// reply time), and a registration the broker made is then released.
  int RegisterPublisher(std::string broker_uri, std::string data_stream_identifier, bool compute_checksum) override;
  /// 1 when the broker took the release, -1 when there was nothing to release or the broker did not take
  /// it. Such a release is never made again (the broker releases by stream name, and the name may have
  /// another publisher by then): a later call answers 1 once the broker holds no registration of the
  /// stream, -1 while it is unreachable or holds one, whoever's it is. Either way the publisher may register
  /// again.
  int UnregisterPublisher() override;
  void PublishData() override;

  /// The sizes of the ring of the next registration; a registered ring keeps its own.
  void SetBufferSize(int max_data_sample_size, int number_of_samples);
  void set_topic_id(int topic_id);
  bool get_connected_to_broker() const;

  void WriteData(int sample_id, const std::vector<unsigned char>& data, const std::vector<unsigned char>& meta_data);
  void WriteData(int sample_id, const unsigned char* data, int data_length, const unsigned char* meta_data,
                 int meta_data_length);

protected:
  void Init();
  void LoadDefaults();
  void ReadIni();
  void PrintConfigValues();
  void PrintParameters();
  int Register();
  void Reregister();

  int32_t topic_id = 0;
  VyxMemoryAccessor* accessor = nullptr;  // guarded by ring_mutex
  std::string shm_id;
  std::string broker_uri;
  std::string data_stream_identifier;
  int32_t writer_index = -1;
  int32_t max_data_sample_size = 0;
  int32_t number_of_samples = 0;
  bool compute_checksum = false;
  std::string publishing_uri;
  std::atomic<bool> registered{false};
  /// The sizes of the ring of the last registration, which SetBufferSize since does not change: the largest
  /// sample that is written, and what a re-registration asks for.
  std::atomic<int32_t> ring_sample_size{0};
  std::atomic<int32_t> ring_samples{0};

private:
  /// RegisterPublisher without the undoing of an interrupted registration.
  int MakeRegistration(std::string broker_uri, std::string data_stream_identifier, bool compute_checksum);
  /// Takes back what an interrupted registration made.
  void UndoInterruptedRegistration();
  void OnConnectionChange(bool up);
  /// After each heartbeat: a registration the broker no longer knows is made again.
  void CheckStillRegistered();
  /// The registration is gone, or may belong to another publisher of the stream by now: nothing is
  /// written until the publisher is registered again, which starts here.
  void LoseRegistration(const std::string& why);
  /// Whether the broker holds this publisher's registration as far as it can tell: not lapsed, kept alive
  /// by heartbeats, and taken by the broker after the last loss of the link.
  bool RegistrationHeld() const;
  /// Whether samples may go to the stream now; reports once that they may not.
  bool MayWrite();
  /// Takes back a registration that failed half-way: heartbeat, broker registration, ring.
  void RollBackRegistration();
  /// Releases the stream at the broker: a registration that is there, or one the broker is still making.
  void WithdrawRegistration();
  /// After a release the broker did not take: whether the broker now holds no registration of that stream.
  bool ReleaseConfirmed();

  std::mutex ring_mutex;
  bool ring_open = false;  // guarded by ring_mutex; false after a reattachment that found no ring
  /// Samples written since the last PublishData: a publish with nothing new would announce an old slot.
  std::atomic<int> unpublished_samples{0};
  /// The broker's registration of the stream is not (known to be) this publisher's: from a lapse or a
  /// failed re-registration until a successful one.
  std::atomic<bool> lapsed{false};
  std::atomic<bool> lapse_logged{false};
  /// Losses of the broker link seen so far, and their number when the broker last took a registration:
  /// a link that comes back calls for a registration only when it was lost after that.
  std::atomic<int> link_losses{0};
  std::atomic<int> link_losses_registered{0};
  /// Held shared by writes and publishes around their broker calls, exclusively while a registration
  /// replaces the broker client and the stream's settings; `replacing_client` turns new writes away
  /// meanwhile, so that steady writers never keep the registration waiting.
  std::shared_mutex client_mutex;
  std::atomic<bool> replacing_client{false};
  // Application thread only: the stream of the last release, which the broker did not take.
  bool release_unconfirmed = false;
  std::string unconfirmed_stream;
};

}  // namespace vyx
