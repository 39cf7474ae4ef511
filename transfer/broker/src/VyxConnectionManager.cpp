/*
 * Keeps the broker's own registry state: the settings from databroker.ini, the heartbeat times of
 * publishers and subscribers, per-stream statistics, and answers to stream queries through the
 * memory manager and the producers and consumers maps. The full constructor reads the settings and
 * port range, then starts the supervision thread and, when old shared-memory segments are found, a
 * thread that removes them later. The short constructor only loads defaults and starts nothing.
 * Each map has its own mutex. Detached threads are tracked by heartbeat_running and the
 * free_shm_threads and forwarding_threads counters, which the destructor polls until all have
 * ended.
 */
#include "vyx/VyxConnectionManager.h"

#include "BrokerSupport.h"

#include "vyx/VyxDataConsumer.h"
#include "vyx/VyxDataProducer.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxMemoryManager.h"
#include "vyx/VyxStreamIdentifier.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace vyx {

using namespace brokersupport;

// Delegates first, so logger, broker_uri and the defaults are set before ReadIni replaces the
// defaults with the file's values.
VyxConnectionManager::VyxConnectionManager(VyxMemoryManager* memory_manager_, VyxLogger* logger_,
                                           const std::string& uri, const std::string& config_file_)
    : VyxConnectionManager(logger_, uri, config_file_) {
  memory_manager = memory_manager_;
  ReadIni();
  // Read once, with the other settings: a registration must not fail for a file that changed since.
  port_range = VyxProducerConsumerBase::ReadPortRange(logger);
  PrintConfigValues();
  StartHeartbeat();
  StartLeftOverRemoval();
}

VyxConnectionManager::VyxConnectionManager(VyxLogger* logger_, const std::string& uri,
                                           const std::string& config_file_)
    : shm_timeout(0),
      waiting_time(0),
      reply_time(0),
      heartbeat_interval(0),
      heartbeat_timeout(0),
      memory_manager(nullptr),
      free_shm_stop(false),
      free_shm_threads(0),
      logger(nullptr),
      heartbeat_running(false) {
  // Init gets a null memory manager here, so the queries that need it answer -1, an empty string,
  // false or 0.
  Init(nullptr, logger_, uri, config_file_);
  LoadDefaults();
}

VyxConnectionManager::~VyxConnectionManager() {
  // Teardown order: the supervision thread stops, then every forwarder is stopped under
  // consumers_mutex, then the counted threads are told to stop.
  StopHeartbeat();
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    // The loop relies on StopForwarderLocked removing the entry it stops from forwarders.
    while (!forwarders.empty()) {
      StopForwarderLocked(forwarders.begin()->first);
    }
  }
  free_shm_stop = true;
  // The counted threads are detached, so there is nothing to join; polling every 10 ms waits until
  // each has decremented its counter.
  while (free_shm_threads.load() >= 1 || forwarding_threads.load() >= 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VyxConnectionManager::Init(VyxMemoryManager* memory_manager_, VyxLogger* logger_, const std::string& uri,
                                const std::string& config_file_) {
  memory_manager = memory_manager_;
  logger = logger_;
  config_file = config_file_;
  free_shm_stop = false;
  free_shm_threads = 0;
  heartbeat_running = false;

  broker_uri = uri;
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name always
  // ends in NUL. If gethostname fails, broker_uri stays as given.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    return;
  }
  // The host part lies between the first "//" and the last ':'; a URI without both keeps its host.
  const std::size_t slashes = uri.find("//");
  const std::size_t colon = uri.rfind(':');
  if (slashes == std::string::npos || colon == std::string::npos || colon < slashes + 2) {
    return;
  }
  broker_uri = uri.substr(0, slashes + 2) + host + uri.substr(colon);
}

void VyxConnectionManager::LoadDefaults() {
  shm_timeout = default_shm_timeout;
  waiting_time = default_waiting_time;
  reply_time = default_reply_time;
  heartbeat_interval = default_heartbeat_interval;
  heartbeat_timeout = default_heartbeat_timeout;
}

