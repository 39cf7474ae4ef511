/*
 * Defines the test server's extra publisher nodes and builds the node lists and URIs the publisher
 * tests use. addPublisherNodes adds three Int32-valued variables through addNode; only Hold gets a
 * write callback, which delays the server's answer. topicNodes names each topic field's node in
 * value order, and publisherUri joins those names into one opcua.ps URI.
 */
#include "PublisherNodes.h"

#include <chrono>
#include <string>
#include <thread>

namespace test::opcua {

namespace {

// Every node starts with an Int32 zero, even the BaseDataType one. Its string id in namespace 1 is
// the name itself, and the node sits under the Objects folder. valueRank ANY lets the node's
// declared data type alone decide which writes fit.
void addNode(UA_Server* server, const std::string& name, const UA_NodeId& dataType, UA_Byte accessLevel,
             UA_ValueCallback* callback) {
  UA_VariableAttributes attributes = UA_VariableAttributes_default;
  UA_Int32 zero = 0;
  UA_Variant_setScalar(&attributes.value, &zero, &UA_TYPES[UA_TYPES_INT32]);
  attributes.dataType = dataType;
  attributes.valueRank = UA_VALUERANK_ANY;
  attributes.accessLevel = accessLevel;
  attributes.userAccessLevel = accessLevel;
  attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name.c_str()));
  UA_NodeId id = UA_NODEID_STRING(1, const_cast<char*>(name.c_str()));
  UA_Server_addVariableNode(server, id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                            UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
  // Only Hold passes a callback, so only its writes run custom code on the server.
  if (callback) UA_Server_setVariableNode_valueCallback(server, id, *callback);
}

// As the onWrite hook, this runs inside the server's handling of the Write, so the answer to a
// write naming Hold comes only after HOLD_MS.
void holdAnswer(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NumericRange*,
                const UA_DataValue*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(HOLD_MS));
}

}  // namespace

void addPublisherNodes(TestServer& server) {
  const UA_Byte readWrite = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
  addNode(server.server(), "ReadOnly", UA_TYPES[UA_TYPES_INT32].typeId, UA_ACCESSLEVELMASK_READ, nullptr);
  addNode(server.server(), "Any", UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE), readWrite, nullptr);
  // The first member (onRead) is null and the second (onWrite) is holdAnswer; the server keeps its
  // own copy, so a local struct is enough.
  UA_ValueCallback hold{nullptr, &holdAnswer};
  addNode(server.server(), "Hold", UA_TYPES[UA_TYPES_INT32].typeId, readWrite, &hold);
}

// An unknown topic gives an empty list. DataPacket gives 5 own fields and then the 8 Sample fields
// under "sample.", 13 nodes in all, the last being ns=1;s=DataPacket.sample.data.blob.
std::vector<std::string> topicNodes(const std::string& topic) {
  const std::vector<std::string> sample = {"topic_id",    "meta_data_length", "meta_data.mimeType",
                                           "meta_data.blob", "sample_id",     "data_length",
                                           "data.mimeType",  "data.blob"};
  std::vector<std::string> fields;
  if (topic == "NotificationSample") fields = {"data_stream_identifier", "notification_type"};
  if (topic == "Sample") fields = sample;
  if (topic == "DataPacket") {
    fields = {"data_stream_identifier", "notification_type", "sample_length", "writer_index", "timestamp"};
    for (const auto& f : sample) fields.push_back("sample." + f);
  }
  std::vector<std::string> nodes;
  for (const auto& f : fields) nodes.push_back("ns=1;s=" + topic + "." + f);
  return nodes;
}

std::string publisherUri(std::uint16_t port, const std::vector<std::string>& nodes) {
  std::string uri = "opcua.ps://127.0.0.1:" + std::to_string(port) + "#";
  for (std::size_t i = 0; i < nodes.size(); ++i) uri += (i ? "," : "") + nodes[i];
  return uri;
}

}  // namespace test::opcua
