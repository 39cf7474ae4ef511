/*
 * Turns request frames from a wsn server into calls on a data-transfer registration service and
 * sends each result back as a serialized reply. processRequest checks the frame and the type tag,
 * parses the request, may open a tracing span, installs a server context and hands the decoded
 * call to dispatch. dispatch picks the service method and a fill function for the matching return
 * field. answer turns the service's future into a reply, inline when the future is already
 * complete and otherwise from the server's executor. Every path ends in reply, which sets the
 * completion code, and SynchronousService lets a blocking implementation enter this path by
 * turning each result or exception into a ready future.
 */
#include "DataBrokerRegistrationServer.h"

#include <zan/qor/QorException.h>
#include <zan/qor/rr/ServerContext.h>
#include <zan/qor/util/WsnUtil.h>
#include <zan/qor/util/tracing.h>

#include <log4cplus/loggingmacros.h>

#include <optional>

namespace zan::vyx::datatransfer::wsn {
namespace {

using zan::qor::wsn::rr::ReplyHeader;

// The result of a synchronous call as a complete future. A middleware exception keeps its class; any other
// standard exception keeps its text. Exceptions are stored with copy_exception, never through
// boost::current_exception(): Boost 1.83 builds that from a std::exception_ptr through a temporary that
// is gone before it is copied.
template <class F>
auto completed(F&& call) -> boost::future<decltype(call())> {
    using R = decltype(call());
    // Runs call at once, before returning, so the by-reference captures in SynchronousService's
    // lambdas stay valid. The already-complete future this yields is what lets answer reply
    // inline.
    try {
        if constexpr (std::is_void_v<R>) {
            call();
            return boost::make_ready_future();
        } else {
            return boost::make_ready_future(call());
        }
    } catch (const zan::qor::QorException& e) {
        // The caught object is not stored; a fresh exception is built from its what() text, and
        // currentText later reads that text back as the reply message.
        return boost::make_exceptional_future<R>(zan::qor::QorException(e.what()));
    } catch (const std::exception& e) {
        return boost::make_exceptional_future<R>(std::runtime_error(e.what()));
    } catch (...) {
        // A throw that isn't a standard exception carries no text, so the reply message becomes
        // the fixed word Unknown.
        return boost::make_exceptional_future<R>(std::runtime_error("Unknown"));
    }
}

using S = const std::string&;

// Adapts a blocking DataBrokerRegistration to the future-returning interface. Every override
// forwards its arguments unchanged to s_ and wraps the outcome with completed, so the returned
// future is ready before the method returns and no call runs on another thread.
class SynchronousService : public virtual AsyncDataBrokerRegistration {
public:
    // Takes shared ownership of the implementation, which stays alive as long as this adapter
    // does.
    explicit SynchronousService(std::shared_ptr<DataBrokerRegistration> service) : s_(std::move(service)) {}