std::string VyxConnectionManager::GetConfigPath() {
  const char* path = std::getenv("VYX_TRANSFERCONFIG_PATH");
  if (path == nullptr) {
    Log(logger, WARN, "VYX_TRANSFERCONFIG_PATH not initialized!");
    return "";
  }
  return path;
}

void VyxConnectionManager::ReadIni() {
  if (config_file.empty()) {
    config_file = GetConfigPath() + "/databroker.ini";
  }
  Log(logger, DEBUG, "VyxConnectionManager: config file: " + config_file);

  boost::property_tree::ptree tree;
  // A missing file, or one that does not parse, leaves the defaults from LoadDefaults in place.
  if (!IniFileFound(logger, config_file)) {
    return;
  }
  try {
    boost::property_tree::ini_parser::read_ini(config_file, tree);
  } catch (const boost::property_tree::ini_parser_error&) {
    Log(logger, WARN, "Error parsing ini file. Using default values!");
    return;
  } catch (const std::exception& e) {
    Log(logger, WARN, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, WARN, "thrown in VyxConnectionManager: ReadIni()");
    Log(logger, WARN, "Using default values!");
    return;
  }
  // These reads sit outside the try block, so a missing or non-integer key throws out of ReadIni
  // and out of the constructor. CheckBrokerSettings reports the same keys as faults.
  shm_timeout = tree.get<int>("databroker.shm_timeout");
  waiting_time = tree.get<int>("databroker.waiting_time");
  reply_time = tree.get<int>("databroker.reply_time");
  heartbeat_interval = tree.get<int>("databroker.heartbeat_interval");
  heartbeat_timeout = tree.get<int>("databroker.heartbeat_timeout");

  // Each value below its minimum falls back to its default.
  if (shm_timeout < min_shm_timeout) {
    Log(logger, WARN, "shm_timeout should be at least 2s! Reset to default value (10s).");
    shm_timeout = default_shm_timeout;
  }
  if (waiting_time < min_waiting_time) {
    Log(logger, WARN, "waiting_time should be at least 1000ms! Reset to default value (1000ms).");
    waiting_time = default_waiting_time;
  }
  if (reply_time < min_reply_time) {
    Log(logger, WARN, "reply_time should be at least 2s! Reset to default value (6s).");
    reply_time = default_reply_time;
  }
  if (heartbeat_interval < min_heartbeat_interval) {
    Log(logger, WARN,
        "heartbeat_interval should be at least 1s (or set to 0 if you want to switch the heartbeat off)! Reset "
        "to default value (1s).");
    heartbeat_interval = default_heartbeat_interval;
  }
  if (heartbeat_timeout < min_heartbeat_timeout) {
    Log(logger, WARN, "heartbeat_timeout should be at least 3s! Reset to default value (10s).");
    heartbeat_timeout = default_heartbeat_timeout;
  }
  // Checked after the single checks, so it sees values already reset. Example: reply_time 12 and
  // heartbeat_timeout 10 can pass their minimums but fail here, and both return to their defaults.
  if (reply_time >= heartbeat_timeout) {
    Log(logger, WARN, "heartbeat_timeout should be greater than reply_time! Reset to default values (10s | 6s).");
    heartbeat_timeout = default_heartbeat_timeout;
    reply_time = default_reply_time;
  }
}

void VyxConnectionManager::PrintConfigValues() {
  Log(logger, DEBUG, "shm timeout [s]: " + std::to_string(shm_timeout));
  Log(logger, DEBUG, "waiting time [ms]: " + std::to_string(waiting_time));
  Log(logger, DEBUG, "reply time for QOR clients [s]: " + std::to_string(reply_time));
  Log(logger, DEBUG, "heartbeat interval [s]: " + std::to_string(heartbeat_interval));
  Log(logger, DEBUG, "heartbeat timeout [s]: " + std::to_string(heartbeat_timeout));
}

