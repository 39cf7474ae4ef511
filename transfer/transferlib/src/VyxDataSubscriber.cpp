/*
 * Runs the subscriber side of a data stream: it registers a per-instance UUID with a broker, opens
 * the shared-memory ring the broker names, and keeps that registration alive through heartbeats
 * and notifications. RegisterSubscriber wraps MakeRegistration, which connects, checks for a
 * publisher and registers with the broker. CreateAccessor then opens the ring and starts the
 * notification subscription. UnregisterSubscriber, RollBackRegistration and the destructor tear
 * these down in reverse order, always stopping the notification thread before the ring. A release
 * the broker did not confirm is kept in release_owed, owed_stream and owed_broker_uri, and is
 * asked for again later. ring_mutex guards accessor and statistics_mutex guards statistics_client.
 */
#include "vyx/VyxDataSubscriber.h"
#include "TransferLog.h"

#include "Interruption.h"
#include "SegmentName.h"
#include "TransferIni.h"

#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxStatisticsClient.h"
#include "vyx/VyxStreamIdentifier.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace vyx {

using namespace detail;

// LoadDefaults runs before ReadIni so that a config file that cannot be parsed, where ReadIni
// returns early, still leaves valid values.
VyxDataSubscriber::VyxDataSubscriber(VyxLogger* logger) : VyxDataTransferLib(logger) {
  Init();
  LoadDefaults();
  ReadIni();
  PrintConfigValues();
}

VyxDataSubscriber::VyxDataSubscriber(const log4cplus::Logger& logger) : VyxDataTransferLib(logger) {
  Init();
  LoadDefaults();
  ReadIni();
  PrintConfigValues();
}

// The teardown mirrors UnregisterSubscriber, and exceptions are swallowed because the destructor
// must not throw.
VyxDataSubscriber::~VyxDataSubscriber() {
  try {
    // A pending unconfirmed release also goes through UnregisterSubscriber, which asks the broker
    // once more.
    if (registered || release_owed) {
      UnregisterSubscriber();
    }
    ReleaseConnectionListener();
    StopReregistration();
    StopNotificationSubscription();
    // The notification handler uses accessor, so the detached thread must have cleared
    // notification_running before the ring below is deleted.
    WaitNotificationStopped();
    StopHeartbeat();
    {
      std::lock_guard<std::mutex> lock(ring_mutex);
      delete accessor;  // stops the reader thread and closes the ring
      accessor = nullptr;
    }
    notification_subscriber.reset();
    std::lock_guard<std::mutex> lock(statistics_mutex);
    delete statistics_client;
    statistics_client = nullptr;
  } catch (...) {
  }
}

void VyxDataSubscriber::Init() {
  // Both callbacks capture this, so this object must outlive anything that can still call them.
  after_heartbeat = [this] { CheckStillRegistered(); };
  heartbeats_lapsed = [this] { RegisterAgain("VyxDataSubscriber: Heartbeats came too late: registering again"); };
  // One random UUID for the object's lifetime: re-registrations and owed releases reuse it, so the
  // broker sees the same subscriber each time.
  subscriber_uuid = boost::uuids::to_string(boost::uuids::random_generator()());
  statistics_client = nullptr;
  accessor = nullptr;
  connected_to_broker = false;
  notification_busy = false;
}

void VyxDataSubscriber::LoadDefaults() {
  max_age_data_sample = default_max_age_data_sample;
  reply_time = default_reply_time;
}

void VyxDataSubscriber::ReadIni() {
  const std::string path = GetConfigFilePath();
  Log(logger, DEBUG, "VyxDataSubscriber: config file: " + path);
  boost::property_tree::ptree tree;
  if (!detail::ParseTransferIni(logger, path, "VyxDataSubscriber", tree)) {
    return;
  }
  // get<int> without a default throws when a key is missing or not an integer, and that exception
  // leaves the constructor.
  max_age_data_sample = tree.get<int>("datatransferlib.max_age_data_sample");
  reply_time = tree.get<int>("datatransferlib.reply_time");
  // An out-of-range value is replaced by the default, not clamped to the minimum: for example,
  // 1500 against a minimum of 2000 becomes the default.
  if (max_age_data_sample < min_max_age_data_sample) {
    Log(logger, WARN, "max_age_data_sample should be at least 2000ms! Reset to default value (10000ms).");
    max_age_data_sample = default_max_age_data_sample;
  }
  if (reply_time < min_reply_time) {
    Log(logger, WARN, "reply_time should be at least 2s! Reset to default value (6s).");
    reply_time = default_reply_time;
  }
}

void VyxDataSubscriber::PrintConfigValues() {
  Log(logger, DEBUG, "max age data sample [ms]: " + std::to_string(max_age_data_sample));
  Log(logger, DEBUG, "reply time for QOR clients [s]: " + std::to_string(reply_time));
}

