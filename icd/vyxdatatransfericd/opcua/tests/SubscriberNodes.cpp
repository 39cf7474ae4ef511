/*
 * Adds the nodes the subscriber tests need to a test server and runs text commands on the server
 * thread. ServerCommands::run queues a pointer to a stack Command under commandMutex and blocks on
 * its future; runCommands, registered through TestServer::every, drains that queue on the server
 * thread, hands each line to stamp or add and sets the promise with the answer. The data-source
 * nodes keep their values in the global heldValues, whose elements are the node contexts that
 * readWithoutSourceTime and writeHeld use. The queue and heldValues are file-wide state shared by
 * every server built in the process.
 */
#include "SubscriberNodes.h"

#include "PublisherNodes.h"

#include <future>
#include <mutex>
#include <deque>
#include <sstream>
#include <stdexcept>

namespace test::opcua {

namespace {

// A data-source variable's value, kept by the test server as long as the program runs.
struct Held {
  // The variant starts empty; the destructor frees whatever scalar was set into it later.
  Held() { UA_Variant_init(&value); }
  ~Held() { UA_Variant_clear(&value); }
  UA_Variant value;
};
// A deque, because emplace_back keeps earlier elements where they are, and the nodes' contexts
// point at them.
std::deque<Held> heldValues;

// Copies the held value into the answer and sets no source time stamp; hasValue is true only when
// the copy succeeded.
UA_StatusCode readWithoutSourceTime(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                                    const UA_NumericRange*, UA_DataValue* out) {
  auto* held = static_cast<Held*>(context);
  UA_StatusCode status = UA_Variant_copy(&held->value, &out->value);
  out->hasValue = status == UA_STATUSCODE_GOOD;
  return status;
}

// Refuses writes without a value or of a type other than the held one; the new value is copied
// before the old is cleared, so a failed copy leaves the old value in place.
UA_StatusCode writeHeld(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NumericRange*,
                        const UA_DataValue* in) {
  auto* held = static_cast<Held*>(context);
  if (!in->hasValue || in->value.type != held->value.type) return UA_STATUSCODE_BADTYPEMISMATCH;
  UA_Variant copy;
  UA_StatusCode status = UA_Variant_copy(&in->value, &copy);
  if (status != UA_STATUSCODE_GOOD) return status;
  UA_Variant_clear(&held->value);
  held->value = copy;
  return UA_STATUSCODE_GOOD;
}

// Each call appends a new Held whose scalar is a default value from UA_new of the given type; the
// Held owns it and frees it on destruction.
void addNoTimeNode(UA_Server* server, const std::string& name, const UA_DataType* type) {
  Held* value = &heldValues.emplace_back();
  UA_Variant_setScalar(&value->value, UA_new(type), type);
  UA_VariableAttributes attributes = UA_VariableAttributes_default;
  attributes.dataType = type->typeId;
  attributes.valueRank = UA_VALUERANK_SCALAR;
  attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
  attributes.userAccessLevel = attributes.accessLevel;
  // Reads and writes of the node go through the held value, passed to the node as its context.
  UA_DataSource source{&readWithoutSourceTime, &writeHeld};
  UA_Server_addDataSourceVariableNode(server, UA_NODEID_STRING(1, const_cast<char*>(name.c_str())),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, source, value,
                                      nullptr);
}

// Converts Unix seconds to UA_DateTime ticks of 100 ns from the UA epoch: 1.5 s becomes the Unix
// epoch plus 15,000,000 ticks.
UA_DateTime ticksOf(double seconds) {
  return UA_DATETIME_UNIX_EPOCH + static_cast<UA_DateTime>(seconds * UA_DATETIME_SEC);
}

// stamp TOPIC SECONDS KEY, on the server thread.
std::string stamp(UA_Server* server, const std::string& topic, double seconds, const std::string& key) {
  auto nodes = topicNodes(topic);
  // topicNodes gives no nodes for a topic it does not know.
  if (nodes.empty()) return "error: no topic " + topic;
  // For Sample the key node is sample_id and holds an Int32 parsed from KEY; for other topics it
  // is the first node and holds KEY as a String.
  const std::string keyNode = topic == "Sample" ? "ns=1;s=Sample.sample_id" : nodes[0];
  for (const auto& text : nodes) {
    UA_NodeId id;
    UA_NodeId_parse(&id, UA_STRING(const_cast<char*>(text.c_str())));
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    if (text == keyNode) {
      if (topic == "Sample") {
        UA_Int32 k = std::stoi(key);
        status = UA_Variant_setScalarCopy(&value.value, &k, &UA_TYPES[UA_TYPES_INT32]);
      } else {
        UA_String k = UA_STRING(const_cast<char*>(key.c_str()));
        status = UA_Variant_setScalarCopy(&value.value, &k, &UA_TYPES[UA_TYPES_STRING]);
      }
    } else {
      // Every other node is rewritten with its current value, so that all nodes of the topic carry
      // the chosen source time.
      UA_Variant current;
      status = UA_Server_readValue(server, id, &current);
      value.value = current;
    }
    value.hasValue = true;
    value.hasSourceTimestamp = true;
    value.sourceTimestamp = ticksOf(seconds);
    // The write happens only when the value was obtained; the DataValue is cleared either way,
    // freeing the copied or read variant.
    if (status == UA_STATUSCODE_GOOD) status = UA_Server_writeDataValue(server, id, value);
    UA_DataValue_clear(&value);
    UA_NodeId_clear(&id);
    // The first failing node ends the command; the nodes before it are already rewritten.
    if (status != UA_STATUSCODE_GOOD) return "error: " + text + ": " + UA_StatusCode_name(status);
  }
  return "ok";
}

// add NAME TYPE, on the server thread: a node that did not exist before.
std::string add(UA_Server* server, const std::string& name, const std::string& type) {
  // Only String and Int32 are known; any other type name gives an error answer and adds nothing.
  const UA_DataType* dataType = type == "String" ? &UA_TYPES[UA_TYPES_STRING]
                                : type == "Int32" ? &UA_TYPES[UA_TYPES_INT32]
                                                  : nullptr;
  if (!dataType) return "error: no type " + type;
  void* initial = UA_new(dataType);
  UA_VariableAttributes attributes = UA_VariableAttributes_default;
  UA_Variant_setScalar(&attributes.value, initial, dataType);
  attributes.dataType = dataType->typeId;
  attributes.valueRank = UA_VALUERANK_SCALAR;
  attributes.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
  attributes.userAccessLevel = attributes.accessLevel;
  UA_StatusCode status = UA_Server_addVariableNode(
      server, UA_NODEID_STRING(1, const_cast<char*>(name.c_str())), UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(1, const_cast<char*>(name.c_str())),
      UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
  // The default initial value is deleted right after the call in every case.
  UA_delete(initial, dataType);
  return status == UA_STATUSCODE_GOOD ? "ok" : std::string("error: ") + UA_StatusCode_name(status);
}

// Lives on the stack of ServerCommands::run; the queue holds only its address, which stays valid
// because run blocks until the answer is set.
struct Command {
  std::string line;
  std::promise<std::string> answer;
};
std::mutex commandMutex;
std::deque<Command*> commands;

// Handles every queued command on each call and returns once the queue is empty; the lock is held
// only while popping, so new commands can be queued while one runs.
void runCommands(UA_Server* server) {
  for (;;) {
    Command* command = nullptr;
    {
      std::lock_guard lock(commandMutex);
      if (commands.empty()) return;
      command = commands.front();
      commands.pop_front();
    }
    std::istringstream in(command->line);
    std::string verb, topic, key;
    double seconds = 0;
    std::string answer = "error: unknown command";
    // "stamp Sample 12.5 1003" calls stamp; "add Late.x String" calls add, with topic and key
    // holding NAME and TYPE; a stamp line with missing fields, or any other verb, answers "error:
    // unknown command".
    if (in >> verb && verb == "stamp" && in >> topic >> seconds >> key) {
      answer = stamp(server, topic, seconds, key);
    } else if (verb == "add" && in >> topic >> key) {
      answer = add(server, topic, key);
    }
    command->answer.set_value(answer);
  }
}

}  // namespace

// Called once on a TestServer to add the NoTime pair and the Unreadable node.
void addSubscriberNodes(TestServer& server) {
  addNoTimeNode(server.server(), "NoTime.data_stream_identifier", &UA_TYPES[UA_TYPES_STRING]);
  addNoTimeNode(server.server(), "NoTime.notification_type", &UA_TYPES[UA_TYPES_INT32]);
  UA_VariableAttributes attributes = UA_VariableAttributes_default;
  UA_Int32 zero = 0;
  UA_Variant_setScalar(&attributes.value, &zero, &UA_TYPES[UA_TYPES_INT32]);
  attributes.dataType = UA_TYPES[UA_TYPES_INT32].typeId;
  // Only the write bit is set, so reads of this node are refused (the tests see BadNotReadable).
  attributes.accessLevel = UA_ACCESSLEVELMASK_WRITE;
  attributes.userAccessLevel = UA_ACCESSLEVELMASK_WRITE;
  UA_Server_addVariableNode(server.server(), UA_NODEID_STRING(1, const_cast<char*>("Unreadable")),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                            UA_QUALIFIEDNAME(1, const_cast<char*>("Unreadable")),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
}

// Registers runCommands with the server through every(1, ...), so queued commands are taken up on
// the server thread.
ServerCommands::ServerCommands(TestServer& server) : server_(server) { server_.every(1, &runCommands); }

std::string ServerCommands::run(const std::string& line) {
  Command command{line, {}};
  auto answer = command.answer.get_future();
  {
    std::lock_guard lock(commandMutex);
    commands.push_back(&command);
  }
  // Blocks until runCommands on the server thread has set the answer.
  return answer.get();
}

}  // namespace test::opcua