void VyxConnectionManager::StartLeftOverRemoval() {
  if (memory_manager == nullptr || !memory_manager->HasLeftOverSegments()) {
    return;
  }
  // A broker killed before it could remove its segments leaves them behind; their publishers, registering
  // again within the heartbeat time-out, reclaim theirs. Counted with the segment-freeing threads, so that
  // the destructor waits for it, and it removes the rest at once when the broker stops.
  ++free_shm_threads;
  std::thread([this] {
    const auto start = std::chrono::steady_clock::now();
    // Whole seconds are compared with <=: with heartbeat_timeout 10 the removal starts once 11 s
    // have passed, checked every 100 ms. free_shm_stop from the destructor ends the wait early.
    while (!free_shm_stop &&
           std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() <=
               heartbeat_timeout) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    memory_manager->RemoveLeftOverSegments();
    --free_shm_threads;  // last access to this object
  }).detach();
}

// ---- Queries answered directly --------------------------------------------------------------------------

int32_t VyxConnectionManager::get_heartbeat_interval() { return heartbeat_interval; }

int32_t VyxConnectionManager::get_heartbeat_timeout() { return heartbeat_timeout; }

std::string VyxConnectionManager::get_broker_uri() { return broker_uri; }

int32_t VyxConnectionManager::get_max_data_sample_size(const std::string& stream) {
  // An invalid identifier or no memory manager gives -1; the memory manager answers everything
  // else.
  if (!IsValidStreamIdentifier(stream) || memory_manager == nullptr) {
    return -1;
  }
  return memory_manager->get_max_data_sample_size(stream);
}

int32_t VyxConnectionManager::get_number_of_samples(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream) || memory_manager == nullptr) {
    return -1;
  }
  return memory_manager->get_number_of_samples(stream);
}

std::string VyxConnectionManager::get_shm_id(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream) || memory_manager == nullptr) {
    return "";
  }
  return memory_manager->get_shm_id(stream);
}

std::string VyxConnectionManager::get_shm_full_path(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream) || memory_manager == nullptr) {
    return "";
  }
  return memory_manager->get_shm_full_path(stream);
}

int32_t VyxConnectionManager::GetMaxPossibleBufferSize(int32_t max_data_sample_size) {
  // Gives 0 without a memory manager.
  if (memory_manager == nullptr) {
    return 0;
  }
  return memory_manager->GetMaxPossibleBufferSize(max_data_sample_size);
}

bool VyxConnectionManager::get_compute_checksum(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream) || memory_manager == nullptr) {
    return false;
  }
  // Under consumers_mutex and producers_mutex: rings are deleted only while both are held.
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  VyxMemoryAccessor* accessor = memory_manager->get_memory_accessor(stream);
  return accessor != nullptr && accessor->get_compute_checksum();
}

std::string VyxConnectionManager::get_publishing_uri(const std::string& stream) {
  std::lock_guard<std::mutex> lock(producers_mutex);
  auto it = producers.find(stream);
  // Empty when this broker holds no producer for the stream.
  return it == producers.end() ? std::string() : it->second->get_publishing_uri();
}

int32_t VyxConnectionManager::get_notification_port(const std::string& stream) {
  std::lock_guard<std::mutex> lock(consumers_mutex);
  auto it = consumers.find(stream);
  // Gives -1 when this broker holds no consumer for the stream.
  return it == consumers.end() ? -1 : it->second->get_notification_port();
}

// ---- Heartbeat supervision ------------------------------------------------------------------------------

void VyxConnectionManager::AddPublisherHeartbeat(const std::string& stream) {
  std::lock_guard<std::mutex> lock(heartbeats_mutex);
  // A registration is a sign of life, also of a publisher registering again over its old entry.
  heartbeats.insert_or_assign(stream, Clock::now());
}

