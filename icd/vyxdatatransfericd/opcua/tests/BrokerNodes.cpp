/*
 * Builds the test server's address space. A Broker object gets numbered methods that decode their
 * String, Int32, Boolean and UInt64 inputs, call the matching DataBrokerRegistration method and
 * encode its result. The server also gets a LastCall method, Fault.* methods with fixed answers, a
 * Viewer object with one method, and one object of typed variables per topic type. brokerUri,
 * faultPair and viewerUri build the opcua.rr URIs that point clients at these nodes, listing
 * (object, method) pairs in the index order the methods are registered in.
 */
#include "BrokerNodes.h"

#include <chrono>
#include <thread>

namespace test::opcua {

// Declared ahead because addBrokerNodes calls it at its end and its definition follows.
void addTopicNodes(TestServer& server);

namespace {

using Method = TestServer::Method;
const UA_DataType* const STRING = &UA_TYPES[UA_TYPES_STRING];
const UA_DataType* const INT32 = &UA_TYPES[UA_TYPES_INT32];
const UA_DataType* const BOOLEAN = &UA_TYPES[UA_TYPES_BOOLEAN];
const UA_DataType* const UINT64 = &UA_TYPES[UA_TYPES_UINT64];

// A null String (length -1 on the wire) shows as <null>, so that tests can tell it from an empty one.
std::string str(const UA_Variant& v) {
  // Assumes v holds a String scalar, which is not checked here. An empty string whose data is the
  // empty-array sentinel gives "" rather than <null>.
  const auto* s = static_cast<const UA_String*>(v.data);
  if (!s->data) return "<null>";
  return std::string(reinterpret_cast<const char*>(s->data), s->length);
}
std::int32_t i32(const UA_Variant& v) { return *static_cast<const UA_Int32*>(v.data); }
bool boolean(const UA_Variant& v) { return *static_cast<const UA_Boolean*>(v.data); }
std::uint64_t u64(const UA_Variant& v) { return *static_cast<const UA_UInt64*>(v.data); }

// UA_Variant_setScalarCopy deep-copies, so the output owns its value and none of these overloads
// leaves it pointing at a local.
UA_StatusCode out(UA_Variant* o, std::int32_t value) { return UA_Variant_setScalarCopy(o, &value, INT32); }
UA_StatusCode out(UA_Variant* o, bool value) {
  UA_Boolean b = value;
  return UA_Variant_setScalarCopy(o, &b, BOOLEAN);
}
UA_StatusCode out(UA_Variant* o, const std::string& value) {
  UA_String s{value.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(value.data()))};
  return UA_Variant_setScalarCopy(o, &s, STRING);
}
// An empty list uses the empty-array sentinel, so the result is an empty String array of length 0
// rather than a null array.
UA_StatusCode out(UA_Variant* o, const std::vector<std::string>& values) {
  std::vector<UA_String> strings;
  for (const auto& v : values) strings.push_back({v.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(v.data()))});
  return UA_Variant_setArrayCopy(o, strings.empty() ? UA_EMPTY_ARRAY_SENTINEL : strings.data(), strings.size(), STRING);
}

// A method whose result (if any) is the value `f` returns.
template <class F>
Method forward(F f) {
  // Discards the input count. A void f leaves the output untouched and reports Good; otherwise the
  // out overload is chosen by f's return type.
  return [f](const UA_Variant* in, std::size_t, UA_Variant* o) -> UA_StatusCode {
    if constexpr (std::is_void_v<decltype(f(in))>) {
      f(in);
      return UA_STATUSCODE_GOOD;
    } else {
      return out(o, f(in));
    }
  };
}

}  // namespace

