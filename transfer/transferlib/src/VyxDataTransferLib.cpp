#include "vyx/VyxDataTransferLib.h"
#include "TransferLog.h"

#include "ClientThreads.h"
#include "Interruption.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/qos/QoS.h>

#include <boost/thread/future.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

namespace vyx {

using namespace detail;

namespace {
constexpr auto WAIT_FOR_CONNECTION = std::chrono::seconds(10);
// As long as a broker waits for another broker it asks on a client's behalf.
constexpr auto WAIT_FOR_ANSWER = std::chrono::seconds(3);
constexpr auto HEARTBEAT_PAUSE_MS = std::chrono::milliseconds(10);
}  // namespace

void LogException(VyxLogger* logger, int level, const std::exception& e, const std::string& where) {
  VyxLogger::WriteToLogger(logger, level, std::string("EXCEPTION: ") + e.what());
  VyxLogger::WriteToLogger(logger, level, "thrown in " + where);
}

VyxDataTransferLib::VyxDataTransferLib(VyxLogger* logger) {
  SetDefaults();
  Init(logger);
}

VyxDataTransferLib::VyxDataTransferLib(const log4cplus::Logger& logger) {
  own_logger = new VyxLogger(logger);
  SetDefaults();
  Init(own_logger);
}

VyxDataTransferLib::~VyxDataTransferLib() {
  // Nothing that runs may outlive the object: derived classes stop their own threads first.
  ReleaseConnectionListener();
  StopReregistration();
  try {
    StopHeartbeat();
  } catch (...) {
  }
  connection_listener = {};
  link_probe = {};
  broker_client.reset();
  delete own_logger;
}

void VyxDataTransferLib::SetDefaults() {
  default_reply_time = 6;
  min_reply_time = 2;
  broker_path = "/broker/Broker1";
  default_latency = 10000;
  default_deadline = 10;
  default_heartbeat_interval = 1;
  listener_gate = std::make_shared<detail::CallbackGate>();
  listener_gate->Close();
  reregister_worker = std::make_unique<detail::SingleFlightWorker>();
}

void VyxDataTransferLib::Init(VyxLogger* logger) {
  latency = default_latency;
  deadline = default_deadline;
  reply_time = default_reply_time;
  heartbeat_interval = default_heartbeat_interval;
  heartbeat_running = false;
  this->logger = logger;
}

int VyxDataTransferLib::RegisterPublisher(std::string, std::string, bool) { return 0; }
int VyxDataTransferLib::UnregisterPublisher() { return 0; }
void VyxDataTransferLib::PublishData() {}
int VyxDataTransferLib::RegisterSubscriber(std::string, std::string, std::string, int) { return 0; }
int VyxDataTransferLib::UnregisterSubscriber() { return 0; }
DataSample* VyxDataTransferLib::ReadData() { return nullptr; }

void VyxDataTransferLib::SetQoS(int latency_ms, int deadline_s) {
  latency = latency_ms;
  deadline = deadline_s;
}

std::string VyxDataTransferLib::VerifyPathInBrokerUri(std::string uri) {
  if (uri.empty()) {
    return uri;
  }
  // The broker serves "Broker1" under the path "/broker", and prints its URI with that path.
  const std::string service_path = broker_path.substr(0, broker_path.rfind('/'));
  const auto parsed = boost::urls::parse_uri(uri);
  if (parsed && parsed->has_authority() && parsed->has_port() && !parsed->has_query() && !parsed->has_fragment()) {
    // Refused here rather than by the middleware, which raises for a scheme it cannot load.
    if (zan::qor::flavourForScheme(parsed->scheme()).empty()) {
      VyxLogger::WriteToLogger(logger, ERROR,
                               "Invalid URI! " + uri + " names a scheme that no middleware flavour serves (" +
                                   std::string(parsed->scheme()) + "); a broker serves wsn.rr, for example " +
                                   "wsn.rr://localhost:5001");
      return "";
    }
    const std::string path(parsed->encoded_path());
    if (path.empty()) {
      return uri + broker_path;
    }
    if (path == service_path) {
      return uri + broker_path.substr(service_path.size());
    }
    if (path == broker_path) {
      return uri;
    }
  }
  VyxLogger::WriteToLogger(logger, ERROR,
                           "Invalid URI! " + uri + " is no broker URI; taken are SCHEME://HOST:PORT, SCHEME://HOST:PORT" +
                               service_path + " (as the broker prints it) and SCHEME://HOST:PORT" + broker_path +
                               ", for example wsn.rr://localhost:5001");
  return "";
}

std::string VyxDataTransferLib::GetConfigFilePath() {
  const char* path = std::getenv("VYX_TRANSFERCONFIG_PATH");
  if (path == nullptr) {
    VyxLogger::WriteToLogger(logger, WARN, "VYX_TRANSFERCONFIG_PATH not initialized!");
    return "";
  }
  return std::string(path) + "/datatransferlib.ini";
}

int VyxDataTransferLib::InitQOR(std::string uri) {
  // Nothing of an earlier registration may call the client that is about to be replaced.
  ReleaseConnectionListener();
  StopReregistration();
  StopHeartbeat();
  link_probe = {};  // of the client about to be replaced
  auto factory = zan::qor::loadQorForUri(uri, {});
  const network::uri parsed(uri);
  try {
    auto make_client = [&] {
      zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(reply_time * 1000)};
      broker_client.reset();
      broker_client = factory.getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(parsed, qos, {});
    };
    make_client();
    int r = reply_time;
    CheckHeartbeatTimeout(r);
    if (r != reply_time) {
      reply_time = r;
      make_client();
    }
    auto connected = broker_client->asyncConnect();
    connected_to_broker = detail::ConnectedWithin(connected, WAIT_FOR_CONNECTION);
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataTransferLib: InitQOR()");
    return -1;
  }
  if (!connected_to_broker) {
    VyxLogger::WriteToLogger(logger, ERROR, "VyxDataTransferLib: Broker connection failed");
    return -1;
  }
  VyxLogger::WriteToLogger(logger, DEBUG, "VyxDataTransferLib: Broker connection established");
  return 1;
}

