/*
 * Implements both clients of DataBrokerRegistration over OPC UA. The asynchronous client turns
 * each of its 25 operations into one callWith, which gets a fixed index from 0 to 24, a converter
 * that reads the reply variant into the C++ result type, and the operation's arguments in
 * parameter order. The synchronous client owns an asynchronous client and forwards every operation
 * to it. It passes each returned future to unpackAsync, and its connection handling is that of the
 * embedded asynchronous client. Two exported C-linkage functions create either client with new and
 * hand ownership of the pointer to the caller.
 */
#include "DataBrokerRegistrationOpcUa.h"

#include <zan/qor/icd/opcua/Convert.h>

namespace generated::zan::opcua {
// Reports how many operation indices this client uses. The 25 matches the indices 0 through 24
// passed to callWith below, so adding or removing an operation means changing this count as well.
template <>
__attribute__((visibility("default"))) int
RrInterfaceTraits<::zan::vyx::datatransfer::DataBrokerRegistrationAsync>::methodCount() {
  return 25;
}
}  // namespace generated::zan::opcua

namespace generated::opcua::zan::vyx::datatransfer {

namespace convert = ::zan::qor::icd::opcua;
using I32 = std::int32_t;
using Strings = std::vector<std::string>;

namespace {

// Stringizes the operation name into one literal label. For example, VYX_RESULT_PATH(get_shm_id)
// yields "DataBrokerRegistration::get_shm_id (return value)", which the converters hand to the
// convert reader as the path of the value they read.
#define VYX_RESULT_PATH(op) "DataBrokerRegistration::" #op " (return value)"

// A converter reads the single reply variant of a call into the operation's C++ result type. R is
// void for operations that return nothing.
template <class R>
using Converter = std::function<R(const UA_Variant&)>;

// Used for the three operations with a void result (indices 0, 3 and 21). The reply variant is
// ignored, so nothing is read from it.
Converter<void> none() {
  return [](const UA_Variant&) {};
}
// These lambdas capture only the path pointer. Every call site shown passes a VYX_RESULT_PATH
// string literal, so the pointer stays valid for as long as the returned lambda lives.
Converter<I32> int32(const char* path) {
  return [path](const UA_Variant& v) { return convert::readInt32(path, v); };
}
Converter<bool> boolean(const char* path) {
  return [path](const UA_Variant& v) { return convert::readBoolean(path, v); };
}
Converter<std::string> string(const char* path) {
  return [path](const UA_Variant& v) { return convert::readString(path, v); };
}
// Used for the three operations that return a list of strings: get_statistics,
// GetRegisteredStreams and GetConnectedBrokers.
Converter<Strings> strings(const char* path) {
  return [path](const UA_Variant& v) { return convert::readStringList(path, v); };
}

}  // namespace

// The asynchronous client keeps no state of its own. The URI, QoS list, properties and Qor all go
// to the OpcUaClientRrEntity base.
DataBrokerRegistrationAsyncImpl::DataBrokerRegistrationAsyncImpl(const network::uri& uri,
                                                                 const ::zan::qor::rr::qos::QosList& qos,
                                                                 const ::zan::qor::Qor::Properties& properties,
                                                                 const std::shared_ptr<::zan::qor::OpcUaQor>& qor)
    : ::zan::qor::rr::OpcUaClientRrEntity<dt::DataBrokerRegistrationAsync>(uri, qos, properties, qor) {}

DataBrokerRegistrationAsyncImpl::~DataBrokerRegistrationAsyncImpl() = default;

using Async = DataBrokerRegistrationAsyncImpl;

// Index 0. The reply carries no value, so the future only reports completion.
boost::future<void> Async::UpdateHeartbeat(S client_id) { return callWith(0, none(), client_id); }
// Index 1. The seven arguments go out in parameter order, and the reply is read as a 32-bit
// integer. Reordering the arguments here changes what the broker receives at each position.
boost::future<I32> Async::RegisterPublisher(S data_stream_identifier, I32 latency, I32 deadline,
                                            I32 max_data_sample_size, I32 number_of_samples, bool compute_checksum,
                                            S publishing_uri) {
  return callWith(1, int32(VYX_RESULT_PATH(RegisterPublisher)), data_stream_identifier, latency, deadline,
                  max_data_sample_size, number_of_samples, compute_checksum, publishing_uri);
}
boost::future<I32> Async::UnregisterPublisher(S data_stream_identifier) {
  return callWith(2, int32(VYX_RESULT_PATH(UnregisterPublisher)), data_stream_identifier);
}
// Index 3, another void operation, whose reply variant is dropped by none().
boost::future<void> Async::PublishData(S data_stream_identifier) {
  return callWith(3, none(), data_stream_identifier);
}
// Index 4. This operation starts with subscriber_uuid and then data_stream_identifier, whereas
// RegisterRemoteSubscriber (index 5) puts broker_uri first. Each method passes its own parameters
// through unchanged.
boost::future<I32> Async::RegisterSubscriber(S subscriber_uuid, S data_stream_identifier, S remote_broker_uri,
                                             I32 latency, I32 deadline) {
  return callWith(4, int32(VYX_RESULT_PATH(RegisterSubscriber)), subscriber_uuid, data_stream_identifier,
                  remote_broker_uri, latency, deadline);
}
boost::future<I32> Async::RegisterRemoteSubscriber(S broker_uri, S subscriber_uuid, S data_stream_identifier,
                                                   I32 latency, I32 deadline) {
  return callWith(5, int32(VYX_RESULT_PATH(RegisterRemoteSubscriber)), broker_uri, subscriber_uuid,
                  data_stream_identifier, latency, deadline);
}
// Index 6 sends data_stream_identifier before subscriber_uuid, which is the reverse of
// RegisterSubscriber.
boost::future<I32> Async::UnregisterSubscriber(S data_stream_identifier, S subscriber_uuid) {
  return callWith(6, int32(VYX_RESULT_PATH(UnregisterSubscriber)), data_stream_identifier, subscriber_uuid);
}
// Indices 7 to 17 are getters. Those without a stream identifier (12, 13 and 17) send no arguments
// at all.
boost::future<I32> Async::get_max_data_sample_size(S data_stream_identifier) {
  return callWith(7, int32(VYX_RESULT_PATH(get_max_data_sample_size)), data_stream_identifier);
}
boost::future<I32> Async::get_number_of_samples(S data_stream_identifier) {
  return callWith(8, int32(VYX_RESULT_PATH(get_number_of_samples)), data_stream_identifier);
}
boost::future<std::string> Async::get_publishing_uri(S data_stream_identifier) {
  return callWith(9, string(VYX_RESULT_PATH(get_publishing_uri)), data_stream_identifier);
}
boost::future<I32> Async::get_notification_port(S data_stream_identifier) {
  return callWith(10, int32(VYX_RESULT_PATH(get_notification_port)), data_stream_identifier);
}
boost::future<Strings> Async::get_statistics(S data_stream_identifier) {
  return callWith(11, strings(VYX_RESULT_PATH(get_statistics)), data_stream_identifier);
}
boost::future<I32> Async::get_heartbeat_interval() { return callWith(12, int32(VYX_RESULT_PATH(get_heartbeat_interval))); }
boost::future<I32> Async::get_heartbeat_timeout() { return callWith(13, int32(VYX_RESULT_PATH(get_heartbeat_timeout))); }
boost::future<bool> Async::get_compute_checksum(S data_stream_identifier) {
  return callWith(14, boolean(VYX_RESULT_PATH(get_compute_checksum)), data_stream_identifier);
}
boost::future<std::string> Async::get_shm_id(S data_stream_identifier) {
  return callWith(15, string(VYX_RESULT_PATH(get_shm_id)), data_stream_identifier);
}
boost::future<std::string> Async::get_shm_full_path(S data_stream_identifier) {
  return callWith(16, string(VYX_RESULT_PATH(get_shm_full_path)), data_stream_identifier);
}
boost::future<std::string> Async::get_broker_uri() { return callWith(17, string(VYX_RESULT_PATH(get_broker_uri))); }
boost::future<bool> Async::CheckPubRegistrationPermitted(S data_stream_identifier) {
  return callWith(18, boolean(VYX_RESULT_PATH(CheckPubRegistrationPermitted)), data_stream_identifier);
}
boost::future<bool> Async::CheckPublisherExists(S data_stream_identifier) {
  return callWith(19, boolean(VYX_RESULT_PATH(CheckPublisherExists)), data_stream_identifier);
}
boost::future<bool> Async::CheckRemotePublisherExists(S remote_broker_uri, S data_stream_identifier) {
  return callWith(20, boolean(VYX_RESULT_PATH(CheckRemotePublisherExists)), remote_broker_uri, data_stream_identifier);
}
// Index 21. The timestamp travels as an unsigned 64-bit value next to the 32-bit sample_length,
// and nothing is read back.
boost::future<void> Async::UpdateStatistics(S data_stream_identifier, I32 sample_length, std::uint64_t timestamp) {
  return callWith(21, none(), data_stream_identifier, sample_length, timestamp);
}
// Index 22 is the only operation whose sole argument is an integer.
boost::future<I32> Async::GetMaxPossibleBufferSize(I32 max_data_sample_size) {
  return callWith(22, int32(VYX_RESULT_PATH(GetMaxPossibleBufferSize)), max_data_sample_size);
}
// Indices 23 and 24 take no arguments and read the reply as a string list. Index 24 is the
// highest, one below methodCount's 25.
boost::future<Strings> Async::GetRegisteredStreams() { return callWith(23, strings(VYX_RESULT_PATH(GetRegisteredStreams))); }
boost::future<Strings> Async::GetConnectedBrokers() { return callWith(24, strings(VYX_RESULT_PATH(GetConnectedBrokers))); }

// The OpcUaSyncClientBase base is built first, from the Qor and the reply time that replyTimeOf
// takes from the QoS list. Then async_ is constructed from all four arguments.
DataBrokerRegistrationSyncImpl::DataBrokerRegistrationSyncImpl(const network::uri& uri,
                                                               const ::zan::qor::rr::qos::QosList& qos,
                                                               const ::zan::qor::Qor::Properties& properties,
                                                               const std::shared_ptr<::zan::qor::OpcUaQor>& qor)
    : ::zan::qor::rr::OpcUaSyncClientBase(qor, replyTimeOf(qos)), async_(uri, qos, properties, qor) {}

DataBrokerRegistrationSyncImpl::~DataBrokerRegistrationSyncImpl() = default;

using Sync = DataBrokerRegistrationSyncImpl;

// Every synchronous operation calls the asynchronous one with identical arguments and returns what
// unpackAsync yields for the future. For void operations such as this one, only the unpackAsync
// call remains.
void Sync::UpdateHeartbeat(S client_id) { unpackAsync(async_.UpdateHeartbeat(client_id)); }
I32 Sync::RegisterPublisher(S data_stream_identifier, I32 latency, I32 deadline, I32 max_data_sample_size,
                            I32 number_of_samples, bool compute_checksum, S publishing_uri) {
  return unpackAsync(async_.RegisterPublisher(data_stream_identifier, latency, deadline, max_data_sample_size,
                                              number_of_samples, compute_checksum, publishing_uri));
}
I32 Sync::UnregisterPublisher(S data_stream_identifier) {
  return unpackAsync(async_.UnregisterPublisher(data_stream_identifier));
}
void Sync::PublishData(S data_stream_identifier) { unpackAsync(async_.PublishData(data_stream_identifier)); }
I32 Sync::RegisterSubscriber(S subscriber_uuid, S data_stream_identifier, S remote_broker_uri, I32 latency,
                             I32 deadline) {
  return unpackAsync(
      async_.RegisterSubscriber(subscriber_uuid, data_stream_identifier, remote_broker_uri, latency, deadline));
}
I32 Sync::RegisterRemoteSubscriber(S broker_uri, S subscriber_uuid, S data_stream_identifier, I32 latency,
                                   I32 deadline) {
  return unpackAsync(
      async_.RegisterRemoteSubscriber(broker_uri, subscriber_uuid, data_stream_identifier, latency, deadline));
}
I32 Sync::UnregisterSubscriber(S data_stream_identifier, S subscriber_uuid) {
  return unpackAsync(async_.UnregisterSubscriber(data_stream_identifier, subscriber_uuid));
}
I32 Sync::get_max_data_sample_size(S data_stream_identifier) {
  return unpackAsync(async_.get_max_data_sample_size(data_stream_identifier));
}
I32 Sync::get_number_of_samples(S data_stream_identifier) {
  return unpackAsync(async_.get_number_of_samples(data_stream_identifier));
}
std::string Sync::get_publishing_uri(S data_stream_identifier) {
  return unpackAsync(async_.get_publishing_uri(data_stream_identifier));
}
I32 Sync::get_notification_port(S data_stream_identifier) {
  return unpackAsync(async_.get_notification_port(data_stream_identifier));
}
Strings Sync::get_statistics(S data_stream_identifier) {
  return unpackAsync(async_.get_statistics(data_stream_identifier));
}
I32 Sync::get_heartbeat_interval() { return unpackAsync(async_.get_heartbeat_interval()); }
I32 Sync::get_heartbeat_timeout() { return unpackAsync(async_.get_heartbeat_timeout()); }
bool Sync::get_compute_checksum(S data_stream_identifier) {
  return unpackAsync(async_.get_compute_checksum(data_stream_identifier));
}
std::string Sync::get_shm_id(S data_stream_identifier) { return unpackAsync(async_.get_shm_id(data_stream_identifier)); }
std::string Sync::get_shm_full_path(S data_stream_identifier) {
  return unpackAsync(async_.get_shm_full_path(data_stream_identifier));
}
std::string Sync::get_broker_uri() { return unpackAsync(async_.get_broker_uri()); }
bool Sync::CheckPubRegistrationPermitted(S data_stream_identifier) {
  return unpackAsync(async_.CheckPubRegistrationPermitted(data_stream_identifier));
}
bool Sync::CheckPublisherExists(S data_stream_identifier) {
  return unpackAsync(async_.CheckPublisherExists(data_stream_identifier));
}
bool Sync::CheckRemotePublisherExists(S remote_broker_uri, S data_stream_identifier) {
  return unpackAsync(async_.CheckRemotePublisherExists(remote_broker_uri, data_stream_identifier));
}
// As with the other void operations, unpackAsync's result is unused, but the future still goes
// through unpackAsync instead of being dropped.
void Sync::UpdateStatistics(S data_stream_identifier, I32 sample_length, std::uint64_t timestamp) {
  unpackAsync(async_.UpdateStatistics(data_stream_identifier, sample_length, timestamp));
}
I32 Sync::GetMaxPossibleBufferSize(I32 max_data_sample_size) {
  return unpackAsync(async_.GetMaxPossibleBufferSize(max_data_sample_size));
}
Strings Sync::GetRegisteredStreams() { return unpackAsync(async_.GetRegisteredStreams()); }
Strings Sync::GetConnectedBrokers() { return unpackAsync(async_.GetConnectedBrokers()); }

// Connecting and connection listeners are delegated to async_. The synchronous client has no
// connection of its own, so a listener registered here observes the embedded asynchronous client.
boost::future<void> Sync::asyncConnect() { return async_.asyncConnect(); }
::zan::qor::rr::ListenerRegistration Sync::registerConnectionListener(std::function<void(bool)> listener) {
  return async_.registerConnectionListener(std::move(listener));
}

}  // namespace generated::opcua::zan::vyx::datatransfer

namespace {
namespace impl = generated::opcua::zan::vyx::datatransfer;
namespace dt = zan::vyx::datatransfer;
}  // namespace

// Uses C linkage and default visibility so the function can be found by this unmangled name at run
// time. The object is created with new, and the caller owns the returned pointer.
extern "C" __attribute__((visibility("default"))) dt::DataBrokerRegistrationAsync*
generated_opcua_Client_zan_vyx_datatransfer_DataBrokerRegistrationAsync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const zan::qor::Qor::Properties& properties,
    const std::shared_ptr<zan::qor::OpcUaQor>& qor) {
  return new impl::DataBrokerRegistrationAsyncImpl(uri, qos, properties, qor);
}

// Same contract for the synchronous client, which in turn builds its own embedded asynchronous
// client from these arguments.
extern "C" __attribute__((visibility("default"))) dt::DataBrokerRegistrationSync*
generated_opcua_Client_zan_vyx_datatransfer_DataBrokerRegistrationSync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const zan::qor::Qor::Properties& properties,
    const std::shared_ptr<zan::qor::OpcUaQor>& qor) {
  return new impl::DataBrokerRegistrationSyncImpl(uri, qos, properties, qor);
}
