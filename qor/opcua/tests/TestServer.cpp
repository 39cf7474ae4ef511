#include "TestServer.h"

#include "../../../transfer/broker/tests/FreePort.h"

#include <open62541/plugin/log_stdout.h>
#include <open62541/server_config_default.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace test::opcua {

TestServer::TestServer(std::uint16_t port) : port_(port) {
  UA_ServerConfig config;
  std::memset(&config, 0, sizeof config);
  config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
  if (UA_ServerConfig_setMinimal(&config, port, nullptr) != UA_STATUSCODE_GOOD)
    throw std::runtime_error("cannot configure the test OPC UA server");
  // Without it a server restarted on the same port binds no IPv4 socket, while its start-up reports Good.
  config.tcpReuseAddr = true;
  config.samplingIntervalLimits.min = 5;
  config.publishingIntervalLimits.min = 5;
  server_ = UA_Server_newWithConfig(&config);
  if (!server_) throw std::runtime_error("cannot create the test OPC UA server");
}

TestServer::~TestServer() {
  stop();
  UA_Server_delete(server_);
}

void TestServer::start() {
  if (UA_Server_run_startup(server_) != UA_STATUSCODE_GOOD)
    throw std::runtime_error("test OPC UA server cannot start on port " + std::to_string(port_));
  running_ = true;
  thread_ = std::thread([this] {
    while (running_) UA_Server_run_iterate(server_, true);
    UA_Server_run_shutdown(server_);
  });
}

void TestServer::stop() {
  if (!running_.exchange(false)) return;
  thread_.join();
}

UA_NodeId TestServer::addObject(const std::string& name) {
  UA_NodeId id = UA_NODEID_STRING_ALLOC(1, name.c_str());
  UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
  attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(name.c_str()));
  UA_Server_addObjectNode(server_, id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                          UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
                          UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), attributes, nullptr, nullptr);
  return id;
}

namespace {
std::vector<UA_Argument> arguments(const std::vector<TestServer::Arg>& args) {
  std::vector<UA_Argument> out;
  for (const auto& arg : args) {
    UA_Argument a;
    UA_Argument_init(&a);
    a.name = UA_STRING(const_cast<char*>(arg.name));
    a.dataType = arg.type ? arg.type->typeId : UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    a.valueRank = arg.type ? arg.valueRank : UA_VALUERANK_ANY;
    out.push_back(a);
  }
  return out;
}
}  // namespace

void TestServer::addMethod(const UA_NodeId& object, const UA_NodeId& id, const std::string& name,
                           std::vector<Arg> inputs, std::vector<Arg> outputs, Method method) {
  methods_.push_back(std::move(method));
  UA_MethodAttributes attributes = UA_MethodAttributes_default;
  attributes.executable = true;
  attributes.userExecutable = true;
  attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(name.c_str()));
  auto in = arguments(inputs);
  auto out = arguments(outputs);
  UA_StatusCode status = UA_Server_addMethodNode(
      server_, id, object, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
      attributes, &TestServer::call, in.size(), in.data(), out.size(), out.data(), &methods_.back(), nullptr);
  if (status != UA_STATUSCODE_GOOD)
    throw std::runtime_error("cannot add method " + name + ": " + UA_StatusCode_name(status));
}

void TestServer::addVariable(const UA_NodeId& object, const std::string& name, const UA_Variant& initial) {
  UA_VariableAttributes attributes = UA_VariableAttributes_default;
  attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(name.c_str()));
  attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
  attributes.dataType = initial.type->typeId;
  attributes.valueRank = UA_VALUERANK_SCALAR;
  UA_Variant_copy(&initial, &attributes.value);
  UA_StatusCode status = UA_Server_addVariableNode(
      server_, UA_NODEID_STRING(1, const_cast<char*>(name.c_str())), object, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
      UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE),
      attributes, nullptr, nullptr);
  UA_Variant_clear(&attributes.value);
  if (status != UA_STATUSCODE_GOOD)
    throw std::runtime_error("cannot add variable " + name + ": " + UA_StatusCode_name(status));
}

void TestServer::every(int periodMs, std::function<void(UA_Server*)> task) {
  tasks_.push_back(std::move(task));
  UA_Server_addRepeatedCallback(
      server_, [](UA_Server* server, void* data) { (*static_cast<std::function<void(UA_Server*)>*>(data))(server); },
      &tasks_.back(), periodMs, nullptr);
}

UA_StatusCode TestServer::call(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                               const UA_NodeId*, void*, std::size_t inputSize, const UA_Variant* input,
                               std::size_t, UA_Variant* output) {
  try {
    return (*static_cast<Method*>(methodContext))(input, inputSize, output);
  } catch (...) {
    return UA_STATUSCODE_BADINTERNALERROR;
  }
}

std::uint16_t freePort() { return static_cast<std::uint16_t>(vyx::test::FreePort()); }

}  // namespace test::opcua
