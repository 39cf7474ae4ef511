/*
 * Turns each operation of the data-broker registration interface into a request/reply exchange:
 * the asynchronous client fills one operation field of a pb::Request, sends it through its client
 * front, and completes a promise from the reply's header and matching result field. A shared
 * template, call, does the sending, tracing and reply conversion, while the per-operation methods
 * only set request fields and pick the result out of pb::Return. The synchronous client owns an
 * asynchronous one built to convert replies on the reply thread. It blocks each call in wait until
 * the future is ready or the QoS reply time runs out. Errors reach callers as typed exceptions,
 * either stored in the future or thrown by the synchronous client.
 */
#include "DataBrokerRegistrationClient.h"

#include <zan/qor/QorException.h>
#include <zan/qor/util/Waiting.h>
#include <zan/qor/util/tracing.h>

#include <algorithm>
#include <chrono>

namespace zan::vyx::datatransfer::wsn {
namespace {

// The operation's part of a reply, which a reply of success must hold.
template <class Out>
const Out& required(bool present, const Out& out) {
    // Both kinds of operation go through here. Value-returning ones pass the result field and read
    // retval() from it, while void ones pass the whole pb::Return only to have the presence flag
    // checked. A false flag becomes a QorException, which call stores in the promise, so a success
    // header paired with a missing result field is not taken as success.
    if (!present) zan::qor::throw_exception(zan::qor::QorException("reply without the operation's result"));
    return out;
}

// Copies the repeated retval of a result field into a std::vector, keeping its order. An empty
// repeated field gives an empty vector, while a missing field still throws through required.
template <class Out>
std::vector<std::string> listOf(bool present, const Out& out) {
    const auto& values = required(present, out).retval();
    return {values.begin(), values.end()};
}

}  // namespace

// Completion code 0 returns at once; any other code builds one message and throws the matching
// type. For example, code 9 with message "bad" gives "Code:9 Message:bad" as a
// HashMismatchException, and code 3 without a message gives "Code:3 Message:Unknown error message"
// as a plain QorException.
void checkReplyHeader(const zan::qor::wsn::rr::ReplyHeader& header) {
    const auto code = header.completion_code();
    if (code == 0) return;
    const std::string text = "Code:" + std::to_string(code) + " Message:" +
                             (header.has_exception_message() ? header.exception_message() : "Unknown error message");
    // Codes 7, 8 and 9 each map to their own exception type so that callers can catch them
    // separately; every other nonzero code goes to the base QorException.
    switch (code) {
        case 7: zan::qor::throw_exception(zan::qor::UnhandledRemoteException(text));
        case 8: zan::qor::throw_exception(zan::qor::DataEntityNullException(text));
        case 9: zan::qor::throw_exception(zan::qor::HashMismatchException(text));
        default: zan::qor::throw_exception(zan::qor::QorException(text));
    }
}

// The flag is stored once and read by every call. False hands reply conversion to the front's
// continuation executor; true runs it on whatever thread completes the reply future.
DataBrokerRegistrationAsyncImpl::DataBrokerRegistrationAsyncImpl(const network::uri& uri,
                                                                 const zan::qor::rr::qos::QosList& qos,
                                                                 const zan::qor::Qor::Properties& properties,
                                                                 const std::shared_ptr<zan::qor::WsnQor>& qor,
                                                                 bool convertOnReplyThread)
    : ClientFront(uri, qos, properties, qor), convertOnReplyThread_(convertOnReplyThread) {}

DataBrokerRegistrationAsyncImpl::~DataBrokerRegistrationAsyncImpl() = default;

// Shared by all operations. R is deduced from what extract returns for a pb::Return, so one
// template serves void, scalar, string and list results. The steps are: open a trace span, make
// the promise whose future is returned, send the request, and attach a continuation. That
// continuation checks the header, checks that the data part exists, runs extract, and settles the
// promise with a value or an exception.
template <class Extract>
auto DataBrokerRegistrationAsyncImpl::call(pb::Request& request, const char* method, Extract extract)
    -> boost::future<decltype(extract(std::declval<const pb::Return&>()))> {
    using R = decltype(extract(std::declval<const pb::Return&>()));
    // The span carries the service and method names as RPC attributes and is handed to
    // sendRequest, so the exchange is traced under the operation's name.
    auto span = zan::qor::util::tracing::startSpan(
        "DataBrokerRegistration", method,
        {{"rpc.system", "grpc"}, {"rpc.service", "DataBrokerRegistration"}, {"rpc.method", method}}, false);
    // The conversion never throws: an exception leaving a continuation would be stored through
    // boost::current_exception(), which Boost 1.83 builds from a temporary that is already gone.
    auto promise = std::make_shared<boost::promise<R>>();
    // The future is taken before sending because a promise hands out its future only once, and the
    // continuation may settle the promise as soon as the reply arrives.
    auto result = promise->get_future();
    // Capturing the promise by shared_ptr keeps it alive after call returns, until the
    // continuation has run; extract is a captureless lambda copied in.
    auto convert = [promise, extract](boost::future<pb::Reply> done) {
        // A failed exchange, with no reply to read, passes its stored exception through unchanged,
        // without building a header message.
        if (done.has_exception()) return promise->set_exception(done.get_exception_ptr());
        try {
            const auto reply = done.get();
            // The header is checked before the data part, so an error reply that carries no data
            // reports its completion code rather than the missing-result message.
            checkReplyHeader(reply.header());
            // For void results extract returns nothing and only throws when the operation's field
            // is absent, so the empty value is set only after that check passes.
            if constexpr (std::is_void_v<R>) {
                extract(required(reply.has_data(), reply.data()));
                promise->set_value();
            } else {
                promise->set_value(extract(required(reply.has_data(), reply.data())));
            }
        } catch (const zan::qor::UnhandledRemoteException& e) {
            promise->set_exception(boost::copy_exception(e));
        } catch (const zan::qor::DataEntityNullException& e) {
            promise->set_exception(boost::copy_exception(e));
        } catch (const zan::qor::HashMismatchException& e) {
            promise->set_exception(boost::copy_exception(e));
        } catch (const zan::qor::QorException& e) {
            promise->set_exception(boost::copy_exception(e));
        } catch (const std::exception& e) {
            promise->set_exception(boost::copy_exception(std::runtime_error(e.what())));
        }
    };
    auto reply = sendRequest(request, span);
    // With boost::launch::sync the conversion runs on the thread that makes the reply future
    // ready, or at once if it already is. Otherwise it is queued on the continuation executor,
    // which costs a thread hand-over.
    if (convertOnReplyThread_) {
        reply.then(boost::launch::sync, std::move(convert));
    } else {
        reply.then(continuationExecutor(), std::move(convert));
    }
    // The caller gets the promise's future, not the one then returns, so its value or exception
    // comes only from convert.
    return result;
}

boost::future<void> DataBrokerRegistrationAsyncImpl::UpdateHeartbeat(S client_id) {
    pb::Request request;
    request.mutable_data()->mutable_updateheartbeat()->set_client_id(client_id);
    return call(request, "UpdateHeartbeat", [](const pb::Return& r) { required(r.has_updateheartbeat(), r); });
}

// All seven arguments are copied unchanged into the registerpublisher field, with no range checks
// on the client side; the reply's retval is returned as it is.
boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::RegisterPublisher(
    S data_stream_identifier, std::int32_t latency, std::int32_t deadline, std::int32_t max_data_sample_size,
    std::int32_t number_of_samples, bool compute_checksum, S publishing_uri) {
    pb::Request request;
    auto* in = request.mutable_data()->mutable_registerpublisher();
    in->set_data_stream_identifier(data_stream_identifier);
    in->set_latency(latency);
    in->set_deadline(deadline);
    in->set_max_data_sample_size(max_data_sample_size);
    in->set_number_of_samples(number_of_samples);
    in->set_compute_checksum(compute_checksum);
    in->set_publishing_uri(publishing_uri);
    return call(request, "RegisterPublisher", [](const pb::Return& r) {
        return required(r.has_registerpublisher(), r.registerpublisher()).retval();
    });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::UnregisterPublisher(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_unregisterpublisher()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "UnregisterPublisher", [](const pb::Return& r) {
        return required(r.has_unregisterpublisher(), r.unregisterpublisher()).retval();
    });
}

boost::future<void> DataBrokerRegistrationAsyncImpl::PublishData(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_publishdata()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "PublishData", [](const pb::Return& r) { required(r.has_publishdata(), r); });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::RegisterSubscriber(S subscriber_uuid,
                                                                               S data_stream_identifier,
                                                                               S remote_broker_uri,
                                                                               std::int32_t latency,
                                                                               std::int32_t deadline) {
    pb::Request request;
    auto* in = request.mutable_data()->mutable_registersubscriber();
    in->set_subscriber_uuid(subscriber_uuid);
    in->set_data_stream_identifier(data_stream_identifier);
    in->set_remote_broker_uri(remote_broker_uri);
    in->set_latency(latency);
    in->set_deadline(deadline);
    return call(request, "RegisterSubscriber", [](const pb::Return& r) {
        return required(r.has_registersubscriber(), r.registersubscriber()).retval();
    });
}

// Differs from RegisterSubscriber only in the field it sets and in taking the broker URI first;
// each value goes to the field of the same name.
boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::RegisterRemoteSubscriber(S broker_uri,
                                                                                     S subscriber_uuid,
                                                                                     S data_stream_identifier,
                                                                                     std::int32_t latency,
                                                                                     std::int32_t deadline) {
    pb::Request request;
    auto* in = request.mutable_data()->mutable_registerremotesubscriber();
    in->set_broker_uri(broker_uri);
    in->set_subscriber_uuid(subscriber_uuid);
    in->set_data_stream_identifier(data_stream_identifier);
    in->set_latency(latency);
    in->set_deadline(deadline);
    return call(request, "RegisterRemoteSubscriber", [](const pb::Return& r) {
        return required(r.has_registerremotesubscriber(), r.registerremotesubscriber()).retval();
    });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::UnregisterSubscriber(S data_stream_identifier,
                                                                                 S subscriber_uuid) {
    pb::Request request;
    auto* in = request.mutable_data()->mutable_unregistersubscriber();
    in->set_data_stream_identifier(data_stream_identifier);
    in->set_subscriber_uuid(subscriber_uuid);
    return call(request, "UnregisterSubscriber", [](const pb::Return& r) {
        return required(r.has_unregistersubscriber(), r.unregistersubscriber()).retval();
    });
}

// The getters from here on each set the stream identifier in their own field and return that
// field's retval. A reply without that field gives the QorException from required.
boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::get_max_data_sample_size(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_max_data_sample_size()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_max_data_sample_size", [](const pb::Return& r) {
        return required(r.has_get_max_data_sample_size(), r.get_max_data_sample_size()).retval();
    });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::get_number_of_samples(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_number_of_samples()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_number_of_samples", [](const pb::Return& r) {
        return required(r.has_get_number_of_samples(), r.get_number_of_samples()).retval();
    });
}

