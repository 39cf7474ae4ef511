/*
 * Acts for this broker at one remote broker through a synchronous qor client. It keeps the
 * subscribers this broker registered there, as uuid to stream, keeps them alive with heartbeats,
 * and registers them again when the connection returns or the heartbeats may have lapsed.
 * Connection news arrives on the middleware's thread through a listener that reaches this object
 * only through listener_guard, and OnConnectionChanged only stops the heartbeat or starts a
 * detached re-registration pass. The heartbeat thread and the passes work on copies of subscribers
 * taken under subscribers_mutex, and passes are counted in passes_running so the destructor can
 * wait for them.
 */
#include "vyx/VyxClient.h"

#include "BrokerSupport.h"
#include "vyx/VyxLogger.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/qos/QoS.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyx {

namespace {

using brokersupport::PeerText;

constexpr int DEBUG_LEVEL = 1;
constexpr int INFO_LEVEL = 2;
constexpr int WARN_LEVEL = 3;
constexpr int ERROR_LEVEL = 4;
constexpr std::chrono::seconds WAIT_FOR_CONNECTION{10};

void LogException(VyxLogger* logger, const std::exception& e, const std::string& where) {
  VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "EXCEPTION: " + PeerText(e.what()));
  VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "thrown in VyxClient: " + where);
}

}  // namespace

// owner is set before InitQorClient registers the listener, so connection news always finds this
// object. The heartbeat starts whenever InitQorClient returns 1, which it does even when the first
// connection did not come up in time.
VyxClient::VyxClient(const std::string& remote_broker_uri, int reply_time, int heartbeat_interval,
                     int heartbeat_timeout, const std::string& broker_uri, VyxLogger* logger) {
  listener_guard->owner = this;
  Init(remote_broker_uri, reply_time, heartbeat_interval, heartbeat_timeout, broker_uri, logger);
  if (InitQorClient() == 1) {
    StartHeartbeat();
  }
}

// Leaves client empty, so every call through Remote() throws until InitQorClient has made a
// client.
VyxClient::VyxClient() { listener_guard->owner = this; }

VyxClient::~VyxClient() {
  {
    // Waits for a listener call in progress; later calls find no owner.
    std::lock_guard<std::mutex> lock(listener_guard->mutex);
    listener_guard->owner = nullptr;
  }
  listener_registration.reset();
  {
    std::unique_lock<std::mutex> lock(passes_mutex);
    // closing stops new passes and makes running passes return at their next check; the wait ends
    // once each pass has decremented passes_running.
    closing = true;
    passes_changed.notify_all();
    passes_changed.wait(lock, [this] { return passes_running == 0; });
  }
  StopHeartbeat();
  // The client goes last because the heartbeat thread and the passes, both ended by now, call it.
  client.reset();
}

void VyxClient::Init(const std::string& remote_broker_uri, int reply_time, int heartbeat_interval,
                     int heartbeat_timeout, const std::string& broker_uri, VyxLogger* logger) {
  this->remote_broker_uri = remote_broker_uri;
  this->reply_time = reply_time;
  this->heartbeat_interval = heartbeat_interval;
  this->heartbeat_timeout = heartbeat_timeout;
  this->broker_uri = broker_uri;
  this->logger = logger;
  connected = false;
  heartbeat_running = false;
}

int VyxClient::InitQorClient() {
  try {
    zan::qor::loadQorForUri(remote_broker_uri, {});
    // reply_time is in seconds and is passed multiplied by 1000, so 6 becomes 6000.
    zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(int64_t{reply_time} * 1000)};
    client = zan::qor::JexFactory::getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(remote_broker_uri,
                                                                                                  qos, {});
    boost::future<void> ready = client->asyncConnect();
    // The connection gets at most WAIT_FOR_CONNECTION, 10 s. A timeout only leaves connected false
    // and logs; the listener registered below reports a later connection.
    connected = ready.wait_for(boost::chrono::seconds(WAIT_FOR_CONNECTION.count())) == boost::future_status::ready;
    if (connected) {
      VyxLogger::WriteToLogger(logger, DEBUG_LEVEL, "VyxClient: Broker connection established");
    } else {
      VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "VyxClient: Broker connection failed");
    }
    // The listener holds only a weak reference: once the guard is gone with this object, lock()
    // fails and the news is dropped. While the guard lives, its mutex and owner decide whether
    // this object is still there.
    std::weak_ptr<ListenerGuard> guard = listener_guard;
    listener_registration = client->registerConnectionListener([guard](bool state) {
      if (auto held = guard.lock()) {
        std::lock_guard<std::mutex> lock(held->mutex);
        if (held->owner != nullptr) {
          held->owner->OnConnectionChanged(state);
        }
      }
    });
    // 1 is returned even when not yet connected; -1 only when setting up the client threw.
    return 1;
  } catch (const std::exception& e) {
    LogException(logger, e, "InitQorClient()");
    return -1;
  }
}