void addBrokerNodes(TestServer& server, zan::vyx::datatransfer::DataBrokerRegistration& broker,
                    std::function<std::string()> lastCall) {
  // Every method lambda captures b by reference, so the broker must outlive the server's use of
  // these methods.
  auto& b = broker;
  UA_NodeId object = server.addObject("Broker");
  using Args = std::vector<TestServer::Arg>;
  // Index n becomes node ns=1;i=100+n; for example get_publishing_uri at index 9 gets i=109, the
  // id brokerUri puts at position 9. A null result type means no output. Rank -1 declares a scalar
  // output and 1 a one-dimensional array.
  auto add = [&](int index, const char* name, Args inputs, const UA_DataType* result, Method m, int rank = -1) {
    Args outputs;
    if (result) outputs.push_back({"result", result, rank});
    server.addMethod(object, UA_NODEID_NUMERIC(1, 100 + index), name, std::move(inputs), std::move(outputs),
                     std::move(m));
  };
  // Each Arg pairs an input name with its type; the lambdas below read in[k] in this declared
  // order.
  const TestServer::Arg s{"s", STRING}, i{"i", INT32}, flag{"b", BOOLEAN}, big{"u", UINT64};
  // UpdateHeartbeat returns nothing, so it takes forward's void branch and the method has no
  // output.
  add(0, "UpdateHeartbeat", {s}, nullptr, forward([&](auto in) { b.UpdateHeartbeat(str(in[0])); }));
  // Seven inputs, read as in[0] to in[6] with the converter matching each declared type.
  add(1, "RegisterPublisher", {s, i, i, i, i, flag, s}, INT32, forward([&](auto in) {
        return b.RegisterPublisher(str(in[0]), i32(in[1]), i32(in[2]), i32(in[3]), i32(in[4]), boolean(in[5]),
                                   str(in[6]));
      }));
  add(2, "UnregisterPublisher", {s}, INT32, forward([&](auto in) { return b.UnregisterPublisher(str(in[0])); }));
  add(3, "PublishData", {s}, nullptr, forward([&](auto in) { b.PublishData(str(in[0])); }));
  add(4, "RegisterSubscriber", {s, s, s, i, i}, INT32, forward([&](auto in) {
        return b.RegisterSubscriber(str(in[0]), str(in[1]), str(in[2]), i32(in[3]), i32(in[4]));
      }));
  add(5, "RegisterRemoteSubscriber", {s, s, s, i, i}, INT32, forward([&](auto in) {
        return b.RegisterRemoteSubscriber(str(in[0]), str(in[1]), str(in[2]), i32(in[3]), i32(in[4]));
      }));
  add(6, "UnregisterSubscriber", {s, s}, INT32,
      forward([&](auto in) { return b.UnregisterSubscriber(str(in[0]), str(in[1])); }));
  add(7, "get_max_data_sample_size", {s}, INT32, forward([&](auto in) { return b.get_max_data_sample_size(str(in[0])); }));
  add(8, "get_number_of_samples", {s}, INT32, forward([&](auto in) { return b.get_number_of_samples(str(in[0])); }));
  add(9, "get_publishing_uri", {s}, STRING, forward([&](auto in) { return b.get_publishing_uri(str(in[0])); }));
  add(10, "get_notification_port", {s}, INT32, forward([&](auto in) { return b.get_notification_port(str(in[0])); }));
  // Declared with rank 1 because its result goes through the std::vector<std::string> out
  // overload, which writes an array.
  add(11, "get_statistics", {s}, STRING, forward([&](auto in) { return b.get_statistics(str(in[0])); }), 1);
  add(12, "get_heartbeat_interval", {}, INT32, forward([&](auto) { return b.get_heartbeat_interval(); }));
  add(13, "get_heartbeat_timeout", {}, INT32, forward([&](auto) { return b.get_heartbeat_timeout(); }));
  add(14, "get_compute_checksum", {s}, BOOLEAN, forward([&](auto in) { return b.get_compute_checksum(str(in[0])); }));
  add(15, "get_shm_id", {s}, STRING, forward([&](auto in) { return b.get_shm_id(str(in[0])); }));
  add(16, "get_shm_full_path", {s}, STRING, forward([&](auto in) { return b.get_shm_full_path(str(in[0])); }));
  add(17, "get_broker_uri", {}, STRING, forward([&](auto) { return b.get_broker_uri(); }));
  add(18, "CheckPubRegistrationPermitted", {s}, BOOLEAN,
      forward([&](auto in) { return b.CheckPubRegistrationPermitted(str(in[0])); }));
  add(19, "CheckPublisherExists", {s}, BOOLEAN, forward([&](auto in) { return b.CheckPublisherExists(str(in[0])); }));
  add(20, "CheckRemotePublisherExists", {s, s}, BOOLEAN,
      forward([&](auto in) { return b.CheckRemotePublisherExists(str(in[0]), str(in[1])); }));
  add(21, "UpdateStatistics", {s, i, big}, nullptr,
      forward([&](auto in) { b.UpdateStatistics(str(in[0]), i32(in[1]), u64(in[2])); }));
  add(22, "GetMaxPossibleBufferSize", {i}, INT32, forward([&](auto in) { return b.GetMaxPossibleBufferSize(i32(in[0])); }));
  add(23, "GetRegisteredStreams", {}, STRING, forward([&](auto) { return b.GetRegisteredStreams(); }), 1);
  add(24, "GetConnectedBrokers", {}, STRING, forward([&](auto) { return b.GetConnectedBrokers(); }), 1);
  // Uses a string node id instead of a numbered one, and copies lastCall into the lambda so it
  // outlives this call.
  server.addMethod(object, UA_NODEID_STRING(1, const_cast<char*>("LastCall")), "LastCall", {}, {{"call", STRING}},
                   forward([lastCall](auto) { return lastCall(); }));

  // Each Fault.<name> method takes one String input, which the handlers ignore, and is registered
  // under the string id Fault.<name>.
  auto fault = [&](const char* name, std::vector<TestServer::Arg> outputs, Method m) {
    std::string id = std::string("Fault.") + name;
    server.addMethod(object, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())), id, {s}, std::move(outputs),
                     std::move(m));
  };
  const TestServer::Arg any{"result", nullptr};
  // Returns a bad status directly, without forward, so the output is never written.
  fault("Bad", {any}, [](auto, auto, auto) { return UA_STATUSCODE_BADUSERACCESSDENIED; });
  // Answers an Int32 where the broker methods' callers may expect another type.
  fault("Int32", {any}, forward([](auto) { return std::int32_t{42}; }));
  fault("NoOutput", {}, forward([](auto) {}));
  fault("EmptyArray", {any}, forward([](auto) { return std::vector<std::string>{}; }));
  fault("ScalarString", {any}, forward([](auto) { return std::string("only"); }));
  // Reports Good while leaving the output variant unset.
  fault("Empty", {any}, [](auto, auto, auto) { return UA_STATUSCODE_GOOD; });
  // sleep_for blocks the thread running this callback for the full 5 seconds before it answers.
  fault("Slow", {any}, forward([](auto) {
          std::this_thread::sleep_for(std::chrono::seconds(5));
          return std::string("slow");
        }));
  // Frees the NodeId returned by addObject after its last use above.
  UA_NodeId_clear(&object);

  UA_NodeId viewer = server.addObject("Viewer");
  server.addMethod(viewer, UA_NODEID_STRING(1, const_cast<char*>("Viewer.HandleRemoteCommand")), "HandleRemoteCommand",
                   {{"image_widget_name", STRING}, {"command_name", STRING}, {"command_arguments", STRING, 1}},
                   {{"reply", nullptr}}, [](const UA_Variant* in, std::size_t, UA_Variant* o) {
                     // A command named int gets the Int32 7 instead of a String reply.
                     if (str(in[1]) == "int") return out(o, std::int32_t{7});
                     // For widget "w", command "zoom" and arguments ["2","3"], the reply is
                     // "w|zoom|2|2|3": the name, the command, the argument count, then each
                     // argument.
                     std::string reply = str(in[0]) + "|" + str(in[1]) + "|" + std::to_string(in[2].arrayLength);
                     const auto* args = static_cast<const UA_String*>(in[2].data);
                     for (std::size_t k = 0; k < in[2].arrayLength; ++k)
                       reply += "|" + std::string(reinterpret_cast<const char*>(args[k].data), args[k].length);
                     return out(o, reply);
                   });
  UA_NodeId_clear(&viewer);
  addTopicNodes(server);
}

