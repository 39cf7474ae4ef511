/*
 * Serves one data stream to its subscribers. A notifier publishes NEW_DATA, PUB_REG, PUB_UNREG and
 * SHM_DEL packets for the stream, and an optional subscriber receives the stream's DataPackets on
 * a detached thread. Each NEW_DATA packet received updates the statistics, is written through the
 * memory accessor when one is set, and is then announced as a NEW_DATA notification; PUB_REG and
 * PUB_UNREG packets go to notification_signal instead. Separate mutexes guard the subscriber map,
 * the statistics, the accessor and the notifier. The start and stop calls coordinate through
 * stop_promise, stop_future, stop_requested and subscription_running.
 */
#include "vyx/VyxDataConsumer.h"

#include "BrokerSupport.h"

#include "vyx/VyxMemoryAccessor.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/types/Blob.h>

#include <climits>
#include <thread>

namespace vyx {

using namespace brokersupport;
namespace dt = zan::vyx::datatransfer;

namespace {

constexpr std::chrono::milliseconds NOTIFY_TIMEOUT{3000};

}  // namespace

// This constructor creates no subscriber, so StartSubscription returns at once for this consumer.
VyxDataConsumer::VyxDataConsumer(const std::string& stream, int latency, int deadline, VyxLogger* logger_,
                                 std::optional<PortRange> range)
    : VyxProducerConsumerBase(logger_, range) {
  Init(stream, logger_);
  CreateNotifier(latency, deadline);
}

VyxDataConsumer::VyxDataConsumer(const std::string& stream, const std::string& subscription_uri, int latency,
                                 int deadline, VyxLogger* logger_, std::optional<PortRange> range)
    : VyxProducerConsumerBase(logger_, range) {
  Init(stream, logger_);
  CreateSubscriber(subscription_uri, latency, deadline);
  CreateNotifier(latency, deadline);
}

// Stops a running subscription so that the detached thread is finished before the object goes
// away.
VyxDataConsumer::~VyxDataConsumer() {
  if (subscription_running) {
    StopSubscription();
  }
}

void VyxDataConsumer::Init(const std::string& stream, VyxLogger* logger_) {
  data_stream_identifier = stream;
  logger = logger_;
  publishing_uri.clear();
  originating_broker.clear();
  memory_accessor = nullptr;
  notification_port = 0;
}

// BindFreePort tries ports with the callback. The callback records the port, creates the notifier
// and reports whether that worked. A result of no_free_port means no port was bound.
void VyxDataConsumer::CreateNotifier(int latency, int deadline) {
  const int bound = BindFreePort([&](int port) {
    notification_port = port;
    notifier = VyxPublisher::CreateNotifier(data_stream_identifier, port, latency, deadline, logger);
    return notifier != nullptr;
  });
  if (bound == no_free_port) {
    // No endpoint on a port outside the range: the stream stays without notifier, which refuses its
    // registration.
    Log(logger, ERROR, "VyxDataConsumer: " + NoFreePortMessage());
    notification_port = no_free_port;
    notifier.reset();
    notification_sample.reset();
    return;
  }
  // The notifier can still be null even when a port was bound.
  if (!notifier) {
    // Stays without notifier: nothing is published.
    notification_sample.reset();
    return;
  }
  // One sample is reused for every notification; PublishNotification changes only its type, under
  // notify_mutex.
  notification_sample = notifier->createDataEntity();
  notification_sample->setData_stream_identifier(data_stream_identifier);
  Log(logger, DEBUG, "VyxDataConsumer: Notifier created.");
}

void VyxDataConsumer::CreateSubscriber(const std::string& subscription_uri, int latency, int deadline) {
  zan::qor::loadQorForUri(subscription_uri, {});
  const network::uri uri(subscription_uri);
  auto qor = zan::qor::JexFactory::getQor(uri);
  // The deadline is multiplied by 1000 and the latency is passed unchanged. For example, latency
  // 10 and deadline 2 give Latency 10 and Deadline 2000.
  zan::qor::ps::qos::QosList qos{
      std::make_shared<zan::qor::ps::qos::Latency>(static_cast<std::int64_t>(latency)),
      std::make_shared<zan::qor::ps::qos::Deadline>(static_cast<std::int64_t>(deadline) * 1000)};
  const auto properties = qor->getDefaultProperties();
  subscriber = qor->createSubscriber<dt::DataPacket>(uri, qos, properties);
  std::shared_ptr<dt::DataPacket> instance = subscriber->createDataEntity();
  instance->setData_stream_identifier(data_stream_identifier);
  // The filter matches only ALIVE instances of this stream's identifier that have CREATED or
  // UPDATED events.
  data_event_filter.setInstance(instance);
  data_event_filter.setInstanceState(zan::qor::ps::ALIVE);
  data_event_filter.setInstanceEvents({zan::qor::ps::CREATED, zan::qor::ps::UPDATED});
}

void VyxDataConsumer::AddUuid(const std::string& uuid, SubscriberType type) {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  // emplace keeps the first type for a uuid: adding a uuid as LOCAL and then as REMOTE leaves it
  // LOCAL.
  subscribers.emplace(uuid, type);
}

void VyxDataConsumer::RemoveUuid(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  subscribers.erase(uuid);
}

int VyxDataConsumer::get_number_of_subscribers() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  return static_cast<int>(subscribers.size());
}

