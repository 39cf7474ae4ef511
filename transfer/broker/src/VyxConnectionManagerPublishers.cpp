// Publisher registration and release, the life of a segment after its publisher left, and the publish path.
#include "vyx/VyxConnectionManager.h"

#include "BrokerSupport.h"

#include "vyx/DataPacket.h"
#include "vyx/VyxDataConsumer.h"
#include "vyx/VyxDataProducer.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxMemoryManager.h"
#include "vyx/VyxStreamIdentifier.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace vyx {

using namespace brokersupport;

namespace {

// The longest a release waits for the samples published before it to be forwarded: a forwarding pass waits
// for the ring's reader at most about a second, and sends without waiting.
constexpr std::chrono::milliseconds FORWARDING_FLUSH_TIMEOUT{3000};

// The longest a notice to importing brokers waits for the samples before it to leave: the producer's publish
// time-out.
constexpr std::chrono::milliseconds NOTICE_WAIT{450};

// A publishing URI from a client becomes the endpoint the broker binds: only the broker's own form is
// accepted, "wsn.ps://*:" + port + "/" + the stream.
bool AcceptablePublishingUri(const std::string& uri, const std::string& stream) {
  const std::string prefix = "wsn.ps://*:";
  if (uri.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  std::size_t pos = prefix.size();
  std::size_t digits = 0;
  while (pos < uri.size() && uri[pos] >= '0' && uri[pos] <= '9') {
    ++pos;
    ++digits;
  }
  if (digits < 1 || digits > 5 || uri.substr(pos) != "/" + stream) {
    return false;
  }
  const int port = std::stoi(uri.substr(prefix.size(), digits));
  return port >= 1 && port <= 65535;
}

}  // namespace

bool VyxConnectionManager::CheckPublisherExists(const std::string& stream) {
  std::lock_guard<std::mutex> lock(published_streams_mutex);
  return published_streams.count(stream) != 0;
}

bool VyxConnectionManager::CheckStreamIdInUse(const std::string& stream) {
  std::lock_guard<std::mutex> lock(consumers_mutex);
  auto it = consumers.find(stream);
  return (it != consumers.end() && !it->second->get_remote_broker_uri().empty()) ||
         importing_streams.count(stream) != 0;
}

bool VyxConnectionManager::CheckPublisherReregistration(const std::string& stream) {
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  return CheckPublisherReregistrationLocked(stream);
}

bool VyxConnectionManager::CheckPublisherReregistrationLocked(const std::string& stream) {
  std::lock_guard<std::mutex> heartbeats_lock(heartbeats_mutex);
  auto heartbeat = heartbeats.find(stream);
  if (producers.count(stream) == 0 || heartbeat == heartbeats.end()) {
    return false;
  }
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - heartbeat->second).count();
  if (heartbeat_timeout <= elapsed || heartbeat_interval >= elapsed || heartbeat_interval <= 0) {
    return false;
  }
  Log(logger, WARN,
      "VyxConnectionManager: Missed " + std::to_string(elapsed / heartbeat_interval) +
          " heartbeats. Reregister Publisher...");
  return true;
}

bool VyxConnectionManager::CheckPubRegistrationPermitted(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream)) {
    return false;
  }
  bool answer = true;
  if (CheckPublisherExists(stream)) {
    answer = false;
    if (heartbeat_interval > 0) {
      answer = CheckPublisherReregistration(stream);
    }
  }
  const bool in_use = CheckStreamIdInUse(stream);
  return answer && !in_use;
}

void VyxConnectionManager::DeleteRingLocked(const std::string& stream) {
  StopForwarderLocked(stream);
  auto consumer = consumers.find(stream);
  if (consumer != consumers.end()) {
    // The consumer borrows the accessor that is about to go.
    consumer->second->set_memory_accessor(nullptr);
  }
  if (VyxMemoryAccessor* accessor = memory_manager->get_memory_accessor(stream)) {
    accessor->StopReading();
  }
  memory_manager->DeleteSharedMemory(stream);
}

