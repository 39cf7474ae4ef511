#pragma once

#include "vyx/VyxProducerConsumerBase.h"
#include "vyx/VyxPublisher.h"
#include "vyx/VyxStatistics.h"

#include <zan/qor/ps/DataEvent.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vyx {

class VyxMemoryAccessor;

/// The broker's side of one stream towards its subscribers: the subscriber list (local processes and
/// importing brokers), the notifier on the stream's notification port, and for a stream imported from
/// another broker the subscription to that broker's DataPacket topic, which writes every packet into this
/// broker's ring and announces it.
///
/// Thread safety: subscribers_mutex guards the subscriber list, statistics_mutex the statistics,
/// accessor_mutex the borrowed ring accessor, notify_mutex the one notification sample. The plain setters
/// and getters are called under the connection manager's consumers_mutex.
class VyxDataConsumer : public VyxProducerConsumerBase {
public:
  enum SubscriberType { LOCAL = 0, REMOTE = 1 };
  using PacketEvent = zan::qor::ps::DataEvent<zan::vyx::datatransfer::DataPacket>;

  /// For a stream published on this broker.
  VyxDataConsumer(const std::string& data_stream_identifier, int latency, int deadline, VyxLogger* logger,
                  std::optional<PortRange> range = std::nullopt);
  /// For a stream imported from another broker, subscribing to subscription_uri.
  VyxDataConsumer(const std::string& data_stream_identifier, const std::string& subscription_uri, int latency,
                  int deadline, VyxLogger* logger, std::optional<PortRange> range = std::nullopt);
  /// Stops a subscription still running (waiting for its thread) before anything is destroyed.
  ~VyxDataConsumer() override;

  void Init(const std::string& data_stream_identifier, VyxLogger* logger);
  void CreateNotifier(int latency, int deadline);
  void CreateSubscriber(const std::string& subscription_uri, int latency, int deadline);

  void AddUuid(const std::string& uuid, SubscriberType type);
  void RemoveUuid(const std::string& uuid);
  int get_number_of_subscribers();
  int get_number_of_remote_subscribers();
  std::map<std::string, SubscriberType> get_subscribers();
  /// Which kinds of subscriber the stream has, without copying the list: asked once per published sample.
  struct SubscriberKinds {
    bool local = false;
    bool remote = false;
  };
  SubscriberKinds get_subscriber_kinds();

  void set_remote_broker_uri(const std::string& uri) { remote_broker_uri = uri; }
  std::string get_remote_broker_uri() const { return remote_broker_uri; }
  void set_publishing_uri(const std::string& uri) { publishing_uri = uri; }
  std::string get_publishing_uri() const { return publishing_uri; }
  void set_originating_broker(const std::string& uri);
  void set_number_of_samples(int number);
  /// Waits for a write in progress through the previous accessor.
  void set_memory_accessor(VyxMemoryAccessor* accessor);
  void set_notification_port(int port) { notification_port = port; }
  /// False when the middleware refused the notifier: local subscribers would never hear of a sample.
  bool has_notifier() const { return notifier != nullptr; }
  int get_notification_port() const { return notification_port; }

  VyxStatistics get_statistics();
  void ResetStatistics();

  void Notify(NotificationType type) override;
  void StartSubscription();
  /// Ends the subscription and returns once its thread no longer uses this object (no event is delivered
  /// afterwards). Must not be called while consumers_mutex is held by the caller: a delivery in progress may
  /// be waiting for it.
  void StopSubscription();
  void ReceiveDataEvent(const PacketEvent& event);
  /// Ends the subscription (as StopSubscription) and subscribes to subscription_uri instead: the remote
  /// producer of an imported stream came back on another topic URI.
  void Resubscribe(const std::string& subscription_uri, int latency, int deadline);

  boost::signals2::signal<void(zan::vyx::datatransfer::NotificationType, const std::string&)> notification_signal;

private:
  void Subscribe();
  void PublishNotification(NotificationType type);

  VyxMemoryAccessor* memory_accessor = nullptr;  // lent by the memory manager; guarded by accessor_mutex
  std::string data_stream_identifier;
  int number_of_samples = 0;
  int notification_port = 0;
  std::string publishing_uri;
  std::chrono::system_clock::time_point last_received{};
  uint64_t total_samples = 0;
  uint64_t total_bytes = 0;
  uint64_t total_latency = 0;
  std::unique_ptr<zan::qor::ps::Subscriber<zan::vyx::datatransfer::DataPacket>> subscriber;
  zan::qor::ps::DataEventFilter<zan::vyx::datatransfer::DataPacket> data_event_filter;
  std::string remote_broker_uri;
  std::string originating_broker;
  std::mutex subscribers_mutex;
  std::mutex statistics_mutex;
  std::mutex accessor_mutex;
  std::mutex notify_mutex;
  std::map<std::string, SubscriberType> subscribers;
  std::promise<void> stop_promise;
  std::future<void> stop_future;
  std::atomic<bool> subscription_running{false};
  std::atomic<bool> stop_requested{false};
  std::unique_ptr<VyxPublisher::NotificationPublisher> notifier;
  std::shared_ptr<zan::vyx::datatransfer::NotificationSample> notification_sample;
};

}  // namespace vyx
