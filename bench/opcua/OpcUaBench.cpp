// vyx-opcua-bench: synchronous OPC UA round trips per second through the data-transfer mapping beside bare
// UA_Client_call of the same methods, against one test OPC UA server process, in one run.
//
//   vyx-opcua-bench [--seconds S]   (each figure is measured for S seconds, default 3)

#include "BrokerNodes.h"
#include "ServerProcess.h"

#include <zan/qor/JexFactory.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace dt = zan::vyx::datatransfer;
using Clock = std::chrono::steady_clock;

namespace {

// Calls per second of `a` and of `b`, measured in alternating slices of 100 ms for `seconds` in all, so that
// a change of the machine's load meanwhile weighs on both alike.
std::pair<double, double> rates(double seconds, const std::function<void()>& a, const std::function<void()>& b) {
  for (int i = 0; i < 200; ++i) a(), b();  // warm up
  long counts[2] = {0, 0};
  double spent[2] = {0, 0};
  const std::function<void()>* calls[2] = {&a, &b};
  for (int slice = 0; slice < std::max(2, static_cast<int>(seconds * 10)); ++slice) {
    int which = slice % 2;
    auto start = Clock::now();
    auto end = start + std::chrono::milliseconds(100);
    while (Clock::now() < end) {
      for (int i = 0; i < 20; ++i) (*calls[which])();
      counts[which] += 20;
    }
    spent[which] += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return {counts[0] / spent[0], counts[1] / spent[1]};
}

UA_Client* bareClient(std::uint16_t port) {
  UA_ClientConfig config;
  std::memset(&config, 0, sizeof config);
  config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
  UA_ClientConfig_setDefault(&config);
  UA_Client* client = UA_Client_newWithConfig(&config);
  std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  if (UA_Client_connect(client, url.c_str()) != UA_STATUSCODE_GOOD) throw std::runtime_error("cannot connect");
  return client;
}

// Bare call of broker method ns=1;i=100+index with the given inputs; checks that it succeeded.
void bareCall(UA_Client* client, int index, std::size_t inputs, const UA_Variant* input) {
  std::size_t count = 0;
  UA_Variant* output = nullptr;
  UA_StatusCode status = UA_Client_call(client, UA_NODEID_STRING(1, const_cast<char*>("Broker")),
                                        UA_NODEID_NUMERIC(1, 100 + index), inputs, input, &count, &output);
  UA_Array_delete(output, count, &UA_TYPES[UA_TYPES_VARIANT]);
  if (status != UA_STATUSCODE_GOOD) throw std::runtime_error(std::string("bare call failed: ") + UA_StatusCode_name(status));
}

void row(const char* what, double mapping, double bare) {
  std::printf("%-58s %10.0f /s %10.0f /s   %.2f\n", what, mapping, bare, mapping / bare);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[++i]);
  try {
    test::opcua::ServerProcess server;
    const std::string uri = test::opcua::brokerUri(server.port());
    zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(10000)};
    auto mapped = zan::qor::loadQorForUri(uri, {}).getClient<dt::DataBrokerRegistrationSync>(uri, qos, {});
    mapped->asyncConnect().get();
    UA_Client* bare = bareClient(server.port());

    std::printf("%-58s %13s %13s   %s\n", "synchronous round trip", "mapping", "bare call", "ratio");
    auto [m1, b1] = rates(seconds, [&] { mapped->get_heartbeat_interval(); }, [&] { bareCall(bare, 12, 0, nullptr); });
    row("get_heartbeat_interval() -> Int32", m1, b1);

    const std::string stream = "camera-stream";
    UA_String s{stream.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(stream.data()))};
    UA_Variant argument;
    UA_Variant_setScalar(&argument, &s, &UA_TYPES[UA_TYPES_STRING]);
    auto [m2, b2] = rates(seconds, [&] { mapped->get_shm_id(stream); }, [&] { bareCall(bare, 15, 1, &argument); });
    row("get_shm_id(String) -> String", m2, b2);

    UA_Client_delete(bare);
    bool ok = m1 / b1 >= 0.5 && m2 / b2 >= 0.5;
    std::printf("ratio at least 0.5: %s\n", ok ? "yes" : "NO");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyx-opcua-bench: %s\n", e.what());
    return 2;
  }
}