bool VyxConnectionManager::CheckSharedMemoryRecreationLocked(const std::string& stream, int max_data_sample_size,
                                                             int number_of_samples) {
  if (!memory_manager->CheckIfShmExists(stream)) {
    return true;
  }
  Log(logger, INFO, "VyxConnectionManager: Shared memory already exists");
  if (memory_manager->get_max_data_sample_size(stream) == max_data_sample_size &&
      memory_manager->get_number_of_samples(stream) == number_of_samples) {
    return false;
  }
  Log(logger, WARN, "VyxConnectionManager: Shared memory differs in sample size / number");
  auto consumer = consumers.find(stream);
  if (consumer != consumers.end()) {
    consumer->second->Notify(VyxProducerConsumerBase::SHM_DEL);
  }
  DeleteRingLocked(stream);
  return true;
}

bool VyxConnectionManager::CheckSharedMemoryRecreation(const std::string& stream, int max_data_sample_size,
                                                       int number_of_samples) {
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  return CheckSharedMemoryRecreationLocked(stream, max_data_sample_size, number_of_samples);
}

int32_t VyxConnectionManager::RegisterPublisher(const std::string& stream, int32_t latency, int32_t deadline,
                                                int32_t max_data_sample_size, int32_t number_of_samples,
                                                bool compute_checksum, const std::string& publishing_uri) {
  std::uint64_t ticket = 0;
  const int32_t rc = BeginPublisherRegistration(stream, latency, deadline, max_data_sample_size, number_of_samples,
                                                compute_checksum, publishing_uri, &ticket);
  if (rc != 1) {
    return rc;
  }
  if (waiting_time > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waiting_time));
  }
  return CompletePublisherRegistration(stream, number_of_samples, ticket);
}

