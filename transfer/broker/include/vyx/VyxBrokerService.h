#pragma once

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyx {

class VyxConnectionManager;

/// The broker's service as the middleware server calls it. Operations that may wait on a remote broker
/// (importing a stream, asking another broker, releasing a subscriber of an imported stream) run on
/// threads of their own, so that the server's worker threads stay free for every other client's calls:
/// a remote broker that does not answer never delays a heartbeat. A publisher's registration pauses for
/// the broker's waiting time on the service's timer thread, not on a worker. Every other operation runs
/// on the calling worker thread.
///
/// Thread safety: every operation may be called from any thread. Close() completes the pending
/// registrations and waits for the remote calls in progress; the service releases its handle of the
/// manager only after that.
class VyxBrokerService : public virtual zan::vyx::datatransfer::AsyncDataBrokerRegistration {
public:
  /// At most max_remote_calls remote calls run at once; further ones fail at once.
  explicit VyxBrokerService(std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration> manager,
                            int max_remote_calls = 64);
  /// Closes.
  ~VyxBrokerService() override;

  VyxBrokerService(const VyxBrokerService&) = delete;
  VyxBrokerService& operator=(const VyxBrokerService&) = delete;

  /// Refuses further remote calls and waits until those in progress have ended.
  void Close();

  boost::future<void> UpdateHeartbeat(const std::string& client_id) override;
  boost::future<std::int32_t> RegisterPublisher(const std::string& data_stream_identifier, std::int32_t latency,
                                                std::int32_t deadline, std::int32_t max_data_sample_size,
                                                std::int32_t number_of_samples, bool compute_checksum,
                                                const std::string& publishing_uri) override;
  boost::future<std::int32_t> UnregisterPublisher(const std::string& data_stream_identifier) override;
  boost::future<void> PublishData(const std::string& data_stream_identifier) override;
  boost::future<std::int32_t> RegisterSubscriber(const std::string& subscriber_uuid,
                                                 const std::string& data_stream_identifier,
                                                 const std::string& remote_broker_uri, std::int32_t latency,
                                                 std::int32_t deadline) override;
  boost::future<std::int32_t> RegisterRemoteSubscriber(const std::string& broker_uri,
                                                       const std::string& subscriber_uuid,
                                                       const std::string& data_stream_identifier,
                                                       std::int32_t latency, std::int32_t deadline) override;
  boost::future<std::int32_t> UnregisterSubscriber(const std::string& data_stream_identifier,
                                                   const std::string& subscriber_uuid) override;
  boost::future<std::int32_t> get_max_data_sample_size(const std::string& data_stream_identifier) override;
  boost::future<std::int32_t> get_number_of_samples(const std::string& data_stream_identifier) override;
  boost::future<std::string> get_publishing_uri(const std::string& data_stream_identifier) override;
  boost::future<std::int32_t> get_notification_port(const std::string& data_stream_identifier) override;
  boost::future<std::vector<std::string>> get_statistics(const std::string& data_stream_identifier) override;
  boost::future<std::int32_t> get_heartbeat_interval() override;
  boost::future<std::int32_t> get_heartbeat_timeout() override;
  boost::future<bool> get_compute_checksum(const std::string& data_stream_identifier) override;
  boost::future<std::string> get_shm_id(const std::string& data_stream_identifier) override;
  boost::future<std::string> get_shm_full_path(const std::string& data_stream_identifier) override;
  boost::future<std::string> get_broker_uri() override;
  boost::future<bool> CheckPubRegistrationPermitted(const std::string& data_stream_identifier) override;
  boost::future<bool> CheckPublisherExists(const std::string& data_stream_identifier) override;
  boost::future<bool> CheckRemotePublisherExists(const std::string& remote_broker_uri,
                                                 const std::string& data_stream_identifier) override;
  boost::future<void> UpdateStatistics(const std::string& data_stream_identifier, std::int32_t sample_length,
                                       std::uint64_t timestamp) override;
  boost::future<std::int32_t> GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) override;
  boost::future<std::vector<std::string>> GetRegisteredStreams() override;
  boost::future<std::vector<std::string>> GetConnectedBrokers() override;

private:
  /// Runs call on a thread of its own; its result (or exception) completes the future.
  template <class R>
  boost::future<R> Remote(std::function<R()> call);
  /// Runs call on the timer thread once `delay` has passed, or at once when the service closes.
  void After(std::chrono::milliseconds delay, std::function<void()> call);
  void TimerThread();

  std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration> owner;
  zan::vyx::datatransfer::DataBrokerRegistration* manager;
  // The broker's own manager, whose registrations and imports the service knows; null for another one.
  VyxConnectionManager* connection_manager;
  const int max_remote_calls;
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;  // guarded by mutex
  bool closed = false;
  std::condition_variable timer_changed;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed;  // guarded by mutex
  std::thread timer;  // started with the first timed call; guarded by mutex
};

}  // namespace vyx