    // Void methods return a ready future<void>; answer calls get() on it only to rethrow a stored
    // failure.
    boost::future<void> UpdateHeartbeat(S client_id) override {
        return completed([&] { s_->UpdateHeartbeat(client_id); });
    }
    boost::future<std::int32_t> RegisterPublisher(S stream, std::int32_t latency, std::int32_t deadline,
                                                  std::int32_t size, std::int32_t samples, bool checksum,
                                                  S uri) override {
        return completed([&] { return s_->RegisterPublisher(stream, latency, deadline, size, samples, checksum, uri); });
    }
    boost::future<std::int32_t> UnregisterPublisher(S stream) override {
        return completed([&] { return s_->UnregisterPublisher(stream); });
    }
    boost::future<void> PublishData(S stream) override {
        return completed([&] { s_->PublishData(stream); });
    }
    boost::future<std::int32_t> RegisterSubscriber(S uuid, S stream, S remote, std::int32_t latency,
                                                   std::int32_t deadline) override {
        return completed([&] { return s_->RegisterSubscriber(uuid, stream, remote, latency, deadline); });
    }
    boost::future<std::int32_t> RegisterRemoteSubscriber(S broker, S uuid, S stream, std::int32_t latency,
                                                         std::int32_t deadline) override {
        return completed([&] { return s_->RegisterRemoteSubscriber(broker, uuid, stream, latency, deadline); });
    }
    boost::future<std::int32_t> UnregisterSubscriber(S stream, S uuid) override {
        return completed([&] { return s_->UnregisterSubscriber(stream, uuid); });
    }
    boost::future<std::int32_t> get_max_data_sample_size(S stream) override {
        return completed([&] { return s_->get_max_data_sample_size(stream); });
    }
    boost::future<std::int32_t> get_number_of_samples(S stream) override {
        return completed([&] { return s_->get_number_of_samples(stream); });
    }
    boost::future<std::string> get_publishing_uri(S stream) override {
        return completed([&] { return s_->get_publishing_uri(stream); });
    }
    boost::future<std::int32_t> get_notification_port(S stream) override {
        return completed([&] { return s_->get_notification_port(stream); });
    }
    boost::future<std::vector<std::string>> get_statistics(S stream) override {
        return completed([&] { return s_->get_statistics(stream); });
    }
    boost::future<std::int32_t> get_heartbeat_interval() override {
        return completed([&] { return s_->get_heartbeat_interval(); });
    }
    boost::future<std::int32_t> get_heartbeat_timeout() override {
        return completed([&] { return s_->get_heartbeat_timeout(); });
    }
    boost::future<bool> get_compute_checksum(S stream) override {
        return completed([&] { return s_->get_compute_checksum(stream); });
    }
    boost::future<std::string> get_shm_id(S stream) override {
        return completed([&] { return s_->get_shm_id(stream); });
    }
    boost::future<std::string> get_shm_full_path(S stream) override {
        return completed([&] { return s_->get_shm_full_path(stream); });
    }
    boost::future<std::string> get_broker_uri() override {
        return completed([&] { return s_->get_broker_uri(); });
    }
    boost::future<bool> CheckPubRegistrationPermitted(S stream) override {
        return completed([&] { return s_->CheckPubRegistrationPermitted(stream); });
    }
    boost::future<bool> CheckPublisherExists(S stream) override {
        return completed([&] { return s_->CheckPublisherExists(stream); });
    }
    boost::future<bool> CheckRemotePublisherExists(S remote, S stream) override {
        return completed([&] { return s_->CheckRemotePublisherExists(remote, stream); });
    }
    boost::future<void> UpdateStatistics(S stream, std::int32_t length, std::uint64_t timestamp) override {
        return completed([&] { s_->UpdateStatistics(stream, length, timestamp); });
    }
    boost::future<std::int32_t> GetMaxPossibleBufferSize(std::int32_t size) override {
        return completed([&] { return s_->GetMaxPossibleBufferSize(size); });
    }
    boost::future<std::vector<std::string>> GetRegisteredStreams() override {
        return completed([&] { return s_->GetRegisteredStreams(); });
    }
    boost::future<std::vector<std::string>> GetConnectedBrokers() override {
        return completed([&] { return s_->GetConnectedBrokers(); });
    }

private:
    // Never null when built through GeneratedFactories, whose dynamic cast rejects a null service
    // before wrapping.
    std::shared_ptr<DataBrokerRegistration> s_;
};

// Context of a request served here.
template <class T>
class WsnServerContext : public zan::qor::rr::ServerContext<T> {
public:
    // Keeps the address of the caller's shared_ptr, not a copy, so getQor reads whatever that
    // pointer holds at call time; the pointed-to shared_ptr must outlive this context.
    explicit WsnServerContext(const std::shared_ptr<zan::qor::WsnQor>* qor) : qor_(qor) {}
    std::shared_ptr<zan::qor::Qor> getQor() const override { return *qor_; }
    // Always throws: requests served here complete through answer, not through a promise taken
    // from the context, so asking for one is an error.
    std::shared_ptr<boost::promise<T>> createAmi() override {
        zan::qor::throw_exception(zan::qor::IllegalStateException("Non AMI request"));
    }

private:
    const std::shared_ptr<zan::qor::WsnQor>* qor_;
};

// The text a reply carries for the exception being handled.
std::string currentText() {
    // Rethrows the exception being handled in order to inspect it. Call only from inside a catch
    // block, since a bare throw with no active exception ends the program through std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        // Any standard exception, including those stored by completed, yields its what() text; for
        // example, a runtime_error("no stream") becomes the reply message "no stream".
        return e.what();
    } catch (...) {
    }
    return "Unknown";
}

template <class Out>
void fillList(Out* out, const std::vector<std::string>& values) {
    // Appends in vector order. An empty vector still leaves the return message present, because
    // the caller's mutable_ accessor already created it.
    for (const auto& value : values) out->add_retval(value);
}

}  // namespace

// Moves shared ownership of the implementation into the adapter, so its future-returning methods
// can be served by DataBrokerRegistrationDispatch like any asynchronous service.
std::shared_ptr<AsyncDataBrokerRegistration> wrapSynchronous(std::shared_ptr<DataBrokerRegistration> service) {
    return std::make_shared<SynchronousService>(std::move(service));
}

