#pragma once

#include <zan/qor/ps/Publisher.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <cstddef>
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

  /// Bytes of samples that may wait for one importing broker at the publishing broker (at least two samples).
  /// An importer that falls behind misses the samples published meanwhile and goes on with the newest, as a
  /// reader lapped by its ring does; a publishing broker's memory stays bounded whatever its importers do.
  static constexpr std::size_t IMPORT_QUEUE_BYTES = std::size_t{128} << 20;
  /// The samples of at most `max_data_sample_size` bytes that fit IMPORT_QUEUE_BYTES, at least two (and at
  /// most what the middleware queues by default).
  static int ImportQueueSamples(int max_data_sample_size);

  virtual ~VyxPublisher() = default;

  /// Instance publisher of the stream's DataPacket topic on publishing_uri; empty when the middleware
  /// refuses the publisher. latency in milliseconds, deadline in seconds. With `max_data_sample_size`, what
  /// waits for each importing broker is bounded by ImportQueueSamples of it.
  static std::unique_ptr<PacketPublisher> CreatePublisher(const std::string& data_stream_identifier,
                                                          const std::string& publishing_uri, int latency,
                                                          int deadline, VyxLogger* logger,
                                                          int max_data_sample_size = 0);
  /// Instance publisher of the stream's NotificationSample topic on "wsn.ps://*:" + port + "/" + stream.
  static std::unique_ptr<NotificationPublisher> CreateNotifier(const std::string& data_stream_identifier, int port,
                                                               int latency, int deadline, VyxLogger* logger);
};

}  // namespace vyx