bool VyxDataTransferLib::BrokerAnswers(const std::string& uri) {
  try {
    auto factory = zan::qor::loadQorForUri(uri, {});
    zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(reply_time * 1000)};
    auto client = factory.getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(network::uri(uri), qos, {});
    auto connected = client->asyncConnect();
    return detail::ConnectedWithin(connected, WAIT_FOR_ANSWER);
  } catch (const std::exception& e) {
    LogException(logger, WARN, e, "VyxDataTransferLib: BrokerAnswers()");
    return false;
  }
}

void VyxDataTransferLib::CheckHeartbeatTimeout(int& r) {
  try {
    if (!broker_client) {
      return;
    }
    const int t = broker_client->get_heartbeat_timeout();
    broker_heartbeat_timeout = t;
    if (reply_time < t) {
      return;
    }
    VyxLogger::WriteToLogger(logger, WARN, "heartbeat_timeout has to be greater than reply_time!");
    // A broker reporting a time-out of 2 s or less must not leave calls without any reply time.
    r = std::max(t - 1, 1);
    VyxLogger::WriteToLogger(logger, INFO, "heartbeat timeout [s]: " + std::to_string(t));
    VyxLogger::WriteToLogger(logger, INFO, "new reply time [s]: " + std::to_string(r));
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxDataTransferLib: CheckHeartbeatTimeout()");
  }
}

void VyxDataTransferLib::StartHeartbeat(int interval_s, std::string name) {
  std::lock_guard<std::mutex> lock(heartbeat_control_mutex);
  if (heartbeat_running) {
    // Interval, name and promise are never changed under a running thread.
    try {
      heartbeat_stop.set_value();
    } catch (const std::future_error&) {
    }
    while (heartbeat_running) {
      std::this_thread::sleep_for(HEARTBEAT_PAUSE_MS);
    }
  }
  heartbeat_interval = interval_s;
  heartbeat_name = std::move(name);
  if (interval_s <= 0) {
    // No heartbeats, no supervision: a registration never lapses.
    lapse_limit_ns = 0;
    VyxLogger::WriteToLogger(logger, WARN, "VyxDataTransferLib: Heartbeat not activated!");
    return;
  }
  lapse_limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::seconds(std::max(broker_heartbeat_timeout.load(), 0)))
                       .count();
  heartbeat_stop = std::promise<void>();
  heartbeat_stop_future = heartbeat_stop.get_future();
  // Set before the thread starts, so that a StopHeartbeat right after this always waits for it.
  heartbeat_running = true;
  std::thread([this] { HeartbeatThread(); }).detach();
}

