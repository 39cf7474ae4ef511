/*
 * Declares the asynchronous and synchronous OPC UA implementations of the DataBrokerRegistration
 * interface. The asynchronous class takes its calling machinery from OpcUaClientRrEntity and
 * returns a boost::future for each operation. The synchronous class derives from
 * OpcUaSyncClientBase and holds an asynchronous instance, to which it forwards every operation and
 * its connection calls. Both declare the same 25 operations in the same order.
 */
#pragma once
// The clients of DataBrokerRegistration over OPC UA: every operation is one OPC UA Call of the (object,
// method) pair of its index in the client URI's fragment.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/rr/OpcUaClientRrEntity.h>
#include <zan/qor/rr/OpcUaSyncClientBase.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

namespace generated::zan::opcua {
// Declaring the explicit specialization here lets any file that includes this header use the
// definition in the .cpp instead of instantiating the primary template.
template <>
int RrInterfaceTraits<::zan::vyx::datatransfer::DataBrokerRegistrationAsync>::methodCount();
}

namespace generated::opcua::zan::vyx::datatransfer {

namespace dt = ::zan::vyx::datatransfer;
using S = const std::string&;

// Each operation returns a future. Its position in this list matches the index it passes to
// callWith, from 0 for UpdateHeartbeat to 24 for GetConnectedBrokers.
class DataBrokerRegistrationAsyncImpl
    : public virtual dt::DataBrokerRegistrationAsync,
      public virtual ::zan::qor::rr::OpcUaClientRrEntity<dt::DataBrokerRegistrationAsync> {
 public:
  DataBrokerRegistrationAsyncImpl(const network::uri& uri, const ::zan::qor::rr::qos::QosList& qos,
                                  const ::zan::qor::Qor::Properties& properties,
                                  const std::shared_ptr<::zan::qor::OpcUaQor>& qor);
  ~DataBrokerRegistrationAsyncImpl() override;

  // The three operations returning future<void> (UpdateHeartbeat, PublishData and
  // UpdateStatistics) read nothing from the reply.
  boost::future<void> UpdateHeartbeat(S client_id) override;
  boost::future<std::int32_t> RegisterPublisher(S data_stream_identifier, std::int32_t latency, std::int32_t deadline,
                                                std::int32_t max_data_sample_size, std::int32_t number_of_samples,
                                                bool compute_checksum, S publishing_uri) override;
  boost::future<std::int32_t> UnregisterPublisher(S data_stream_identifier) override;
  boost::future<void> PublishData(S data_stream_identifier) override;
  // RegisterSubscriber and RegisterRemoteSubscriber take similar arguments in different orders.
  // Since several of them are strings of the same type, the compiler cannot catch a swapped
  // argument, so callers must follow each signature exactly.
  boost::future<std::int32_t> RegisterSubscriber(S subscriber_uuid, S data_stream_identifier, S remote_broker_uri,
                                                 std::int32_t latency, std::int32_t deadline) override;
  boost::future<std::int32_t> RegisterRemoteSubscriber(S broker_uri, S subscriber_uuid, S data_stream_identifier,
                                                       std::int32_t latency, std::int32_t deadline) override;
  boost::future<std::int32_t> UnregisterSubscriber(S data_stream_identifier, S subscriber_uuid) override;
  boost::future<std::int32_t> get_max_data_sample_size(S data_stream_identifier) override;
  boost::future<std::int32_t> get_number_of_samples(S data_stream_identifier) override;
  boost::future<std::string> get_publishing_uri(S data_stream_identifier) override;
  boost::future<std::int32_t> get_notification_port(S data_stream_identifier) override;
  boost::future<std::vector<std::string>> get_statistics(S data_stream_identifier) override;
  boost::future<std::int32_t> get_heartbeat_interval() override;
  boost::future<std::int32_t> get_heartbeat_timeout() override;
  boost::future<bool> get_compute_checksum(S data_stream_identifier) override;
  boost::future<std::string> get_shm_id(S data_stream_identifier) override;
  boost::future<std::string> get_shm_full_path(S data_stream_identifier) override;
  boost::future<std::string> get_broker_uri() override;
  boost::future<bool> CheckPubRegistrationPermitted(S data_stream_identifier) override;
  boost::future<bool> CheckPublisherExists(S data_stream_identifier) override;
  boost::future<bool> CheckRemotePublisherExists(S remote_broker_uri, S data_stream_identifier) override;
  boost::future<void> UpdateStatistics(S data_stream_identifier, std::int32_t sample_length,
                                       std::uint64_t timestamp) override;
  boost::future<std::int32_t> GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) override;
  boost::future<std::vector<std::string>> GetRegisteredStreams() override;
  boost::future<std::vector<std::string>> GetConnectedBrokers() override;
};