void VyxClient::OnConnectionChanged(bool state) {
  // exchange gives the previous state, so a repeated "up" report starts no second pass.
  const bool was_connected = connected.exchange(state);
  if (!state) {
    VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "VyxClient: Broker connection aborted");
    // Only asked here: the heartbeat thread may be inside a call that waits for this middleware thread.
    RequestHeartbeatStop();
    return;
  }
  // Only a connection seen to go down (or never made at the start) is made anew: the news of the one made
  // at the start may come while its first subscriber registers.
  if (!was_connected) {
    StartReregisterPass();
  }
}

void VyxClient::StartReregisterPass() {
  std::lock_guard<std::mutex> lock(passes_mutex);
  // No pass starts once closing is set. Otherwise it is counted before its thread starts, so the
  // destructor waits for it.
  if (closing) {
    return;
  }
  ++passes_running;
  std::thread(&VyxClient::Reregister, this).detach();
}

bool VyxClient::HeartbeatsMayHaveLapsed(std::chrono::steady_clock::time_point now) const {
  // The remote broker drops a subscriber silent for longer than its time-out; a heartbeat reaches it after
  // its call started.
  const int32_t timeout = remote_heartbeat_timeout > 0 ? remote_heartbeat_timeout : heartbeat_timeout;
  // Example: with a time-out of 10 s and the last pass taken 11 s ago, the heartbeats may have
  // lapsed. A time-out of 0 or less turns the check off.
  return timeout > 0 && now - last_pass_taken > std::chrono::seconds(timeout);
}

void VyxClient::StartHeartbeat() {
  if (heartbeat_interval <= 0) {
    VyxLogger::WriteToLogger(logger, WARN_LEVEL, "VyxClient: Heartbeat not activated!");
    return;
  }
  std::unique_lock<std::mutex> lock(heartbeat_mutex);
  // A running thread that was not asked to stop is kept; one that was asked to stop is replaced
  // once it has ended.
  if (heartbeat_running && !heartbeat_stopping) {
    return;
  }
  // A thread that was asked to stop ends first, so that at most one heartbeat thread runs.
  heartbeat_ended.wait(lock, [this] { return !heartbeat_running; });
  // A new promise is made each time, since a promise can be set only once and the old one was set
  // to stop its thread.
  heartbeat_stop = std::promise<void>();
  heartbeat_stop_future = heartbeat_stop.get_future().share();
  heartbeat_stopping = false;
  // Set before the thread starts, so that a stop right after this call always waits for the thread.
  heartbeat_running = true;
  std::thread(&VyxClient::HeartbeatThread, this).detach();
}