// VerifyPathInBrokerUri yields an empty string for a bad URI. The remote URI is optional, but when
// given it must verify too.
bool VyxDataSubscriber::CheckPath() {
  broker_uri = VerifyPathInBrokerUri(broker_uri);
  if (!remote_broker_uri.empty()) {
    remote_broker_uri = VerifyPathInBrokerUri(remote_broker_uri);
    if (remote_broker_uri.empty()) {
      return false;
    }
  }
  return !broker_uri.empty();
}

// Returns 1 when a publisher exists and -1 otherwise. With a remote URI, the local broker client
// is asked about the remote broker. BrokerAnswers only chooses the log message; both failures
// return -1.
int VyxDataSubscriber::CheckPublisher() {
  if (!remote_broker_uri.empty()) {
    if (broker_client->CheckRemotePublisherExists(remote_broker_uri, data_stream_identifier)) {
      return 1;
    }
    // The broker's "no" also stands for a remote broker that did not answer it.
    if (!BrokerAnswers(remote_broker_uri)) {
      Log(logger, WARN, "VyxDataSubscriber: The remote Broker " + remote_broker_uri + " did not answer");
      return -1;
    }
    Log(logger, WARN, "VyxDataSubscriber: No remote Publisher for this data stream exists");
    return -1;
  }
  if (broker_client->CheckPublisherExists(data_stream_identifier)) {
    return 1;
  }
  Log(logger, WARN, "VyxDataSubscriber: No local Publisher for this data stream exists");
  return -1;
}

void VyxDataSubscriber::LogSubscriberParameter() {
  Log(logger, DEBUG, "VyxDataSubscriber parameters:");
  Log(logger, DEBUG, "subscriber_uuid: " + subscriber_uuid);
  Log(logger, DEBUG, "data_stream_identifier: " + data_stream_identifier);
  Log(logger, DEBUG, "remote_broker_uri: " + remote_broker_uri);
  Log(logger, DEBUG, "latency [ms]: " + std::to_string(latency));
  Log(logger, DEBUG, "deadline [s]: " + std::to_string(deadline));
}

void VyxDataSubscriber::PrintErrorMessage(int code) {
  switch (code) {
    case -3:
      Log(logger, ERROR, "VyxDataSubscriber: Data stream identifier already in use!");
      break;
    case -2:
      Log(logger, ERROR, "VyxDataSubscriber: Not enough memory available!");
      break;
    case -4:
      Log(logger, ERROR, "VyxDataSubscriber: Shared Memory file already exists!");
      break;
    default:
      Log(logger, ERROR, "VyxDataSubscriber: Unhandled error code: " + std::to_string(code));
  }
}

// The arguments are captured by reference and moved into MakeRegistration, so the first callable
// can be used only once.
int VyxDataSubscriber::RegisterSubscriber(std::string broker_uri, std::string data_stream_identifier,
                                          std::string remote_broker_uri, int reading_frequency) {
  return detail::RegisterInterruptibly(
      [&] {
        return MakeRegistration(std::move(broker_uri), std::move(data_stream_identifier), std::move(remote_broker_uri),
                                reading_frequency);
      },
      [this] { UndoInterruptedRegistration(); });
}

// The cleanup depends on how far registration got. Once registered is set, the broker holds the
// registration and the full rollback releases it. Before that, only the connection listener may
// exist.
void VyxDataSubscriber::UndoInterruptedRegistration() {
  if (registered) {
    RollBackRegistration();
  } else {
    ReleaseConnectionListener();
  }
  // This makes get_statistics return empty statistics until a connection is seen again.
  connected_to_broker = false;
}

