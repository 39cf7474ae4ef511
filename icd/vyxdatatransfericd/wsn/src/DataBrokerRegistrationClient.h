/*
 * Declares the two client classes for the data-broker registration interface and the helper that
 * turns a reply header into an exception. The asynchronous class inherits its connection handling
 * and sending from ClientFront and adds one future-returning method per operation, all built on a
 * private call template. The synchronous class owns an asynchronous instance and a reply time, and
 * each of its methods blocks on that instance's future through a private wait template. Every
 * string parameter is taken as S, a const reference to std::string.
 */
#pragma once
// Clients of the data-transfer interface on the wsn flavour: the asynchronous one rests on the generic
// client front; the synchronous one waits for the asynchronous one's future within the reply time.
// Both may be used by several threads at once.
//
// The synchronous client converts each reply on the thread that receives it instead of handing it to the
// executor thread: nobody attaches continuations to its futures, and the hand-over would cost every call
// one more thread wake-up (a publisher makes two such calls per sample).

#include "DataBrokerRegistrationWire.h"

#include <zan/qor/rr/ClientAsyncImpl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zan::vyx::datatransfer::wsn {

using S = const std::string&;
using ClientFront = zan::qor::rr::ClientAsyncImpl<DataBrokerRegistrationAsync, pb::Request, pb::Reply>;

/// Raises the exception a reply header with a completion code other than 0 stands for.
void checkReplyHeader(const zan::qor::wsn::rr::ReplyHeader& header);

// Implements the asynchronous interface on top of ClientFront. Each override fills its operation's
// request field and returns a future that is settled from the reply.
class DataBrokerRegistrationAsyncImpl : public virtual ClientFront, public virtual DataBrokerRegistrationAsync {
public:
    // convertOnReplyThread defaults to false, so clients built directly convert replies on the
    // front's continuation executor; the synchronous client passes true.
    DataBrokerRegistrationAsyncImpl(const network::uri& uri, const zan::qor::rr::qos::QosList& qos,
                                    const zan::qor::Qor::Properties& properties,
                                    const std::shared_ptr<zan::qor::WsnQor>& qor,
                                    bool convertOnReplyThread = false);
    ~DataBrokerRegistrationAsyncImpl() override;

    // A void future completes with no value once the reply has a success header and the
    // operation's field; otherwise it holds the reply's exception.
    boost::future<void> UpdateHeartbeat(S client_id) override;
    boost::future<std::int32_t> RegisterPublisher(S data_stream_identifier, std::int32_t latency,
                                                  std::int32_t deadline, std::int32_t max_data_sample_size,
                                                  std::int32_t number_of_samples, bool compute_checksum,
                                                  S publishing_uri) override;
    boost::future<std::int32_t> UnregisterPublisher(S data_stream_identifier) override;
    boost::future<void> PublishData(S data_stream_identifier) override;
    boost::future<std::int32_t> RegisterSubscriber(S subscriber_uuid, S data_stream_identifier,
                                                   S remote_broker_uri, std::int32_t latency,
                                                   std::int32_t deadline) override;
    boost::future<std::int32_t> RegisterRemoteSubscriber(S broker_uri, S subscriber_uuid, S data_stream_identifier,
                                                         std::int32_t latency, std::int32_t deadline) override;
    boost::future<std::int32_t> UnregisterSubscriber(S data_stream_identifier, S subscriber_uuid) override;
    boost::future<std::int32_t> get_max_data_sample_size(S data_stream_identifier) override;
    boost::future<std::int32_t> get_number_of_samples(S data_stream_identifier) override;
    boost::future<std::string> get_publishing_uri(S data_stream_identifier) override;
    boost::future<std::int32_t> get_notification_port(S data_stream_identifier) override;
    // List results are copied into a new vector for each reply.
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

private:
    // Sends the request and converts the reply on the client's executor with `extract`.
    template <class Extract>
    auto call(pb::Request& request, const char* method, Extract extract)
        -> boost::future<decltype(extract(std::declval<const pb::Return&>()))>;

    // Const and set at construction, so every call on every thread makes the same choice between
    // inline and executor conversion.
    const bool convertOnReplyThread_;
};

// Implements the blocking interface by delegation: each method calls the method of the same name
// on client_ and waits for its future.
class DataBrokerRegistrationSyncImpl : public DataBrokerRegistrationSync {
public:
    DataBrokerRegistrationSyncImpl(const network::uri& uri, const zan::qor::rr::qos::QosList& qos,
                                   const zan::qor::Qor::Properties& properties,
                                   const std::shared_ptr<zan::qor::WsnQor>& qor);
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

    std::shared_ptr<zan::qor::Qor> getQor() const override;
    void close() override;
    boost::future<void> asyncConnect() override;
    zan::qor::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

private:
    // Blocks on one future within replyTimeMs_ and returns its value, throwing TimeoutException
    // when the time runs out or the reply's own exception.
    template <class R>
    R wait(boost::future<R> result);

    // Held by value, so it lives and dies with this object; getQor, close, asyncConnect and
    // registerConnectionListener act on it directly.
    DataBrokerRegistrationAsyncImpl client_;
    // Reply time in milliseconds, taken from the QoS list at construction. Each wait call starts
    // its own deadline from it.
    std::int64_t replyTimeMs_;
};

}  // namespace zan::vyx::datatransfer::wsn
