#include "vyx/VyxDataProducer.h"

#include "BrokerSupport.h"

#include <zan/qor/shared_vector.h>
#include <zan/qor/types/Blob.h>

#include <algorithm>
#include <chrono>

namespace vyx {

using namespace brokersupport;
namespace dt = zan::vyx::datatransfer;

namespace {

constexpr std::chrono::milliseconds PUBLISH_TIMEOUT{450};

std::string UriOnPort(int port, const std::string& stream) {
  return "wsn.ps://*:" + std::to_string(port) + "/" + stream;
}

}  // namespace

VyxDataProducer::VyxDataProducer(const std::string& stream, int latency, int deadline, std::string uri,
                                 VyxLogger* logger_, std::optional<PortRange> range, int max_data_sample_size_)
    : VyxProducerConsumerBase(logger_, range), max_data_sample_size(max_data_sample_size_) {
  Initialize(stream, latency, deadline, std::move(uri), logger_);
}

VyxDataProducer::VyxDataProducer(VyxLogger* logger_, std::optional<PortRange> range)
    : VyxProducerConsumerBase(logger_, range) {}

VyxDataProducer::~VyxDataProducer() = default;

void VyxDataProducer::Initialize(const std::string& stream, int latency, int deadline, std::string uri,
                                 VyxLogger* logger_) {
  publishing_uri = std::move(uri);
  logger = logger_;
  auto create = [&] {
    Log(logger, DEBUG, "DataProducer: Publishing uri: " + PeerText(publishing_uri));
    publisher = VyxPublisher::CreatePublisher(stream, publishing_uri, latency, deadline, logger, max_data_sample_size);
    return publisher != nullptr;
  };
  if (!publishing_uri.empty()) {
    create();
  } else if (BindFreePort([&](int port) {
               publishing_uri = UriOnPort(port, stream);
               return create();
             }) == no_free_port) {
    // No endpoint on a port outside the range: without a publisher the registration is refused.
    Log(logger, ERROR, "DataProducer: " + NoFreePortMessage());
    publishing_uri.clear();
    publisher.reset();
    data_packet.reset();
    return;
  }
  if (!publisher) {
    // Without a publisher the producer stays a placeholder: nothing is forwarded.
    data_packet.reset();
    return;
  }
  data_packet = publisher->createDataEntity();
  data_packet->setData_stream_identifier(stream);
  Log(logger, DEBUG, "DataProducer: Data Publisher created");
}

std::string VyxDataProducer::CreatePublishingUri(const std::string& stream) const {
  const int port = GetFreePort();
  return port < 0 ? std::string() : UriOnPort(port, stream);
}

void VyxDataProducer::Publish(DataPacket packet) {
  if (!publisher || !data_packet) {
    return;
  }
  // Whole milliseconds, handed over in the middleware's unit (seconds).
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  data_packet->setNotification_type(dt::NEW_DATA);
  data_packet->setSample_length(packet.sample_length);
  data_packet->setWriter_index(static_cast<std::int32_t>(static_cast<std::uint32_t>(packet.writer_index)));
  data_packet->setTimestamp(packet.timestamp);
  std::shared_ptr<dt::Sample> sample = data_packet->getSample();
  sample->setSample_id(packet.sample.sample_id);
  sample->setTopic_id(packet.sample.topic_id);
  sample->setMeta_data_length(packet.sample.meta_data_length);
  const std::size_t meta_length = static_cast<std::size_t>(
      std::clamp<std::int64_t>(packet.sample.meta_data_length, 0,
                               static_cast<std::int64_t>(packet.sample.meta_data.size())));
  // The blobs share the reader's copy instead of taking its storage: once the middleware has sent them and
  // let go, the copy is deleted and hands its storage back to the ring reader, whose next copy goes into it
  // (storage in use costs a copy; fresh storage of a large sample costs a page fault per page on top).
  struct Copy {
    Copy(DataSample&& sample_, std::shared_ptr<SamplesInFlight> in_flight_)
        : sample(std::move(sample_)), in_flight(std::move(in_flight_)) {
      in_flight->Add();
    }
    ~Copy() { in_flight->Remove(); }
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;
    DataSample sample;
    std::shared_ptr<SamplesInFlight> in_flight;
  };
  const auto copy = std::make_shared<const Copy>(std::move(packet.sample), in_flight);
  auto bytes_of = [&copy](const std::vector<unsigned char>& bytes, std::size_t length) {
    return zan::qor::shared_vector<const unsigned char>(
        std::shared_ptr<const unsigned char[]>(copy, bytes.data()), std::min(length, bytes.size()));
  };
  sample->getData()->setBlob(bytes_of(copy->sample.data, copy->sample.data.size()));
  sample->getMeta_data()->setBlob(bytes_of(copy->sample.meta_data, meta_length));
  // The entity keeps no sample once it is sent: a notice published later carries none, and the copy goes
  // back as soon as the middleware is done with it.
  struct Release {
    dt::Sample& sample;
    ~Release() {
      sample.getData()->setBlob({});
      sample.getMeta_data()->setBlob({});
    }
  } release{*sample};
  publisher->publish(static_cast<double>(now_ms) / 1000.0, *data_packet, PUBLISH_TIMEOUT);
}

void VyxDataProducer::SamplesInFlight::Add() {
  std::lock_guard<std::mutex> lock(mutex);
  ++count;
}

void VyxDataProducer::SamplesInFlight::Remove() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    --count;
  }
  none.notify_all();
}

bool VyxDataProducer::SamplesInFlight::WaitForNone(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return none.wait_for(lock, timeout, [this] { return count == 0; });
}

void VyxDataProducer::Notify(NotificationType type) {
  switch (type) {
    case NEW_DATA:
    case SHM_DEL:
      return;
    case PUB_REG:
    case PUB_UNREG:
      break;
    default:
      Log(logger, WARN, "VyxDataProducer: unknown NotificationType received");
      return;
  }
  if (!publisher || !data_packet) {
    return;
  }
  data_packet->setNotification_type(static_cast<dt::NotificationType>(type));
  publisher->publish(NowSeconds(), *data_packet, PUBLISH_TIMEOUT);
  Log(logger, DEBUG,
      type == PUB_REG ? "VyxDataProducer: PUB_REG notification published"
                      : "VyxDataProducer: PUB_UNREG notification published");
}

}  // namespace vyx
