// Streams of other brokers as this broker sees them: registry queries and the check for a remote publisher.
#include "vyx/VyxConnectionManager.h"

#include "BrokerSupport.h"

#include "vyx/VyxDataProducer.h"
#include "vyx/VyxStreamIdentifier.h"

#include <zan/qor/JexFactory.h>

#include <algorithm>

namespace vyx {

using namespace brokersupport;

// Asks another broker, through a synchronous registration client, whether it has a publisher for
// the stream. Every failure returns false: an invalid identifier, a URI without scheme wsn.rr,
// host and port, no connection within three seconds, or any exception. So false does not tell "no
// publisher" apart from "broker unreachable".
bool VyxConnectionManager::CheckRemotePublisherExists(const std::string& remote_broker_uri,
                                                      const std::string& stream) {
  if (!IsValidStreamIdentifier(stream)) {
    return false;
  }
  try {
    // A client's URI makes this broker connect out: only a broker service of the request/reply flavour.
    const network::uri uri(remote_broker_uri);
    if (uri.scheme() != "wsn.rr" || uri.host().empty() || uri.port().empty()) {
      Log(logger, ERROR, "VyxConnectionManager: Invalid remote Broker uri " + PeerText(remote_broker_uri));
      return false;
    }
    zan::qor::loadQorForUri(uri, {});
    // reply_time is multiplied by 1000 to give the ReplyTime value, and it is widened to 64 bits
    // first. For example, reply_time 5 gives 5000.
    auto client = zan::qor::JexFactory::getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(
        uri, {std::make_shared<zan::qor::rr::qos::ReplyTime>(static_cast<std::int64_t>(reply_time) * 1000)}, {});
    if (client->asyncConnect().wait_for(boost::chrono::seconds(3)) != boost::future_status::ready) {
      Log(logger, ERROR, "VyxConnectionManager: Remote Broker connection failed");
      return false;
    }
    return client->CheckPublisherExists(stream);
  } catch (const std::exception& e) {
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    Log(logger, ERROR, "thrown in VyxConnectionManager: CheckRemotePublisherExists()");
    return false;
  }
}


// ---- Registry queries -----------------------------------------------------------------------------------

std::vector<std::string> VyxConnectionManager::GetRegisteredStreams() {
  // The lock order is consumers_mutex, then producers_mutex, the same order that
  // RegisterRemoteSubscriber and UnregisterSubscriber use, so these calls cannot deadlock against
  // each other.
  std::lock_guard<std::mutex> consumers_lock(consumers_mutex);
  std::lock_guard<std::mutex> producers_lock(producers_mutex);
  std::vector<std::string> streams;
  for (const auto& entry : producers) {
    streams.push_back(entry.first);
  }
  // A stream that has both a producer and a consumer is listed once. For example, producers {a}
  // and consumers {a, b} give [a, b].
  for (const auto& entry : consumers) {
    if (producers.count(entry.first) == 0) {
      streams.push_back(entry.first);
    }
  }
  return streams;
}

// Each broker URI recorded for a remote subscriber appears once, in sorted order. The sort must
// come before unique, which only drops adjacent duplicates. For example, {u1:x, u2:y, u3:x} gives
// [x, y].
std::vector<std::string> VyxConnectionManager::GetConnectedBrokers() {
  std::vector<std::string> brokers;
  {
    std::lock_guard<std::mutex> lock(remote_subscribers_mutex);
    for (const auto& entry : remote_subscribers) {
      brokers.push_back(entry.second);
    }
  }
  std::sort(brokers.begin(), brokers.end());
  brokers.erase(std::unique(brokers.begin(), brokers.end()), brokers.end());
  return brokers;
}

}  // namespace vyx
