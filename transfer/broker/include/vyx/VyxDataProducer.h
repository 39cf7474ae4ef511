#pragma once

#include "vyx/DataPacket.h"
#include "vyx/VyxProducerConsumerBase.h"
#include "vyx/VyxPublisher.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace vyx {

/// The publishing broker's side of a stream that other brokers import: forwards every sample handed to it
/// on the stream's DataPacket topic and announces the publisher's registration and departure there.
/// A placeholder (made from the logger alone) has no publisher and publishes nothing.
///
/// Made with the stream's largest sample size, it bounds what waits for each importing broker (see
/// VyxPublisher::ImportQueueSamples): an importer that is behind misses samples, and would miss a notice sent
/// into its full queue too. A notice sent once the samples before it have left (SamplesInFlight) reaches it.
///
/// Thread safety: none of its own; the connection manager calls it only under its producers_mutex.
class VyxDataProducer : public VyxProducerConsumerBase {
public:
  VyxDataProducer(const std::string& data_stream_identifier, int latency, int deadline,
                  std::string publishing_uri, VyxLogger* logger, std::optional<PortRange> range = std::nullopt,
                  int max_data_sample_size = 0);
  explicit VyxDataProducer(VyxLogger* logger, std::optional<PortRange> range = std::nullopt);
  ~VyxDataProducer() override;

  void Initialize(const std::string& data_stream_identifier, int latency, int deadline, std::string publishing_uri,
                  VyxLogger* logger);
  /// The stream's topic URI on the lowest free port of the range; empty when no port is free.
  std::string CreatePublishingUri(const std::string& data_stream_identifier) const;
  std::string get_publishing_uri() const { return publishing_uri; }
  /// False for a placeholder and for a producer whose publisher the middleware refused.
  bool has_publisher() const { return publisher != nullptr; }
  /// The largest sample size it bounds the importers' queues by (0: none).
  int get_max_data_sample_size() const { return max_data_sample_size; }

  void Publish(DataPacket packet);
  void Notify(NotificationType type) override;

  /// Samples handed to the middleware and not yet let go of by it (sent to every importer, or dropped).
  /// Shared with those samples, which may outlive the producer in the middleware's queues. Thread-safe.
  struct SamplesInFlight {
    std::mutex mutex;
    std::condition_variable none;
    int count = 0;  // guarded by mutex
    void Add();
    void Remove();
    /// False when samples were still in flight at the deadline.
    bool WaitForNone(std::chrono::milliseconds timeout);
  };
  /// For a caller that waits for them without holding the producer (or any registry lock).
  std::shared_ptr<SamplesInFlight> samples_in_flight() const { return in_flight; }

private:
  int max_data_sample_size = 0;
  std::shared_ptr<SamplesInFlight> in_flight = std::make_shared<SamplesInFlight>();
  std::unique_ptr<VyxPublisher::PacketPublisher> publisher;
  std::shared_ptr<zan::vyx::datatransfer::DataPacket> data_packet;
  std::string publishing_uri;
};

}  // namespace vyx