void addTopicNodes(TestServer& server) {
  const UA_DataType* const BYTESTRING = &UA_TYPES[UA_TYPES_BYTESTRING];
  using Fields = std::vector<std::pair<std::string, const UA_DataType*>>;
  // Same order as Sample's value layout, with each Blob split into its mimeType and blob leaves.
  const Fields sample = {{"topic_id", INT32},       {"meta_data_length", INT32}, {"meta_data.mimeType", STRING},
                         {"meta_data.blob", BYTESTRING}, {"sample_id", INT32},    {"data_length", INT32},
                         {"data.mimeType", STRING},      {"data.blob", BYTESTRING}};
  Fields packet = {{"data_stream_identifier", STRING},
                   {"notification_type", INT32},
                   {"sample_length", INT32},
                   {"writer_index", INT32},
                   {"timestamp", UINT64}};
  // Adds the Sample leaves as "sample.<field>" after the 5 scalars, giving DataPacket's 13
  // variables.
  for (const auto& [name, type] : sample) packet.emplace_back("sample." + name, type);
  const std::vector<std::pair<std::string, Fields>> types = {
      {"NotificationSample", {{"data_stream_identifier", STRING}, {"notification_type", INT32}}},
      {"Sample", sample},
      {"DataPacket", packet}};
  for (const auto& [topic, fields] : types) {
    UA_NodeId object = server.addObject(topic);
    for (const auto& [name, type] : fields) {
      // Every variable starts with an empty value of its own type, so that a first read already type-checks.
      UA_Variant initial;
      // UA_Variant_setScalar takes the UA_new value without copying, so clearing initial
      // afterwards frees it.
      UA_Variant_setScalar(&initial, UA_new(type), type);
      // Named topic + "." + field, for example "DataPacket.sample.data.blob".
      server.addVariable(object, topic + "." + name, initial);
      UA_Variant_clear(&initial);
    }
    UA_NodeId_clear(&object);
  }
}

