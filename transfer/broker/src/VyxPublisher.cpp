/*
 * Builds the middleware publishers a broker uses for one stream: packet publishers on a URI the
 * caller gives, and notifiers on a wildcard host at a given port. Both go through one template
 * that loads the mapping for the URI, sets latency and deadline QoS, and may bound each peer's
 * queue. On any exception while making the publisher, it logs the caller's failure text and the
 * middleware's message and returns null. Each publisher returned holds one data entity stamped
 * with the stream identifier.
 */
#include "vyx/VyxPublisher.h"

#include "BrokerSupport.h"

#include <zan/qor/JexFactory.h>

#include <algorithm>

namespace vyx {

using namespace brokersupport;

namespace {

using zan::qor::ps::qos::Deadline;
using zan::qor::ps::qos::Latency;

template <class T>
std::unique_ptr<zan::qor::ps::InstancePublisher<T>> Create(const std::string& stream, const std::string& uri,
                                                           int latency, int deadline, VyxLogger* logger,
                                                           const std::string& failure, bool notifier,
                                                           int queued_samples = 0) {
  // The mapping for the URI's scheme must be loaded before the factory can hand out a Qor for the
  // parsed URI.
  zan::qor::loadQorForUri(uri, {});
  const network::uri parsed(uri);
  std::unique_ptr<zan::qor::ps::Publisher<T>> publisher;
  try {
    // The deadline is multiplied by 1000 before it reaches Deadline, while latency is passed
    // unchanged.
    zan::qor::ps::qos::QosList qos{std::make_shared<Latency>(static_cast<std::int64_t>(latency)),
                                   std::make_shared<Deadline>(static_cast<std::int64_t>(deadline) * 1000)};
    auto qor = zan::qor::JexFactory::getQor(parsed);
    auto properties = qor->getDefaultProperties();
    // Zero or less keeps the middleware's default high-water mark; only the packet publisher
    // passes a positive count.
    if (queued_samples > 0) {
      // A peer's queue is sized when it connects: the bound holds from the publisher's start.
      properties["wsn.ps.highWaterMark"] = std::to_string(queued_samples);
    }
    publisher = qor->template createPublisher<T>(parsed, qos, properties);
    // A null publisher is turned into an exception so it takes the same log-and-return-null path
    // as a throwing factory.
    if (!publisher) {
      throw std::runtime_error("no publisher for " + uri);
    }
    if (notifier) {
      Log(logger, DEBUG,
          "VyxPublisher: Notifier created with latency set to " + std::to_string(latency) +
              " and deadline set to " + std::to_string(deadline));
    }
  } catch (const std::exception& e) {
    Log(logger, ERROR, failure);
    Log(logger, ERROR, "EXCEPTION: " + PeerText(e.what()));
    return nullptr;
  }
  // Entity and instance creation sit outside the try, so a failure here propagates to the caller
  // instead of being logged.
  std::shared_ptr<T> entity = publisher->createDataEntity();
  entity->setData_stream_identifier(stream);
  return publisher->createInstancePublisher(entity);
}

}  // namespace

int VyxPublisher::ImportQueueSamples(int max_data_sample_size) {
  // What the middleware queues by default, and what every peer of a stream of small samples keeps getting.
  constexpr std::size_t most = 100000;
  // A size of zero or less counts as 1, so the division never divides by zero.
  const std::size_t sample = static_cast<std::size_t>(std::max(max_data_sample_size, 1));
  // The byte budget divided by the sample size, kept between 2 and 100000: a sample larger than
  // half the budget still gets 2 queued samples, and tiny samples stop at the default of 100000.
  return static_cast<int>(std::clamp<std::size_t>(IMPORT_QUEUE_BYTES / sample, 2, most));
}

std::unique_ptr<VyxPublisher::PacketPublisher> VyxPublisher::CreatePublisher(const std::string& stream,
                                                                             const std::string& publishing_uri,
                                                                             int latency, int deadline,
                                                                             VyxLogger* logger,
                                                                             int max_data_sample_size) {
  // Without a positive maximum sample size, 0 is passed and no queue bound is set.
  return Create<zan::vyx::datatransfer::DataPacket>(
      stream, publishing_uri, latency, deadline, logger, "VyxPublisher: An exception occurred creating the publisher.",
      false, max_data_sample_size > 0 ? ImportQueueSamples(max_data_sample_size) : 0);
}

std::unique_ptr<VyxPublisher::NotificationPublisher> VyxPublisher::CreateNotifier(const std::string& stream,
                                                                                  int port, int latency,
                                                                                  int deadline, VyxLogger* logger) {
  // The '*' host publishes on all interfaces at the given port, and the stream becomes the URI's
  // path.
  const std::string uri = "wsn.ps://*:" + std::to_string(port) + "/" + stream;
  Log(logger, DEBUG, "VyxPublisher: notification_uri: " + uri);
  return Create<zan::vyx::datatransfer::NotificationSample>(
      stream, uri, latency, deadline, logger, "VyxPublisher: An exception occurred creating the notifier.", true);
}

}  // namespace vyx