int VyxDataSubscriber::MakeRegistration(std::string broker_uri, std::string data_stream_identifier,
                                        std::string remote_broker_uri, int reading_frequency) {
  // This refusal keeps the running heartbeat, reader and notification threads on the objects they
  // were started with.
  if (registered) {
    // A second registration would replace the broker client and the ring under running threads.
    Log(logger, ERROR, "VyxDataSubscriber: Subscriber already registered for data stream " +
                           this->data_stream_identifier);
    return -1;
  }
  this->broker_uri = std::move(broker_uri);
  this->data_stream_identifier = std::move(data_stream_identifier);
  this->remote_broker_uri = std::move(remote_broker_uri);
  this->reading_frequency = reading_frequency;
  if (!CheckPath()) {
    return -1;
  }
  // The broker would answer that the stream has no publisher.
  if (!IsValidStreamIdentifier(this->data_stream_identifier)) {
    Log(logger, ERROR, "VyxDataSubscriber: " + InvalidStreamIdentifierText(this->data_stream_identifier));
    return -1;
  }
  // An owed release at another broker is dropped. Only a registration at the same broker retries
  // it.
  if (release_owed && owed_broker_uri != this->broker_uri) {
    // No heartbeat of this subscriber reaches that broker any more: its supervision drops the registration.
    release_owed = false;
  }
  Log(logger, INFO, "VyxDataSubscriber: Broker URI: " + this->broker_uri);
  Log(logger, INFO, "VyxDataSubscriber: Remote Broker URI: " + this->remote_broker_uri);
  {
    // The client is built outside the lock, and the old one is deleted under it, because
    // get_statistics may be using that client.
    auto* created = new VyxStatisticsClient(logger, this->broker_uri);
    std::lock_guard<std::mutex> lock(statistics_mutex);
    delete statistics_client;
    statistics_client = created;
  }
  // InitQOR must return 1. Any other value goes back to the caller unchanged.
  const int connected = InitQOR(this->broker_uri);
  if (connected != 1) {
    return connected;
  }
  try {
    // The earlier registration with the same UUID is released before the new one is requested.
    if (release_owed) {
      MakeOwedRelease();
    }
    if (CheckPublisher() != 1) {
      return -1;
    }
    // The listener exists from here on, so every failure path below must release it, either
    // directly or through RollBackRegistration.
    RegisterConnectionListener([this](bool up) { OnConnectionChange(up); });
    LogSubscriberParameter();
    const auto start = std::chrono::steady_clock::now();
    const int rc = detail::Interruption::Uncut([&] {
      return broker_client->RegisterSubscriber(subscriber_uuid, this->data_stream_identifier, this->remote_broker_uri,
                                               latency, deadline);
    });
    if (rc != 1) {
      PrintErrorMessage(rc);
      ReleaseConnectionListener();
      return rc;
    }
    // Set before the heartbeat and the ring are started, so any later failure rolls back through
    // the broker release.
    registered = true;
    HeartbeatTaken(start);
    StartHeartbeat(broker_client->get_heartbeat_interval(), subscriber_uuid);
    // The broker's shm_id is checked as a segment name in CreateAccessor before anything is opened
    // with it.
    shm_id = broker_client->get_shm_id(this->data_stream_identifier);
    const int created = CreateAccessor();
    if (created != 1) {
      RollBackRegistration();
    }
    return created;
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataSubscriber: RegisterSubscriber()");
    if (registered) {
      RollBackRegistration();
    } else {
      ReleaseConnectionListener();
    }
    return -1;
  }
}

// Returns 1 or -1. When the notification subscription fails, the reader is left running and the
// caller's RollBackRegistration stops it.
int VyxDataSubscriber::CreateAccessor() {
  if (!detail::IsValidSegmentName(shm_id)) {
    Log(logger, ERROR, "VyxDataSubscriber: invalid shared memory id from broker: " + shm_id);
    return -1;
  }
  auto* opened = new VyxMemoryAccessor(shm_id, data_stream_identifier, logger,
                                       static_cast<unsigned long>(max_age_data_sample), reading_frequency);
  // An accessor that failed to initialize is deleted here and never stored, so accessor keeps its
  // earlier value.
  if (!opened->get_is_initialized()) {
    Log(logger, ERROR, "VyxDataSubscriber: VyxMemoryAccessor not initialized");
    delete opened;
    return -1;
  }
  Log(logger, DEBUG, "VyxDataSubscriber: VyxMemoryAccessor created");
  Log(logger, INFO, "VyxDataSubscriber: Start reading...");
  // Samples are taken by the application's slots only: until one is connected, nothing may queue up.
  opened->set_handlers_only(true);
  {
    std::lock_guard<std::mutex> lock(ring_mutex);
    delete accessor;  // one of an earlier registration, stopped since
    accessor = opened;
    accessor->StartReading();
  }
  // An answer of -1, for a stream without a notifier, is rejected by
  // InitializeNotificationSubscriber.
  const int port = broker_client->get_notification_port(data_stream_identifier);
  if (!InitializeNotificationSubscriber(data_stream_identifier, port) || !StartNotificationSubscription()) {
    return -1;
  }
  // Stored only after the subscription succeeded. CheckStillRegistered ignores the port while it
  // is still 0.
  notification_port = port;
  Log(logger, INFO, "VyxDataSubscriber: Subscriber registered");
  return 1;
}

// Same order as UnregisterSubscriber, but the broker's answer is ignored, release_owed stays
// unchanged and the statistics client is kept.
void VyxDataSubscriber::RollBackRegistration() {
  ReleaseConnectionListener();
  StopReregistration();
  StopNotificationSubscription();
  WaitNotificationStopped();
  {
    std::lock_guard<std::mutex> lock(ring_mutex);
    if (accessor != nullptr) {
      accessor->StopReading();
    }
  }
  try {
    broker_client->UnregisterSubscriber(data_stream_identifier, subscriber_uuid);
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataSubscriber: RegisterSubscriber()");
  }
  StopHeartbeat();
  registered = false;
}