int32_t VyxConnectionManager::BeginPublisherRegistration(const std::string& stream, int32_t latency,
                                                         int32_t deadline, int32_t max_data_sample_size,
                                                         int32_t number_of_samples, bool compute_checksum,
                                                         const std::string& publishing_uri, std::uint64_t* ticket) {
  if (!IsValidStreamIdentifier(stream) || memory_manager == nullptr) {
    Log(logger, WARN, "VyxConnectionManager: Invalid data stream identifier");
    return -1;
  }
  if (!publishing_uri.empty() && !AcceptablePublishingUri(publishing_uri, stream)) {
    Log(logger, WARN, "VyxConnectionManager: Invalid publishing uri " + PeerText(publishing_uri));
    return -1;
  }
  std::uint64_t own_ticket = 0;
  // The publisher registering again is alive while its registration runs: supervision must not drop it by
  // its old silence meanwhile (the producer made for it would go with it). An attempt that fails gives the
  // silence back, so that retries of a client the broker refuses keep no dead publisher alive.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> silence;  // since, and the refresh
  bool again = false;
  {
    // Decided under both locks, as the import decides: a stream imported (or being imported) from another
    // broker is not published here, and one being registered here is not imported.
    std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
    std::lock_guard<std::mutex> lock(producers_mutex);
    auto consumer = consumers.find(stream);
    if ((consumer != consumers.end() && !consumer->second->get_remote_broker_uri().empty()) ||
        importing_streams.count(stream) != 0) {
      // Its ring and producer entry belong to the import.
      Log(logger, WARN, "VyxConnectionManager: Data stream is imported from a remote Broker");
      return -1;
    }
    // The rule of CheckPubRegistrationPermitted, applied here as well: the check a client makes before
    // it registers is advisory, and a second publisher would write into the live publisher's ring.
    if (CheckPublisherExists(stream)) {
      if (!(heartbeat_interval > 0 && CheckPublisherReregistrationLocked(stream))) {
        Log(logger, WARN, "VyxConnectionManager: Data stream " + stream + " has a registered Publisher");
        return -1;
      }
      again = true;
    }
    // While a registration runs, segment-freeing threads keep the stream's segment (they decide under
    // producers_mutex); a second registration of the same stream at the same time is refused, unless the
    // first one was withdrawn by its client: this one takes its place, and the first completes as nothing.
    auto pending = registering_streams.find(stream);
    if (pending != registering_streams.end() && !pending->second.withdrawn) {
      Log(logger, WARN, "VyxConnectionManager: Publisher registration in progress for data stream " + stream);
      return -1;
    }
    if (again) {
      std::lock_guard<std::mutex> heartbeats_lock(heartbeats_mutex);
      auto heartbeat = heartbeats.find(stream);
      if (heartbeat != heartbeats.end()) {
        silence.emplace(heartbeat->second, Clock::now());
        heartbeat->second = silence->second;
      }
    }
    registering_streams[stream] = PendingRegistration{++last_registration_ticket, false};
    own_ticket = last_registration_ticket;
  }
  if (ticket != nullptr) {
    *ticket = own_ticket;
  }
  // Until Complete, the stream stays among the registrations in progress; a failure here ends that.
  bool begun = false;
  struct RegistrationEnd {
    VyxConnectionManager& manager;
    const std::string& stream;
    const bool& begun;
    std::uint64_t ticket;
    const std::optional<std::pair<Clock::time_point, Clock::time_point>>& silence;
    ~RegistrationEnd() {
      if (!begun) {
        std::lock_guard<std::mutex> lock(manager.producers_mutex);
        auto pending = manager.registering_streams.find(stream);
        if (pending != manager.registering_streams.end() && pending->second.ticket == ticket) {
          manager.registering_streams.erase(pending);
        }
        if (silence) {
          // Unless a heartbeat of its own came meanwhile.
          std::lock_guard<std::mutex> heartbeats_lock(manager.heartbeats_mutex);
          auto heartbeat = manager.heartbeats.find(stream);
          if (heartbeat != manager.heartbeats.end() && heartbeat->second == silence->second) {
            heartbeat->second = silence->first;
          }
        }
      }
    }
  } registration_end{*this, stream, begun, own_ticket, silence};

  // No registry lock is held while a ring is built: publishing of other streams goes on meanwhile.
  const bool ring_created = CheckSharedMemoryRecreation(stream, max_data_sample_size, number_of_samples);
  if (ring_created) {
    int rc = memory_manager->CreateSharedMemory(stream, max_data_sample_size, number_of_samples);
    if (rc != 1) {
      return rc;
    }
    ResetStatistics(stream);
  }
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  VyxMemoryAccessor* accessor = memory_manager->get_memory_accessor(stream);
  if (accessor == nullptr) {
    return -1;
  }
  accessor->set_compute_checksum(compute_checksum);
  accessor->StartReading();

  // Remote brokers still subscribed keep their endpoint; an empty one lets the producer choose.
  auto consumer = consumers.find(stream);
  std::string uri = consumer != consumers.end() ? consumer->second->get_publishing_uri() : publishing_uri;
  auto kept = producers.find(stream);
  if (kept != producers.end() && kept->second->has_publisher() &&
      kept->second->get_max_data_sample_size() != max_data_sample_size) {
    // A publisher back with other sample sizes (its ring was made anew): what waits for each importer is
    // bounded by the new size, by a producer made for it where the old one published. The importers'
    // connections come back within the registration's waiting time, before the notice that it registered.
    uri = kept->second->get_publishing_uri();
    delete kept->second;
    producers.erase(kept);
  }
  if (producers.count(stream) == 0) {
    // A producer without publisher (null when even its URI was refused: no free port was left).
    auto make_producer = [&](const std::string& on) -> std::unique_ptr<VyxDataProducer> {
      try {
        return std::make_unique<VyxDataProducer>(stream, latency, deadline, on, logger, port_range,
                                                 max_data_sample_size);
      } catch (const std::exception& e) {
        Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
        return nullptr;
      }
    };
    auto producer = make_producer(uri);
    if ((!producer || !producer->has_publisher()) && !uri.empty()) {
      // The endpoint of an earlier registration may have been given to another stream since: the stream
      // gets a free one, as at its first registration.
      Log(logger, WARN, "VyxConnectionManager: Publishing uri " + PeerText(uri) + " not available for data stream " +
                            stream + ", choosing another one");
      producer = make_producer("");
      if (producer && producer->has_publisher() && consumer != consumers.end()) {
        consumer->second->set_publishing_uri(producer->get_publishing_uri());
      }
    }
    if (!producer || !producer->has_publisher()) {
      // Importing brokers would be handed an endpoint nobody serves: the registration fails instead.
      Log(logger, ERROR, "VyxConnectionManager: No publisher for data stream " + stream +
                             (producer && !producer->get_publishing_uri().empty()
                                  ? " at " + PeerText(producer->get_publishing_uri())
                                  : std::string()));
      if (ring_created) {
        DeleteRingLocked(stream);
      }
      return -1;
    }
    producers[stream] = producer.release();
  }
  begun = true;
  return 1;
}