boost::future<std::string> DataBrokerRegistrationAsyncImpl::get_publishing_uri(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_publishing_uri()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_publishing_uri", [](const pb::Return& r) {
        return required(r.has_get_publishing_uri(), r.get_publishing_uri()).retval();
    });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::get_notification_port(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_notification_port()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_notification_port", [](const pb::Return& r) {
        return required(r.has_get_notification_port(), r.get_notification_port()).retval();
    });
}

// The statistics arrive as a repeated string field, which listOf copies into a vector.
boost::future<std::vector<std::string>> DataBrokerRegistrationAsyncImpl::get_statistics(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_statistics()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_statistics",
                [](const pb::Return& r) { return listOf(r.has_get_statistics(), r.get_statistics()); });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::get_heartbeat_interval() {
    pb::Request request;
    // Calling the mutable accessor with nothing to set still creates the empty field, so the
    // request carries this operation even though it has no arguments.
    request.mutable_data()->mutable_get_heartbeat_interval();
    return call(request, "get_heartbeat_interval", [](const pb::Return& r) {
        return required(r.has_get_heartbeat_interval(), r.get_heartbeat_interval()).retval();
    });
}

boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::get_heartbeat_timeout() {
    pb::Request request;
    request.mutable_data()->mutable_get_heartbeat_timeout();
    return call(request, "get_heartbeat_timeout", [](const pb::Return& r) {
        return required(r.has_get_heartbeat_timeout(), r.get_heartbeat_timeout()).retval();
    });
}

