// Import of streams published on other brokers: one client per remote broker, one consumer and one ring per
// imported stream, and the remote publisher's registration notices.
#include "vyx/VyxConnectionManager.h"

#include "BrokerSupport.h"

#include "vyx/VyxClient.h"
#include "vyx/VyxDataConsumer.h"
#include "vyx/VyxDataProducer.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxMemoryManager.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/Uri.h>
#include <zan/qor/rr/qos/QoS.h>

#include <stdexcept>
#include <thread>

namespace vyx {

using namespace brokersupport;
namespace dt = zan::vyx::datatransfer;

namespace {

// Bound on how long ConnectRemoteBroker waits for asyncConnect; a broker that is slower than this
// counts as unreachable.
constexpr std::chrono::seconds WAIT_FOR_CONNECT{3};
// Latency and deadline handed to Resubscribe when FollowRemotePublisher moves an import to a new
// subscription URI.
constexpr int SUBSCRIBER_LATENCY_MS = 10000;
constexpr int SUBSCRIBER_DEADLINE_SEC = 10;
// Longer URIs are refused before they are parsed at all.
constexpr std::size_t MAX_URI_LENGTH = 1024;

// A client of a remote broker's service that answers within WAIT_FOR_CONNECT, or null.
std::unique_ptr<dt::DataBrokerRegistrationSync> ConnectRemoteBroker(const std::string& uri, int reply_time) {
  zan::qor::loadQorForUri(uri, {});
  // reply_time is widened to 64 bits before it is scaled, so for example 5 becomes 5000 without
  // int overflow even for large settings.
  zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(int64_t{reply_time} * 1000)};
  auto client = zan::qor::JexFactory::getClient<dt::DataBrokerRegistrationSync>(uri, qos, {});
  boost::future<void> ready = client->asyncConnect();
  // On timeout the unique_ptr is dropped here, destroying the unconnected client; callers treat
  // null as "remote broker connection failed".
  if (ready.wait_for(boost::chrono::seconds(WAIT_FOR_CONNECT.count())) != boost::future_status::ready) {
    return nullptr;
  }
  return client;
}

}  // namespace

// Accepts only the wsn.rr scheme with a concrete host (not empty, not the wildcard "*") and a port
// number other than 0. Any parse exception maps to false, so callers never see one.
bool VyxConnectionManager::IsAcceptableRemoteBrokerUri(const std::string& remote_broker_uri) {
  if (remote_broker_uri.size() > MAX_URI_LENGTH) {
    return false;
  }
  try {
    network::uri parsed(remote_broker_uri);
    return parsed.scheme() == "wsn.rr" && !parsed.host().empty() && parsed.host() != "*" &&
           parsed.port_number() != 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::string VyxConnectionManager::CreateSubscriptionUri(std::string publishing_uri,
                                                        std::string remote_broker_uri) const {
  // Parsed, not cut at ':' and '/': the path of the publishing URI is the stream.
  network::uri remote(remote_broker_uri);
  network::uri publishing(publishing_uri);
  if (remote.host().empty() || publishing.port().empty() || publishing.path().empty()) {
    throw std::out_of_range("VyxConnectionManager: no subscription uri for " + publishing_uri + " at " +
                            remote_broker_uri);
  }
  return "wsn.ps://" + std::string(remote.host()) + ":" + std::string(publishing.port()) +
         std::string(publishing.path());
}

// Returns the one shared client for a remote broker, with uuid recorded on it and one use added.
// The caller must balance the use with DropClientUse. The uuid is removed through
// ReleaseClientSubscriber.
VyxClient* VyxConnectionManager::AcquireClient(const std::string& remote_broker_uri, const std::string& uuid,
                                               const std::string& data_stream_identifier) {
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = clients.find(remote_broker_uri);
    if (it != clients.end()) {
      it->second->AddUuid(uuid, data_stream_identifier);
      it->second->AddUse();
      return it->second;
    }
  }
  // Connecting may take seconds: not under clients_mutex, which releases of imports wait for.
  auto* fresh = new VyxClient(remote_broker_uri, reply_time, heartbeat_interval, heartbeat_timeout, broker_uri,
                              logger);
  // The URI is captured by value because the client outlives this call's argument. Re-registration
  // at the remote broker leads to FollowRemotePublisher for the stream named by the client.
  fresh->set_reregistered_callback(
      [this, remote_broker_uri](const std::string& stream) { FollowRemotePublisher(remote_broker_uri, stream); });
  VyxClient* spare = nullptr;
  VyxClient* chosen = nullptr;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    // Two callers may both have built a client for the same URI. emplace keeps whichever was
    // inserted first, and the other becomes spare.
    auto [it, inserted] = clients.emplace(remote_broker_uri, fresh);
    if (!inserted) {
      spare = fresh;
    }
    chosen = it->second;
    // Recorded in the same critical section as the look-up: a client that serves someone is never deleted.
    chosen->AddUuid(uuid, data_stream_identifier);
    chosen->AddUse();
  }
  // The losing client is deleted after the lock is released, so its teardown does not block other
  // users of clients_mutex.
  delete spare;
  return chosen;
}

