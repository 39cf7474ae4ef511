#include "vyx/VyxDataPublisher.h"
#include "TransferLog.h"

#include "Interruption.h"
#include "SegmentName.h"
#include "TransferIni.h"

#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"
#include "vyx/VyxStreamIdentifier.h"

#include <zan/qor/QorException.h>

#include <algorithm>
#include <chrono>

namespace vyx {

using namespace detail;

VyxDataPublisher::VyxDataPublisher(VyxLogger* logger) : VyxDataTransferLib(logger) {
  Init();
  LoadDefaults();
  ReadIni();
  PrintConfigValues();
}

VyxDataPublisher::VyxDataPublisher(const log4cplus::Logger& logger) : VyxDataTransferLib(logger) {
  Init();
  LoadDefaults();
  ReadIni();
  PrintConfigValues();
}

VyxDataPublisher::~VyxDataPublisher() {
  try {
    if (registered) {
      UnregisterPublisher();
    }
  } catch (...) {
  }
  ReleaseConnectionListener();
  StopReregistration();
  try {
    StopHeartbeat();
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(ring_mutex);
  delete accessor;
  accessor = nullptr;
}

void VyxDataPublisher::Init() {
  after_heartbeat = [this] { CheckStillRegistered(); };
  heartbeats_lapsed = [this] { LoseRegistration("VyxDataPublisher: Heartbeats came too late: registering again"); };
  heartbeat_interval = 1;
  accessor = nullptr;
  max_data_sample_size = 0;
  number_of_samples = 0;
  writer_index = -1;
  compute_checksum = false;
  topic_id = 0;
  connected_to_broker = false;
  publishing_uri.clear();
  registered = false;
}

void VyxDataPublisher::LoadDefaults() { reply_time = default_reply_time; }

void VyxDataPublisher::ReadIni() {
  const std::string path = GetConfigFilePath();
  Log(logger, DEBUG, "VyxDataPublisher: config file: " + path);
  boost::property_tree::ptree tree;
  if (!detail::ParseTransferIni(logger, path, "VyxDataPublisher", tree)) {
    return;
  }
  reply_time = tree.get<int>("datatransferlib.reply_time");
  if (reply_time < min_reply_time) {
    Log(logger, WARN, "reply_time should be at least 2s! Reset to default value (6s).");
    reply_time = default_reply_time;
  }
}

void VyxDataPublisher::PrintConfigValues() {
  Log(logger, DEBUG, "reply time for QOR clients [s]: " + std::to_string(reply_time));
}

void VyxDataPublisher::SetBufferSize(int max_data_sample_size, int number_of_samples) {
  this->max_data_sample_size = max_data_sample_size;
  this->number_of_samples = number_of_samples;
}

void VyxDataPublisher::set_topic_id(int topic_id) { this->topic_id = topic_id; }

bool VyxDataPublisher::get_connected_to_broker() const { return connected_to_broker; }

void VyxDataPublisher::PrintParameters() {
  Log(logger, INFO, "VyxDataPublisher: Broker URI: " + broker_uri);
  Log(logger, DEBUG, "VyxDataPublisher parameters:");
  Log(logger, DEBUG, "Data_stream_identifier: " + data_stream_identifier);
  Log(logger, DEBUG, "Latency: " + std::to_string(latency) + " [ms]");
  Log(logger, DEBUG, "Deadline: " + std::to_string(deadline) + " [s]");
  Log(logger, DEBUG, "Max_data_sample_size: " + std::to_string(max_data_sample_size));
  Log(logger, DEBUG, "Number_of_samples: " + std::to_string(number_of_samples));
}

int VyxDataPublisher::RegisterPublisher(std::string broker_uri, std::string data_stream_identifier,
                                        bool compute_checksum) {
  return detail::RegisterInterruptibly(
      [&] { return MakeRegistration(std::move(broker_uri), std::move(data_stream_identifier), compute_checksum); },
      [this] { UndoInterruptedRegistration(); });
}

void VyxDataPublisher::UndoInterruptedRegistration() {
  ReleaseConnectionListener();
  StopReregistration();
  // Only a registration the broker said was made is this publisher's, and only that one is released (by
  // the stream's name): its registering call is never cut.
  if (registered) {
    RollBackRegistration();
  }
  connected_to_broker = false;  // nothing is written until a registration succeeds
}

int VyxDataPublisher::MakeRegistration(std::string broker_uri, std::string data_stream_identifier,
                                       bool compute_checksum) {
  if (registered) {
    // A second registration would replace the broker client under the running heartbeat.
    Log(logger, ERROR, "VyxDataPublisher: Publisher already registered for data stream " +
                           this->data_stream_identifier);
    return -1;
  }
  int connected = -1;
  {
    // Writes and publishes of other threads may still be on their way through the old client.
    replacing_client = true;
    std::unique_lock<std::shared_mutex> client_lock(client_mutex);
    struct Replaced {
      std::atomic<bool>& replacing;
      ~Replaced() { replacing = false; }
    } replaced{replacing_client};
    this->broker_uri = std::move(broker_uri);
    this->data_stream_identifier = std::move(data_stream_identifier);
    this->compute_checksum = compute_checksum;
    if (max_data_sample_size < 1 || number_of_samples < 1) {
      Log(logger, ERROR, "VyxDataPublisher: Error: Buffer size not set correctly");
      return -1;
    }
    this->broker_uri = VerifyPathInBrokerUri(this->broker_uri);
    if (this->broker_uri.empty()) {
      return -1;
    }
    // The broker would refuse the name without saying why.
    if (!IsValidStreamIdentifier(this->data_stream_identifier)) {
      Log(logger, ERROR, "VyxDataPublisher: " + InvalidStreamIdentifierText(this->data_stream_identifier));
      return -1;
    }
    // A release the broker did not take is the broker's business from now on (see UnregisterPublisher).
    release_unconfirmed = false;
    PrintParameters();
    connected = InitQOR(this->broker_uri);
  }
  if (connected != 1) {
    return connected;
  }
  try {
    if (!broker_client->CheckPubRegistrationPermitted(this->data_stream_identifier)) {
      Log(logger, ERROR, "VyxDataPublisher: Data stream identifier already in use!");
      return -1;
    }
    RegisterConnectionListener([this](bool up) { OnConnectionChange(up); });
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataPublisher: RegisterPublisher()");
    ReleaseConnectionListener();
    return -1;
  }
  const int rc = Register();
  if (rc != 1) {
    ReleaseConnectionListener();
  }
  return rc;
}

int VyxDataPublisher::Register() {
  try {
    const auto start = std::chrono::steady_clock::now();
    // The ring is made for the sizes of this call; a later SetBufferSize changes the next registration's.
    const int32_t sample_size = max_data_sample_size;
    const int32_t samples = number_of_samples;
    const int losses_before = link_losses.load();
    int rc = -1;
    try {
      rc = detail::Interruption::Uncut([&] {
        return broker_client->RegisterPublisher(data_stream_identifier, latency, deadline, sample_size, samples,
                                                compute_checksum, "");
      });
    } catch (const zan::qor::TimeoutException& e) {
      // The broker may still make the registration after this call stopped waiting for it: the stream is
      // released there too, so that nothing of an attempt reported as failed is left to refuse the next.
      // Not after the link was lost meanwhile: the broker then answering may be one started anew, where the
      // stream's name may be another publisher's by now.
      LogException(logger, ERROR, e, "VyxDataPublisher: Register()");
      if (link_losses.load() == losses_before) {
        WithdrawRegistration();
      }
      return -1;
    }
    if (rc != 1) {
      Log(logger, ERROR, "VyxDataPublisher: Error registering Publisher");
      if (rc == -2) {
        const int possible = broker_client->GetMaxPossibleBufferSize(sample_size);
        Log(logger, ERROR, "VyxDataPublisher: Not enough memory available!");
        Log(logger, ERROR, "VyxDataPublisher: Max possible buffer size: " + std::to_string(possible));
      } else if (rc == -4) {
        const std::string path = broker_client->get_shm_full_path(data_stream_identifier);
        Log(logger, ERROR, "VyxDataPublisher: Shared Memory file already exists. Shared Memory file path: " + path);
      }
      return rc;
    }
    link_losses_registered = link_losses.load();
    ring_sample_size = sample_size;
    ring_samples = samples;
    registered = true;
    lapsed = false;
    lapse_logged = false;
    HeartbeatTaken(start);
    StartHeartbeat(broker_client->get_heartbeat_interval(), data_stream_identifier);
    publishing_uri = broker_client->get_publishing_uri(data_stream_identifier);
    shm_id = broker_client->get_shm_id(data_stream_identifier);
    if (!detail::IsValidSegmentName(shm_id)) {
      Log(logger, ERROR, "VyxDataPublisher: invalid shared memory id from broker: " + shm_id);
      RollBackRegistration();
      return -1;
    }
    // A writer's first lap meets each page once anyway: reading a deep ring through first would only make
    // the registration take seconds.
    auto* opened = new VyxMemoryAccessor();
    opened->set_touch_pages_on_open(false);
    opened->Init(shm_id, data_stream_identifier, logger, 0, 10);
    opened->SetSizeConstraints(sample_size, ADDITIONAL_SPACE);
    if (!opened->get_is_initialized()) {
      Log(logger, ERROR, "VyxDataPublisher: VyxMemoryAccessor not initialized");
      delete opened;
      RollBackRegistration();
      return -1;
    }
    if (compute_checksum) {
      opened->set_compute_checksum(true);
    }
    {
      std::lock_guard<std::mutex> lock(ring_mutex);
      delete accessor;
      accessor = opened;
      ring_open = true;
    }
    unpublished_samples = 0;
    Log(logger, DEBUG, "VyxDataPublisher: VyxMemoryAccessor created");
    return 1;
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataPublisher: Register()");
    if (registered) {
      RollBackRegistration();
    }
    return -1;
  }
}

void VyxDataPublisher::RollBackRegistration() {
  StopHeartbeat();
  WithdrawRegistration();
  registered = false;
}

void VyxDataPublisher::WithdrawRegistration() {
  try {
    broker_client->UnregisterPublisher(data_stream_identifier);
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataPublisher: Register()");
  }
}

void VyxDataPublisher::WriteData(int sample_id, const std::vector<unsigned char>& data,
                                 const std::vector<unsigned char>& meta_data) {
  WriteData(sample_id, data.data(), static_cast<int>(data.size()), meta_data.data(),
            static_cast<int>(meta_data.size()));
}

bool VyxDataPublisher::MayWrite() {
  if (!lapsed && !HeartbeatsMayHaveLapsed()) {
    return true;
  }
  if (!lapse_logged.exchange(true)) {
    Log(logger, WARN, "VyxDataPublisher: Publisher not registered at the Broker: samples are not written");
  }
  return false;
}

void VyxDataPublisher::WriteData(int sample_id, const unsigned char* data, int data_length,
                                 const unsigned char* meta_data, int meta_data_length) {
  if (!connected_to_broker || !MayWrite() || replacing_client) {
    return;
  }
  std::shared_lock<std::shared_mutex> client_use(client_mutex, std::try_to_lock);
  if (!client_use.owns_lock()) {
    return;  // a registration is under way: the publisher is not registered
  }
  uint64_t ts = 0;
  {
    std::lock_guard<std::mutex> lock(ring_mutex);
    if (accessor == nullptr || !broker_client) {
      return;
    }
    if (!ring_open) {
      Log(logger, ERROR, "VyxDataPublisher: sample " + std::to_string(sample_id) + " refused: ring not open");
      return;
    }
    // The ring would refuse these with a log line only; the broker must then neither count nor announce
    // the sample.
    if (data_length < 0 || data_length > ring_sample_size || meta_data_length < 0 ||
        meta_data_length > META_DATA_LENGTH || (data == nullptr && data_length > 0) ||
        (meta_data == nullptr && meta_data_length > 0)) {
      Log(logger, ERROR,
          "VyxDataPublisher: sample " + std::to_string(sample_id) + " refused: data length " +
              std::to_string(data_length) + " (at most " + std::to_string(ring_sample_size) +
              "), meta data length " + std::to_string(meta_data_length) + " (at most 1024)");
      return;
    }
    ts = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    // Refused by the ring (limits of the registration, not the ones set since): neither counted nor
    // announced, or subscribers would read an old slot as new.
    if (!accessor->WriteData(writer_index, topic_id, sample_id, data, data_length, meta_data, meta_data_length,
                             ts)) {
      return;
    }
    ++unpublished_samples;
  }
  // The sample is in the ring; a broker that is gone or going costs its statistics only, as it costs
  // PublishData its announcement.
  try {
    broker_client->UpdateStatistics(data_stream_identifier, data_length, ts);
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataPublisher: WriteData()");
  }
}

void VyxDataPublisher::PublishData() {
  if (!connected_to_broker || !MayWrite() || replacing_client) {
    return;
  }
  std::shared_lock<std::shared_mutex> client_use(client_mutex, std::try_to_lock);
  if (!client_use.owns_lock()) {
    return;
  }
  const int announcing = unpublished_samples;
  if (!broker_client || announcing == 0) {
    return;  // nothing new was written: the broker would announce an old slot as new
  }
  try {
    broker_client->PublishData(data_stream_identifier);
    // Counted down only once the broker took the call, so that a failed one is made again by the next
    // PublishData; never below 0, as a re-registration may have cleared the count meanwhile.
    int left = unpublished_samples;
    while (!unpublished_samples.compare_exchange_weak(left, std::max(left - announcing, 0))) {
    }
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataPublisher: PublishData()");
  }
}

int VyxDataPublisher::UnregisterPublisher() {
  if (!registered) {
    return ReleaseConfirmed() ? 1 : -1;
  }
  // No re-registration may start or run while the stream leaves the broker.
  ReleaseConnectionListener();
  StopReregistration();
  int rc = -1;
  // Released only while the broker's registration of the stream is known to be this publisher's: after a
  // lapse it may be another publisher's.
  if (!lapsed && broker_client && connected_to_broker) {
    try {
      rc = broker_client->UnregisterPublisher(data_stream_identifier);
    } catch (const std::exception& e) {
      LogException(logger, ERROR, e, "VyxDataPublisher: UnregisterPublisher()");
      rc = -1;
    }
  }
  // A release the broker did not take is never made again: the broker releases a stream by its name alone,
  // and once the link was lost, or the broker carried the release out late, what it holds under the name may
  // be another publisher's registration. Its supervision drops this one when the heartbeats (stopped here)
  // lapse; a broker that restarted holds none.
  release_unconfirmed = rc != 1;
  unconfirmed_stream = data_stream_identifier;
  registered = false;
  StopHeartbeat();
  connection_listener = {};
  return rc;
}

bool VyxDataPublisher::ReleaseConfirmed() {
  if (!release_unconfirmed || !broker_client || !(connected_to_broker || LinkUp())) {
    return false;
  }
  try {
    if (broker_client->CheckPublisherExists(unconfirmed_stream)) {
      Log(logger, INFO, "VyxDataPublisher: data stream " + unconfirmed_stream +
                            " is still registered at the Broker, perhaps by another publisher: not released");
      return false;
    }
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataPublisher: UnregisterPublisher()");
    return false;
  }
  release_unconfirmed = false;
  return true;
}

void VyxDataPublisher::OnConnectionChange(bool up) {
  if (!up) {
    connected_to_broker = false;
    Log(logger, ERROR, "VyxDataPublisher: Broker connection aborted");
    StopHeartbeat();
    // Counted only now: a registration that read the count before has its heartbeat stopped here, and the
    // next one must not take it for a registration made after the loss.
    ++link_losses;
    return;
  }
  // Only a connection seen to go down is made anew: the news of the one made at registration may reach the
  // listener after the registration started, and registering a second time then would compete with it.
  if (connected_to_broker.exchange(true)) {
    return;
  }
  TriggerReregistration([this] { Reregister(); });
}

void VyxDataPublisher::CheckStillRegistered() {
  if (!registered || lapsed || broker_client->CheckPublisherExists(data_stream_identifier)) {
    return;
  }
  // The broker dropped this publisher (its supervision, heartbeats that came late): register again as
  // after a broker restart. Refused while the publisher unregisters.
  LoseRegistration("VyxDataPublisher: Publisher unknown to the Broker");
}

void VyxDataPublisher::LoseRegistration(const std::string& why) {
  lapsed = true;
  TriggerReregistration([this, why] {
    if (RegistrationHeld()) {
      return;  // run again for a cause that the registration just made has served
    }
    Log(logger, WARN, why);
    Reregister();
  });
}

bool VyxDataPublisher::RegistrationHeld() const {
  return !lapsed && link_losses == link_losses_registered && heartbeat_running;
}

void VyxDataPublisher::Reregister() {
  // A pause both breaks the link and lets the heartbeats lapse, and each calls for a registration: the one
  // the broker took after the link was lost serves for both. A second one would be refused while the first
  // is new, and the publisher would count itself unregistered while the broker holds its registration.
  if (RegistrationHeld()) {
    return;
  }
  Log(logger, INFO, "VyxDataPublisher: Reregister at Broker...");
  // Heartbeats of a registration the broker no longer has are of no use; a successful one starts them again.
  StopHeartbeat();
  const auto period = std::chrono::seconds(heartbeat_interval > 0 ? heartbeat_interval : 1);
  for (;;) {
    try {
      // After a pause the middleware drops the link it finds stale and fails the calls on it, and a
      // registration the broker took would lose its reply: the broker would then refuse the publisher its
      // own registration. A call that changes nothing goes first, so only a link that answers carries it.
      broker_client->get_heartbeat_interval();
      const auto start = std::chrono::steady_clock::now();
      // The ring this publisher writes keeps the sizes it was registered with.
      const int rc = broker_client->RegisterPublisher(data_stream_identifier, latency, deadline, ring_sample_size,
                                                      ring_samples, compute_checksum, publishing_uri);
      if (rc == 1) {
        link_losses_registered = link_losses.load();
        registered = true;
        HeartbeatTaken(start);
        // The broker gives the stream a free endpoint when the one of its first registration is taken.
        publishing_uri = broker_client->get_publishing_uri(data_stream_identifier);
        StartHeartbeat(broker_client->get_heartbeat_interval(), data_stream_identifier);
        connected_to_broker = true;
        {
          // Writes wait here instead of meeting a ring that is being unmapped.
          std::lock_guard<std::mutex> lock(ring_mutex);
          if (accessor != nullptr) {
            accessor->Reattach();
            // A reattachment that found no ring leaves it closed; writes must not be counted or announced.
            ring_open = accessor->OpenSharedMemory() == 1;
          }
          unpublished_samples = 0;
        }
        lapsed = false;
        lapse_logged = false;
        Log(logger, INFO, "VyxDataPublisher: proceeding");
        return;
      }
      Log(logger, ERROR, "VyxDataPublisher: Error reregistering Publisher");
    } catch (const std::exception& e) {
      LogException(logger, ERROR, e, "VyxDataPublisher: Reregister()");
    }
    // Not registered (the stream may have another publisher by now): nothing is written until a later
    // attempt succeeds, one heartbeat period on, or until the publisher unregisters.
    lapsed = true;
    if (!ReregistrationPause(period)) {
      return;
    }
  }
}

}  // namespace vyx
