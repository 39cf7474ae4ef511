#pragma once

#include "vyx/VyxProducerConsumerBase.h"
#include "vyx/VyxStatistics.h"

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vyx {

class VyxLogger;
class VyxMemoryManager;
class VyxDataProducer;
class VyxDataConsumer;
class VyxClient;

/// The broker's registry and the service behind "Broker1": publishers, subscribers, heartbeats, statistics
/// and notifications of every stream of this broker.
///
/// Thread safety: every operation may be called from any thread. Each map or set has its own mutex (named
/// after it). Lock order: consumers_mutex, then producers_mutex, then at most one of heartbeats_mutex,
/// published_streams_mutex, clients_mutex, remote_subscribers_mutex; statistics_mutex is never held with
/// another. The memory manager's mutex is innermost. Rings of a stream are stopped and deleted only while
/// consumers_mutex and producers_mutex are held. A stream is forwarded to importing brokers on a thread of
/// its own (its forwarder), which holds no registry lock but producers_mutex around each packet handed to
/// the producer, and a share of the ring's accessor, so that it holds up neither the publisher nor any other
/// stream.
class VyxConnectionManager : public virtual zan::vyx::datatransfer::DataBrokerRegistration {
public:
  using Clock = std::chrono::system_clock;

  VyxConnectionManager(VyxMemoryManager* memory_manager, VyxLogger* logger, const std::string& uri,
                       const std::string& config_file);
  /// No memory manager, no INI file, no heartbeat thread.
  VyxConnectionManager(VyxLogger* logger, const std::string& uri, const std::string& config_file);
  ~VyxConnectionManager() override;

  VyxConnectionManager(const VyxConnectionManager&) = delete;
  VyxConnectionManager& operator=(const VyxConnectionManager&) = delete;

  // The interface operations, in the interface's order.
  void UpdateHeartbeat(const std::string& client_id) override;
  int32_t RegisterPublisher(const std::string& data_stream_identifier, int32_t latency, int32_t deadline,
                            int32_t max_data_sample_size, int32_t number_of_samples, bool compute_checksum,
                            const std::string& publishing_uri) override;
  int32_t UnregisterPublisher(const std::string& data_stream_identifier) override;
  void PublishData(const std::string& data_stream_identifier) override;
  int32_t RegisterSubscriber(const std::string& subscriber_uuid, const std::string& data_stream_identifier,
                             const std::string& remote_broker_uri, int32_t latency, int32_t deadline) override;
  int32_t RegisterRemoteSubscriber(const std::string& broker_uri, const std::string& subscriber_uuid,
                                   const std::string& data_stream_identifier, int32_t latency,
                                   int32_t deadline) override;
  int32_t UnregisterSubscriber(const std::string& data_stream_identifier,
                               const std::string& subscriber_uuid) override;
  int32_t get_max_data_sample_size(const std::string& data_stream_identifier) override;
  int32_t get_number_of_samples(const std::string& data_stream_identifier) override;
  std::string get_publishing_uri(const std::string& data_stream_identifier) override;
  int32_t get_notification_port(const std::string& data_stream_identifier) override;
  std::vector<std::string> get_statistics(const std::string& data_stream_identifier) override;
  int32_t get_heartbeat_interval() override;
  int32_t get_heartbeat_timeout() override;
  bool get_compute_checksum(const std::string& data_stream_identifier) override;
  std::string get_shm_id(const std::string& data_stream_identifier) override;
  std::string get_shm_full_path(const std::string& data_stream_identifier) override;
  std::string get_broker_uri() override;
  bool CheckPubRegistrationPermitted(const std::string& data_stream_identifier) override;
  bool CheckPublisherExists(const std::string& data_stream_identifier) override;
  bool CheckRemotePublisherExists(const std::string& remote_broker_uri,
                                  const std::string& data_stream_identifier) override;
  void UpdateStatistics(const std::string& data_stream_identifier, int32_t sample_length,
                        uint64_t timestamp) override;
  int32_t GetMaxPossibleBufferSize(int32_t max_data_sample_size) override;
  std::vector<std::string> GetRegisteredStreams() override;
  std::vector<std::string> GetConnectedBrokers() override;

  // Configuration.
  void Init(VyxMemoryManager* memory_manager, VyxLogger* logger, const std::string& uri,
            const std::string& config_file);
  void LoadDefaults();
  std::string GetConfigPath();
  void ReadIni();
  void PrintConfigValues();
  int get_shm_timeout() const { return shm_timeout; }
  int get_waiting_time() const { return waiting_time; }
  int get_reply_time() const { return reply_time; }

  // Publishers.
  /// RegisterPublisher in two steps, for a caller that waits `get_waiting_time()` between them without
  /// holding a thread: Begin checks the permission and makes the segment and the producer (1 and the
  /// registration's ticket, or the failure code; nothing else is to follow then); Complete, which must
  /// follow a Begin that returned 1, announces the publisher and returns 1. A registration withdrawn
  /// meanwhile (UnregisterPublisher of the stream before it completed: its client gave up waiting), or
  /// replaced by a later registration of the stream, completes as nothing and returns -1.
  int32_t BeginPublisherRegistration(const std::string& data_stream_identifier, int32_t latency, int32_t deadline,
                                     int32_t max_data_sample_size, int32_t number_of_samples,
                                     bool compute_checksum, const std::string& publishing_uri,
                                     std::uint64_t* ticket = nullptr);
  int32_t CompletePublisherRegistration(const std::string& data_stream_identifier, int32_t number_of_samples,
                                        std::uint64_t ticket);
  bool CheckStreamIdInUse(const std::string& data_stream_identifier);
  bool CheckPublisherReregistration(const std::string& data_stream_identifier);
  bool CheckSharedMemoryRecreation(const std::string& data_stream_identifier, int max_data_sample_size,
                                   int number_of_samples);
  int UnregisterPublishers();
  void FreeShmThread(std::string data_stream_identifier, int timeout);

  // Publishing.
  /// Forwards what the stream's ring holds unread, after `new_samples` more samples were announced to its
  /// reader; runs on the stream's forwarder.
  void Publish(const std::string& data_stream_identifier, int new_samples = 1);
  /// Waits until the stream's forwarder has forwarded what was published before the call, at most `timeout`;
  /// false when it had not by then. No registry lock may be held.
  bool FlushForwarding(const std::string& data_stream_identifier, std::chrono::milliseconds timeout);
  void NotifySubscribers(const std::string& data_stream_identifier, std::unique_lock<std::mutex>& producers_lock);

  // Heartbeats.
  void StartHeartbeat();
  void StopHeartbeat();
  void HeartbeatThread();

  // Statistics.
  void CreateStatistics(const std::string& data_stream_identifier, int queue_capacity);
  void ResetStatistics(const std::string& data_stream_identifier);
  /// The seven-string list of a record with the given live number of subscribers.
  static std::vector<std::string> StatisticsList(const VyxStatistics& record, int32_t subscribers);

  // Subscribers.
  int RegisterLocalSubscriber(const std::string& uuid, const std::string& data_stream_identifier, int latency,
                              int deadline);
  int RegisterLocalSubscriberRemote(const std::string& uuid, const std::string& data_stream_identifier,
                                    const std::string& remote_broker_uri, int latency, int deadline);
  int UnregisterSubscribers();
  void SearchAndUnregSubscriber(const std::string& uuid);

  // Import of remote streams.
  /// A URI a client may name as a remote broker: the shipped request/reply scheme, a host and a port.
  static bool IsAcceptableRemoteBrokerUri(const std::string& remote_broker_uri);
  /// 1 when the remote broker publishes the stream and it is free here, -1 when it does not, -3 when the
  /// identifier is in use here; uuid is recorded in the remote broker's client (and taken out again on -1).
  int32_t CheckPublisherUsingStream(std::string data_stream_identifier, std::string remote_broker_uri,
                                    const std::string& uuid);
  std::string CreateSubscriptionUri(std::string publishing_uri, std::string remote_broker_uri) const;
  /// Enters the consumer of an imported stream and starts its subscription; false (nothing entered) when
  /// it got no notifier.
  bool CreateDataConsumer(std::unique_lock<std::mutex>& lock, const std::string& uuid,
                          const std::string& data_stream_identifier, const std::string& remote_broker_uri,
                          const std::string& originating_broker, int latency, int deadline,
                          const std::string& subscription_uri, int number_of_samples);
  void ProcessNotificationEvent(zan::vyx::datatransfer::NotificationType type,
                                const std::string& data_stream_identifier);
  void PubRegNotification(const std::string& data_stream_identifier);
  void PubUnregNotification(const std::string& data_stream_identifier);
  /// Takes uuid out of the client of remote_broker_uri (unregistering it there when it was registered) and
  /// deletes a client that serves nobody any more. Call without consumers_mutex.
  void ReleaseClientSubscriber(const std::string& remote_broker_uri, const std::string& uuid, bool registered);
  /// After the remote broker took a subscriber of the stream again (it came back): follows the stream's
  /// producer there to its topic URI and handles the publisher as registered again.
  void FollowRemotePublisher(const std::string& remote_broker_uri, const std::string& data_stream_identifier);

private:
  /// CheckPublisherReregistration for a caller that holds producers_mutex.
  bool CheckPublisherReregistrationLocked(const std::string& data_stream_identifier);
  /// Removes the segments a broker of this port left behind that no publisher reclaimed within the
  /// heartbeat time-out (at once when the manager is destroyed).
  void StartLeftOverRemoval();
  /// After the remote publisher of an imported stream left: looks every heartbeat interval whether it is
  /// registered there again, and follows it when it came back on another topic URI (its registration notice
  /// then goes out where this broker does not listen). Ends with the import, at the notice, or once the
  /// publisher is back. Call with consumers_mutex held.
  void StartRemotePublisherWatch(const std::string& remote_broker_uri, const std::string& data_stream_identifier);
  void WatchRemotePublisher(std::string remote_broker_uri, std::string data_stream_identifier);
  /// The remote producer's topic URI of the stream, asked through the client of that broker; empty when it
  /// has none, or the broker does not answer.
  std::string RemotePublishingUri(const std::string& remote_broker_uri, const std::string& data_stream_identifier);

  // Steps that need consumers_mutex and producers_mutex already held by the caller.
  bool CheckSharedMemoryRecreationLocked(const std::string& data_stream_identifier, int max_data_sample_size,
                                         int number_of_samples);
  void DeleteRingLocked(const std::string& data_stream_identifier);
  void ResetConsumerStatisticsLocked(const std::string& data_stream_identifier);
  void EraseStatistics(const std::string& data_stream_identifier);
  void StartFreeShmThread(const std::string& data_stream_identifier);
  /// Enters a client's first heartbeat; an entry that exists keeps its time.
  void AddPublisherHeartbeat(const std::string& data_stream_identifier);
  void AddSubscriberHeartbeat(const std::string& uuid);
  /// Drops clients silent for longer than the heartbeat time-out, judged by their entries as they are now.
  void SupervisionPass();
  /// The client of the remote broker (made when there is none) with uuid recorded and one use marked.
  VyxClient* AcquireClient(const std::string& remote_broker_uri, const std::string& uuid,
                           const std::string& data_stream_identifier);
  /// Ends a use of a client (VyxClient::AddUse) and deletes it when it serves nobody any more.
  void DropClientUse(const std::string& remote_broker_uri, VyxClient* client);
  /// Marks an import of the stream as being set up: -3 when the stream is published or being registered
  /// here, or imported from another broker; else 1, and EndImport must follow.
  int32_t BeginImport(const std::string& data_stream_identifier, const std::string& remote_broker_uri);
  void EndImport(const std::string& data_stream_identifier);
  /// consumers_mutex for a registration notice of the stream; not owned (the notice is dropped) while the
  /// stream's subscription is being replaced, which waits for the notice's delivery to end.
  std::unique_lock<std::mutex> LockConsumersForNotice(const std::string& data_stream_identifier);

  // Imports: the topic URI each imported stream is subscribed to (guarded by consumers_mutex), and the
  // stream whose subscription is being replaced (guarded by resubscribing_mutex).
  std::map<std::string, std::string> subscription_uris;
  std::mutex resubscribing_mutex;
  std::string resubscribing;
  // Imported streams whose remote publisher left and is being watched for (guarded by consumers_mutex).
  std::set<std::string> watched_streams;

  const int default_shm_timeout = 10;
  const int default_waiting_time = 1000;
  const int default_reply_time = 6;
  const int default_heartbeat_interval = 1;
  const int default_heartbeat_timeout = 10;
  int shm_timeout;
  int waiting_time;
  int reply_time;
  int heartbeat_interval;
  int heartbeat_timeout;
  // The range of ports of the producers and consumers, read with the other settings; none for a manager that
  // reads no settings (its producers and consumers read the range themselves).
  std::optional<VyxProducerConsumerBase::PortRange> port_range;
  std::set<std::string> published_streams;
  std::map<std::string, VyxStatistics> statistics;
  std::map<std::string, VyxDataProducer*> producers;
  std::map<std::string, VyxDataConsumer*> consumers;
  std::map<std::string, Clock::time_point> heartbeats;  // publishers' heartbeats, by stream
  std::map<std::string, std::string> remote_subscribers;
  VyxMemoryManager* memory_manager;
  std::map<std::string, VyxClient*> clients;
  std::atomic<bool> free_shm_stop;
  std::atomic<int> free_shm_threads;
  std::mutex producers_mutex;
  std::mutex consumers_mutex;
  std::mutex heartbeats_mutex;
  std::mutex statistics_mutex;
  std::mutex clients_mutex;
  std::mutex published_streams_mutex;
  std::mutex remote_subscribers_mutex;
  VyxLogger* logger;
  std::promise<void> heartbeat_stop;
  std::future<void> heartbeat_stop_future;
  std::atomic<bool> heartbeat_running;
  std::string broker_uri;
  std::string config_file;
  const int min_shm_timeout = 2;
  const int min_waiting_time = 1000;
  const int min_reply_time = 2;
  const int min_heartbeat_interval = 0;
  const int min_heartbeat_timeout = 3;
  const int max_read_retries = 30;
  /// A publisher registration between Begin and Complete.
  struct PendingRegistration {
    std::uint64_t ticket = 0;
    bool withdrawn = false;  // its client released the stream before it completed
  };
  // Publisher registrations in progress, by stream, and the last ticket given; guarded by producers_mutex.
  std::map<std::string, PendingRegistration> registering_streams;
  std::uint64_t last_registration_ticket = 0;
  /// Takes back what Begin made for a registration that completes as nothing, unless the stream is published
  /// or another registration of it is under way. Call with consumers_mutex and producers_mutex held.
  void AbandonRegistrationLocked(const std::string& data_stream_identifier);
  // Imports being set up, per stream: while one runs, the stream cannot be published here (and the other
  // way round); guarded by consumers_mutex.
  std::map<std::string, int> importing_streams;
  /// The forwarding of one stream to importing brokers: PublishData counts a request and wakes the thread,
  /// which announces that many samples to the ring's reader and forwards what is unread, in ring order.
  struct Forwarder;
  void ForwardingThread(std::string data_stream_identifier, std::shared_ptr<Forwarder> forwarder);
  /// Ends the stream's forwarder (it finishes the packet in hand). Call with consumers_mutex held.
  void StopForwarderLocked(const std::string& data_stream_identifier);
  /// Before a notice to the importing brokers: waits (at most `timeout`) until the samples forwarded before it
  /// have left, as an importer that is behind would miss a notice sent into its full queue. No registry lock
  /// may be held.
  void WaitForForwardedSamples(const std::string& data_stream_identifier, std::chrono::milliseconds timeout);
  /// Before a publisher is released: waits (at most `timeout`) until what was published is forwarded. No
  /// registry lock may be held.
  void FinishForwarding(const std::string& data_stream_identifier, std::chrono::milliseconds timeout);
  /// UnregisterPublisher once its forwarding is finished.
  int32_t ReleasePublisher(const std::string& data_stream_identifier);
  // The forwarders, one per stream forwarded since its ring was made; guarded by consumers_mutex.
  std::map<std::string, std::shared_ptr<Forwarder>> forwarders;
  // Forwarders' threads still running; the destructor waits for them.
  std::atomic<int> forwarding_threads{0};
  // Subscribers' heartbeats, by subscriber identifier, apart from the publishers' so that no subscriber's
  // registration or release can touch a publisher's entry, whatever its identifier; guarded by
  // heartbeats_mutex.
  std::map<std::string, Clock::time_point> subscriber_heartbeats;
};

}  // namespace vyx