void VyxClient::HeartbeatThread() {
  std::shared_future<void> stop;
  {
    // The stop future is copied under the lock because StartHeartbeat replaces it for the next
    // thread.
    std::lock_guard<std::mutex> lock(heartbeat_mutex);
    stop = heartbeat_stop_future;
  }
  VyxLogger::WriteToLogger(logger, DEBUG_LEVEL, "VyxClient: HeartbeatThread started");
  // A heartbeat thread starts with the client's connection or after a re-registration: a fresh start for
  // the lapse of heartbeats, and the remote broker's time-out is asked again.
  last_pass_taken = std::chrono::steady_clock::now();
  remote_heartbeat_timeout = 0;
  // Each round waits heartbeat_interval seconds and ends early when the stop promise is set.
  while (stop.wait_for(std::chrono::seconds(heartbeat_interval)) != std::future_status::ready) {
    // Sent from a copy: a slow remote broker must not hold up registrations and releases.
    std::map<std::string, std::string> copy;
    {
      std::lock_guard<std::mutex> lock(subscribers_mutex);
      copy = subscribers;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!connected || copy.empty()) {
      // Nothing to lose: a reconnection registers every subscriber again, and there are none.
      last_pass_taken = start;
      continue;
    }
    if (remote_heartbeat_timeout == 0) {
      try {
        // The remote time-out is asked once per thread. If the call throws, 0 stays, the local
        // heartbeat_timeout applies, and the next round asks again.
        remote_heartbeat_timeout = client->get_heartbeat_timeout();
      } catch (const std::exception& e) {
        LogException(logger, e, "HeartbeatThread()");
      }
    }
    bool taken = true;
    // Heartbeats are not sent when they may already have lapsed; the subscribers are registered
    // again below instead. One failed heartbeat clears taken for the whole round.
    if (!HeartbeatsMayHaveLapsed(start)) {
      for (const auto& entry : copy) {
        try {
          client->UpdateHeartbeat(entry.first);
        } catch (const std::exception& e) {
          taken = false;
          LogException(logger, e, "HeartbeatThread()");
        }
      }
    }
    // This is judged again at the current time because the sends can take long. Example: with a
    // time-out of 10 s and sends failing since a pass 9 s ago, taken stays false and
    // last_pass_taken does not move, so a round or two later the lapse starts a pass.
    if (HeartbeatsMayHaveLapsed(std::chrono::steady_clock::now())) {
      // The remote broker may have dropped them (its supervision): they are registered there again, which
      // counts as their heartbeat.
      VyxLogger::WriteToLogger(logger, WARN_LEVEL, "VyxClient: Heartbeats came too late: registering again");
      last_pass_taken = std::chrono::steady_clock::now();
      StartReregisterPass();
    } else if (taken) {
      // Only a round in which every heartbeat went out moves last_pass_taken.
      last_pass_taken = start;
    }
  }
  VyxLogger::WriteToLogger(logger, DEBUG_LEVEL, "VyxClient: HeartbeatThread stopped");
  std::lock_guard<std::mutex> lock(heartbeat_mutex);
  heartbeat_running = false;
  heartbeat_ended.notify_all();
}

void VyxClient::RequestHeartbeatStop() {
  std::lock_guard<std::mutex> lock(heartbeat_mutex);
  // A thread is told to stop once; heartbeat_stopping keeps set_value from running twice on the
  // same promise, which would throw.
  if (!heartbeat_running || heartbeat_stopping) {
    return;
  }
  VyxLogger::WriteToLogger(logger, DEBUG_LEVEL, "VyxClient: Stop HeartbeatThread...");
  heartbeat_stopping = true;
  heartbeat_stop.set_value();
}

void VyxClient::StopHeartbeat() {
  RequestHeartbeatStop();
  std::unique_lock<std::mutex> lock(heartbeat_mutex);
  heartbeat_ended.wait(lock, [this] { return !heartbeat_running; });
}

// Returns false when closing is set within time, and true when the time runs out first.
bool VyxClient::PauseUnlessClosing(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(passes_mutex);
  return !passes_changed.wait_for(lock, time, [this] { return closing; });
}

void VyxClient::Reregister() {
  try {
    ReregisterPass();
  } catch (const std::exception& e) {
    LogException(logger, e, "Reregister()");
  }
  std::lock_guard<std::mutex> lock(passes_mutex);
  --passes_running;
  passes_changed.notify_all();
}