// Only stores its arguments; server and qor are raw pointers whose targets the caller keeps alive.
DataBrokerRegistrationDispatch::DataBrokerRegistrationDispatch(zan::qor::rr::WsnServer* server,
                                                               std::shared_ptr<AsyncDataBrokerRegistration> service,
                                                               std::string serviceName,
                                                               const std::shared_ptr<zan::qor::WsnQor>* qor)
    : server_(server), service_(std::move(service)), serviceName_(std::move(serviceName)), qor_(qor) {}

DataBrokerRegistrationDispatch::~DataBrokerRegistrationDispatch() = default;

// Builds and sends one reply. Code 0 means success; processRequest and answer use 4 for unreadable
// input, 6 for an empty or unknown call, 7 for a service failure and 9 for a foreign type hash.
void DataBrokerRegistrationDispatch::reply(const ReplyTo& to, std::uint32_t code, const char* message,
                                           std::unique_ptr<pb::Return> data) {
    pb::Reply reply;
    reply.mutable_header()->set_completion_code(code);
    // A null message leaves exception_message unset rather than empty, as for code 6 and for
    // successful replies.
    if (message) reply.mutable_header()->set_exception_message(message);
    // The Reply takes ownership of the released Return, so it is freed together with the message
    // when this function ends.
    if (data) reply.set_allocated_data(data.release());
    // s1, s2 and s3 are passed back exactly as processRequest received them.
    server_->sendReply(*to.socket, to.s1, to.s2, to.s3, reply.SerializeAsString());
}

void DataBrokerRegistrationDispatch::processRequest(zmq::socket_t& socket, const std::string& s1,
                                                    const std::string& s2, const std::string& s3,
                                                    const zan::qor::wsn::rr::WsnHeader& header) {
    namespace util = zan::qor::util;
    const ReplyTo to{&socket, s1, s2, s3};
    // The header frame must be followed by a request frame. Without one, the caller gets code 4
    // and nothing more is read.
    if (!util::getSocketHasRcvMore(socket)) return reply(to, 4, "missing request frame", nullptr);
    // An absent or zero type hash is accepted, so only a header naming another tag is refused. For
    // example, hash 0 passes, kDataTransferTypeHash passes, and any other non-zero value gets code
    // 9.
    if (header.has_type_hash() && header.type_hash() != 0 && header.type_hash() != kDataTransferTypeHash) {
        return reply(to, 9, "type hash mismatch", nullptr);
    }
    zmq::message_t frame;
    (void)socket.recv(frame, zmq::recv_flags::dontwait);
    pb::Request request;
    // The size is narrowed to int because ParseFromArray takes an int length.
    if (!request.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
        return reply(to, 4, "Invalid Request: Request parsing failed", nullptr);
    }
    // A parsed request that names no call is answered with code 6 and no message, the same reply
    // as dispatch's fallback.
    if (request.data().request_case() == pb::Call::REQUEST_NOT_SET) return reply(to, 6, nullptr, nullptr);

    std::shared_ptr<util::tracing::Span> span;
    std::unique_ptr<opentelemetry::trace::Scope> scope;
    // Tracing is per request: only a header carrying a trace context gets a server span continuing
    // that trace. scope makes that span the active one while the service runs.
    if (header.has_trace_context()) {
        span = util::tracing::createSpan("DataBrokerRegistration", "DataBrokerRegistration", header.trace_context(),
                                         util::tracing::SpanKind::kServer);
        scope = util::tracing::ScopeManagerFactory::getScopeManager().activate(span);
    }
    // The context is installed before dispatch so that a service called synchronously inside
    // dispatch can reach the Qor through the provider.
    zan::qor::rr::ServerContextProvider::set(std::make_unique<WsnServerContext<std::string>>(qor_));
    try {
        dispatch(request.data(), to);
    } catch (...) {
        // A service that throws instead of failing its future still gets its caller an answer.
        reply(to, 7, currentText().c_str(), nullptr);
    }
    // The span ends when dispatch returns. For a service whose future completes later, the reply
    // sent from the executor falls outside the span; scope is released after this, at function
    // exit.
    if (span) span->End();
}

