#pragma once

#include <zan/qor/rr/ListenerRegistration.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vyx {

class VyxLogger;

/// A broker's client of one remote broker: carries the local broker's questions about a remote stream,
/// registers the local subscribers there as remote subscribers, sends their heartbeats while the remote
/// broker is connected, and registers them again after a reconnection, and when their heartbeats may have
/// reached the remote broker too late for its supervision.
///
/// Thread safety: every operation may be called from any thread. subscribers_mutex guards subscribers only
/// and is never held across a remote call; heartbeat_mutex guards the heartbeat thread's start and stop;
/// the destructor waits for the heartbeat thread and for every re-registration pass.
class VyxClient {
public:
  VyxClient(const std::string& remote_broker_uri, int reply_time, int heartbeat_interval, int heartbeat_timeout,
            const std::string& broker_uri, VyxLogger* logger);
  VyxClient();
  virtual ~VyxClient();

  VyxClient(const VyxClient&) = delete;
  VyxClient& operator=(const VyxClient&) = delete;

  void Init(const std::string& remote_broker_uri, int reply_time, int heartbeat_interval, int heartbeat_timeout,
            const std::string& broker_uri, VyxLogger* logger);
  int InitQorClient();

  void StartHeartbeat();
  void HeartbeatThread();
  void StopHeartbeat();
  void Reregister();

  void AddUuid(const std::string& uuid, const std::string& data_stream_identifier);
  /// Unregisters the subscriber at the remote broker (when connected) and then forgets it: until the remote
  /// call has ended the client is not empty, so nobody deletes it under the call.
  void UnregisterSubscriber(const std::string& uuid);
  /// Forgets the subscriber without telling the remote broker (it was never registered there).
  void ForgetUuid(const std::string& uuid);
  /// True when no subscriber is recorded and nobody uses the client (see AddUse).
  bool CheckIfEmpty();
  /// Marks a use of the client by a caller that holds its pointer outside the owner's lock; a used client
  /// is never empty. Each AddUse is followed by one RemoveUse.
  void AddUse();
  void RemoveUse();
  /// Called with the stream after a subscriber of it was registered again following a reconnection (on the
  /// re-registration thread, no lock held).
  void set_reregistered_callback(std::function<void(const std::string&)> callback);
  bool IsConnected() const { return connected; }

  // Calls of the remote broker's operations; middleware exceptions go to the caller.
  bool CheckPublisherExists(const std::string& data_stream_identifier);
  int RegisterRemoteSubscriber(const std::string& uuid, const std::string& data_stream_identifier, int latency,
                               int deadline);
  std::string GetPublishingUri(const std::string& data_stream_identifier);
  std::string get_broker_uri();
  int get_max_data_sample_size(const std::string& data_stream_identifier);
  int get_number_of_samples(const std::string& data_stream_identifier);
  bool get_compute_checksum(const std::string& data_stream_identifier);

private:
  /// Lets the middleware's listener reach this client only while it exists.
  struct ListenerGuard {
    std::mutex mutex;
    VyxClient* owner = nullptr;
  };

  void OnConnectionChanged(bool state);
  /// Starts a re-registration pass on a thread of its own, unless the client is closing.
  void StartReregisterPass();
  /// Whether the subscribers' heartbeats may have lapsed at the remote broker by `now`: none is known to
  /// have reached it within its heartbeat time-out.
  bool HeartbeatsMayHaveLapsed(std::chrono::steady_clock::time_point now) const;
  /// The middleware client; throws when there is none (its creation failed).
  zan::vyx::datatransfer::DataBrokerRegistrationSync& Remote();
  void RequestHeartbeatStop();
  void ReregisterPass();
  /// Sleeps up to the given time; false when the client is closing.
  bool PauseUnlessClosing(std::chrono::milliseconds time);

  std::map<std::string, std::string> subscribers;
  std::atomic<bool> connected{false};
  std::atomic<bool> heartbeat_running{false};
  std::string remote_broker_uri;
  std::string broker_uri;
  int32_t reply_time = 0;
  int32_t heartbeat_interval = 0;
  int32_t heartbeat_timeout = 0;
  VyxLogger* logger = nullptr;
  std::unique_ptr<zan::vyx::datatransfer::DataBrokerRegistrationSync> client;
  zan::qor::rr::ListenerRegistration listener_registration;
  std::shared_ptr<ListenerGuard> listener_guard = std::make_shared<ListenerGuard>();
  std::promise<void> heartbeat_stop;
  std::shared_future<void> heartbeat_stop_future;
  std::mutex subscribers_mutex;
  int uses = 0;  // callers using the client and remote unregistrations in progress; guarded by subscribers_mutex
  const int32_t reregister_attempts = 10;
  const int32_t latency = 10000;
  const int32_t deadline = 10;

  // Start and stop of the heartbeat thread: heartbeat_stopping is set once its stop was asked for.
  std::mutex heartbeat_mutex;
  std::condition_variable heartbeat_ended;
  bool heartbeat_stopping = false;

  // Re-registration passes in progress; closing makes them end early.
  std::mutex passes_mutex;
  std::condition_variable passes_changed;
  int passes_running = 0;
  bool closing = false;
  std::function<void(const std::string&)> reregistered;  // guarded by passes_mutex

  // The remote broker's heartbeat time-out in seconds (0: not asked yet), and the start of the last pass of
  // heartbeats it took; used by the heartbeat thread only.
  int32_t remote_heartbeat_timeout = 0;
  std::chrono::steady_clock::time_point last_pass_taken = std::chrono::steady_clock::now();
};

}  // namespace vyx