int32_t VyxConnectionManager::CompletePublisherRegistration(const std::string& stream, int32_t number_of_samples,
                                                            std::uint64_t ticket) {
  // A publisher registering again may still have samples on their way to importing brokers.
  WaitForForwardedSamples(stream, NOTICE_WAIT);
  {
    std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
    {
      std::lock_guard<std::mutex> producers_lock(producers_mutex);
      auto pending = registering_streams.find(stream);
      const bool current = pending != registering_streams.end() && pending->second.ticket == ticket;
      if (!current || pending->second.withdrawn) {
        // Its client gave up waiting for it (and may already have registered again): nobody is to find it.
        if (current) {
          registering_streams.erase(pending);
        }
        AbandonRegistrationLocked(stream);
        Log(logger, INFO, "VyxConnectionManager: Publisher registration withdrawn for data stream " + stream);
        return -1;
      }
    }
    if (consumers.count(stream) != 0) {
      std::unique_lock<std::mutex> producers_lock(producers_mutex, std::defer_lock);
      NotifySubscribers(stream, producers_lock);
    }
  }
  {
    std::lock_guard<std::mutex> lock(published_streams_mutex);
    published_streams.insert(stream);
  }
  AddPublisherHeartbeat(stream);
  CreateStatistics(stream, number_of_samples);
  {
    std::lock_guard<std::mutex> lock(producers_mutex);
    registering_streams.erase(stream);
  }
  Log(logger, INFO, "VyxConnectionManager: Publisher registered for data stream " + stream);
  return 1;
}

int32_t VyxConnectionManager::UnregisterPublisher(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream)) {
    return -1;
  }
  // What the publisher published before it left reaches the importing brokers before the notice that it
  // left (their subscribers stop reading at the notice).
  FinishForwarding(stream, FORWARDING_FLUSH_TIMEOUT);
  WaitForForwardedSamples(stream, NOTICE_WAIT);
  return ReleasePublisher(stream);
}

void VyxConnectionManager::FinishForwarding(const std::string& stream, std::chrono::milliseconds timeout) {
  if (!FlushForwarding(stream, timeout)) {
    Log(logger, WARN, "VyxConnectionManager: Samples of data stream " + stream +
                          " still being forwarded when its publisher left");
  }
}

int32_t VyxConnectionManager::ReleasePublisher(const std::string& stream) {
  {
    std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
    std::lock_guard<std::mutex> producers_lock(producers_mutex);
    {
      // Only a stream with a local publisher is released; an imported stream's entries belong to its import.
      std::lock_guard<std::mutex> lock(published_streams_mutex);
      if (published_streams.erase(stream) == 0) {
        // A registration not yet complete is withdrawn: its client gave up waiting for the answer.
        auto pending = registering_streams.find(stream);
        if (pending != registering_streams.end() && !pending->second.withdrawn) {
          pending->second.withdrawn = true;
          Log(logger, INFO, "VyxConnectionManager: Publisher registration to be withdrawn for data stream " + stream);
        }
        return 1;
      }
    }
    // A registration of the stream still in progress (the publisher registering again) goes with it: the
    // producer made for it is deleted below, and completed it would be a publisher nothing forwards.
    auto pending = registering_streams.find(stream);
    if (pending != registering_streams.end() && !pending->second.withdrawn) {
      pending->second.withdrawn = true;
      Log(logger, INFO, "VyxConnectionManager: Publisher registration to be withdrawn for data stream " + stream);
    }
    auto consumer = consumers.find(stream);
    auto producer = producers.find(stream);
    if (consumer != consumers.end()) {
      if (producer != producers.end()) {
        producer->second->Notify(VyxProducerConsumerBase::PUB_UNREG);
      }
      consumer->second->Notify(VyxProducerConsumerBase::PUB_UNREG);
    }
    if (producer != producers.end()) {
      delete producer->second;
      producers.erase(producer);
    }
    {
      std::lock_guard<std::mutex> lock(heartbeats_mutex);
      heartbeats.erase(stream);
    }
    Log(logger, INFO, "VyxConnectionManager: Publisher unregistered for data stream " + stream);
    StartFreeShmThread(stream);
  }
  return 1;
}