template <class R, class Fill>
void DataBrokerRegistrationDispatch::answer(boost::future<R> result, const ReplyTo& to, Fill fill) {
    // complete turns a finished future into exactly one reply. It takes the entity and the
    // destination as arguments, so the same code serves both the inline path and the executor
    // continuation.
    auto complete = [fill](DataBrokerRegistrationDispatch& self, const ReplyTo& to, boost::future<R> done) {
        auto data = std::make_unique<pb::Return>();
        std::optional<std::string> failure;
        try {
            if constexpr (std::is_void_v<R>) {
                // get() rethrows a failure stored in the future. For void results, fill only
                // creates the empty return field that names the call.
                done.get();
                fill(*data);
            } else {
                fill(*data, done.get());
            }
        } catch (...) {
            // Failures from get() and from fill are both turned into text here, while still inside
            // the catch, as currentText requires.
            failure = currentText();
        }
        // Sending is kept out of the first try so that a failure to send isn't taken for a service
        // failure and answered again. On the executor an escaping exception would reach no caller,
        // so it is logged instead.
        try {
            if (failure) {
                self.reply(to, 7, failure->c_str(), nullptr);
            } else {
                self.reply(to, 0, nullptr, std::move(data));
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(self.logger, "DataBrokerRegistration: reply not sent: " << e.what());
        }
    };
    // A ready future, which SynchronousService always returns, is answered on the calling thread
    // before processRequest returns.
    if (result.is_ready()) return complete(*this, to, std::move(result));
    // Otherwise the continuation runs on the server's executor. It copies to, because the caller's
    // ReplyTo lives on processRequest's stack, and holds shared_from_this so the entity survives
    // until then; this requires the entity to be owned by a shared_ptr, as registerDispatch does.
    result.then(server_->getExecutor(), [self = shared_from_this(), to, complete](boost::future<R> done) {
        complete(*self, to, std::move(done));
    });
}

// Maps each call case to its service method and to a fill function that writes the result into the
// Return field of the same name, so the reply's oneof always names the call it answers.
void DataBrokerRegistrationDispatch::dispatch(const pb::Call& call, const ReplyTo& to) {
    using R = pb::Return;
    auto& s = *service_;
    switch (call.request_case()) {
        case pb::Call::kUpdateHeartbeat:
            return answer(s.UpdateHeartbeat(call.updateheartbeat().client_id()), to,
                          [](R& r) { r.mutable_updateheartbeat(); });
        case pb::Call::kRegisterPublisher: {
            const auto& in = call.registerpublisher();
            return answer(s.RegisterPublisher(in.data_stream_identifier(), in.latency(), in.deadline(),
                                              in.max_data_sample_size(), in.number_of_samples(),
                                              in.compute_checksum(), in.publishing_uri()),
                          to, [](R& r, std::int32_t v) { r.mutable_registerpublisher()->set_retval(v); });
        }
        case pb::Call::kUnregisterPublisher:
            return answer(s.UnregisterPublisher(call.unregisterpublisher().data_stream_identifier()), to,
                          [](R& r, std::int32_t v) { r.mutable_unregisterpublisher()->set_retval(v); });
        case pb::Call::kPublishData:
            return answer(s.PublishData(call.publishdata().data_stream_identifier()), to,
                          [](R& r) { r.mutable_publishdata(); });
        case pb::Call::kRegisterSubscriber: {
            const auto& in = call.registersubscriber();
            return answer(s.RegisterSubscriber(in.subscriber_uuid(), in.data_stream_identifier(),
                                               in.remote_broker_uri(), in.latency(), in.deadline()),
                          to, [](R& r, std::int32_t v) { r.mutable_registersubscriber()->set_retval(v); });
        }
        case pb::Call::kRegisterRemoteSubscriber: {
            const auto& in = call.registerremotesubscriber();
            return answer(s.RegisterRemoteSubscriber(in.broker_uri(), in.subscriber_uuid(),
                                                     in.data_stream_identifier(), in.latency(), in.deadline()),
                          to, [](R& r, std::int32_t v) { r.mutable_registerremotesubscriber()->set_retval(v); });
        }
        // Unlike RegisterSubscriber, this passes the stream identifier before the uuid, matching
        // the service's parameter order.
        case pb::Call::kUnregisterSubscriber: {
            const auto& in = call.unregistersubscriber();
            return answer(s.UnregisterSubscriber(in.data_stream_identifier(), in.subscriber_uuid()), to,
                          [](R& r, std::int32_t v) { r.mutable_unregistersubscriber()->set_retval(v); });
        }
        case pb::Call::kGetMaxDataSampleSize:
            return answer(s.get_max_data_sample_size(call.get_max_data_sample_size().data_stream_identifier()), to,
                          [](R& r, std::int32_t v) { r.mutable_get_max_data_sample_size()->set_retval(v); });
        case pb::Call::kGetNumberOfSamples:
            return answer(s.get_number_of_samples(call.get_number_of_samples().data_stream_identifier()), to,
                          [](R& r, std::int32_t v) { r.mutable_get_number_of_samples()->set_retval(v); });
        case pb::Call::kGetPublishingUri:
            // String results are taken by value and moved into the message, which avoids a second
            // copy.
            return answer(s.get_publishing_uri(call.get_publishing_uri().data_stream_identifier()), to,
                          [](R& r, std::string v) { r.mutable_get_publishing_uri()->set_retval(std::move(v)); });
        case pb::Call::kGetNotificationPort:
            return answer(s.get_notification_port(call.get_notification_port().data_stream_identifier()), to,
                          [](R& r, std::int32_t v) { r.mutable_get_notification_port()->set_retval(v); });
        case pb::Call::kGetStatistics:
            // List results are appended one by one through fillList into the repeated retval
            // field.
            return answer(s.get_statistics(call.get_statistics().data_stream_identifier()), to,
                          [](R& r, const std::vector<std::string>& v) { fillList(r.mutable_get_statistics(), v); });
        case pb::Call::kGetHeartbeatInterval:
            return answer(s.get_heartbeat_interval(), to,
                          [](R& r, std::int32_t v) { r.mutable_get_heartbeat_interval()->set_retval(v); });
        case pb::Call::kGetHeartbeatTimeout:
            return answer(s.get_heartbeat_timeout(), to,
                          [](R& r, std::int32_t v) { r.mutable_get_heartbeat_timeout()->set_retval(v); });
        case pb::Call::kGetComputeChecksum:
            return answer(s.get_compute_checksum(call.get_compute_checksum().data_stream_identifier()), to,
                          [](R& r, bool v) { r.mutable_get_compute_checksum()->set_retval(v); });
        case pb::Call::kGetShmId:
            return answer(s.get_shm_id(call.get_shm_id().data_stream_identifier()), to,
                          [](R& r, std::string v) { r.mutable_get_shm_id()->set_retval(std::move(v)); });
        case pb::Call::kGetShmFullPath:
            return answer(s.get_shm_full_path(call.get_shm_full_path().data_stream_identifier()), to,
                          [](R& r, std::string v) { r.mutable_get_shm_full_path()->set_retval(std::move(v)); });
        case pb::Call::kGetBrokerUri:
            return answer(s.get_broker_uri(), to,
                          [](R& r, std::string v) { r.mutable_get_broker_uri()->set_retval(std::move(v)); });
        case pb::Call::kCheckPubRegistrationPermitted:
            return answer(
                s.CheckPubRegistrationPermitted(call.checkpubregistrationpermitted().data_stream_identifier()), to,
                [](R& r, bool v) { r.mutable_checkpubregistrationpermitted()->set_retval(v); });
        case pb::Call::kCheckPublisherExists:
            return answer(s.CheckPublisherExists(call.checkpublisherexists().data_stream_identifier()), to,
                          [](R& r, bool v) { r.mutable_checkpublisherexists()->set_retval(v); });
        case pb::Call::kCheckRemotePublisherExists: {
            const auto& in = call.checkremotepublisherexists();
            return answer(s.CheckRemotePublisherExists(in.remote_broker_uri(), in.data_stream_identifier()), to,
                          [](R& r, bool v) { r.mutable_checkremotepublisherexists()->set_retval(v); });
        }
        case pb::Call::kUpdateStatistics: {
            const auto& in = call.updatestatistics();
            return answer(s.UpdateStatistics(in.data_stream_identifier(), in.sample_length(), in.timestamp()), to,
                          [](R& r) { r.mutable_updatestatistics(); });
        }
        case pb::Call::kGetMaxPossibleBufferSize:
            // The request's max_data_sample_size is the only argument GetMaxPossibleBufferSize
            // receives.
            return answer(s.GetMaxPossibleBufferSize(call.getmaxpossiblebuffersize().max_data_sample_size()), to,
                          [](R& r, std::int32_t v) { r.mutable_getmaxpossiblebuffersize()->set_retval(v); });
        case pb::Call::kGetRegisteredStreams:
            return answer(s.GetRegisteredStreams(), to, [](R& r, const std::vector<std::string>& v) {
                fillList(r.mutable_getregisteredstreams(), v);
            });
        case pb::Call::kGetConnectedBrokers:
            return answer(s.GetConnectedBrokers(), to, [](R& r, const std::vector<std::string>& v) {
                fillList(r.mutable_getconnectedbrokers(), v);
            });
        // processRequest has already refused this case; it is listed so the switch names every
        // case, and it falls through to the code-6 reply.
        case pb::Call::REQUEST_NOT_SET:
            break;
    }
    // Reached only when no case returned, for example a call case this switch doesn't list; the
    // caller gets code 6 with no message.
    reply(to, 6, nullptr, nullptr);
}

}  // namespace zan::vyx::datatransfer::wsn
