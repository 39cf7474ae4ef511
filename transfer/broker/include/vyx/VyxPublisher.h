#pragma once

#include <zan/qor/ps/Publisher.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <memory>
#include <string>

namespace vyx {

class VyxLogger;

/// Makes the broker's instance publishers: a stream's packet topic towards importing brokers and its
/// notification topic towards local subscribers. Stateless; may run on any thread.
class VyxPublisher {
public:
  using PacketPublisher = zan::qor::ps::InstancePublisher<zan::vyx::datatransfer::DataPacket>;
  using NotificationPublisher = zan::qor::ps::InstancePublisher<zan::vyx::datatransfer::NotificationSample>;

  virtual ~VyxPublisher() = default;

  /// Instance publisher of the stream's DataPacket topic on publishing_uri; empty when the middleware
  /// refuses the publisher. latency in milliseconds, deadline in seconds.
  static std::unique_ptr<PacketPublisher> CreatePublisher(const std::string& data_stream_identifier,
                                                          const std::string& publishing_uri, int latency,
                                                          int deadline, VyxLogger* logger);
  /// Instance publisher of the stream's NotificationSample topic on "wsn.ps://*:" + port + "/" + stream.
  static std::unique_ptr<NotificationPublisher> CreateNotifier(const std::string& data_stream_identifier, int port,
                                                               int latency, int deadline, VyxLogger* logger);
};

}  // namespace vyx
