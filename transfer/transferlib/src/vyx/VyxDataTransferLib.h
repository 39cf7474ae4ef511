#pragma once

#include "vyx/DataSample.h"
#include "vyx/VyxLogger.h"

#include <zan/qor/rr/ListenerRegistration.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <boost/thread/future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>

namespace vyx {

namespace detail {
class CallbackGate;
class SingleFlightWorker;
}  // namespace detail

/// Common base of the publisher, the subscriber and the statistics client: one synchronous client of a
/// broker's service "Broker1", the connection state, the QoS values handed to the broker at registration,
/// the reply time of broker calls and the heartbeat thread. A plain object's six client operations do
/// nothing (the Python module relies on the order of the virtual operations).
///
/// Thread safety: the application thread, the heartbeat thread, the middleware thread that calls the
/// connection listener and the re-registration thread enter one object. heartbeat_control_mutex
/// serialises starting and stopping the heartbeat; broker_client is replaced only while none of the other
/// threads can use it.
class VyxDataTransferLib {
public:
  explicit VyxDataTransferLib(VyxLogger* logger);
  explicit VyxDataTransferLib(const log4cplus::Logger& logger);
  virtual ~VyxDataTransferLib();

  VyxDataTransferLib(const VyxDataTransferLib&) = delete;
  VyxDataTransferLib& operator=(const VyxDataTransferLib&) = delete;

  virtual int RegisterPublisher(std::string broker_uri, std::string data_stream_identifier, bool compute_checksum);
  virtual int UnregisterPublisher();
  virtual void PublishData();
  virtual int RegisterSubscriber(std::string broker_uri, std::string data_stream_identifier,
                                 std::string remote_broker_uri, int reading_frequency);
  virtual int UnregisterSubscriber();
  virtual DataSample* ReadData();

  void Init(VyxLogger* logger);
  /// Latency in milliseconds and deadline in seconds for the next registration; unchecked.
  void SetQoS(int latency_ms, int deadline_s);
  /// The client-side broker URI rule: SCHEME://HOST:PORT, optionally followed by "/broker" (as the broker
  /// prints its URI) or "/broker/Broker1"; the result ends with "/broker/Broker1". Empty, with a message
  /// naming the forms taken, for any other URI.
  std::string VerifyPathInBrokerUri(std::string uri);
  /// VYX_TRANSFERCONFIG_PATH + "/datatransferlib.ini", or empty when the variable is unset.
  std::string GetConfigFilePath();
  /// Connects broker_client to the verified broker URI: 1 connected, -1 not. A URI that does not parse or
  /// a middleware flavour that cannot be loaded raises to the caller.
  int InitQOR(std::string uri);
  /// Lowers reply_time below the broker's heartbeat timeout (never below 1 s).
  void CheckHeartbeatTimeout(int& reply_time);
  void StartHeartbeat(int interval_s, std::string name);
  /// Returns once the heartbeat thread has ended; idempotent, may be called from several threads.
  void StopHeartbeat();
  /// Hands the broker client over to the caller. Everything of this object that calls the client stops
  /// first (heartbeat, connection listener, re-registration); the object is then not connected.
  std::unique_ptr<zan::vyx::datatransfer::DataBrokerRegistrationSync> GetBrokerClient();

protected:
  /// Registers listener at broker_client so that it runs only until ReleaseConnectionListener(), and
  /// allows re-registrations again.
  void RegisterConnectionListener(std::function<void(bool)> listener);
  /// Unregisters the connection listener and waits for a call of it that is running.
  void ReleaseConnectionListener();
  /// Runs body on the re-registration thread; one at a time (see SingleFlightWorker).
  void TriggerReregistration(std::function<void()> body);
  /// Stops a running re-registration and waits for it; later triggers are refused until AllowReregistration().
  void StopReregistration();
  void AllowReregistration();
  /// Pause between re-registration attempts; false when the re-registration is to give up.
  bool ReregistrationPause(std::chrono::milliseconds duration);
  /// Run by the heartbeat thread after each heartbeat the broker took; its exceptions are logged as the
  /// heartbeat's. Set by a derived constructor, never changed afterwards.
  std::function<void()> after_heartbeat;
  /// Run by the heartbeat thread, once, when the broker may have dropped this client: no heartbeat of it
  /// is known to have reached the broker for longer than the broker's heartbeat time-out. Heartbeats stop
  /// meanwhile, since the client's identifier may be someone else's at the broker by now. Set by a derived
  /// constructor, never changed afterwards.
  std::function<void()> heartbeats_lapsed;
  /// Marks the start of a call that the broker took as a heartbeat of this client (a registration counts),
  /// and ends a lapse reported before.
  void HeartbeatTaken(std::chrono::steady_clock::time_point start);
  /// Whether no heartbeat of this client is known to have reached the broker within its heartbeat time-out.
  /// Cheap: a clock reading and two atomic loads.
  bool HeartbeatsMayHaveLapsed() const;
  /// Whether a broker answers at `uri` (a verified broker URI) within a few seconds, through a client of its
  /// own that is gone on return. Runs the calling thread's wait check meanwhile, as the registration's other
  /// waits do.
  bool BrokerAnswers(const std::string& uri);
  /// Whether the broker link is up, for an object whose release failed: no listener follows the link after
  /// a release, so the client itself is asked. Never waits. Application thread only.
  bool LinkUp();

  int32_t latency;
  int32_t deadline;
  int32_t reply_time;
  int32_t heartbeat_interval;
  std::promise<void> heartbeat_stop;
  std::future<void> heartbeat_stop_future;
  std::atomic<bool> heartbeat_running{false};
  std::unique_ptr<zan::vyx::datatransfer::DataBrokerRegistrationSync> broker_client;
  std::atomic<bool> connected_to_broker{false};
  zan::qor::rr::ListenerRegistration connection_listener;
  VyxLogger* logger = nullptr;
  VyxLogger* own_logger = nullptr;
  int32_t default_reply_time;
  int32_t min_reply_time;
  std::string heartbeat_name;
  std::string broker_path;
  int32_t default_latency;
  int32_t default_deadline;
  int32_t default_heartbeat_interval;

private:
  void SetDefaults();
  void HeartbeatThread();

  /// The broker's heartbeat time-out, as the connection found it (0: unknown).
  std::atomic<int32_t> broker_heartbeat_timeout{0};
  /// Nanoseconds of the steady clock: the limit of a heartbeat lapse (0 while heartbeats are not sent), and
  /// the start of the last call the broker took as a heartbeat.
  std::atomic<std::int64_t> lapse_limit_ns{0};
  std::atomic<std::int64_t> last_heartbeat_ns{0};
  std::atomic<bool> lapse_reported{false};
  std::mutex heartbeat_control_mutex;
  std::shared_ptr<detail::CallbackGate> listener_gate;  // replaced only by the application thread
  boost::future<void> link_probe;  // LinkUp's wait for the link of broker_client; application thread only
  std::unique_ptr<detail::SingleFlightWorker> reregister_worker;
};

/// Texts of the standard exception reports: "EXCEPTION: " + what, then "thrown in " + where, at `level`.
void LogException(VyxLogger* logger, int level, const std::exception& e, const std::string& where);

}  // namespace vyx