int VyxDataConsumer::get_number_of_remote_subscribers() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  int count = 0;
  for (const auto& entry : subscribers) {
    count += entry.second == REMOTE ? 1 : 0;
  }
  return count;
}

std::map<std::string, VyxDataConsumer::SubscriberType> VyxDataConsumer::get_subscribers() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  return subscribers;
}

// The scan stops as soon as both kinds have been seen.
VyxDataConsumer::SubscriberKinds VyxDataConsumer::get_subscriber_kinds() {
  std::lock_guard<std::mutex> lock(subscribers_mutex);
  SubscriberKinds kinds;
  for (const auto& entry : subscribers) {
    kinds.local = kinds.local || entry.second == LOCAL;
    kinds.remote = kinds.remote || entry.second == REMOTE;
    if (kinds.local && kinds.remote) {
      break;
    }
  }
  return kinds;
}

void VyxDataConsumer::set_originating_broker(const std::string& uri) {
  std::lock_guard<std::mutex> lock(statistics_mutex);
  originating_broker = uri;
}

void VyxDataConsumer::set_number_of_samples(int number) {
  std::lock_guard<std::mutex> lock(statistics_mutex);
  number_of_samples = number;
}

void VyxDataConsumer::set_memory_accessor(VyxMemoryAccessor* accessor) {
  std::lock_guard<std::mutex> lock(accessor_mutex);
  memory_accessor = accessor;
}

VyxStatistics VyxDataConsumer::get_statistics() {
  std::lock_guard<std::mutex> lock(statistics_mutex);
  VyxStatistics record;
  record.last_received = last_received;
  record.total_samples = total_samples;
  record.total_bytes = total_bytes;
  record.total_latency = total_latency;
  record.queue_capacity = number_of_samples;
  record.originating_broker = originating_broker;
  return record;
}

// last_received and number_of_samples keep their values.
void VyxDataConsumer::ResetStatistics() {
  // Under the lock: the delivery thread counts packets concurrently.
  std::lock_guard<std::mutex> lock(statistics_mutex);
  total_samples = 0;
  total_bytes = 0;
  total_latency = 0;
}

// Without a notifier or a sample, nothing is published and the call returns silently. Each publish
// is stamped with NowSeconds and given a 3000 ms timeout.
void VyxDataConsumer::PublishNotification(NotificationType type) {
  std::lock_guard<std::mutex> lock(notify_mutex);
  if (!notifier || !notification_sample) {
    return;
  }
  notification_sample->setNotification_type(static_cast<dt::NotificationType>(type));
  notifier->publish(NowSeconds(), *notification_sample, NOTIFY_TIMEOUT);
}

// Unknown types are logged and dropped. NEW_DATA is published without a log line.
void VyxDataConsumer::Notify(NotificationType type) {
  switch (type) {
    case NEW_DATA:
      break;
    case PUB_REG:
      Log(logger, DEBUG, "VyxDataConsumer: publish PUB_REG notification");
      break;
    case PUB_UNREG:
      Log(logger, DEBUG, "VyxDataConsumer: publish PUB_UNREG notification");
      break;
    case SHM_DEL:
      Log(logger, DEBUG, "VyxDataConsumer: publish SHM_DEL notification");
      break;
    default:
      Log(logger, WARN, "VyxDataConsumer: unknown NotificationType received");
      return;
  }
  PublishNotification(type);
}

// The exchange makes a second call a no-op while a subscription runs. Each start takes the future
// of the current promise, so a restart needs the fresh promise that Resubscribe installs.
void VyxDataConsumer::StartSubscription() {
  if (!subscriber || subscription_running.exchange(true)) {
    return;
  }
  stop_future = stop_promise.get_future();
  std::thread(&VyxDataConsumer::Subscribe, this).detach();
}

