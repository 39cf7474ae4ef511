#pragma once

#include "vyx/VyxDataTransferLib.h"
#include "vyx/VyxStatistics.h"

#include <zan/qor/ps/Subscriber.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/slot.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace vyx {

class VyxMemoryAccessor;
class VyxStatisticsClient;

/// The viewer's side of a data stream: registers at the broker of its own host under a random identifier,
/// opens the stream's ring, runs the ring's reader thread, follows the broker's notifications of the stream
/// and registers again by itself when the broker link comes back, when its heartbeats may have come too
/// late for the broker's supervision, or when the stream's notifications, asked for after each heartbeat,
/// no longer come from where it listens (the broker released it). The application connects a slot with
/// `connect` and calls ReadData from it, once per announced sample.
///
/// Order of use: construct; optionally SetQoS; RegisterSubscriber; connect; UnregisterSubscriber; destroy
/// (destroying a registered subscriber unregisters it first).
///
/// Thread safety: the application thread, the ring's reader thread (slots, ReadData), the notification
/// thread and the middleware's delivery thread, the connection listener's thread, the re-registration
/// thread and the heartbeat thread enter one object. ring_mutex serialises opening, closing, reattaching
/// and replacing the ring; notification_mutex guards the notification stop promise;
/// statistics_mutex guards statistics_client. ReadData takes no lock of the subscriber (it runs in a slot
/// while ring_mutex may wait for the reader thread).
class VyxDataSubscriber : public VyxDataTransferLib {
public:
  using NotificationSample = zan::vyx::datatransfer::NotificationSample;

  explicit VyxDataSubscriber(VyxLogger* logger);
  explicit VyxDataSubscriber(const log4cplus::Logger& logger);
  ~VyxDataSubscriber() override;

  /// 1 registered, else not. While it waits for the broker, the calling thread's wait check
  /// (zan::qor::util::WaitCheck: a language binding's Ctrl-C) runs every 50 ms; what it throws leaves the call
  /// once nothing of the registration is left, at the subscriber or the broker. The broker's registering call
  /// itself is not cut: a check due meanwhile takes effect once the broker has answered it (at most the
  /// reply time), and a registration the broker made is then released.
  int RegisterSubscriber(std::string broker_uri, std::string data_stream_identifier, std::string remote_broker_uri,
                         int reading_frequency) override;
  /// 1 when the broker took the release (or there was nothing to release), -1 when it did not: the broker
  /// may still count the subscriber until its supervision drops it, and a later call asks again once the
  /// broker link is back. Either way the subscriber may register again.
  int UnregisterSubscriber() override;
  /// The next announced sample, owned by the caller, or null.
  DataSample* ReadData() override;

  /// Connects slot to the ring's data-available signal; an unconnected connection before a successful
  /// registration. Nothing announced before a slot is connected waits for it: the first slot connected
  /// starts with the newest sample.
  boost::signals2::connection connect(const boost::signals2::slot<void()>& slot);
  VyxStatistics get_statistics();

  /// Starts the notification thread and returns once its subscription is in place: true, or false (ERROR
  /// logged, the thread ends by itself) when the middleware refused it or it took longer than 10 s.
  bool StartNotificationSubscription();
  /// Asks the notification thread to end; does not wait for it.
  void StopNotificationSubscription();

  const std::string& get_subscriber_uuid() const { return subscriber_uuid; }

protected:
  void Init();
  void LoadDefaults();
  void ReadIni();
  void PrintConfigValues();
  bool CheckPath();
  int CheckPublisher();
  void LogSubscriberParameter();
  void PrintErrorMessage(int code);
  int CreateAccessor();
  /// Creates the subscriber of the stream's notification topic; false when the port is no port or the
  /// middleware refused.
  bool InitializeNotificationSubscriber(std::string data_stream_identifier, int port);
  void Subscribe();
  void NotificationEvent(const zan::qor::ps::DataEvent<NotificationSample>& event);
  void ReopenShm();
  void Reregister();

  int32_t max_age_data_sample;
  int32_t default_max_age_data_sample = 10000;
  VyxStatisticsClient* statistics_client = nullptr;  // guarded by statistics_mutex
  VyxMemoryAccessor* accessor = nullptr;             // replaced under ring_mutex
  std::string shm_id;
  std::string data_stream_identifier;
  std::string subscriber_uuid;
  std::string broker_uri;
  std::string remote_broker_uri;
  int32_t reading_frequency = 0;
  std::atomic<bool> notification_busy{false};
  std::unique_ptr<zan::qor::ps::Subscriber<NotificationSample>> notification_subscriber;
  zan::qor::ps::DataEventFilter<NotificationSample> notification_filter;
  std::promise<void> notification_stop;            // guarded by notification_mutex
  std::shared_future<void> notification_stop_future;  // guarded by notification_mutex
  int32_t reregister_attempts = 10;
  int32_t min_max_age_data_sample = 2000;

private:
  /// RegisterSubscriber without the undoing of an interrupted registration.
  int MakeRegistration(std::string broker_uri, std::string data_stream_identifier, std::string remote_broker_uri,
                       int reading_frequency);
  /// Takes back what an interrupted registration made.
  void UndoInterruptedRegistration();
  void OnConnectionChange(bool up);
  /// Waits until the notification thread has ended (its subscription is gone).
  void WaitNotificationStopped();
  /// Takes back a registration that failed after the broker accepted it.
  void RollBackRegistration();
  /// After each heartbeat: a subscriber the broker released (its stream's notifications no longer come
  /// from the port it listens to) registers again.
  void CheckStillRegistered();
  void RegisterAgain(const std::string& why);
  /// Makes the release the broker did not take before registering again at that broker: the heartbeats of
  /// the new registration would keep the old one alive there. The registration goes on whatever the answer.
  void MakeOwedRelease();

  std::mutex ring_mutex;
  std::mutex notification_mutex;
  std::mutex statistics_mutex;
  std::atomic<bool> notification_running{false};
  std::shared_ptr<std::promise<bool>> subscription_ready;  // guarded by notification_mutex
  std::atomic<bool> registered{false};  // threads running for a registration (until UnregisterSubscriber)
  // Application thread only: a release the broker did not take (stream, broker URI).
  bool release_owed = false;
  std::string owed_stream;
  std::string owed_broker_uri;
  std::atomic<int> notification_port{-1};  // of the notification subscription in place
};

}  // namespace vyx