void VyxClient::ReregisterPass() {
  VyxLogger::WriteToLogger(logger, INFO_LEVEL, "VyxClient: Reregister at Broker...");
  std::map<std::string, std::string> copy;
  {
    std::lock_guard<std::mutex> lock(subscribers_mutex);
    copy = subscribers;
  }
  for (const auto& [uuid, stream] : copy) {
    // Each subscriber gets up to reregister_attempts tries. A try whose publisher is not there yet
    // waits one second, and a thrown call is logged and followed at once by the next try. Any
    // answer from RegisterRemoteSubscriber ends the tries for this subscriber.
    for (int attempt = 0; attempt < reregister_attempts; ++attempt) {
      {
        std::lock_guard<std::mutex> lock(passes_mutex);
        if (closing) {
          return;
        }
      }
      {
        // A subscriber that left meanwhile is not registered again.
        std::lock_guard<std::mutex> lock(subscribers_mutex);
        if (subscribers.count(uuid) == 0) {
          break;
        }
      }
      try {
        if (!client->CheckPublisherExists(stream)) {
          if (!PauseUnlessClosing(std::chrono::seconds(1))) {
            return;
          }
          continue;
        }
        if (client->RegisterRemoteSubscriber(broker_uri, uuid, stream, latency, deadline) == 1) {
          // A successful registration restarts the heartbeat, which a lost connection may have
          // stopped; StartHeartbeat does nothing while one is running.
          if (heartbeat_interval > 0) {
            StartHeartbeat();
          }
          VyxLogger::WriteToLogger(logger, INFO_LEVEL, "VyxClient: proceeding");
          std::function<void(const std::string&)> callback;
          {
            std::lock_guard<std::mutex> lock(passes_mutex);
            // The callback is copied under passes_mutex and called without it, so it can take its
            // time or call set_reregistered_callback.
            callback = reregistered;
          }
          if (callback) {
            callback(stream);
          }
        } else {
          VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "VyxClient: Error reregistering Subscriber, try again...");
        }
        break;
      } catch (const std::exception& e) {
        LogException(logger, e, "Reregister()");
      }
    }
  }
}

void VyxClient::AddUuid(const std::string& uuid, const std::string& data_stream_identifier) {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  subscribers.emplace(uuid, data_stream_identifier);
}

void VyxClient::UnregisterSubscriber(const std::string& uuid) {
  std::string stream;
  {
    std::lock_guard<std::mutex> lock(subscribers_mutex);
    auto it = subscribers.find(uuid);
    if (it == subscribers.end()) {
      return;
    }
    stream = it->second;
    // uses keeps CheckIfEmpty false for the length of the remote call, even if ForgetUuid takes
    // the entry out meanwhile.
    ++uses;
  }
  // Without a connection the remote broker is not told; the entry is only dropped here.
  if (connected) {
    try {
      client->UnregisterSubscriber(stream, uuid);
    } catch (const std::exception& e) {
      LogException(logger, e, "UnregisterSubscriber()");
    }
  }
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  subscribers.erase(uuid);
  --uses;
}

void VyxClient::AddUse() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  ++uses;
}

void VyxClient::RemoveUse() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  --uses;
}

// Drops the entry without telling the remote broker.
void VyxClient::ForgetUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  subscribers.erase(uuid);
}

void VyxClient::set_reregistered_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(passes_mutex);
  reregistered = std::move(callback);
}

// True only when no subscriber is kept and no use is counted by AddUse or by an
// UnregisterSubscriber in progress.
bool VyxClient::CheckIfEmpty() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  return subscribers.empty() && uses == 0;
}

zan::vyx::datatransfer::DataBrokerRegistrationSync& VyxClient::Remote() {
  // Throws when no client was made, as after the default constructor or when InitQorClient threw
  // before getClient returned. Every call below then fails with a message naming the remote
  // broker.
  if (!client) {
    throw std::runtime_error("VyxClient: no connection to " + remote_broker_uri);
  }
  return *client;
}

bool VyxClient::CheckPublisherExists(const std::string& data_stream_identifier) {
  return Remote().CheckPublisherExists(data_stream_identifier);
}

int VyxClient::RegisterRemoteSubscriber(const std::string& uuid, const std::string& data_stream_identifier,
                                        int latency, int deadline) {
  // This broker's own URI is sent with the registration.
  return Remote().RegisterRemoteSubscriber(broker_uri, uuid, data_stream_identifier, latency, deadline);
}

std::string VyxClient::GetPublishingUri(const std::string& data_stream_identifier) {
  return Remote().get_publishing_uri(data_stream_identifier);
}

std::string VyxClient::get_broker_uri() { return Remote().get_broker_uri(); }

int VyxClient::get_max_data_sample_size(const std::string& data_stream_identifier) {
  return Remote().get_max_data_sample_size(data_stream_identifier);
}

int VyxClient::get_number_of_samples(const std::string& data_stream_identifier) {
  return Remote().get_number_of_samples(data_stream_identifier);
}

bool VyxClient::get_compute_checksum(const std::string& data_stream_identifier) {
  return Remote().get_compute_checksum(data_stream_identifier);
}

}  // namespace vyx