// With registered set, the subscriber is unregistered at the remote broker; otherwise the uuid is
// only forgotten locally. The temporary use taken here is then dropped, which deletes the client
// once it is empty.
void VyxConnectionManager::ReleaseClientSubscriber(const std::string& remote_broker_uri, const std::string& uuid,
                                                   bool registered) {
  VyxClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = clients.find(remote_broker_uri);
    if (it == clients.end()) {
      return;
    }
    client = it->second;
    // Marked in the critical section of the look-up: nobody deletes the client while this call uses it.
    client->AddUse();
  }
  if (registered) {
    client->UnregisterSubscriber(uuid);
  } else {
    client->ForgetUuid(uuid);
  }
  DropClientUse(remote_broker_uri, client);
}

// Deletes the client only if it is still the map's entry for this URI and CheckIfEmpty reports
// true. The delete happens after clients_mutex is released.
void VyxConnectionManager::DropClientUse(const std::string& remote_broker_uri, VyxClient* client) {
  VyxClient* unused = nullptr;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    client->RemoveUse();
    auto it = clients.find(remote_broker_uri);
    if (it != clients.end() && it->second == client && client->CheckIfEmpty()) {
      unused = client;
      clients.erase(it);
    }
  }
  delete unused;
}

// Locks consumers then producers, the same order used everywhere both are held. Returns -3 when
// the stream is published here, is being registered by a local publisher, or is already imported
// from a different broker. Otherwise it counts one more import attempt.
int32_t VyxConnectionManager::BeginImport(const std::string& data_stream_identifier,
                                          const std::string& remote_broker_uri) {
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  if (CheckPublisherExists(data_stream_identifier) || registering_streams.count(data_stream_identifier) != 0) {
    return -3;
  }
  auto consumer = consumers.find(data_stream_identifier);
  if (consumer != consumers.end() && consumer->second->get_remote_broker_uri() != remote_broker_uri) {
    return -3;
  }
  ++importing_streams[data_stream_identifier];
  return 1;
}

// Paired one-for-one with BeginImport. importing_streams is guarded by consumers_mutex, and the
// entry disappears when its count reaches 0.
void VyxConnectionManager::EndImport(const std::string& data_stream_identifier) {
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  auto it = importing_streams.find(data_stream_identifier);
  if (it != importing_streams.end() && --it->second == 0) {
    importing_streams.erase(it);
  }
}

// Returns -3 when the stream is taken on this broker and -1 when the remote broker has no
// publisher for it; in both cases the uuid is not left on any client. On 1, the uuid recorded by
// AcquireClient stays on the client, so the caller can register at the remote broker or roll back.
int32_t VyxConnectionManager::CheckPublisherUsingStream(std::string data_stream_identifier,
                                                        std::string remote_broker_uri, const std::string& uuid) {
  {
    std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
    std::lock_guard<std::mutex> producers_lock(producers_mutex);
    // In use here: published on this broker, or imported (or still read) from elsewhere.
    if (CheckPublisherExists(data_stream_identifier)) {
      return -3;
    }
    auto consumer = consumers.find(data_stream_identifier);
    if (consumer != consumers.end() && consumer->second->get_remote_broker_uri() != remote_broker_uri) {
      return -3;
    }
  }
  // Called without consumers_mutex, since acquiring may connect to the remote broker and take
  // seconds.
  VyxClient* client = AcquireClient(remote_broker_uri, uuid, data_stream_identifier);
  bool exists = false;
  try {
    exists = client->CheckPublisherExists(data_stream_identifier);
  } catch (...) {
    // First the use from AcquireClient is dropped, then the uuid is forgotten without
    // unregistering, because nothing was registered remotely yet.
    DropClientUse(remote_broker_uri, client);
    ReleaseClientSubscriber(remote_broker_uri, uuid, false);
    throw;
  }
  DropClientUse(remote_broker_uri, client);
  if (!exists) {
    Log(logger, WARN, "VyxConnectionManager: No remote Publisher for this data stream exists");
    ReleaseClientSubscriber(remote_broker_uri, uuid, false);
    return -1;
  }
  return 1;
}