// For "Slow", gives "ns=1;s=Broker,ns=1;s=Fault.Slow", a pair that can go into brokerUri's replace
// map.
std::string faultPair(const std::string& fault) { return "ns=1;s=Broker,ns=1;s=Fault." + fault; }

// Each pair itself contains a comma, so the text after '#' holds 50 comma-separated node ids for
// the 25 methods.
std::string brokerUri(std::uint16_t port, const std::map<int, std::string>& replace) {
  std::string uri = "opcua.rr://127.0.0.1:" + std::to_string(port) + "#";
  // Only indices 0–24 are read, so entries of replace outside that range never appear.
  for (int index = 0; index < 25; ++index) {
    if (index) uri += ",";
    auto it = replace.find(index);
    // With replace {3: faultPair("Bad")}, position 3 names Fault.Bad and every other position n
    // names ns=1;i=100+n.
    uri += it != replace.end() ? it->second : "ns=1;s=Broker,ns=1;i=" + std::to_string(100 + index);
  }
  return uri;
}

std::string viewerUri(std::uint16_t port) {
  // A single (object, method) pair naming the Viewer object and its HandleRemoteCommand method.
  return "opcua.rr://127.0.0.1:" + std::to_string(port) + "#ns=1;s=Viewer,ns=1;s=Viewer.HandleRemoteCommand";
}

}  // namespace test::opcua