void VyxConnectionManager::AddSubscriberHeartbeat(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(heartbeats_mutex);
  // emplace keeps the time of an existing entry, so a uuid registered twice keeps its first time
  // until a heartbeat moves it.
  subscriber_heartbeats.emplace(uuid, Clock::now());
}

void VyxConnectionManager::UpdateHeartbeat(const std::string& client_id) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(heartbeats_mutex);
  // The identifier alone does not tell a publisher from a subscriber: whoever carries it is alive.
  for (auto* entries : {&heartbeats, &subscriber_heartbeats}) {
    auto it = entries->find(client_id);
    if (it != entries->end()) {
      // An unknown identifier changes nothing and is not reported.
      it->second = now;
    }
  }
}

void VyxConnectionManager::StartHeartbeat() {
  if (heartbeat_interval <= 0) {
    Log(logger, WARN, "VyxConnectionManager: Heartbeat not activated!");
    return;
  }
  // exchange makes the check and the set one step, so two calls cannot start two threads.
  if (heartbeat_running.exchange(true)) {
    return;
  }
  // Set before the thread starts, so that a StopHeartbeat right after this always waits for the thread.
  heartbeat_stop = std::promise<void>();
  heartbeat_stop_future = heartbeat_stop.get_future();
  std::thread(&VyxConnectionManager::HeartbeatThread, this).detach();
}

void VyxConnectionManager::StopHeartbeat() {
  if (!heartbeat_running) {
    return;
  }
  Log(logger, DEBUG, "VyxConnectionManager: Stop heartbeat thread...");
  heartbeat_stop.set_value();
  // Polls until HeartbeatThread clears the flag on its way out.
  while (heartbeat_running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Log(logger, DEBUG, "VyxConnectionManager: HeartbeatThread stopped");
}

void VyxConnectionManager::HeartbeatThread() {
  Log(logger, DEBUG, "VyxConnectionManager: HeartbeatThread started");
  // A pass runs every heartbeat_interval seconds until StopHeartbeat sets the promise.
  while (heartbeat_stop_future.wait_for(std::chrono::seconds(heartbeat_interval)) != std::future_status::ready) {
    SupervisionPass();
  }
  heartbeat_running = false;  // last access to this object
}

void VyxConnectionManager::SupervisionPass() {
  std::map<std::string, Clock::time_point> publishers;
  std::map<std::string, Clock::time_point> subscribers;
  {
    std::lock_guard<std::mutex> lock(heartbeats_mutex);
    publishers = heartbeats;
    subscribers = subscriber_heartbeats;
  }
  // Judged again on the live entry just before the client is dropped: the unregistrations of this pass
  // take time, and a heartbeat that arrived meanwhile counts.
  auto silent = [this](const std::map<std::string, Clock::time_point>& entries, const std::string& id) {
    std::lock_guard<std::mutex> lock(heartbeats_mutex);
    auto it = entries.find(id);
    return it != entries.end() &&
           std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second).count() > heartbeat_timeout;
  };
  // Publishers are judged first, then subscribers. The pass walks its own copies, so
  // unregistrations that change the live maps do not disturb the iteration. Example: with
  // heartbeat_timeout 10, an entry last seen 10.9 s ago counts as 10 s and stays, while one seen
  // 11 s ago is dropped.
  for (const bool publisher : {true, false}) {
    for (const auto& [id, last] : publisher ? publishers : subscribers) {
      if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last).count() <= heartbeat_timeout ||
          !silent(publisher ? heartbeats : subscriber_heartbeats, id)) {
        continue;
      }
      Log(logger, WARN, "VyxConnectionManager: Missing Heartbeat for client: " + PeerText(id));
      Log(logger, WARN, "VyxConnectionManager: Unregister client now...");
      // This thread is detached: an exception from a notification must not end the broker.
      try {
        if (publisher) {
          UnregisterPublisher(id);
        } else {
          SearchAndUnregSubscriber(id);
        }
      } catch (const std::exception& e) {
        Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
        Log(logger, ERROR, "thrown in VyxConnectionManager: HeartbeatThread()");
      }
    }
  }
}