// stop_requested lets only the first caller set the promise, since setting it twice would throw.
// The call then polls every 10 ms until the thread clears subscription_running, and it returns at
// once if no thread ever started.
void VyxDataConsumer::StopSubscription() {
  if (stop_requested.exchange(true)) {
    return;
  }
  stop_promise.set_value();
  while (subscription_running) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The order matters: the old thread stops, the subscriber is replaced, a new promise is made and
// stop_requested is cleared, and only then does the new run start. Reusing the old promise would
// make get_future throw.
void VyxDataConsumer::Resubscribe(const std::string& subscription_uri, int latency, int deadline) {
  StopSubscription();
  CreateSubscriber(subscription_uri, latency, deadline);
  stop_promise = std::promise<void>();
  stop_requested = false;
  StartSubscription();
}

// Body of the detached thread. The subscription stays open until the stop future is ready, which
// is checked every 100 ms. An exception is logged, and subscription_running is cleared on both
// paths.
void VyxDataConsumer::Subscribe() {
  try {
    std::unique_ptr<zan::qor::ps::Subscription> subscription = subscriber->subscribeAsync(
        data_event_filter,
        [this](zan::qor::ps::Subscriber<dt::DataPacket>&, const PacketEvent& event) { ReceiveDataEvent(event); });
    while (stop_future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    }
    Log(logger, INFO, "Subscription stopped");
    // Releasing the handle waits for a delivery in progress; none follows.
    subscription.reset();
  } catch (const std::exception& e) {
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, ERROR, "thrown in VyxDataConsumer: Subscribe()");
  }
  subscription_running = false;  // last access to this object
}

void VyxDataConsumer::ReceiveDataEvent(const PacketEvent& event) {
  Log(logger, TRACE, "VyxDataConsumer: ReceiveDataEvent");
  if (!event.hasValidData()) {
    Log(logger, WARN, "VyxDataConsumer: event has no valid data!");
    return;
  }
  Log(logger, TRACE, "VyxDataConsumer: getData");
  std::shared_ptr<const dt::DataPacket> packet = event.getData();
  // A null packet is dropped together with packets of other streams.
  if (!packet || packet->getData_stream_identifier() != data_stream_identifier) {
    // A packet or notice naming another stream must not act on that stream here.
    Log(logger, WARN, "VyxDataConsumer: packet of another data stream dropped");
    return;
  }
  const dt::NotificationType type = packet->getNotification_type();
  // Registration notices skip the statistics and the NEW_DATA notice. Any other type besides
  // NEW_DATA is ignored.
  if (type == dt::PUB_REG || type == dt::PUB_UNREG) {
    notification_signal(type, data_stream_identifier);
    return;
  }
  if (type != dt::NEW_DATA) {
    return;
  }
  const auto now = std::chrono::system_clock::now();
  const uint64_t now_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  {
    std::lock_guard<std::mutex> lock(statistics_mutex);
    last_received = now;
    total_samples += 1;
    // total_latency adds now_ms minus the packet timestamp for each packet. For example, now_ms
    // 1000500 and timestamp 1000420 add 80.
    total_bytes += static_cast<uint64_t>(static_cast<int64_t>(packet->getSample_length()));
    total_latency += now_ms - packet->getTimestamp();
  }
  std::shared_ptr<dt::Sample> sample = packet->getSample();
  if (sample) {
    std::lock_guard<std::mutex> lock(accessor_mutex);
    // A sample without data or metadata contributes an empty vector of size 0.
    auto data = sample->getData() ? sample->getData()->getBlob() : zan::qor::shared_vector<const unsigned char>();
    auto meta = sample->getMeta_data() ? sample->getMeta_data()->getBlob()
                                       : zan::qor::shared_vector<const unsigned char>();
    // Lengths above INT_MAX are skipped because WriteData takes int lengths. Without an accessor
    // nothing is written.
    if (memory_accessor != nullptr && data.size() <= INT_MAX && meta.size() <= INT_MAX) {
      memory_accessor->WriteData(packet->getWriter_index(), sample->getTopic_id(), sample->getSample_id(),
                                 data.data(), static_cast<int>(data.size()), meta.data(),
                                 static_cast<int>(meta.size()), packet->getTimestamp());
    }
  }
  // Published for every NEW_DATA packet, even one without a sample or one that was not written.
  PublishNotification(NEW_DATA);
}

}  // namespace vyx
