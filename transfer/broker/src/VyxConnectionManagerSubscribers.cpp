// Subscriber registration and release.
#include "vyx/VyxConnectionManager.h"

#include "BrokerSupport.h"

#include "vyx/VyxDataConsumer.h"
#include "vyx/VyxDataProducer.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxMemoryManager.h"
#include "vyx/VyxClient.h"
#include "vyx/VyxStreamIdentifier.h"

#include <memory>

namespace vyx {

using namespace brokersupport;

namespace {

// Subscriber identifiers and broker URIs are kept in the registry and listed; bound what a peer may store.
constexpr std::size_t MAX_CLIENT_TEXT_LENGTH = 1024;

// Accepts text that is non-empty, at most 1024 characters long and free of NUL bytes. A
// 1025-character uuid is rejected.
bool ValidClientText(const std::string& text) {
  return !text.empty() && text.size() <= MAX_CLIENT_TEXT_LENGTH && text.find('\0') == std::string::npos;
}

}  // namespace

// Chooses the path by remote_broker_uri: an empty URI takes RegisterLocalSubscriber, and any other
// URI takes RegisterLocalSubscriberRemote. It returns -1 for an invalid stream or uuid, and
// otherwise the chosen path's result. Only a non-negative result is logged as a registration.
int32_t VyxConnectionManager::RegisterSubscriber(const std::string& uuid, const std::string& stream,
                                                 const std::string& remote_broker_uri, int32_t latency,
                                                 int32_t deadline) {
  if (!IsValidStreamIdentifier(stream) || !ValidClientText(uuid)) {
    Log(logger, WARN, "VyxConnectionManager: Invalid data stream identifier or subscriber uuid");
    return -1;
  }
  const int result = remote_broker_uri.empty()
                         ? RegisterLocalSubscriber(uuid, stream, latency, deadline)
                         : RegisterLocalSubscriberRemote(uuid, stream, remote_broker_uri, latency, deadline);
  if (result < 0) {
    return result;
  }
  Log(logger, INFO,
      "VyxConnectionManager: Local Subscriber with uuid " + PeerText(uuid) + " registered for data stream " + stream);
  return result;
}

// Returns 1 when the stream already has a consumer, which gets the uuid without further checks. It
// also returns 1 when a new consumer has a notifier and the stream's shared memory exists.
// Otherwise the new consumer, its registry entry and the uuid's heartbeat are undone, and the
// result is -1.
int VyxConnectionManager::RegisterLocalSubscriber(const std::string& uuid, const std::string& stream, int latency,
                                                  int deadline) {
  if (!CheckPublisherExists(stream)) {
    Log(logger, WARN, "VyxConnectionManager: No local Publisher for this data stream exists");
    return -1;
  }
  std::lock_guard<std::mutex> lock(consumers_mutex);
  auto existing = consumers.find(stream);
  if (existing != consumers.end()) {
    existing->second->AddUuid(uuid, VyxDataConsumer::LOCAL);
    AddSubscriberHeartbeat(uuid);
    return 1;
  }
  // The new consumer is entered in the registry and given the uuid before its notifier and shared
  // memory are checked. That is why the failure path below must erase all three.
  auto* consumer = new VyxDataConsumer(stream, latency, deadline, logger, port_range);
  consumers[stream] = consumer;
  consumer->AddUuid(uuid, VyxDataConsumer::LOCAL);
  AddSubscriberHeartbeat(uuid);
  consumer->set_originating_broker(broker_uri);
  if (!consumer->has_notifier()) {
    Log(logger, ERROR, "VyxConnectionManager: No notifier for this data stream");
  } else if (memory_manager != nullptr && memory_manager->CheckIfShmExists(stream)) {
    Log(logger, INFO, "VyxConnectionManager: Shared memory already exists");
    return 1;
  } else {
    Log(logger, ERROR, "VyxConnectionManager: Shared memory does not exist!");
  }
  // Both failures end here: a consumer without a notifier, and a stream without shared memory.
  consumers.erase(stream);
  delete consumer;
  {
    std::lock_guard<std::mutex> heartbeats_lock(heartbeats_mutex);
    subscriber_heartbeats.erase(uuid);
  }
  return -1;
}

// Registers a subscriber that lives on another broker for a stream published here. consumers_mutex
// is held until return, and producers_mutex is held through the checks and the consumer lookup. It
// returns -1 on any failed check and 1 on success.
int32_t VyxConnectionManager::RegisterRemoteSubscriber(const std::string& remote_broker, const std::string& uuid,
                                                       const std::string& stream, int32_t latency,
                                                       int32_t deadline) {
  if (!IsValidStreamIdentifier(stream) || !ValidClientText(uuid) || !ValidClientText(remote_broker)) {
    Log(logger, WARN, "VyxConnectionManager: Invalid data stream identifier, subscriber uuid or broker uri");
    return -1;
  }
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  std::unique_lock<std::mutex> producers_lock(producers_mutex);
  if (!CheckPublisherExists(stream)) {
    Log(logger, WARN, "VyxConnectionManager: No local Publisher for this data stream exists");
    return -1;
  }
  if (memory_manager == nullptr || !memory_manager->CheckIfShmExists(stream)) {
    Log(logger, ERROR, "VyxConnectionManager: Shared memory does not exist!");
    return -1;
  }
  Log(logger, INFO, "VyxConnectionManager: Shared memory already exists");
  VyxDataConsumer* consumer = nullptr;
  auto existing = consumers.find(stream);
  if (existing != consumers.end()) {
    consumer = existing->second;
  } else {
    // A new consumer is held in a unique_ptr, so one without a notifier is freed on return and
    // never enters the registry. An existing consumer is reused without this check.
    auto made = std::make_unique<VyxDataConsumer>(stream, latency, deadline, logger, port_range);
    if (!made->has_notifier()) {
      // The consumer serves the stream's local subscribers as well, which would never hear of a sample.
      Log(logger, ERROR, "VyxConnectionManager: No notifier for this data stream");
      return -1;
    }
    consumer = made.release();
    consumers[stream] = consumer;
  }
  auto producer = producers.find(stream);
  // The publishing URI is copied from the stream's producer entry. It becomes empty when producers
  // has no entry for the stream.
  consumer->set_publishing_uri(producer != producers.end() ? producer->second->get_publishing_uri() : "");
  producers_lock.unlock();
  consumer->AddUuid(uuid, VyxDataConsumer::REMOTE);
  // The stream's memory accessor, if there is one, is reset after the uuid has been added.
  if (VyxMemoryAccessor* accessor = memory_manager->get_memory_accessor(stream)) {
    accessor->Reset();
  }
  AddSubscriberHeartbeat(uuid);
  {
    std::lock_guard<std::mutex> lock(remote_subscribers_mutex);
    // emplace keeps an existing entry. A uuid registered again through another broker still maps
    // to the first broker.
    remote_subscribers.emplace(uuid, remote_broker);
  }
  Log(logger, INFO,
      "VyxConnectionManager: Remote Subscriber with uuid " + PeerText(uuid) + " registered for data stream " + stream);
  return 1;
}

// Returns -1 only for an invalid identifier. It returns 1 when the stream has no consumer, when
// the uuid was never subscribed, and on success.
int32_t VyxConnectionManager::UnregisterSubscriber(const std::string& stream, const std::string& uuid) {
  if (!IsValidStreamIdentifier(stream)) {
    return -1;
  }
  VyxDataConsumer* removed = nullptr;
  bool imported = false;
  std::string remote_broker_uri;
  {
    std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
    auto it = consumers.find(stream);
    if (it == consumers.end()) {
      return 1;
    }
    VyxDataConsumer* consumer = it->second;
    remote_broker_uri = consumer->get_remote_broker_uri();
    // A consumer with a remote broker URI imports its stream from another broker. Any
    // unregistration from it deletes this broker's producer entry for the stream, even while other
    // subscribers remain.
    imported = !remote_broker_uri.empty();
    if (imported) {
      std::lock_guard<std::mutex> producers_lock(producers_mutex);
      auto producer = producers.find(stream);
      if (producer != producers.end()) {
        delete producer->second;
        producers.erase(producer);
        Log(logger, INFO, "VyxConnectionManager: Unregistered from remote Broker");
      }
    }
    consumer->RemoveUuid(uuid);
    if (consumer->get_number_of_subscribers() > 0) {
      // When subscribers remain but none of them is remote, the publishing URI is cleared.
      if (consumer->get_number_of_remote_subscribers() == 0) {
        consumer->set_publishing_uri("");
      }
    } else {
      // After the last subscriber leaves an imported stream whose shared memory still exists, the
      // ring is deleted while producers_mutex is held.
      if (imported && memory_manager != nullptr && memory_manager->CheckIfShmExists(stream)) {
        std::lock_guard<std::mutex> producers_lock(producers_mutex);
        DeleteRingLocked(stream);
      }
      // Taken out of the registry here and deleted after consumers_mutex is released: the consumer's
      // delivery thread may be waiting for that mutex, and stopping the subscription waits for it.
      consumers.erase(it);
      removed = consumer;
    }
    {
      std::lock_guard<std::mutex> lock(remote_subscribers_mutex);
      remote_subscribers.erase(uuid);
    }
    {
      std::lock_guard<std::mutex> lock(heartbeats_mutex);
      subscriber_heartbeats.erase(uuid);
    }
  }
  // The client subscriber is released after every lock has been let go.
  if (imported) {
    // After consumers_mutex: a slow remote broker must not hold up publishing here.
    ReleaseClientSubscriber(remote_broker_uri, uuid, true);
  }
  if (removed != nullptr) {
    // Only an imported consumer stops its subscription here. For other consumers the destructor
    // stops a subscription that is still running.
    if (imported) {
      removed->StopSubscription();
    }
    delete removed;
    Log(logger, DEBUG, "VyxConnectionManager: Consumer object deleted");
  }
  Log(logger, INFO, "VyxConnectionManager: Subscriber with uuid " + PeerText(uuid) + " unregistered");
  return 1;
}

// Takes a snapshot of the stream names, then copies each stream's subscriber map under the lock.
// UnregisterSubscriber is then called per uuid without the lock, because it locks consumers_mutex
// itself. A stream removed in between is skipped. The result is always 1.
int VyxConnectionManager::UnregisterSubscribers() {
  std::vector<std::string> streams;
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    for (const auto& entry : consumers) {
      streams.push_back(entry.first);
    }
  }
  for (const std::string& stream : streams) {
    std::map<std::string, VyxDataConsumer::SubscriberType> subscribers;
    {
      std::lock_guard<std::mutex> lock(consumers_mutex);
      auto it = consumers.find(stream);
      if (it == consumers.end()) {
        continue;
      }
      subscribers = it->second->get_subscribers();
    }
    for (const auto& entry : subscribers) {
      UnregisterSubscriber(stream, entry.first);
    }
  }
  return 1;
}

// Searches the streams in map order and unregisters the uuid only from the first stream whose
// consumer lists it. A uuid subscribed to several streams therefore loses one subscription per
// call. The lock is released first because UnregisterSubscriber takes the same non-recursive
// mutex.
void VyxConnectionManager::SearchAndUnregSubscriber(const std::string& uuid) {
  std::string found;
  {
    std::lock_guard<std::mutex> lock(consumers_mutex);
    for (const auto& [stream, consumer] : consumers) {
      if (consumer->get_subscribers().count(uuid) != 0) {
        found = stream;
        break;
      }
    }
  }
  if (!found.empty()) {
    UnregisterSubscriber(found, uuid);
  }
}

}  // namespace vyx