// Returns 1 on success. It returns -1 for a bad URI, a missing memory manager, a missing remote
// publisher, a refusal by the remote broker or a consumer without a notifier. It returns -3 when
// the stream is taken here, or passes on a failing code from CreateSharedMemory. Every failure
// after CheckPublisherUsingStream rolls back the uuid and any remote registration.
int VyxConnectionManager::RegisterLocalSubscriberRemote(const std::string& uuid,
                                                        const std::string& data_stream_identifier,
                                                        const std::string& remote_broker_uri, int latency,
                                                        int deadline) {
  const std::string& stream = data_stream_identifier;
  if (!IsAcceptableRemoteBrokerUri(remote_broker_uri)) {
    Log(logger, WARN, "VyxConnectionManager: Invalid remote broker uri: " + PeerText(remote_broker_uri));
    return -1;
  }
  if (memory_manager == nullptr) {
    return -1;
  }
  // From here to the return the stream counts as imported: a publisher registering it meanwhile is refused.
  if (BeginImport(stream, remote_broker_uri) != 1) {
    return -3;
  }
  // Runs EndImport on every return and exception path. stream refers to the caller's argument,
  // which lives for the whole call.
  struct ImportEnd {
    VyxConnectionManager& manager;
    const std::string& stream;
    ~ImportEnd() { manager.EndImport(stream); }
  } import_end{*this, stream};
  int32_t result = CheckPublisherUsingStream(stream, remote_broker_uri, uuid);
  if (result != 1) {
    return result;
  }
  VyxClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    // The entry is there because CheckPublisherUsingStream returned 1 with the uuid still recorded
    // on the client. The extra use keeps the pointer valid until UseEnd drops it.
    client = clients.at(remote_broker_uri);
    client->AddUse();
  }
  struct UseEnd {
    VyxConnectionManager& manager;
    const std::string& uri;
    VyxClient* client;
    ~UseEnd() { manager.DropClientUse(uri, client); }
  } use_end{*this, remote_broker_uri, client};
  bool registered = false;
  // registered is read by reference, so a rollback unregisters remotely only after a successful
  // registration.
  auto roll_back = [&] { ReleaseClientSubscriber(remote_broker_uri, uuid, registered); };
  auto register_remote = [&]() -> bool {
    registered = client->RegisterRemoteSubscriber(uuid, stream, latency, deadline) == 1;
    if (!registered) {
      Log(logger, ERROR, "VyxConnectionManager: Remote Broker refused the Subscriber");
      roll_back();
      return false;
    }
    Log(logger, INFO, "VyxConnectionManager: Registered local Subscriber at remote Broker");
    return true;
  };
  // Adds uuid to the stream's import; -3 when the stream is taken here otherwise, 0 when there is no import.
  auto join = [&](std::unique_lock<std::mutex>& consumers_lock) -> int32_t {
    auto existing = consumers.find(stream);
    if (existing == consumers.end()) {
      return 0;
    }
    if (existing->second->get_remote_broker_uri() != remote_broker_uri) {
      consumers_lock.unlock();
      roll_back();
      return -3;
    }
    existing->second->AddUuid(uuid, VyxDataConsumer::LOCAL);
    consumers_lock.unlock();
    AddSubscriberHeartbeat(uuid);
    return 1;
  };
  try {
    bool importing = false;
    {
      std::lock_guard<std::mutex> lock(consumers_mutex);
      // Only a snapshot: the import may appear or end once the lock is released, which is why join
      // checks again below.
      importing = consumers.count(stream) != 0;
    }
    // Remote calls are made without consumers_mutex: a slow remote broker must not hold up publishing.
    if (importing) {
      if (!register_remote()) {
        return -1;
      }
      std::unique_lock<std::mutex> consumers_lock(consumers_mutex);
      if (int32_t joined = join(consumers_lock); joined != 0) {
        return joined;
      }
      // The import ended meanwhile: this subscriber starts a new one.
    }
    // Asked through the shared client; CreateSubscriptionUri throws if the answer lacks a port or
    // a path, which ends in the outer rollback.
    std::string subscription_uri = CreateSubscriptionUri(client->GetPublishingUri(stream), remote_broker_uri);
    Log(logger, DEBUG, "VyxConnectionManager: Subscription uri: " + PeerText(subscription_uri));
    std::string originating_broker = client->get_broker_uri();
    Log(logger, DEBUG, "VyxConnectionManager: Originating broker: " + PeerText(originating_broker));
    // In the importing branch the subscriber may already be registered, and registering it twice
    // is avoided.
    if (!registered && !register_remote()) {
      return -1;
    }
    // The ring's dimensions are fetched from the remote broker before consumers_mutex is taken.
    const int size = client->get_max_data_sample_size(stream);
    const int count = client->get_number_of_samples(stream);
    const bool checksum = client->get_compute_checksum(stream);

    std::unique_lock<std::mutex> consumers_lock(consumers_mutex);
    // Two first registrations at once: the later one joins the import of the earlier.
    if (int32_t joined = join(consumers_lock); joined != 0) {
      return joined;
    }
    bool ring_created = false;
    {
      std::lock_guard<std::mutex> producers_lock(producers_mutex);
      // A local publisher may have registered the stream while no lock was held; the import then
      // gives way with -3.
      if (CheckPublisherExists(stream)) {
        consumers_lock.unlock();
        roll_back();
        return -3;
      }
      if (CheckSharedMemoryRecreationLocked(stream, size, count)) {
        int code = memory_manager->CreateSharedMemory(stream, size, count);
        if (code != 1) {
          consumers_lock.unlock();
          roll_back();
          return code;
        }
        ring_created = true;
        // The checksum flag is applied only when the manager has an accessor for the new ring.
        if (VyxMemoryAccessor* accessor = memory_manager->get_memory_accessor(stream)) {
          accessor->set_compute_checksum(checksum);
        }
      }
    }
    // Removes a ring only if this call created it and no consumer has since taken the stream. It
    // re-locks consumers_mutex first when CreateDataConsumer has already released it.
    auto drop_ring = [&] {
      if (ring_created) {
        if (!consumers_lock.owns_lock()) {
          consumers_lock.lock();
        }
        std::lock_guard<std::mutex> producers_lock(producers_mutex);
        if (consumers.count(stream) == 0) {
          DeleteRingLocked(stream);
        }
      }
    };
    bool entered = false;
    try {
      entered = CreateDataConsumer(consumers_lock, uuid, stream, remote_broker_uri, originating_broker, latency,
                                   deadline, subscription_uri, count);
    } catch (...) {
      drop_ring();
      throw;
    }
    if (!entered) {
      drop_ring();
      // CreateDataConsumer returns false with the lock still held, but an exception path may not;
      // unlocking is done only when the lock is owned.
      if (consumers_lock.owns_lock()) {
        consumers_lock.unlock();
      }
      roll_back();
      return -1;
    }
    return 1;
  } catch (...) {
    roll_back();
    throw;
  }
}