void VyxConnectionManager::AbandonRegistrationLocked(const std::string& stream) {
  if (registering_streams.count(stream) != 0 || CheckPublisherExists(stream)) {
    return;
  }
  auto producer = producers.find(stream);
  if (producer != producers.end()) {
    delete producer->second;
    producers.erase(producer);
  }
  // The segment goes as a released publisher's does: at once without subscribers, else after the time-out.
  StartFreeShmThread(stream);
}

int VyxConnectionManager::UnregisterPublishers() {
  std::vector<std::string> streams;
  {
    std::lock_guard<std::mutex> lock(producers_mutex);
    for (const auto& entry : producers) {
      streams.push_back(entry.first);
    }
  }
  // The forwarding of every stream is finished within one wait for all of them: an importer that stopped
  // holds up the broker's end once, not once per stream.
  const auto left = [](std::chrono::steady_clock::time_point until) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  const auto forwarded_by = std::chrono::steady_clock::now() + FORWARDING_FLUSH_TIMEOUT;
  for (const std::string& stream : streams) {
    FinishForwarding(stream, left(forwarded_by));
  }
  const auto sent_by = std::chrono::steady_clock::now() + NOTICE_WAIT;
  for (const std::string& stream : streams) {
    WaitForForwardedSamples(stream, left(sent_by));
  }
  for (const std::string& stream : streams) {
    ReleasePublisher(stream);
  }
  return 1;
}

void VyxConnectionManager::StartFreeShmThread(const std::string& stream) {
  // Counted before the thread starts, so that the destructor always waits for it.
  ++free_shm_threads;
  std::thread(&VyxConnectionManager::FreeShmThread, this, stream, shm_timeout).detach();
}

void VyxConnectionManager::FreeShmThread(std::string stream, int timeout) {
  try {
    const Clock::time_point start = Clock::now();
    bool keep = false;
    while (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() < timeout) {
      if (free_shm_stop) {
        break;
      }
      {
        std::lock_guard<std::mutex> lock(consumers_mutex);
        if (consumers.count(stream) == 0) {
          break;
        }
      }
      {
        std::lock_guard<std::mutex> lock(producers_mutex);
        if (producers.count(stream) != 0 || registering_streams.count(stream) != 0) {
          keep = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool deleted = false;
    if (!keep && memory_manager != nullptr) {
      // Decided again under both locks: a publisher that registers in the meantime keeps its segment.
      std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
      std::lock_guard<std::mutex> producers_lock(producers_mutex);
      if (producers.count(stream) == 0 && registering_streams.count(stream) == 0 &&
          memory_manager->CheckIfShmExists(stream)) {
        auto consumer = consumers.find(stream);
        if (consumer != consumers.end()) {
          consumer->second->Notify(VyxProducerConsumerBase::SHM_DEL);
        }
        DeleteRingLocked(stream);
        ResetConsumerStatisticsLocked(stream);
        deleted = true;
      }
    }
    // A publisher that registers after the deletion makes a new segment and its own record.
    if (deleted) {
      bool registered = false;
      {
        std::lock_guard<std::mutex> producers_lock(producers_mutex);
        std::lock_guard<std::mutex> lock(published_streams_mutex);
        registered = registering_streams.count(stream) != 0 || published_streams.count(stream) != 0;
      }
      if (!registered) {
        EraseStatistics(stream);
      }
    }
  } catch (const std::exception& e) {
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, ERROR, "thrown in VyxConnectionManager: FreeShmThread()");
  }
  --free_shm_threads;  // last access to this object
}

// ---- Publish path ---------------------------------------------------------------------------------------

struct VyxConnectionManager::Forwarder {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t requested = 0;  // PublishData calls that asked for forwarding; guarded by mutex
  std::uint64_t served = 0;     // of those, the ones a finished pass took into account; guarded by mutex
  bool stop = false;            // guarded by mutex

  void Request() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++requested;
    }
    changed.notify_all();
  }
};