boost::future<bool> DataBrokerRegistrationAsyncImpl::get_compute_checksum(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_compute_checksum()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_compute_checksum", [](const pb::Return& r) {
        return required(r.has_get_compute_checksum(), r.get_compute_checksum()).retval();
    });
}

boost::future<std::string> DataBrokerRegistrationAsyncImpl::get_shm_id(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_shm_id()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_shm_id",
                [](const pb::Return& r) { return required(r.has_get_shm_id(), r.get_shm_id()).retval(); });
}

boost::future<std::string> DataBrokerRegistrationAsyncImpl::get_shm_full_path(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_get_shm_full_path()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "get_shm_full_path", [](const pb::Return& r) {
        return required(r.has_get_shm_full_path(), r.get_shm_full_path()).retval();
    });
}

boost::future<std::string> DataBrokerRegistrationAsyncImpl::get_broker_uri() {
    pb::Request request;
    request.mutable_data()->mutable_get_broker_uri();
    return call(request, "get_broker_uri",
                [](const pb::Return& r) { return required(r.has_get_broker_uri(), r.get_broker_uri()).retval(); });
}

// The Check methods return the broker's answer as a bool. A false value is a normal result,
// distinct from the exceptions raised by a bad header or a missing field.
boost::future<bool> DataBrokerRegistrationAsyncImpl::CheckPubRegistrationPermitted(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_checkpubregistrationpermitted()->set_data_stream_identifier(
        data_stream_identifier);
    return call(request, "CheckPubRegistrationPermitted", [](const pb::Return& r) {
        return required(r.has_checkpubregistrationpermitted(), r.checkpubregistrationpermitted()).retval();
    });
}