// Before registration, this returns a default-constructed connection that is linked to no slot.
boost::signals2::connection VyxDataSubscriber::connect(const boost::signals2::slot<void()>& slot) {
  if (accessor == nullptr) {
    Log(logger, ERROR, "VyxDataSubscriber: connect() before a successful registration");
    return {};
  }
  return accessor->DataAvailableSignal().connect(slot);
}

// The other outputs of get_data_packet are discarded; only the sample pointer is returned, null
// when nothing was read.
DataSample* VyxDataSubscriber::ReadData() {
  if (accessor == nullptr) {
    return nullptr;
  }
  std::string stream;
  unsigned int checksum = 0;
  int sample_length = 0;
  long writer_index = 0;
  unsigned long timestamp = 0;
  DataSample* sample = nullptr;
  accessor->get_data_packet(&stream, &checksum, &sample_length, &writer_index, &timestamp, &sample);
  return sample;
}

// Returns default statistics when disconnected, when there is no client, or when the query throws.
VyxStatistics VyxDataSubscriber::get_statistics() {
  VyxStatistics statistics;
  if (!connected_to_broker) {
    return statistics;
  }
  std::lock_guard<std::mutex> lock(statistics_mutex);
  if (statistics_client == nullptr) {
    return statistics;
  }
  try {
    statistics = statistics_client->GetStatistics(data_stream_identifier);
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataSubscriber: get_statistics()");
  }
  return statistics;
}

int VyxDataSubscriber::UnregisterSubscriber() {
  ReleaseConnectionListener();
  StopReregistration();
  StopNotificationSubscription();
  WaitNotificationStopped();
  {
    std::lock_guard<std::mutex> lock(ring_mutex);
    if (accessor != nullptr) {
      accessor->StopReading();
    }
  }
  // Without the broker's answer the release is not made: nothing to release counts as made. A failed
  // registration since the release that was not taken may have changed the stream: the owed one is asked.
  const std::string stream = release_owed ? owed_stream : data_stream_identifier;
  int rc = registered || release_owed ? -1 : 1;
  // The broker is asked only over a live connection, or over an up link for an owed release.
  if (broker_client && (connected_to_broker || (release_owed && LinkUp()))) {
    try {
      rc = broker_client->UnregisterSubscriber(stream, subscriber_uuid);
    } catch (const std::exception& e) {
      LogException(logger, ERROR, e, "VyxDataSubscriber: UnregisterSubscriber()");
      rc = -1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(statistics_mutex);
    delete statistics_client;
    statistics_client = nullptr;
  }
  // The heartbeat stops only after the release request, so the broker keeps seeing this subscriber
  // until it has answered.
  StopHeartbeat();
  // Nothing of the registration runs any more: the subscriber may register again, and a release the
  // broker did not take is asked for again by the next release, or by a registration at that broker.
  release_owed = rc != 1;
  // Recorded even on success, but used only while release_owed is set.
  owed_stream = stream;
  owed_broker_uri = broker_uri;
  registered = false;
  return rc;
}

// The result is only logged: a refused release still clears release_owed, and registration goes
// on.
void VyxDataSubscriber::MakeOwedRelease() {
  Log(logger, INFO, "VyxDataSubscriber: releasing the earlier registration for data stream " + owed_stream);
  try {
    const int rc = broker_client->UnregisterSubscriber(owed_stream, subscriber_uuid);
    if (rc != 1) {
      Log(logger, WARN, "VyxDataSubscriber: earlier registration not released: " + std::to_string(rc));
    }
  } catch (const std::exception& e) {
    // The registration goes on all the same: a subscriber must never be stuck behind a release.
    LogException(logger, ERROR, e, "VyxDataSubscriber: RegisterSubscriber()");
  }
  release_owed = false;  // still owed when the wait for the answer was interrupted
}

// Example: with notification_port 5000, an answer of -1 or 5001 triggers a re-registration.
void VyxDataSubscriber::CheckStillRegistered() {
  // The stream's notifier lives as long as it has subscribers: one that is gone, or another one in its
  // place, means that the broker released this subscriber.
  const int port = broker_client->get_notification_port(data_stream_identifier);
  if (registered && notification_port > 0 && port != notification_port) {
    RegisterAgain("VyxDataSubscriber: Subscriber unknown to the Broker");
  }
}

// why is captured by value because the task can run after the caller's string is gone.
void VyxDataSubscriber::RegisterAgain(const std::string& why) {
  TriggerReregistration([this, why] {
    Log(logger, WARN, why);
    Reregister();
  });
}

}  // namespace vyx
