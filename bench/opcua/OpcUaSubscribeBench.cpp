// vyx-opcua-subscribe-bench: publish-to-listener latency through the OPC UA mapping (publisher, triggered
// subscriber at a 10 ms sampling interval, asynchronous listener) beside a bare open62541 client that writes
// the same nodes and watches them through monitored items of its own (10 ms sampling and publishing), against
// one test OPC UA server process, in one run. The two take turns sample by sample.
//
//   vyx-opcua-subscribe-bench [--samples N]   (N samples of each kind through each road, default 200)
//
// A sample counts as arrived when the mapping's listener has it, or when the bare client has been notified
// of its new key and of its last value. A third road, bare "+Read", also reads all nodes once it was told,
// as the mapping's triggered mode does. Each write waits a random part of the sampling interval first: the
// step before a write ends on a notification, which would otherwise tie the write to one phase of the
// server's sampling cycle of that road's subscription, a different phase for each road. Ends with status 0
// when the mapping's median adds at most 5 ms to the bare road's.

#include "PublisherNodes.h"
#include "ServerProcess.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/ps/OpcUaSerializer.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dt = zan::vyx::datatransfer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double SAMPLING_MS = 10;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Bare open62541: one client that writes the nodes and monitors them.
class BareRoad {
 public:
  BareRoad(std::uint16_t port, const std::vector<std::string>& nodes) : nodes_(nodes) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    config.clientContext = this;
    client_ = UA_Client_newWithConfig(&config);
    if (UA_Client_connect(client_, ("opc.tcp://127.0.0.1:" + std::to_string(port)).c_str()) != UA_STATUSCODE_GOOD)
      throw std::runtime_error("cannot connect");
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = SAMPLING_MS;
    UA_CreateSubscriptionResponse created = UA_Client_Subscriptions_create(client_, request, nullptr, nullptr, nullptr);
    if (created.responseHeader.serviceResult != UA_STATUSCODE_GOOD) throw std::runtime_error("no subscription");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      UA_NodeId id;
      UA_NodeId_parse(&id, UA_STRING(const_cast<char*>(nodes[i].c_str())));
      UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(id);
      item.requestedParameters.samplingInterval = SAMPLING_MS;
      item.requestedParameters.queueSize = 100;
      UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
          client_, created.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, reinterpret_cast<void*>(i), &onChange,
          nullptr);
      if (result.statusCode != UA_STATUSCODE_GOOD) throw std::runtime_error("cannot monitor " + nodes[i]);
      UA_NodeId_clear(&id);
    }
    for (int i = 0; i < 20; ++i) UA_Client_run_iterate(client_, 10);  // the first values
  }
  ~BareRoad() { UA_Client_delete(client_); }

  // Runs the client until it was told of the sample that the other road wrote, so that a measurement does
  // not start with the other road's work still queued.
  void settle(const zan::qor::ps::OpcUaSerializer& sample) {
    const UA_DataValue* values = sample.getOpcUaDataValues();
    expectedKey_ = values[0].value;
    expectedLast_ = values[nodes_.size() - 1].value;
    keySeen_ = lastSeen_ = false;
    const auto end = Clock::now() + 10s;
    while (!(keySeen_ && lastSeen_) && Clock::now() < end) UA_Client_run_iterate(client_, 1);
  }

  // Writes the sample's values and returns the time until the key node and the last node have changed;
  // `thenRead`: and until a Read of all nodes has answered after that (what triggered mode does).
  double latency(const zan::qor::ps::OpcUaSerializer& sample, bool thenRead) {
    const UA_DataValue* values = sample.getOpcUaDataValues();
    std::vector<UA_WriteValue> writes(nodes_.size());
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      UA_WriteValue_init(&writes[i]);
      UA_NodeId_parse(&writes[i].nodeId, UA_STRING(const_cast<char*>(nodes_[i].c_str())));
      writes[i].attributeId = UA_ATTRIBUTEID_VALUE;
      writes[i].value = values[i];  // borrowed
    }
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = writes.data();
    request.nodesToWriteSize = writes.size();
    expectedKey_ = values[0].value;
    expectedLast_ = values[nodes_.size() - 1].value;
    keySeen_ = lastSeen_ = false;
    const auto start = Clock::now();
    UA_WriteResponse response = UA_Client_Service_write(client_, request);
    const bool good = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
    UA_WriteResponse_clear(&response);
    if (!good) throw std::runtime_error("bare write failed");
    while (!(keySeen_ && lastSeen_) && Clock::now() < start + 10s) UA_Client_run_iterate(client_, 1);
    if (!(keySeen_ && lastSeen_)) throw std::runtime_error("bare monitored items never told of a sample");
    if (thenRead) {
      std::vector<UA_ReadValueId> ids(nodes_.size());
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        UA_ReadValueId_init(&ids[i]);
        ids[i].nodeId = writes[i].nodeId;
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
      }
      UA_ReadRequest read;
      UA_ReadRequest_init(&read);
      read.nodesToRead = ids.data();
      read.nodesToReadSize = ids.size();
      read.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
      UA_ReadResponse answer = UA_Client_Service_read(client_, read);
      const bool readGood = answer.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
      UA_ReadResponse_clear(&answer);
      arrived_ = Clock::now();
      if (!readGood) throw std::runtime_error("bare read failed");
    }
    for (auto& w : writes) UA_NodeId_clear(&w.nodeId);
    return ms(arrived_ - start);
  }

 private:
  static void onChange(UA_Client* client, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
    auto* self = static_cast<BareRoad*>(UA_Client_getConfig(client)->clientContext);
    const auto index = reinterpret_cast<std::size_t>(context);
    if (index == 0 && UA_order(&value->value, &self->expectedKey_, &UA_TYPES[UA_TYPES_VARIANT]) == UA_ORDER_EQ)
      self->keySeen_ = true;
    if (index == self->nodes_.size() - 1 &&
        UA_order(&value->value, &self->expectedLast_, &UA_TYPES[UA_TYPES_VARIANT]) == UA_ORDER_EQ)
      self->lastSeen_ = true;
    if (self->keySeen_ && self->lastSeen_) self->arrived_ = Clock::now();
  }

  std::vector<std::string> nodes_;
  UA_Client* client_ = nullptr;
  UA_Variant expectedKey_{};  // borrowed from the sample while a latency is measured
  UA_Variant expectedLast_{};
  bool keySeen_ = false;
  bool lastSeen_ = false;
  Clock::time_point arrived_{};
};