// Offers the same 25 operations with plain return values, each implemented by calling async_ and
// unpacking its future. It also overrides asyncConnect and registerConnectionListener, which both
// go to async_.
class DataBrokerRegistrationSyncImpl : public virtual dt::DataBrokerRegistrationSync,
                                       public virtual ::zan::qor::rr::OpcUaSyncClientBase {
 public:
  // Takes the same four arguments as the asynchronous client and passes all of them on to async_.
  DataBrokerRegistrationSyncImpl(const network::uri& uri, const ::zan::qor::rr::qos::QosList& qos,
                                 const ::zan::qor::Qor::Properties& properties,
                                 const std::shared_ptr<::zan::qor::OpcUaQor>& qor);
  ~DataBrokerRegistrationSyncImpl() override;

  void UpdateHeartbeat(S client_id) override;
  std::int32_t RegisterPublisher(S data_stream_identifier, std::int32_t latency, std::int32_t deadline,
                                 std::int32_t max_data_sample_size, std::int32_t number_of_samples,
                                 bool compute_checksum, S publishing_uri) override;
  std::int32_t UnregisterPublisher(S data_stream_identifier) override;
  void PublishData(S data_stream_identifier) override;
  std::int32_t RegisterSubscriber(S subscriber_uuid, S data_stream_identifier, S remote_broker_uri,
                                  std::int32_t latency, std::int32_t deadline) override;
  std::int32_t RegisterRemoteSubscriber(S broker_uri, S subscriber_uuid, S data_stream_identifier,
                                        std::int32_t latency, std::int32_t deadline) override;
  std::int32_t UnregisterSubscriber(S data_stream_identifier, S subscriber_uuid) override;
  std::int32_t get_max_data_sample_size(S data_stream_identifier) override;
  std::int32_t get_number_of_samples(S data_stream_identifier) override;
  std::string get_publishing_uri(S data_stream_identifier) override;
  std::int32_t get_notification_port(S data_stream_identifier) override;
  std::vector<std::string> get_statistics(S data_stream_identifier) override;
  std::int32_t get_heartbeat_interval() override;
  std::int32_t get_heartbeat_timeout() override;
  bool get_compute_checksum(S data_stream_identifier) override;
  std::string get_shm_id(S data_stream_identifier) override;
  std::string get_shm_full_path(S data_stream_identifier) override;
  std::string get_broker_uri() override;
  bool CheckPubRegistrationPermitted(S data_stream_identifier) override;
  bool CheckPublisherExists(S data_stream_identifier) override;
  bool CheckRemotePublisherExists(S remote_broker_uri, S data_stream_identifier) override;
  void UpdateStatistics(S data_stream_identifier, std::int32_t sample_length, std::uint64_t timestamp) override;
  std::int32_t GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) override;
  std::vector<std::string> GetRegisteredStreams() override;
  std::vector<std::string> GetConnectedBrokers() override;

  // These are the only overrides that are not operations. Both forward to async_, so connecting
  // this object connects its embedded asynchronous client.
  boost::future<void> asyncConnect() override;
  ::zan::qor::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

 private:
  // Held by value and constructed after the OpcUaSyncClientBase base, so it lives exactly as long
  // as this object.
  DataBrokerRegistrationAsyncImpl async_;
};

}  // namespace generated::opcua::zan::vyx::datatransfer
