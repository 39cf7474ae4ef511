/*
 * Reads statistics from a broker rather than publishing or subscribing: the constructor normalises
 * the broker URI, connects a registration client with a fixed reply time and waits for the link,
 * and no heartbeat or registration is started. Each query goes through that client; a missing
 * client or any failure is logged and yields an empty or default result.
 */
#include "vyx/VyxStatisticsClient.h"
#include "TransferLog.h"

#include "Interruption.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/qos/QoS.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace vyx {

using namespace detail;

namespace {
constexpr int STATISTICS_REPLY_TIME_MS = 3000;
constexpr auto WAIT_FOR_CONNECTION = std::chrono::seconds(10);
}  // namespace

VyxStatisticsClient::VyxStatisticsClient(VyxLogger* logger, std::string broker_uri) : VyxDataTransferLib(logger) {
  Init(std::move(broker_uri));
}

VyxStatisticsClient::~VyxStatisticsClient() = default;

void VyxStatisticsClient::Init(std::string broker_uri) {
  broker_uri = VerifyPathInBrokerUri(broker_uri);
  if (broker_uri.empty()) {
    return;  // no broker to connect to (the rule said why); the queries answer empty
  }
  auto factory = zan::qor::loadQorForUri(broker_uri, {});
  const network::uri parsed(broker_uri);
  try {
    // Fixed at 3 s, so the base class's reply_time and its heartbeat-timeout adjustment play no
    // part here.
    zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(STATISTICS_REPLY_TIME_MS)};
    broker_client = factory.getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(parsed, qos, {});
    auto connected = broker_client->asyncConnect();
    // A failed connection keeps the client, so later queries still try it and log what fails.
    if (detail::ConnectedWithin(connected, WAIT_FOR_CONNECTION)) {
      VyxLogger::WriteToLogger(logger, DEBUG, "VyxStatisticsClient: Broker connection established");
    } else {
      VyxLogger::WriteToLogger(logger, ERROR, "VyxStatisticsClient: Broker connection failed");
    }
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxStatisticsClient: Init()");
  }
}

// Fields are read by position, so a list shorter than seven entries throws out_of_range from at()
// after the earlier fields are already set.
void VyxStatisticsClient::ParseStatistics(const std::vector<std::string>& list, VyxStatistics& statistics) {
  // Milliseconds since the epoch; text that is no number yields 0.
  const unsigned long long ms = std::strtoull(list.at(0).c_str(), nullptr, 10);
  // Milliseconds beyond what the clock's nanosecond ticks hold (a bad peer value) end at its maximum.
  constexpr auto max_ms = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max() / 1000000);
  // The cap is 9223372036854775807 / 1000000 = 9223372036854 ms, so the signed cast and the
  // conversion to nanoseconds cannot overflow.
  statistics.last_received = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, max_ms)))));
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  char text[64] = {};
  // The text keeps the newline that ctime_r ends with; 64 bytes hold its output.
  statistics.last_received_str = ctime_r(&seconds, text) != nullptr ? text : "";
  statistics.num_subscribers = static_cast<int32_t>(std::strtol(list.at(1).c_str(), nullptr, 10));
  statistics.total_samples = std::strtoull(list.at(2).c_str(), nullptr, 10);
  statistics.total_bytes = std::strtoull(list.at(3).c_str(), nullptr, 10);
  statistics.total_latency = std::strtoull(list.at(4).c_str(), nullptr, 10);
  statistics.queue_capacity = static_cast<int32_t>(std::strtol(list.at(5).c_str(), nullptr, 10));
  statistics.originating_broker = list.at(6);
}

// Any failure returns the default-constructed statistics, or partly filled ones when the list was
// short.
VyxStatistics VyxStatisticsClient::GetStatistics(std::string data_stream_identifier) {
  VyxStatistics statistics;
  try {
    if (!broker_client) {
      throw std::runtime_error("no broker client");
    }
    ParseStatistics(broker_client->get_statistics(data_stream_identifier), statistics);
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxStatisticsClient: get_statistics()");
  }
  return statistics;
}

// An empty list cannot be told apart from a broker holding no streams.
std::vector<std::string> VyxStatisticsClient::GetRegisteredStreams() {
  try {
    if (!broker_client) {
      throw std::runtime_error("no broker client");
    }
    return broker_client->GetRegisteredStreams();
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxStatisticsClient: GetRegisteredStreams()");
  }
  return {};
}

std::vector<std::string> VyxStatisticsClient::GetConnectedBrokers() {
  try {
    if (!broker_client) {
      throw std::runtime_error("no broker client");
    }
    return broker_client->GetConnectedBrokers();
  } catch (const std::exception& e) {
    LogException(logger, ERROR, e, "VyxStatisticsClient: GetConnectedBrokers()");
  }
  return {};
}

}  // namespace vyx
