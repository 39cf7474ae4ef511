// vyx-opcua-publish-bench: samples per second published through the OPC UA mapping's publishers beside bare
// open62541 Writes of the same nodes, against one test OPC UA server process, in one run.
//
//   vyx-opcua-publish-bench [--seconds S]   (each figure is measured for about S seconds, default 3)
//
// Synchronous: each sample waits for its answer. Time-out 0: a burst of samples is submitted without
// waiting and the figure counts until the last one is answered (the mapping: a synchronous sample closes the
// burst; bare: the client runs until every callback has come).

#include "PublisherNodes.h"
#include "ServerProcess.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/ps/OpcUaSerializer.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <log4cplus/configurator.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/plugin/log_stdout.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dt = zan::vyx::datatransfer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int BURST = 200;

// Samples per second of `a` and of `b` (each call handles `perCall` samples), in alternating slices of
// 200 ms for `seconds` in all, so that a change of the machine's load weighs on both alike.
std::pair<double, double> rates(double seconds, int perCall, const std::function<void()>& a,
                                const std::function<void()>& b) {
  a(), b();  // warm up
  double counts[2] = {0, 0}, spent[2] = {0, 0};
  const std::function<void()>* calls[2] = {&a, &b};
  for (int slice = 0; slice < std::max(2, static_cast<int>(seconds * 5)); ++slice) {
    int which = slice % 2;
    auto start = Clock::now();
    do {
      (*calls[which])();
      counts[which] += perCall;
    } while (Clock::now() < start + 200ms);
    spent[which] += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return {counts[0] / spent[0], counts[1] / spent[1]};
}

// Bare open62541 Writes of the nodes with the values of a sample of the mapping (flattened once).
class BareWriter {
 public:
  BareWriter(std::uint16_t port, const std::vector<std::string>& nodes, const zan::qor::ps::OpcUaSerializer& sample) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    client_ = UA_Client_newWithConfig(&config);
    if (UA_Client_connect(client_, ("opc.tcp://127.0.0.1:" + std::to_string(port)).c_str()) != UA_STATUSCODE_GOOD)
      throw std::runtime_error("cannot connect");
    const UA_DataValue* values = sample.getOpcUaDataValues();
    values_.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      UA_WriteValue_init(&values_[i]);
      UA_NodeId_parse(&values_[i].nodeId, UA_STRING(const_cast<char*>(nodes[i].c_str())));
      values_[i].attributeId = UA_ATTRIBUTEID_VALUE;
      UA_DataValue_copy(&values[i], &values_[i].value);
    }
    UA_WriteRequest_init(&request_);
    request_.nodesToWrite = values_.data();
    request_.nodesToWriteSize = values_.size();
  }
  ~BareWriter() {
    for (auto& v : values_) UA_WriteValue_clear(&v);
    UA_Client_delete(client_);
  }

  void write() {
    UA_WriteResponse response = UA_Client_Service_write(client_, request_);
    check(response);
    UA_WriteResponse_clear(&response);
  }
  void burst(int count) {
    pending_ = count;
    for (int i = 0; i < count; ++i)
      if (UA_Client_sendAsyncWriteRequest(client_, &request_, &onWrite, this, nullptr) != UA_STATUSCODE_GOOD)
        throw std::runtime_error("bare write refused");
    while (pending_ > 0) UA_Client_run_iterate(client_, 10);
  }

 private:
  static void check(const UA_WriteResponse& response) {
    if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD)
      throw std::runtime_error(std::string("bare write failed: ") + UA_StatusCode_name(response.responseHeader.serviceResult));
  }
  static void onWrite(UA_Client*, void* self, UA_UInt32, UA_WriteResponse* response) {
    check(*response);
    --static_cast<BareWriter*>(self)->pending_;
  }

  UA_Client* client_ = nullptr;
  std::vector<UA_WriteValue> values_;
  UA_WriteRequest request_;
  int pending_ = 0;
};

void row(const char* what, double mapping, double bare) {
  std::printf("%-48s %12.0f /s %12.0f /s   %.2f\n", what, mapping, bare, mapping / bare);
}

template <class T>
void measure(std::uint16_t port, const std::string& topic, const char* label, double seconds,
             const std::function<void(T&)>& fill) {
  auto nodes = test::opcua::topicNodes(topic);
  auto publisher = zan::qor::JexFactory::createPublisher<T>(network::uri(test::opcua::publisherUri(port, nodes)), {}, {});
  auto sample = publisher->createDataEntity();
  fill(*sample);
  BareWriter bare(port, nodes, dynamic_cast<const zan::qor::ps::OpcUaSerializer&>(*sample));
  auto [ms, bs] = rates(seconds, 1, [&] { publisher->publish(*sample, 10000ms); }, [&] { bare.write(); });
  row((std::string(label) + ", synchronous").c_str(), ms, bs);
  auto [ma, ba] = rates(
      seconds, BURST,
      [&] {
        for (int i = 0; i < BURST - 1; ++i) publisher->publish(*sample, 0ms);
        publisher->publish(*sample, 10000ms);
      },
      [&] { bare.burst(BURST); });
  row((std::string(label) + ", time-out 0").c_str(), ma, ba);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[++i]);
  log4cplus::BasicConfigurator logging;  // a failed time-out-0 write shows on the console
  logging.configure();
  try {
    test::opcua::ServerProcess server;
    std::printf("%-48s %15s %15s   %s\n", "samples per second", "publisher", "bare Write", "ratio");
    measure<dt::NotificationSample>(server.port(), "NotificationSample", "NotificationSample", seconds,
                                    [](dt::NotificationSample& n) { n.setData_stream_identifier("camera-stream"); });
    measure<dt::DataPacket>(server.port(), "DataPacket", "DataPacket with a 1 MiB sample", seconds,
                            [](dt::DataPacket& p) {
                              p.setData_stream_identifier("camera-stream");
                              p.setSample_length(1 << 20);
                              p.getSample()->getData()->setBlob(zan::qor::shared_vector<const unsigned char>(
                                  std::vector<unsigned char>(1 << 20, 0x5a)));
                              p.getSample()->setData_length(1 << 20);
                            });
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyx-opcua-publish-bench: %s\n", e.what());
    return 2;
  }
}
