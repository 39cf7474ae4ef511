/*
 * Declares the broker registration interface in four classes. There is a synchronous abstract form
 * with 25 operations and a future-returning form with the same operations in the same order. A
 * synchronous client and an asynchronous client each join one of those forms with ClientRrEntity.
 * Every base is virtual, so a base shared through several parents appears once. The QorTypeTraits
 * specialisations at the end give each class a name and library name, with the bool argument true
 * for the synchronous form and both clients and false for the future-returning form.
 */
#pragma once
// The request/reply interface between brokers, their clients and other brokers. The order of the
// operations is part of the interface: it is the order of the virtual slots of every form and the method
// index of the mappings.

#include <zan/qor/QorTypeTraits.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/RrEntity.h>

#include <boost/thread/future.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zan::vyx::datatransfer {

/// Synchronous form: what a broker implements and a synchronous client calls. Status results: 1 success,
/// negative values failures.
class DataBrokerRegistration : public virtual zan::qor::rr::RrEntity {
public:
    ~DataBrokerRegistration() override;

    // Since each operation's slot and method index follow its position, inserting, removing or
    // moving one here changes every later one and must be matched in AsyncDataBrokerRegistration.
    // For example, PublishData is the fourth of 25 in both. UpdateHeartbeat takes a client id
    // rather than a stream and returns no status.
    virtual void UpdateHeartbeat(const std::string& client_id) = 0;
    // The getters below that take the same stream identifier return the same types as
    // max_data_sample_size, number_of_samples, compute_checksum and publishing_uri.
    virtual std::int32_t RegisterPublisher(const std::string& data_stream_identifier, std::int32_t latency,
                                           std::int32_t deadline, std::int32_t max_data_sample_size,
                                           std::int32_t number_of_samples, bool compute_checksum,
                                           const std::string& publishing_uri) = 0;
    virtual std::int32_t UnregisterPublisher(const std::string& data_stream_identifier) = 0;
    // Returns nothing, so the caller gets no status for a publish.
    virtual void PublishData(const std::string& data_stream_identifier) = 0;
    // The subscriber uuid comes first and the stream second. UnregisterSubscriber takes them the
    // other way round, and since both are strings, swapped arguments still compile.
    virtual std::int32_t RegisterSubscriber(const std::string& subscriber_uuid,
                                            const std::string& data_stream_identifier,
                                            const std::string& remote_broker_uri, std::int32_t latency,
                                            std::int32_t deadline) = 0;
    // Takes the same values as RegisterSubscriber but with broker_uri first and no
    // remote_broker_uri between stream and latency. All five leading arguments are strings or
    // int32, so an order mistake compiles.
    virtual std::int32_t RegisterRemoteSubscriber(const std::string& broker_uri, const std::string& subscriber_uuid,
                                                  const std::string& data_stream_identifier, std::int32_t latency,
                                                  std::int32_t deadline) = 0;
    virtual std::int32_t UnregisterSubscriber(const std::string& data_stream_identifier,
                                              const std::string& subscriber_uuid) = 0;
    virtual std::int32_t get_max_data_sample_size(const std::string& data_stream_identifier) = 0;
    virtual std::int32_t get_number_of_samples(const std::string& data_stream_identifier) = 0;
    virtual std::string get_publishing_uri(const std::string& data_stream_identifier) = 0;
    virtual std::int32_t get_notification_port(const std::string& data_stream_identifier) = 0;
    // Statistics come back as a list of strings, not as typed fields.
    virtual std::vector<std::string> get_statistics(const std::string& data_stream_identifier) = 0;
    // The two heartbeat getters and get_broker_uri take no stream identifier.
    virtual std::int32_t get_heartbeat_interval() = 0;
    virtual std::int32_t get_heartbeat_timeout() = 0;
    virtual bool get_compute_checksum(const std::string& data_stream_identifier) = 0;
    virtual std::string get_shm_id(const std::string& data_stream_identifier) = 0;
    virtual std::string get_shm_full_path(const std::string& data_stream_identifier) = 0;
    virtual std::string get_broker_uri() = 0;
    virtual bool CheckPubRegistrationPermitted(const std::string& data_stream_identifier) = 0;
    virtual bool CheckPublisherExists(const std::string& data_stream_identifier) = 0;
    virtual bool CheckRemotePublisherExists(const std::string& remote_broker_uri,
                                            const std::string& data_stream_identifier) = 0;
    // sample_length is a signed 32-bit value and timestamp an unsigned 64-bit one; no status comes
    // back.
    virtual void UpdateStatistics(const std::string& data_stream_identifier, std::int32_t sample_length,
                                  std::uint64_t timestamp) = 0;
    // Takes only a sample size and no stream identifier.
    virtual std::int32_t GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) = 0;
    virtual std::vector<std::string> GetRegisteredStreams() = 0;
    virtual std::vector<std::string> GetConnectedBrokers() = 0;

    /// The interface description document (XML).
    static std::string serviceDescription();
};