void VyxConnectionManager::PublishData(const std::string& stream) {
  if (!IsValidStreamIdentifier(stream)) {
    return;
  }
  std::shared_ptr<Forwarder> forwarder;
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    auto consumer = consumers.find(stream);
    if (consumer == consumers.end()) {
      return;
    }
    // Called for every sample: the kinds of subscriber are asked for, not a copy of the list.
    const VyxDataConsumer::SubscriberKinds kinds = consumer->second->get_subscriber_kinds();
    if (kinds.local) {
      consumer->second->Notify(VyxProducerConsumerBase::NEW_DATA);
    }
    if (!kinds.remote) {
      return;
    }
    std::shared_ptr<Forwarder>& entry = forwarders[stream];
    if (!entry) {
      entry = std::make_shared<Forwarder>();
      // Counted before the thread starts, so that the destructor always waits for it.
      ++forwarding_threads;
      try {
        std::thread(&VyxConnectionManager::ForwardingThread, this, stream, entry).detach();
      } catch (...) {
        --forwarding_threads;
        forwarders.erase(stream);
        throw;
      }
    }
    forwarder = entry;
  }
  // Reading a sample back and sending it to the importing brokers is the forwarder's: the publisher's call
  // costs the same whether brokers import the stream or not, however large its samples.
  forwarder->Request();
}

void VyxConnectionManager::ForwardingThread(std::string stream, std::shared_ptr<Forwarder> forwarder) {
  std::unique_lock<std::mutex> lock(forwarder->mutex);
  for (;;) {
    forwarder->changed.wait(lock, [&] { return forwarder->stop || forwarder->served != forwarder->requested; });
    if (forwarder->stop) {
      break;
    }
    const std::uint64_t upto = forwarder->requested;
    const std::uint64_t count = upto - forwarder->served;
    lock.unlock();
    try {
      Publish(stream, static_cast<int>(std::min<std::uint64_t>(count, std::numeric_limits<int>::max())));
    } catch (const std::exception& e) {
      Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
      Log(logger, ERROR, "thrown in VyxConnectionManager: Publish()");
    } catch (...) {
      Log(logger, ERROR, "thrown in VyxConnectionManager: Publish()");
    }
    lock.lock();
    forwarder->served = upto;
    forwarder->changed.notify_all();
  }
  lock.unlock();
  --forwarding_threads;  // last access to this object
}

bool VyxConnectionManager::FlushForwarding(const std::string& stream, std::chrono::milliseconds timeout) {
  std::shared_ptr<Forwarder> forwarder;
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    auto it = forwarders.find(stream);
    if (it == forwarders.end()) {
      return true;
    }
    forwarder = it->second;
  }
  std::unique_lock<std::mutex> lock(forwarder->mutex);
  const std::uint64_t target = forwarder->requested;
  return forwarder->changed.wait_for(lock, timeout,
                                     [&] { return forwarder->stop || forwarder->served >= target; });
}

void VyxConnectionManager::WaitForForwardedSamples(const std::string& stream, std::chrono::milliseconds timeout) {
  std::shared_ptr<VyxDataProducer::SamplesInFlight> in_flight;
  {
    std::lock_guard<std::mutex> lock(producers_mutex);
    auto producer = producers.find(stream);
    if (producer != producers.end()) {
      in_flight = producer->second->samples_in_flight();
    }
  }
  // An importer behind catches up within the time-out; one that stopped (or a link that broke) misses the
  // notice.
  if (in_flight && !in_flight->WaitForNone(timeout)) {
    Log(logger, WARN, "VyxConnectionManager: An importing Broker is behind; it may miss the notice for data stream " +
                          stream);
  }
}

void VyxConnectionManager::StopForwarderLocked(const std::string& stream) {
  auto it = forwarders.find(stream);
  if (it == forwarders.end()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(it->second->mutex);
    it->second->stop = true;
  }
  it->second->changed.notify_all();
  forwarders.erase(it);
}

namespace {

// Counts the announcements of the broker's ring reader while one forwarding pass waits for them, so that
// the pass sleeps until the next announcement instead of looking again every millisecond. The reader calls
// Announced with its own counter lock held; the waiting side never calls the accessor under `mutex`.
struct AnnouncementWaiter {
  std::mutex mutex;
  std::condition_variable announced;
  std::uint64_t count = 0;  // guarded by mutex

  void Announced() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
    }
    announced.notify_all();
  }

  std::uint64_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }

  /// False when no announcement came after the one counted as `seen` before the deadline.
  bool WaitBeyond(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return announced.wait_until(lock, deadline, [&] { return count != seen; });
  }
};

}  // namespace