boost::future<bool> DataBrokerRegistrationAsyncImpl::CheckPublisherExists(S data_stream_identifier) {
    pb::Request request;
    request.mutable_data()->mutable_checkpublisherexists()->set_data_stream_identifier(data_stream_identifier);
    return call(request, "CheckPublisherExists", [](const pb::Return& r) {
        return required(r.has_checkpublisherexists(), r.checkpublisherexists()).retval();
    });
}

boost::future<bool> DataBrokerRegistrationAsyncImpl::CheckRemotePublisherExists(S remote_broker_uri,
                                                                                S data_stream_identifier) {
    pb::Request request;
    auto* in = request.mutable_data()->mutable_checkremotepublisherexists();
    in->set_remote_broker_uri(remote_broker_uri);
    in->set_data_stream_identifier(data_stream_identifier);
    return call(request, "CheckRemotePublisherExists", [](const pb::Return& r) {
        return required(r.has_checkremotepublisherexists(), r.checkremotepublisherexists()).retval();
    });
}

// The timestamp is sent as an unsigned 64-bit value and sample_length as a signed 32-bit one, both
// without conversion. The future completes empty once updatestatistics is in the reply.
boost::future<void> DataBrokerRegistrationAsyncImpl::UpdateStatistics(S data_stream_identifier,
                                                                     std::int32_t sample_length,
                                                                     std::uint64_t timestamp) {
    pb::Request request;
    auto* in = request.mutable_data()->mutable_updatestatistics();
    in->set_data_stream_identifier(data_stream_identifier);
    in->set_sample_length(sample_length);
    in->set_timestamp(timestamp);
    return call(request, "UpdateStatistics", [](const pb::Return& r) { required(r.has_updatestatistics(), r); });
}

// Unlike most getters here, it takes no stream identifier, only the sample size to ask about.
boost::future<std::int32_t> DataBrokerRegistrationAsyncImpl::GetMaxPossibleBufferSize(
    std::int32_t max_data_sample_size) {
    pb::Request request;
    request.mutable_data()->mutable_getmaxpossiblebuffersize()->set_max_data_sample_size(max_data_sample_size);
    return call(request, "GetMaxPossibleBufferSize", [](const pb::Return& r) {
        return required(r.has_getmaxpossiblebuffersize(), r.getmaxpossiblebuffersize()).retval();
    });
}

// Both list queries take no arguments and return the broker's lists through listOf, which gives an
// empty vector when the repeated field is empty.
boost::future<std::vector<std::string>> DataBrokerRegistrationAsyncImpl::GetRegisteredStreams() {
    pb::Request request;
    request.mutable_data()->mutable_getregisteredstreams();
    return call(request, "GetRegisteredStreams",
                [](const pb::Return& r) { return listOf(r.has_getregisteredstreams(), r.getregisteredstreams()); });
}