/// Future-returning form: a service that answers later, and the base of the asynchronous client.
class AsyncDataBrokerRegistration : public virtual zan::qor::rr::RrEntity {
public:
    ~AsyncDataBrokerRegistration() override;

    // Each operation keeps its synchronous counterpart's parameters and wraps the result in a
    // boost::future. Operations without a result return future<void>, which still reports
    // completion or a stored exception.
    virtual boost::future<void> UpdateHeartbeat(const std::string& client_id) = 0;
    virtual boost::future<std::int32_t> RegisterPublisher(const std::string& data_stream_identifier,
                                                          std::int32_t latency, std::int32_t deadline,
                                                          std::int32_t max_data_sample_size,
                                                          std::int32_t number_of_samples, bool compute_checksum,
                                                          const std::string& publishing_uri) = 0;
    virtual boost::future<std::int32_t> UnregisterPublisher(const std::string& data_stream_identifier) = 0;
    virtual boost::future<void> PublishData(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::int32_t> RegisterSubscriber(const std::string& subscriber_uuid,
                                                           const std::string& data_stream_identifier,
                                                           const std::string& remote_broker_uri,
                                                           std::int32_t latency, std::int32_t deadline) = 0;
    virtual boost::future<std::int32_t> RegisterRemoteSubscriber(const std::string& broker_uri,
                                                                 const std::string& subscriber_uuid,
                                                                 const std::string& data_stream_identifier,
                                                                 std::int32_t latency, std::int32_t deadline) = 0;
    virtual boost::future<std::int32_t> UnregisterSubscriber(const std::string& data_stream_identifier,
                                                             const std::string& subscriber_uuid) = 0;
    virtual boost::future<std::int32_t> get_max_data_sample_size(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::int32_t> get_number_of_samples(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::string> get_publishing_uri(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::int32_t> get_notification_port(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::vector<std::string>> get_statistics(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::int32_t> get_heartbeat_interval() = 0;
    virtual boost::future<std::int32_t> get_heartbeat_timeout() = 0;
    virtual boost::future<bool> get_compute_checksum(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::string> get_shm_id(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::string> get_shm_full_path(const std::string& data_stream_identifier) = 0;
    virtual boost::future<std::string> get_broker_uri() = 0;
    virtual boost::future<bool> CheckPubRegistrationPermitted(const std::string& data_stream_identifier) = 0;
    virtual boost::future<bool> CheckPublisherExists(const std::string& data_stream_identifier) = 0;
    virtual boost::future<bool> CheckRemotePublisherExists(const std::string& remote_broker_uri,
                                                           const std::string& data_stream_identifier) = 0;
    virtual boost::future<void> UpdateStatistics(const std::string& data_stream_identifier,
                                                 std::int32_t sample_length, std::uint64_t timestamp) = 0;
    virtual boost::future<std::int32_t> GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) = 0;
    virtual boost::future<std::vector<std::string>> GetRegisteredStreams() = 0;
    virtual boost::future<std::vector<std::string>> GetConnectedBrokers() = 0;

    /// The interface description document (XML), the same as DataBrokerRegistration's.
    static std::string serviceDescription();
};

/// Synchronous client: each call waits for the reply within the client's reply time.
class DataBrokerRegistrationSync : public virtual DataBrokerRegistration, public virtual zan::qor::rr::ClientRrEntity {
public:
    ~DataBrokerRegistrationSync() override;
};

/// Asynchronous client: each call returns at once with a future of the result.
class DataBrokerRegistrationAsync : public virtual AsyncDataBrokerRegistration,
                                    public virtual zan::qor::rr::ClientRrEntity {
public:
    ~DataBrokerRegistrationAsync() override;
};

}  // namespace zan::vyx::datatransfer

namespace zan::qor {

// name and libraryName are only declared here, so each specialisation needs them defined in one
// source file, or any use of them fails to link.
template <>
struct QorTypeTraits<zan::vyx::datatransfer::DataBrokerRegistration, true> {
    static const char* name;
    static const char* libraryName;
};
template <>
struct QorTypeTraits<zan::vyx::datatransfer::DataBrokerRegistrationSync, true> {
    static const char* name;
    static const char* libraryName;
};
template <>
struct QorTypeTraits<zan::vyx::datatransfer::DataBrokerRegistrationAsync, true> {
    static const char* name;
    static const char* libraryName;
};
// The only specialisation with false as its second argument, for the future-returning service form
// rather than a client.
template <>
struct QorTypeTraits<zan::vyx::datatransfer::AsyncDataBrokerRegistration, false> {
    static const char* name;
    static const char* libraryName;
};

}  // namespace zan::qor