void VyxConnectionManager::Publish(const std::string& stream, int new_samples) {
  if (memory_manager == nullptr) {
    return;
  }
  // A share of the accessor: the ring may be deleted meanwhile (no registry lock is held here), and the
  // accessor then lives until this pass ends.
  const std::shared_ptr<VyxMemoryAccessor> accessor = memory_manager->share_memory_accessor(stream);
  if (accessor == nullptr) {
    return;
  }
  // The handler keeps the waiter alive: the reader thread may still be running it after the disconnection.
  const auto waiter = std::make_shared<AnnouncementWaiter>();
  const boost::signals2::scoped_connection connection =
      accessor->DataAvailableSignal().connect([waiter] { waiter->Announced(); });
  for (int i = 0; i < new_samples; ++i) {
    accessor->NewData();
  }
  // The longest a series of reads waits for the reader thread: as long as max_read_retries pauses of 1 ms.
  const auto series_wait = std::chrono::milliseconds(max_read_retries + 1);
  // Series of reads in which the reader thread announced nothing, one after the other.
  int idle_series = 0;
  // Also the entries the reader thread announced already: otherwise a sample would go out one publish late.
  while (accessor->get_number_of_unread_elements() > 0 || accessor->get_data_available()) {
    const int unread_before = accessor->get_number_of_unread_elements();
    DataPacket packet;
    DataSample* sample = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + series_wait;
    for (;;) {
      // Counted before the read: an announcement between the read and the wait is not slept through.
      const std::uint64_t seen = waiter->Count();
      long writer_index = 0;
      unsigned long timestamp = 0;
      // Only the used part travels: the importing broker writes what it receives into a ring of its own.
      accessor->get_used_data_packet(&packet.data_stream_identifier, &packet.checksum, &packet.sample_length,
                                     &writer_index, &timestamp, &sample);
      if (sample != nullptr) {
        packet.writer_index = writer_index;
        packet.timestamp = timestamp;
        break;
      }
      if (accessor->get_number_of_unread_elements() == 0 && !accessor->get_data_available()) {
        break;  // nothing left to announce: no announcement is coming for this pass
      }
      if (!waiter->WaitBeyond(seen, deadline)) {
        break;
      }
    }
    if (sample == nullptr) {
      if (memory_manager->get_memory_accessor(stream) != accessor.get()) {
        return;  // the ring was deleted or replaced: nothing of it is forwarded any more
      }
      // A reader thread that announces nothing for many series in a row has stopped: give up rather than
      // wait forever. A slow one (a loaded machine) still gets its samples out.
      const bool progressed =
          accessor->get_number_of_unread_elements() < unread_before || accessor->get_data_available();
      idle_series = progressed ? 0 : idle_series + 1;
      if (idle_series > max_read_retries) {
        Log(logger, WARN, "VyxConnectionManager: No sample to forward for data stream " + stream);
        return;
      }
      continue;
    }
    idle_series = 0;
    std::unique_ptr<DataSample> owned(sample);
    packet.sample = std::move(*owned);
    std::lock_guard<std::mutex> lock(producers_mutex);
    auto producer = producers.find(stream);
    if (producer != producers.end()) {
      producer->second->Publish(std::move(packet));
    }
  }
}

void VyxConnectionManager::NotifySubscribers(const std::string& stream,
                                             std::unique_lock<std::mutex>& producers_lock) {
  auto consumer = consumers.find(stream);
  if (consumer == consumers.end()) {
    return;
  }
  const auto subscribers = consumer->second->get_subscribers();
  bool local = false;
  bool remote = false;
  for (const auto& [uuid, type] : subscribers) {
    if (type == VyxDataConsumer::LOCAL && !local) {
      consumer->second->Notify(VyxProducerConsumerBase::PUB_REG);
      local = true;
    } else if (type == VyxDataConsumer::REMOTE && !remote) {
      producers_lock.lock();
      auto producer = producers.find(stream);
      if (producer != producers.end()) {
        producer->second->Notify(VyxProducerConsumerBase::PUB_REG);
      }
      producers_lock.unlock();
      remote = true;
    }
    if (local && remote) {
      break;
    }
  }
}

}  // namespace vyx
