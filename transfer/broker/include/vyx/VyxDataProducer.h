#pragma once

#include "vyx/DataPacket.h"
#include "vyx/VyxProducerConsumerBase.h"
#include "vyx/VyxPublisher.h"

#include <memory>
#include <string>

namespace vyx {

/// The publishing broker's side of a stream that other brokers import: forwards every sample handed to it
/// on the stream's DataPacket topic and announces the publisher's registration and departure there.
/// A placeholder (made from the logger alone) has no publisher and publishes nothing.
///
/// Thread safety: none of its own; the connection manager calls it only under its producers_mutex.
class VyxDataProducer : public VyxProducerConsumerBase {
public:
  VyxDataProducer(const std::string& data_stream_identifier, int latency, int deadline,
                  std::string publishing_uri, VyxLogger* logger, std::optional<PortRange> range = std::nullopt);
  explicit VyxDataProducer(VyxLogger* logger, std::optional<PortRange> range = std::nullopt);
  ~VyxDataProducer() override;

  void Initialize(const std::string& data_stream_identifier, int latency, int deadline, std::string publishing_uri,
                  VyxLogger* logger);
  /// The stream's topic URI on the lowest free port of the range; empty when no port is free.
  std::string CreatePublishingUri(const std::string& data_stream_identifier) const;
  std::string get_publishing_uri() const { return publishing_uri; }
  /// False for a placeholder and for a producer whose publisher the middleware refused.
  bool has_publisher() const { return publisher != nullptr; }

  void Publish(DataPacket packet);
  void Notify(NotificationType type) override;

private:
  std::unique_ptr<VyxPublisher::PacketPublisher> publisher;
  std::shared_ptr<zan::vyx::datatransfer::DataPacket> data_packet;
  std::string publishing_uri;
};

}  // namespace vyx