// The mapping: a publisher, and a triggered subscriber whose asynchronous listener takes the time.
template <class T>
class MappingRoad {
 public:
  MappingRoad(std::uint16_t port, const std::vector<std::string>& nodes) {
    const network::uri uri(test::opcua::publisherUri(port, nodes));
    publisher = zan::qor::JexFactory::createPublisher<T>(uri, {}, {});
    subscriber = zan::qor::JexFactory::createSubscriber<T>(
        uri, {}, {{"opc.ps.pollingPeriodMs", std::to_string(static_cast<int>(SAMPLING_MS))}});
    subscription = subscriber->subscribeAsync(
        zan::qor::ps::DataEventFilter<T>(),
        [this](zan::qor::ps::Subscriber<T>&, const zan::qor::ps::DataEvent<T>& event) {
          auto data = event.getData();
          std::lock_guard lock(mutex);
          if (data) lastKey = data->getData_stream_identifier();
          done.notify_all();
          if (data && expected && data->getData_stream_identifier() == *expected) {
            arrived = Clock::now();
            expected = nullptr;
            done.notify_all();
          }
        });
  }

  double latency(const T& sample) {
    const std::string key = sample.getData_stream_identifier();
    std::unique_lock lock(mutex);
    expected = &key;
    lock.unlock();
    const auto start = Clock::now();
    publisher->publish(sample, 10000ms);
    lock.lock();
    if (!done.wait_for(lock, 10s, [&] { return expected == nullptr; })) {
      expected = nullptr;
      throw std::runtime_error("the mapping's listener never got sample " + key);
    }
    return ms(arrived - start);
  }