// Takes the lock if needed and fails with it still held when the consumer has no notifier; the
// unique_ptr then destroys the consumer. On success the consumers map owns the raw pointer, the
// subscription is started under the lock, and the lock is released before the heartbeat is added.
bool VyxConnectionManager::CreateDataConsumer(std::unique_lock<std::mutex>& lock, const std::string& uuid,
                                              const std::string& data_stream_identifier,
                                              const std::string& remote_broker_uri,
                                              const std::string& originating_broker, int latency, int deadline,
                                              const std::string& subscription_uri, int number_of_samples) {
  if (!lock.owns_lock()) {
    lock.lock();
  }
  auto consumer =
      std::make_unique<VyxDataConsumer>(data_stream_identifier, subscription_uri, latency, deadline, logger, port_range);
  if (!consumer->has_notifier()) {
    // The local subscribers would never hear of a sample written into the ring.
    Log(logger, ERROR, "VyxConnectionManager: No notifier for this data stream");
    return false;
  }
  consumer->AddUuid(uuid, VyxDataConsumer::LOCAL);
  consumer->set_remote_broker_uri(remote_broker_uri);
  consumer->set_originating_broker(originating_broker);
  consumer->set_number_of_samples(number_of_samples);
  consumer->set_memory_accessor(memory_manager->get_memory_accessor(data_stream_identifier));
  // Remote registration notices for this consumer are routed into ProcessNotificationEvent, which
  // captures this manager.
  consumer->notification_signal.connect(
      [this](dt::NotificationType type, const std::string& stream) { ProcessNotificationEvent(type, stream); });
  // Ownership passes to the map only after every setter has run, so a failure above leaves no
  // entry behind.
  VyxDataConsumer* entered = consumer.release();
  consumers[data_stream_identifier] = entered;
  subscription_uris[data_stream_identifier] = subscription_uri;
  Log(logger, INFO, "Starting subscription...");
  entered->StartSubscription();
  lock.unlock();
  AddSubscriberHeartbeat(uuid);
  return true;
}