boost::future<std::vector<std::string>> DataBrokerRegistrationAsyncImpl::GetConnectedBrokers() {
    pb::Request request;
    request.mutable_data()->mutable_getconnectedbrokers();
    return call(request, "GetConnectedBrokers",
                [](const pb::Return& r) { return listOf(r.has_getconnectedbrokers(), r.getconnectedbrokers()); });
}

// The owned asynchronous client is built with convertOnReplyThread set to true. The reply time is
// read from the QoS list once, here, and kept as a plain number.
DataBrokerRegistrationSyncImpl::DataBrokerRegistrationSyncImpl(const network::uri& uri,
                                                               const zan::qor::rr::qos::QosList& qos,
                                                               const zan::qor::Qor::Properties& properties,
                                                               const std::shared_ptr<zan::qor::WsnQor>& qor)
    : client_(uri, qos, properties, qor, true), replyTimeMs_(zan::qor::util::getReplyTimeQoS(qos)) {}

DataBrokerRegistrationSyncImpl::~DataBrokerRegistrationSyncImpl() = default;

// Blocks until the future is ready or the reply time has passed, then returns its value or,
// through get(), rethrows its stored exception. A new deadline is computed on each call, so every
// operation gets the whole reply time.
template <class R>
R DataBrokerRegistrationSyncImpl::wait(boost::future<R> result) {
    using Clock = std::chrono::steady_clock;
    // On a thread with a wait check (a binding's Ctrl-C) in slices, with the check run between them.
    const bool ready = zan::qor::util::waitUntil(
        zan::qor::util::deadlineAfter(std::chrono::milliseconds(replyTimeMs_)), [&result, this](Clock::time_point until) {
            // Each slice first hands the wait to client_.awaitReplies, with a readiness check and
            // the slice's end, and then checks the future itself.
            client_.awaitReplies([&result] { return result.is_ready(); }, until);
            // The time left is rounded up to whole milliseconds and clamped at 0. With 2.3 ms left
            // the wait is 3 ms; with the slice end already passed it is 0, so wait_for only polls.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            return result.wait_for(boost::chrono::milliseconds(std::max<std::int64_t>(left.count(), 0))) ==
                   boost::future_status::ready;
        });
    // A future not ready by the deadline becomes a TimeoutException; nothing here cancels the
    // request that was sent.
    if (!ready) {
        zan::qor::throw_exception(zan::qor::TimeoutException("timeout"));
    }
    // get() returns the value or rethrows what convert stored, such as the typed header exceptions
    // or the missing-result QorException.
    return result.get();
}

