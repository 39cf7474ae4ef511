#include "vyx/VyxDataSubscriber.h"
#include "TransferLog.h"

#include "vyx/VyxMemoryAccessor.h"

#include <zan/qor/JexFactory.h>

#include <chrono>
#include <thread>

namespace vyx {

using namespace detail;

namespace {
constexpr auto THREAD_PAUSE_MS = std::chrono::milliseconds(100);
constexpr auto STOP_POLL_MS = std::chrono::milliseconds(10);
constexpr auto SUBSCRIPTION_WAIT = std::chrono::seconds(10);


/// Clears the flag however the handler is left, so that the notification thread can always end.
class BusyFlag {
public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag(flag) { flag = true; }
  ~BusyFlag() { flag = false; }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

private:
  std::atomic<bool>& flag;
};
}  // namespace

bool VyxDataSubscriber::InitializeNotificationSubscriber(std::string data_stream_identifier, int port) {
  if (port < 1 || port > 65535) {
    // The broker answers -1 for a stream without notifier; never put that into a topic URI.
    Log(logger, ERROR, "VyxDataSubscriber: invalid notification port: " + std::to_string(port));
    return false;
  }
  const std::string text = "wsn.ps://127.0.0.1:" + std::to_string(port) + "/" + data_stream_identifier;
  Log(logger, DEBUG, "VyxDataSubscriber: notification_uri: " + text);
  const network::uri uri(text);
  auto factory = zan::qor::loadQorForUri(uri, {});
  try {
    auto qor = factory.getQor(uri);
    auto subscriber = qor->createSubscriber<NotificationSample>(uri, zan::qor::ps::qos::QoS::DEFAULT,
                                                                qor->getDefaultProperties());
    if (!subscriber) {
      throw std::runtime_error("no subscriber of " + text);
    }
    auto instance = subscriber->createDataEntity();
    instance->setData_stream_identifier(data_stream_identifier);
    zan::qor::ps::DataEventFilter<NotificationSample> filter;
    filter.setInstance(instance);
    filter.setInstanceState(static_cast<zan::qor::ps::InstanceState>(0));
    filter.setInstanceEvents(
        {static_cast<zan::qor::ps::InstanceEvent>(0), static_cast<zan::qor::ps::InstanceEvent>(1)});
    notification_subscriber = std::move(subscriber);
    notification_filter = filter;
    Log(logger, DEBUG, "VyxDataSubscriber: NotificationSubscriber initialized");
    return true;
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataSubscriber: InitializeNotificationSubscriber()");
  }
  return false;
}

bool VyxDataSubscriber::StartNotificationSubscription() {
  // A thread still running would meet a new promise: let it end first.
  StopNotificationSubscription();
  WaitNotificationStopped();
  auto subscribed = std::make_shared<std::promise<bool>>();
  auto ready = subscribed->get_future();
  {
    std::lock_guard<std::mutex> lock(notification_mutex);
    notification_stop = std::promise<void>();
    notification_stop_future = notification_stop.get_future().share();
    subscription_ready = subscribed;
    notification_running = true;  // set before the thread starts, so a stop right after waits for it
  }
  std::thread([this] { Subscribe(); }).detach();
  // Every NEW_DATA counts: the registration returns only once the subscription is in place, and fails
  // when it is not.
  if (ready.wait_for(SUBSCRIPTION_WAIT) != std::future_status::ready) {
    Log(logger, ERROR, "VyxDataSubscriber: notification subscription not in place after " +
                           std::to_string(SUBSCRIPTION_WAIT.count()) + " s");
    return false;
  }
  if (!ready.get()) {
    Log(logger, ERROR, "VyxDataSubscriber: notification subscription failed");
    return false;
  }
  return true;
}

void VyxDataSubscriber::Subscribe() {
  Log(logger, DEBUG, "VyxDataSubscriber: Notification subscription started...");
  std::shared_future<void> stop;
  std::shared_ptr<std::promise<bool>> subscribed;
  {
    std::lock_guard<std::mutex> lock(notification_mutex);
    stop = notification_stop_future;
    subscribed = std::move(subscription_ready);
  }
  std::unique_ptr<zan::qor::ps::Subscription> subscription;
  if (notification_subscriber) {
    try {
      subscription = notification_subscriber->subscribeAsync(
          notification_filter,
          [this](zan::qor::ps::Subscriber<NotificationSample>&, const zan::qor::ps::DataEvent<NotificationSample>& event) {
            try {
              NotificationEvent(event);
            } catch (const std::exception& e) {
              LogException(logger, ERROR, e, "VyxDataSubscriber: NotificationEvent()");
            }
          });
    } catch (const std::exception& e) {
      LogException(logger, ERROR, e, "VyxDataSubscriber: Subscribe()");
    }
  } else {
    Log(logger, ERROR, "VyxDataSubscriber: no NotificationSubscriber to subscribe with");
  }
  subscribed->set_value(subscription != nullptr);
  if (!subscription) {
    notification_running = false;  // nothing to keep open; the thread's last access to the object
    return;
  }
  while (stop.wait_for(THREAD_PAUSE_MS) != std::future_status::ready) {
  }
  while (notification_busy) {
    std::this_thread::sleep_for(THREAD_PAUSE_MS);
  }
  Log(logger, DEBUG, "VyxDataSubscriber: Notification subscription stopped");
  subscription.reset();  // waits for a delivery that is running
  notification_running = false;  // the thread's last access to the object
}

void VyxDataSubscriber::StopNotificationSubscription() {
  std::lock_guard<std::mutex> lock(notification_mutex);
  try {
    notification_stop.set_value();
  } catch (const std::exception&) {
    Log(logger, DEBUG, "VyxDataSubscriber: NotificationSubscription already stopped");
  }
}

void VyxDataSubscriber::WaitNotificationStopped() {
  while (notification_running) {
    std::this_thread::sleep_for(STOP_POLL_MS);
  }
}

void VyxDataSubscriber::NotificationEvent(const zan::qor::ps::DataEvent<NotificationSample>& event) {
  BusyFlag busy(notification_busy);
  if (!event.hasValidData()) {
    return;
  }
  const auto type = static_cast<int>(event.getData()->getNotification_type());
  switch (type) {
    case 0:
      Log(logger, DEBUG, "VyxDataSubscriber: NEW_DATA notification received");
      if (accessor != nullptr) {
        accessor->NewData();
      }
      break;
    case 1:
      Log(logger, INFO, "VyxDataSubscriber: PUB_REG notification received");
      ReopenShm();
      break;
    case 2:
      Log(logger, INFO, "VyxDataSubscriber: PUB_UNREG notification received");
      if (accessor != nullptr) {
        accessor->set_pub_unreg(true);
      }
      break;
    case 3: {
      Log(logger, DEBUG, "VyxDataSubscriber: SHM_DEL notification received");
      std::lock_guard<std::mutex> lock(ring_mutex);
      if (accessor != nullptr) {
        accessor->StopReading();
        accessor->CloseSharedMemory();
      }
      break;
    }
    default:
      Log(logger, WARN, "VyxDataSubscriber: unknown NotificationType received");
  }
}

void VyxDataSubscriber::ReopenShm() {
  std::lock_guard<std::mutex> lock(ring_mutex);
  if (accessor != nullptr && accessor->OpenSharedMemory() == 1) {
    accessor->set_pub_unreg(false);
    accessor->Reset();
    accessor->StartReading();
  }
}

void VyxDataSubscriber::OnConnectionChange(bool up) {
  if (!up) {
    connected_to_broker = false;
    Log(logger, ERROR, "VyxDataSubscriber: Broker connection aborted");
    StopHeartbeat();
    StopNotificationSubscription();
    return;
  }
  // Only a connection seen to go down is made anew: the news of the one made at registration may reach the
  // listener after the registration started, and registering a second time then would compete with it.
  if (connected_to_broker.exchange(true)) {
    return;
  }
  TriggerReregistration([this] { Reregister(); });
}

void VyxDataSubscriber::Reregister() {
  Log(logger, INFO, "VyxDataSubscriber: Reregister at Broker...");
  for (int attempt = 0; attempt < reregister_attempts; ++attempt) {
    if (!ReregistrationPause(std::chrono::milliseconds(0))) {
      return;  // unregistering
    }
    try {
      const auto start = std::chrono::steady_clock::now();
      const int rc = broker_client->RegisterSubscriber(subscriber_uuid, data_stream_identifier, remote_broker_uri,
                                                       latency, deadline);
      if (rc == 1) {
        const int port = broker_client->get_notification_port(data_stream_identifier);
        // The old notification thread must be gone before its subscriber is replaced.
        StopNotificationSubscription();
        WaitNotificationStopped();
        {
          // The broker takes a subscriber only beside a publisher: one that left before is back or
          // replaced, and its PUB_REG went to no one. Left set, the departure would end the reader as soon
          // as it has nothing unread. Cleared before the new subscription can report a departure of its own.
          std::lock_guard<std::mutex> lock(ring_mutex);
          if (accessor != nullptr) {
            accessor->set_pub_unreg(false);
          }
        }
        if (!InitializeNotificationSubscriber(data_stream_identifier, port)) {
          throw std::runtime_error("no notification subscription for port " + std::to_string(port));
        }
        if (!StartNotificationSubscription()) {
          throw std::runtime_error("no notification subscription for port " + std::to_string(port));
        }
        notification_port = port;
        HeartbeatTaken(start);
        StartHeartbeat(broker_client->get_heartbeat_interval(), subscriber_uuid);
        {
          std::lock_guard<std::mutex> lock(ring_mutex);
          if (accessor != nullptr) {
            accessor->Reattach();
          }
        }
        Log(logger, INFO, "VyxDataSubscriber: proceeding");
        return;
      }
      Log(logger, ERROR, "VyxDataSubscriber: Error reregistering Subscriber, try again...");
    } catch (const std::exception& e) {
      LogException(logger, ERROR, e, "VyxDataSubscriber: Reregister()");
    }
    // However the attempt failed: a broker that fails every registration at once would otherwise see all
    // the attempts within milliseconds, and the subscriber would give up before anything could change.
    if (!ReregistrationPause(std::chrono::seconds(1))) {
      return;
    }
  }
  Log(logger, ERROR,
      "VyxDataSubscriber: Reregistration failed. Please check the publisher and restart the subscriber.");
  // Unregistered for good: no heartbeat may find it released again and start another round.
  StopHeartbeat();
}

}  // namespace vyx