void VyxConnectionManager::ProcessNotificationEvent(dt::NotificationType type,
                                                    const std::string& data_stream_identifier) {
  // Runs on the middleware's delivery thread: nothing may escape into it.
  try {
    // Notification types other than PUB_REG and PUB_UNREG are ignored.
    if (type == dt::PUB_REG) {
      PubRegNotification(data_stream_identifier);
    } else if (type == dt::PUB_UNREG) {
      PubUnregNotification(data_stream_identifier);
    }
  } catch (const std::exception& e) {
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, ERROR, "thrown in VyxConnectionManager: ProcessNotificationEvent()");
  } catch (...) {
    Log(logger, ERROR, "thrown in VyxConnectionManager: ProcessNotificationEvent()");
  }
}

// Works in two locked phases around an unlocked remote query. First it checks that the stream is
// imported and adds a producer entry, which WatchRemotePublisher reads as the notice having
// arrived. After the query it re-checks that the import still comes from the same broker, creates
// the ring if needed, and notifies the local subscribers.
void VyxConnectionManager::PubRegNotification(const std::string& data_stream_identifier) {
  const std::string& stream = data_stream_identifier;
  Log(logger, DEBUG, "VyxConnectionManager: PUB_REG notification received");
  std::string remote_broker_uri;
  {
    // The lock may come back unowned while FollowRemotePublisher is resubscribing this stream; the
    // notice is then dropped instead of waiting.
    std::unique_lock<std::mutex> consumers_lock = LockConsumersForNotice(stream);
    if (!consumers_lock.owns_lock()) {
      return;
    }
    auto consumer = consumers.find(stream);
    if (consumer == consumers.end() || consumer->second->get_remote_broker_uri().empty()) {
      return;
    }
    remote_broker_uri = consumer->second->get_remote_broker_uri();
    std::lock_guard<std::mutex> producers_lock(producers_mutex);
    if (producers.count(stream) == 0) {
      producers[stream] = new VyxDataProducer(logger, port_range);
    }
  }
  // The remote broker is asked without any lock held, through a client that has really connected.
  int size = 0;
  int count = 0;
  bool checksum = false;
  bool dimensions_known = false;
  // A fresh client is used, not the shared one, and it is destroyed at the end of this statement.
  if (auto remote = ConnectRemoteBroker(remote_broker_uri, reply_time)) {
    size = remote->get_max_data_sample_size(stream);
    count = remote->get_number_of_samples(stream);
    checksum = remote->get_compute_checksum(stream);
    // Both dimensions must be positive. For example, size 0 leaves the ring untouched, but
    // subscribers are still notified.
    dimensions_known = size > 0 && count > 0;
  } else {
    Log(logger, ERROR, "VyxConnectionManager: Remote Broker connection failed");
  }
  std::unique_lock<std::mutex> consumers_lock = LockConsumersForNotice(stream);
  if (!consumers_lock.owns_lock()) {
    return;
  }
  auto consumer = consumers.find(stream);
  // The import may have ended or moved to another broker while no lock was held.
  if (consumer == consumers.end() || consumer->second->get_remote_broker_uri() != remote_broker_uri) {
    return;
  }
  if (dimensions_known) {
    std::lock_guard<std::mutex> producers_lock(producers_mutex);
    if (CheckSharedMemoryRecreationLocked(stream, size, count)) {
      if (memory_manager->CreateSharedMemory(stream, size, count) != 1) {
        Log(logger, ERROR, "VyxConnectionManager: Error creating shared memory");
      } else {
        Log(logger, INFO, "VyxConnectionManager: Shared memory created");
        if (VyxMemoryAccessor* accessor = memory_manager->get_memory_accessor(stream)) {
          accessor->set_compute_checksum(checksum);
        }
      }
      // The consumer is pointed at whatever accessor the manager now holds for the stream.
      consumer->second->set_memory_accessor(memory_manager->get_memory_accessor(stream));
    }
  }
  consumer->second->Notify(VyxProducerConsumerBase::PUB_REG);
}