// ---- Statistics -----------------------------------------------------------------------------------------

void VyxConnectionManager::CreateStatistics(const std::string& stream, int queue_capacity) {
  std::lock_guard<std::mutex> lock(statistics_mutex);
  // A second call for a stream keeps the existing record and its counts.
  if (statistics.count(stream) != 0) {
    return;
  }
  VyxStatistics record;
  record.queue_capacity = queue_capacity;
  record.originating_broker = broker_uri;
  statistics.emplace(stream, record);
}

// Called with consumers_mutex held, as ResetStatistics does.
void VyxConnectionManager::ResetConsumerStatisticsLocked(const std::string& stream) {
  auto it = consumers.find(stream);
  if (it != consumers.end()) {
    it->second->ResetStatistics();
  }
}

void VyxConnectionManager::EraseStatistics(const std::string& stream) {
  std::lock_guard<std::mutex> lock(statistics_mutex);
  statistics.erase(stream);
}

// The consumer's counts and this broker's record are cleared under separate locks, never both at
// once.
void VyxConnectionManager::ResetStatistics(const std::string& stream) {
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    ResetConsumerStatisticsLocked(stream);
  }
  EraseStatistics(stream);
}

void VyxConnectionManager::UpdateStatistics(const std::string& stream, int32_t sample_length, uint64_t timestamp) {
  const Clock::time_point now = Clock::now();
  const uint64_t now_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::lock_guard<std::mutex> lock(statistics_mutex);
  auto it = statistics.find(stream);
  // Samples of a stream without a record, before CreateStatistics or after EraseStatistics, are
  // not counted.
  if (it == statistics.end()) {
    return;
  }
  VyxStatistics& record = it->second;
  record.last_received = now;
  record.total_samples += 1;
  record.total_bytes += static_cast<uint64_t>(static_cast<int64_t>(sample_length));
  // The sender's timestamp is compared with now_ms, milliseconds since Clock's epoch, and the
  // differences are summed rather than averaged.
  record.total_latency += now_ms - timestamp;
}

std::vector<std::string> VyxConnectionManager::StatisticsList(const VyxStatistics& record, int32_t subscribers) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.last_received.time_since_epoch());
  // Seven fields, always in this order: last receipt in ms since Clock's epoch, subscribers,
  // samples, bytes, summed latency, queue capacity and originating broker.
  return {std::to_string(static_cast<uint64_t>(ms.count())),
          std::to_string(subscribers),
          std::to_string(record.total_samples),
          std::to_string(record.total_bytes),
          std::to_string(record.total_latency),
          std::to_string(record.queue_capacity),
          record.originating_broker};
}

std::vector<std::string> VyxConnectionManager::get_statistics(const std::string& stream) {
  VyxStatistics record;
  // An invalid identifier gets the default record with 0 subscribers, not an error.
  if (!IsValidStreamIdentifier(stream)) {
    return StatisticsList(record, 0);
  }
  // A stream published here uses this broker's record; any other stream uses the record kept by
  // its consumer, if there is one.
  if (CheckPublisherExists(stream)) {
    std::lock_guard<std::mutex> lock(statistics_mutex);
    auto it = statistics.find(stream);
    if (it != statistics.end()) {
      record = it->second;
    }
  } else {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    auto it = consumers.find(stream);
    if (it != consumers.end()) {
      record = it->second->get_statistics();
    }
  }
  // The subscriber count comes from the consumer in both cases, and is 0 when there is none.
  int32_t subscribers = 0;
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    auto it = consumers.find(stream);
    if (it != consumers.end()) {
      subscribers = it->second->get_number_of_subscribers();
    }
  }
  return StatisticsList(record, subscribers);
}

}  // namespace vyx