void VyxDataTransferLib::HeartbeatTaken(std::chrono::steady_clock::time_point start) {
  last_heartbeat_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  lapse_reported = false;
}

bool VyxDataTransferLib::HeartbeatsMayHaveLapsed() const {
  // The broker drops a client silent for longer than its time-out. A heartbeat reaches it after the call
  // started, so the time since the start of the last call it took bounds the silence it sees.
  const std::int64_t limit = lapse_limit_ns;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  return limit > 0 && now - last_heartbeat_ns.load() > limit;
}

void VyxDataTransferLib::HeartbeatThread() {
  VyxLogger::WriteToLogger(logger, DEBUG, "VyxDataTransferLib: HeartbeatThread started");
  const auto lapsed = [this] {
    if (!HeartbeatsMayHaveLapsed()) {
      return false;
    }
    if (!lapse_reported.exchange(true) && heartbeats_lapsed) {
      heartbeats_lapsed();
    }
    return true;
  };
  for (;;) {
    if (heartbeat_stop_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      break;
    }
    if (heartbeat_stop_future.wait_for(std::chrono::seconds(heartbeat_interval)) == std::future_status::ready) {
      break;
    }
    try {
      if (broker_client && !lapsed()) {
        const auto start = std::chrono::steady_clock::now();
        broker_client->UpdateHeartbeat(heartbeat_name);
        // A heartbeat that took that long may have come after the broker dropped this client.
        if (!lapsed()) {
          HeartbeatTaken(start);
          if (after_heartbeat) {
            after_heartbeat();
          }
        }
      }
    } catch (const std::exception& e) {
      LogException(logger, ERROR, e, "VyxDataTransferLib: HeartbeatThread()");
    }
  }
  heartbeat_running = false;  // the thread's last access to the object
}

void VyxDataTransferLib::StopHeartbeat() {
  std::lock_guard<std::mutex> lock(heartbeat_control_mutex);
  if (!heartbeat_running) {
    return;
  }
  try {
    heartbeat_stop.set_value();
  } catch (const std::future_error&) {
  }
  while (heartbeat_running) {
    std::this_thread::sleep_for(HEARTBEAT_PAUSE_MS);
  }
}

bool VyxDataTransferLib::LinkUp() {
  try {
    if (!link_probe.valid()) {
      link_probe = broker_client->asyncConnect();  // ready at once while connected, else once reconnected
    }
    if (link_probe.wait_for(boost::chrono::seconds(0)) != boost::future_status::ready) {
      return false;
    }
    const bool up = !link_probe.has_exception();
    link_probe = {};  // the link may go down again: the next call asks anew
    return up;
  } catch (const std::exception&) {
    // A connection that a failed registration still awaits is refused a second wait: not up yet.
    return false;
  }
}

std::unique_ptr<zan::vyx::datatransfer::DataBrokerRegistrationSync> VyxDataTransferLib::GetBrokerClient() {
  // Nothing of this object may call the client once it belongs to the caller: no listener (a broker
  // restart would register again through it), no re-registration, no heartbeat.
  ReleaseConnectionListener();
  StopReregistration();
  StopHeartbeat();
  connected_to_broker = false;
  return std::move(broker_client);
}

void VyxDataTransferLib::RegisterConnectionListener(std::function<void(bool)> listener) {
  AllowReregistration();
  auto gate = std::make_shared<detail::CallbackGate>();
  auto registration = broker_client->registerConnectionListener(
      [gate, listener = std::move(listener)](bool up) { gate->Run([&] { listener(up); }); });
  ReleaseConnectionListener();
  listener_gate = gate;
  connection_listener = std::move(registration);
}

void VyxDataTransferLib::ReleaseConnectionListener() {
  listener_gate->Close();
  connection_listener = {};
}

void VyxDataTransferLib::TriggerReregistration(std::function<void()> body) {
  reregister_worker->Trigger(std::move(body));
}

void VyxDataTransferLib::StopReregistration() { reregister_worker->Stop(); }

void VyxDataTransferLib::AllowReregistration() { reregister_worker->Restart(); }

bool VyxDataTransferLib::ReregistrationPause(std::chrono::milliseconds duration) {
  return reregister_worker->Pause(duration);
}

}  // namespace vyx
