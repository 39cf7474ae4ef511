/*
 * Produces the XML service description of the data-transfer interface from a static table of
 * operations, their return types and their arguments. buildDescription walks the table in order
 * and wraps the method elements in fixed package and interface elements. serviceDescription builds
 * the text once and returns copies of it. The async interface returns the same text, and
 * InterfaceTest checks the order and the tag balance.
 */
#include "zan/vyx/datatransfer/DataBrokerRegistration.h"

#include <initializer_list>

namespace zan::vyx::datatransfer {
namespace {

// One argument as it appears in the XML: the name and a type word such as "string", "int32",
// "uint64" or "boolean".
struct Argument {
    const char* name;
    const char* type;
};

// One operation; returnsList marks the operations that return a list of strings, which gain an
// arrayDimensions attribute.
struct Method {
    const char* name;
    const char* returnType;
    bool returnsList;
    std::initializer_list<Argument> arguments;
};

// The stream-identifier argument shared by most operations, so it is spelled the same everywhere
// it appears.
constexpr Argument stream{"data_stream_identifier", "string"};

// The operations in interface order.
const std::initializer_list<Method> methods = {
    {"UpdateHeartbeat", "void", false, {{"client_id", "string"}}},
    {"RegisterPublisher", "int32", false,
     {stream, {"latency", "int32"}, {"deadline", "int32"}, {"max_data_sample_size", "int32"},
      {"number_of_samples", "int32"}, {"compute_checksum", "boolean"}, {"publishing_uri", "string"}}},
    {"UnregisterPublisher", "int32", false, {stream}},
    {"PublishData", "void", false, {stream}},
    {"RegisterSubscriber", "int32", false,
     {{"subscriber_uuid", "string"}, stream, {"remote_broker_uri", "string"}, {"latency", "int32"},
      {"deadline", "int32"}}},
    {"RegisterRemoteSubscriber", "int32", false,
     {{"broker_uri", "string"}, {"subscriber_uuid", "string"}, stream, {"latency", "int32"}, {"deadline", "int32"}}},
    {"UnregisterSubscriber", "int32", false, {stream, {"subscriber_uuid", "string"}}},
    {"get_max_data_sample_size", "int32", false, {stream}},
    {"get_number_of_samples", "int32", false, {stream}},
    {"get_publishing_uri", "string", false, {stream}},
    {"get_notification_port", "int32", false, {stream}},
    {"get_statistics", "string", true, {stream}},
    {"get_heartbeat_interval", "int32", false, {}},
    {"get_heartbeat_timeout", "int32", false, {}},
    {"get_compute_checksum", "boolean", false, {stream}},
    {"get_shm_id", "string", false, {stream}},
    {"get_shm_full_path", "string", false, {stream}},
    {"get_broker_uri", "string", false, {}},
    {"CheckPubRegistrationPermitted", "boolean", false, {stream}},
    {"CheckPublisherExists", "boolean", false, {stream}},
    {"CheckRemotePublisherExists", "boolean", false, {{"remote_broker_uri", "string"}, stream}},
    {"UpdateStatistics", "void", false, {stream, {"sample_length", "int32"}, {"timestamp", "uint64"}}},
    {"GetMaxPossibleBufferSize", "int32", false, {{"max_data_sample_size", "int32"}}},
    {"GetRegisteredStreams", "string", true, {}},
    {"GetConnectedBrokers", "string", true, {}},
};

// Each method becomes one element; for example PublishData gives `<method name="PublishData"
// returnType="void">`, then one argument element with its closing tag, then `</method>`, all
// ending in '\n' only.
std::string buildDescription() {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!--\n"
        "vyxdatatransfericd.xml\n"
        "Definition of the data-transfer interface between data brokers, their publishers and subscribers, "
        "and other brokers.\n"
        "-->\n"
        "<types>\n"
        "<package name=\"zan\">\n"
        "<package name=\"vyx\">\n"
        "<package name=\"datatransfer\">\n"
        "<interface name=\"DataBrokerRegistration\">\n";
    // Table order decides the order in the XML, which PyPeer's call list and InterfaceTest's
    // expected list both follow.
    for (const auto& method : methods) {
        // Only get_statistics, GetRegisteredStreams and GetConnectedBrokers have returnsList set,
        // so only those three carry arrayDimensions="(1)".
        text += std::string("<method name=\"") + method.name + "\" returnType=\"" + method.returnType + "\"" +
                (method.returnsList ? " arrayDimensions=\"(1)\"" : "") + ">\n";
        for (const auto& argument : method.arguments) {
            // Names and types are pasted in without escaping, so table entries must not contain
            // quotes, '<' or '&'.
            text += std::string("<argument name=\"") + argument.name + "\" type=\"" + argument.type + "\">\n";
            text += "</argument>\n";
        }
        text += "</method>\n";
    }
    text +=
        "</interface>\n"
        "</package>\n"
        "</package>\n"
        "</package>\n"
        "</types>\n";
    return text;
}

}  // namespace

std::string DataBrokerRegistration::serviceDescription() {
    // The function-local static is built once, even under concurrent first calls, and each call
    // then returns a copy.
    static const std::string description = buildDescription();
    return description;
}

// Shares the synchronous interface's text, so both interfaces always describe the same operations.
std::string AsyncDataBrokerRegistration::serviceDescription() { return DataBrokerRegistration::serviceDescription(); }

}  // namespace zan::vyx::datatransfer