// The producer entry added by PubRegNotification is removed only when no local publisher uses the
// stream. Subscribers are notified, the segment-freeing thread is started, and the stream is then
// watched for the remote publisher's return.
void VyxConnectionManager::PubUnregNotification(const std::string& data_stream_identifier) {
  const std::string& stream = data_stream_identifier;
  Log(logger, DEBUG, "VyxConnectionManager: PUB_UNREG notification received");
  std::unique_lock<std::mutex> consumers_lock = LockConsumersForNotice(stream);
  if (!consumers_lock.owns_lock()) {
    return;
  }
  auto consumer = consumers.find(stream);
  if (consumer == consumers.end() || consumer->second->get_remote_broker_uri().empty()) {
    return;
  }
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  auto producer = producers.find(stream);
  if (producer != producers.end() && !CheckPublisherExists(stream)) {
    delete producer->second;
    producers.erase(producer);
  }
  consumer->second->Notify(VyxProducerConsumerBase::PUB_UNREG);
  StartFreeShmThread(stream);
  StartRemotePublisherWatch(consumer->second->get_remote_broker_uri(), stream);
}

void VyxConnectionManager::StartRemotePublisherWatch(const std::string& remote_broker_uri,
                                                     const std::string& data_stream_identifier) {
  // Caller holds consumers_mutex, which guards watched_streams. insert fails when a watcher
  // already runs, so each stream has at most one watcher.
  if (!watched_streams.insert(data_stream_identifier).second) {
    return;
  }
  // Counted with the segment-freeing threads, so that the destructor waits for it and stops it.
  ++free_shm_threads;
  std::thread(&VyxConnectionManager::WatchRemotePublisher, this, remote_broker_uri, data_stream_identifier).detach();
}

// Polls once per heartbeat interval, or once per second when heartbeat_interval is 0 or less. It
// stops when the manager stops, the import ends or moves, or a producer entry shows that a
// registration notice arrived. When the remote broker publishes the stream again, it resubscribes
// only if the subscription URI changed.
void VyxConnectionManager::WatchRemotePublisher(std::string remote_broker_uri, std::string data_stream_identifier) {
  const std::string& stream = data_stream_identifier;
  const auto period = std::chrono::seconds(heartbeat_interval > 0 ? heartbeat_interval : 1);
  bool watching = true;
  try {
    while (watching) {
      // Sleeps in 100 ms steps so that free_shm_stop is seen quickly. The break leaves only this
      // wait, and the stop is then handled under the locks below.
      for (auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;) {
        if (free_shm_stop) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::string subscribed;
      {
        std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
        auto consumer = consumers.find(stream);
        std::lock_guard<std::mutex> producers_lock(producers_mutex);
        // Ended with the import, and with the publisher's registration notice on the topic listened to.
        if (free_shm_stop || consumer == consumers.end() ||
            consumer->second->get_remote_broker_uri() != remote_broker_uri || producers.count(stream) != 0) {
          watched_streams.erase(stream);
          watching = false;
          // This break leaves the while loop, not just the locked block.
          break;
        }
        subscribed = subscription_uris[stream];
      }
      const std::string publishing = RemotePublishingUri(remote_broker_uri, stream);
      if (publishing.empty()) {
        continue;  // not registered there again yet
      }
      {
        std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
        watched_streams.erase(stream);
        // The watch ends before FollowRemotePublisher runs, so a later PUB_UNREG can start a new
        // watcher.
        watching = false;
      }
      // Back on the topic listened to, its notice comes there.
      if (CreateSubscriptionUri(publishing, remote_broker_uri) != subscribed) {
        FollowRemotePublisher(remote_broker_uri, stream);
      }
    }
  } catch (const std::exception& e) {
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, ERROR, "thrown in VyxConnectionManager: WatchRemotePublisher()");
  }
  // watching is still true only when an exception escaped; the entry is erased so that the stream
  // can be watched again.
  if (watching) {
    std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
    watched_streams.erase(stream);
  }
  // Once this runs, the destructor may go on, so nothing after this line may touch members.
  --free_shm_threads;  // last access to this object
}