// Each synchronous operation below forwards its arguments unchanged to the matching asynchronous
// method and blocks in wait. It therefore throws TimeoutException or the reply's exception instead
// of returning.
void DataBrokerRegistrationSyncImpl::UpdateHeartbeat(S client_id) { wait(client_.UpdateHeartbeat(client_id)); }
std::int32_t DataBrokerRegistrationSyncImpl::RegisterPublisher(S data_stream_identifier, std::int32_t latency,
                                                               std::int32_t deadline,
                                                               std::int32_t max_data_sample_size,
                                                               std::int32_t number_of_samples,
                                                               bool compute_checksum, S publishing_uri) {
    return wait(client_.RegisterPublisher(data_stream_identifier, latency, deadline, max_data_sample_size,
                                          number_of_samples, compute_checksum, publishing_uri));
}
std::int32_t DataBrokerRegistrationSyncImpl::UnregisterPublisher(S data_stream_identifier) {
    return wait(client_.UnregisterPublisher(data_stream_identifier));
}
void DataBrokerRegistrationSyncImpl::PublishData(S data_stream_identifier) {
    wait(client_.PublishData(data_stream_identifier));
}
std::int32_t DataBrokerRegistrationSyncImpl::RegisterSubscriber(S subscriber_uuid, S data_stream_identifier,
                                                                S remote_broker_uri, std::int32_t latency,
                                                                std::int32_t deadline) {
    return wait(
        client_.RegisterSubscriber(subscriber_uuid, data_stream_identifier, remote_broker_uri, latency, deadline));
}
std::int32_t DataBrokerRegistrationSyncImpl::RegisterRemoteSubscriber(S broker_uri, S subscriber_uuid,
                                                                      S data_stream_identifier,
                                                                      std::int32_t latency, std::int32_t deadline) {
    return wait(
        client_.RegisterRemoteSubscriber(broker_uri, subscriber_uuid, data_stream_identifier, latency, deadline));
}
std::int32_t DataBrokerRegistrationSyncImpl::UnregisterSubscriber(S data_stream_identifier, S subscriber_uuid) {
    return wait(client_.UnregisterSubscriber(data_stream_identifier, subscriber_uuid));
}
std::int32_t DataBrokerRegistrationSyncImpl::get_max_data_sample_size(S data_stream_identifier) {
    return wait(client_.get_max_data_sample_size(data_stream_identifier));
}
std::int32_t DataBrokerRegistrationSyncImpl::get_number_of_samples(S data_stream_identifier) {
    return wait(client_.get_number_of_samples(data_stream_identifier));
}
std::string DataBrokerRegistrationSyncImpl::get_publishing_uri(S data_stream_identifier) {
    return wait(client_.get_publishing_uri(data_stream_identifier));
}
std::int32_t DataBrokerRegistrationSyncImpl::get_notification_port(S data_stream_identifier) {
    return wait(client_.get_notification_port(data_stream_identifier));
}
std::vector<std::string> DataBrokerRegistrationSyncImpl::get_statistics(S data_stream_identifier) {
    return wait(client_.get_statistics(data_stream_identifier));
}
std::int32_t DataBrokerRegistrationSyncImpl::get_heartbeat_interval() { return wait(client_.get_heartbeat_interval()); }
std::int32_t DataBrokerRegistrationSyncImpl::get_heartbeat_timeout() { return wait(client_.get_heartbeat_timeout()); }
bool DataBrokerRegistrationSyncImpl::get_compute_checksum(S data_stream_identifier) {
    return wait(client_.get_compute_checksum(data_stream_identifier));
}
std::string DataBrokerRegistrationSyncImpl::get_shm_id(S data_stream_identifier) {
    return wait(client_.get_shm_id(data_stream_identifier));
}
std::string DataBrokerRegistrationSyncImpl::get_shm_full_path(S data_stream_identifier) {
    return wait(client_.get_shm_full_path(data_stream_identifier));
}
std::string DataBrokerRegistrationSyncImpl::get_broker_uri() { return wait(client_.get_broker_uri()); }
bool DataBrokerRegistrationSyncImpl::CheckPubRegistrationPermitted(S data_stream_identifier) {
    return wait(client_.CheckPubRegistrationPermitted(data_stream_identifier));
}
bool DataBrokerRegistrationSyncImpl::CheckPublisherExists(S data_stream_identifier) {
    return wait(client_.CheckPublisherExists(data_stream_identifier));
}
bool DataBrokerRegistrationSyncImpl::CheckRemotePublisherExists(S remote_broker_uri, S data_stream_identifier) {
    return wait(client_.CheckRemotePublisherExists(remote_broker_uri, data_stream_identifier));
}
void DataBrokerRegistrationSyncImpl::UpdateStatistics(S data_stream_identifier, std::int32_t sample_length,
                                                      std::uint64_t timestamp) {
    wait(client_.UpdateStatistics(data_stream_identifier, sample_length, timestamp));
}
std::int32_t DataBrokerRegistrationSyncImpl::GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) {
    return wait(client_.GetMaxPossibleBufferSize(max_data_sample_size));
}
std::vector<std::string> DataBrokerRegistrationSyncImpl::GetRegisteredStreams() {
    return wait(client_.GetRegisteredStreams());
}
std::vector<std::string> DataBrokerRegistrationSyncImpl::GetConnectedBrokers() {
    return wait(client_.GetConnectedBrokers());
}

// Connection and lifecycle calls go straight to the owned client, so closing or connecting this
// object acts on the same front that carries its requests.
std::shared_ptr<zan::qor::Qor> DataBrokerRegistrationSyncImpl::getQor() const { return client_.getQor(); }
void DataBrokerRegistrationSyncImpl::close() { client_.close(); }
boost::future<void> DataBrokerRegistrationSyncImpl::asyncConnect() { return client_.asyncConnect(); }
zan::qor::rr::ListenerRegistration DataBrokerRegistrationSyncImpl::registerConnectionListener(
    std::function<void(bool)> listener) {
    return client_.registerConnectionListener(std::move(listener));
}

}  // namespace zan::vyx::datatransfer::wsn