  // Waits until the listener has had the sample that the other road wrote (or 10 s).
  void settle(const T& sample) {
    const std::string key = sample.getData_stream_identifier();
    std::unique_lock lock(mutex);
    done.wait_for(lock, 10s, [&] { return lastKey == key; });
  }

  std::unique_ptr<zan::qor::ps::Publisher<T>> publisher;
  std::unique_ptr<zan::qor::ps::Subscriber<T>> subscriber;
  std::unique_ptr<zan::qor::ps::Subscription> subscription;
  std::mutex mutex;
  std::condition_variable done;
  const std::string* expected = nullptr;
  std::string lastKey;
  Clock::time_point arrived{};
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// Returns the median the mapping adds to the bare road.
template <class T>
double measure(std::uint16_t port, const std::string& topic, const char* label, int samples,
               const std::function<void(T&, int)>& fill) {
  const auto nodes = test::opcua::topicNodes(topic);
  MappingRoad<T> mapping(port, nodes);
  BareRoad bare(port, nodes);
  auto sample = mapping.publisher->createDataEntity();
  std::vector<double> viaMapping, viaBare, viaBareRead;
  std::mt19937 random(21);
  std::uniform_real_distribution<double> phase(0.0, SAMPLING_MS);
  const auto randomPhase = [&] {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
  };
  for (int i = 0; i < samples + 5; ++i) {  // the first five warm up
    const auto& flat = dynamic_cast<const zan::qor::ps::OpcUaSerializer&>(*sample);
    fill(*sample, 3 * i);
    randomPhase();
    const double m = mapping.latency(*sample);
    bare.settle(flat);
    fill(*sample, 3 * i + 1);
    randomPhase();
    const double b = bare.latency(flat, false);
    mapping.settle(*sample);
    fill(*sample, 3 * i + 2);
    randomPhase();
    const double r = bare.latency(flat, true);
    mapping.settle(*sample);
    if (i >= 5) viaMapping.push_back(m), viaBare.push_back(b), viaBareRead.push_back(r);
  }
  const double mMedian = percentile(viaMapping, 0.5), bMedian = percentile(viaBare, 0.5);
  std::printf("%-32s %8.2f ms %8.2f ms  %8.2f ms %8.2f ms  %+8.2f ms  %8.2f ms %8.2f ms\n", label, mMedian,
              percentile(viaMapping, 0.99), bMedian, percentile(viaBare, 0.99), mMedian - bMedian,
              percentile(viaBareRead, 0.5), percentile(viaBareRead, 0.99));
  return mMedian - bMedian;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--samples") samples = std::max(1, std::stoi(argv[++i]));
  try {
    test::opcua::ServerProcess server;
    std::printf("%-32s %11s %11s  %11s %11s  %11s  %11s %11s\n", "publish to listener", "mapping p50", "p99",
                "bare p50", "p99", "added p50", "+Read p50", "p99");
    const double added1 = measure<dt::NotificationSample>(
        server.port(), "NotificationSample", "NotificationSample", samples, [](dt::NotificationSample& n, int i) {
          n.setData_stream_identifier("stream-" + std::to_string(i));
          n.setNotification_type(static_cast<dt::NotificationType>(i % 5));
        });
    std::vector<unsigned char> mib(1 << 20, 0x5a);
    const double added2 = measure<dt::DataPacket>(
        server.port(), "DataPacket", "DataPacket with a 1 MiB sample", samples, [&](dt::DataPacket& p, int i) {
          p.setData_stream_identifier("stream-" + std::to_string(i));
          p.setSample_length(1 << 20);
          p.setWriter_index(i);
          p.getSample()->setData_length(1 << 20);
          mib[0] = static_cast<unsigned char>(i);
          p.getSample()->getData()->setBlob(zan::qor::shared_vector<const unsigned char>(std::vector<unsigned char>(mib)));
        });
    return added1 <= 5.0 && added2 <= 5.0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyx-opcua-subscribe-bench: %s\n", e.what());
    return 2;
  }
}