// Returns "" when there is no client for the broker, the client is not connected, or the query
// throws; the watcher treats all of these as "not registered again yet".
std::string VyxConnectionManager::RemotePublishingUri(const std::string& remote_broker_uri,
                                                      const std::string& data_stream_identifier) {
  VyxClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(clients_mutex);
    auto it = clients.find(remote_broker_uri);
    if (it == clients.end()) {
      return "";
    }
    client = it->second;
    client->AddUse();
  }
  std::string uri;
  if (client->IsConnected()) {
    try {
      uri = client->GetPublishingUri(data_stream_identifier);
    } catch (const std::exception&) {
      // Asked again at the next look; a reconnection is followed by the client itself.
    }
  }
  DropClientUse(remote_broker_uri, client);
  return uri;
}

// Polls every 1 ms rather than blocking, and gives up unlocked only when this very stream is being
// resubscribed. Callers must check owns_lock.
std::unique_lock<std::mutex> VyxConnectionManager::LockConsumersForNotice(const std::string& data_stream_identifier) {
  std::unique_lock<std::mutex> lock(consumers_mutex, std::defer_lock);
  while (!lock.try_lock()) {
    {
      std::lock_guard<std::mutex> guard(resubscribing_mutex);
      if (resubscribing == data_stream_identifier) {
        return lock;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return lock;
}

// Asks a freshly connected client for the publishing URI and resubscribes the import when the
// resulting subscription URI differs. It then replays the registration notice, because the
// original notice may have been missed. Exceptions are logged and not propagated.
void VyxConnectionManager::FollowRemotePublisher(const std::string& remote_broker_uri,
                                                 const std::string& data_stream_identifier) {
  const std::string& stream = data_stream_identifier;
  try {
    // A restarted remote broker may have given the stream's producer another port.
    auto remote = ConnectRemoteBroker(remote_broker_uri, reply_time);
    if (!remote) {
      Log(logger, ERROR, "VyxConnectionManager: Remote Broker connection failed");
      return;
    }
    const std::string subscription_uri = CreateSubscriptionUri(remote->get_publishing_uri(stream), remote_broker_uri);
    {
      std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
      auto consumer = consumers.find(stream);
      if (consumer == consumers.end() || consumer->second->get_remote_broker_uri() != remote_broker_uri) {
        return;
      }
      if (subscription_uris[stream] != subscription_uri) {
        Log(logger, INFO, "VyxConnectionManager: Subscription uri: " + PeerText(subscription_uri));
        {
          std::lock_guard<std::mutex> guard(resubscribing_mutex);
          // Set while Resubscribe runs under consumers_mutex, so that notices for this stream
          // reaching LockConsumersForNotice are dropped instead of waiting on the held lock.
          resubscribing = stream;
        }
        consumer->second->Resubscribe(subscription_uri, SUBSCRIBER_LATENCY_MS, SUBSCRIBER_DEADLINE_SEC);
        {
          std::lock_guard<std::mutex> guard(resubscribing_mutex);
          resubscribing.clear();
        }
        subscription_uris[stream] = subscription_uri;
      }
    }
    // Its registration notice went out before this broker was registered there again.
    PubRegNotification(stream);
  } catch (const std::exception& e) {
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, ERROR, "thrown in VyxConnectionManager: FollowRemotePublisher()");
  }
}

}  // namespace vyx
