/*
 * Serves the remote-control interface on the ZeroMQ server. processRequest checks the request
 * frame and type hash, parses the request, installs a per-request server context and calls the
 * service. Errors found before or during that call are answered at once with an error code.
 * Otherwise the answer is sent by a continuation on the server's executor once the service's
 * future completes. The wrapper lets a synchronous service stand behind the same asynchronous
 * handler by turning its result or exception into a ready future. The context used here never
 * hands out an AMI promise.
 */
#include "RemoteControlRegistrationServer.h"

#include <utility>

#include <log4cplus/loggingmacros.h>

#include <zan/qor/QorException.h>
#include <zan/qor/util/tracing.h>
#include <zan/qor/util/WsnUtil.h>

#include "RemoteControlTypeHash.h"

namespace zan::qor::rr {

// A request on this transport is never an AMI request, so createAmi always throws
// IllegalStateException.
template <typename T>
std::shared_ptr<boost::promise<T>> ServerContextWsn<T>::createAmi() {
  throw_exception(IllegalStateException("Non AMI request"));
}

// Explicit instantiation places the definition above in this file for the string type used by
// processRequest.
template class ServerContextWsn<std::string>;

}  // namespace zan::qor::rr

namespace zan::vyx::remotecontrol {

AsyncRemoteControlRegistrationImplWrapper::~AsyncRemoteControlRegistrationImplWrapper() = default;

// Runs the synchronous service inline, so the returned future is always ready. A QorException is
// recreated from its text alone, so a derived type arrives as a plain QorException.
boost::future<std::string> AsyncRemoteControlRegistrationImplWrapper::HandleRemoteCommand(
    const std::string& image_widget_name, const std::string& command_name,
    const std::vector<std::string>& command_arguments) {
  try {
    return boost::make_ready_future(service_->HandleRemoteCommand(image_widget_name, command_name, command_arguments));
  } catch (const zan::qor::QorException& e) {
    return boost::make_exceptional_future<std::string>(zan::qor::QorException(e.what()));
  } catch (const std::exception& e) {
    // Kept as a runtime_error so that the reply still carries the service's own text.
    return boost::make_exceptional_future<std::string>(std::runtime_error(e.what()));
  } catch (...) {
    // Any other exception is stored as is; the reply continuation in processRequest then sends
    // "Unknown" as its message.
    return boost::make_exceptional_future<std::string>(boost::current_exception());
  }
}

namespace wsn {

using zan::qor::wsn::rr::ReplyHeader;

// Only the address of the qor pointer is stored, so the referenced shared_ptr must outlive this
// handler.
AsyncRemoteControlRegistrationImpl::AsyncRemoteControlRegistrationImpl(
    zan::qor::rr::WsnServer* server, std::shared_ptr<AsyncRemoteControlRegistration> service, std::string serviceName,
    const std::shared_ptr<zan::qor::WsnQor>* qor)
    : server_(server), service_(std::move(service)), serviceName_(std::move(serviceName)), qor_(qor) {}

AsyncRemoteControlRegistrationImpl::~AsyncRemoteControlRegistrationImpl() = default;

std::string AsyncRemoteControlRegistrationImpl::serviceName() { return serviceName_; }

std::string AsyncRemoteControlRegistrationImpl::serviceDescription() {
  return AsyncRemoteControlRegistration::serviceDescription();
}

// The header is always moved into the reply, while data is omitted for error replies. The
// serialized reply goes back through the server with the three routing strings unchanged.
void AsyncRemoteControlRegistrationImpl::sendReply(zmq::socket_t& socket, const std::string& s1,
                                                   const std::string& s2, const std::string& s3,
                                                   std::unique_ptr<ReplyHeader> header,
                                                   std::unique_ptr<pb::RemoteControlRegistration_Return> data) {
  pb::RemoteControlRegistration_Reply reply;
  reply.set_allocated_header(header.release());
  if (data) reply.set_allocated_data(data.release());
  server_->sendReply(socket, s1, s2, s3, reply.SerializeAsString());
}

// A null message leaves exception_message unset, so the client reports "Unknown error message".
void AsyncRemoteControlRegistrationImpl::sendError(zmq::socket_t& socket, const std::string& s1,
                                                   const std::string& s2, const std::string& s3, std::uint32_t code,
                                                   const char* message) {
  auto header = std::make_unique<ReplyHeader>();
  header->set_completion_code(code);
  if (message) header->set_exception_message(message);
  sendReply(socket, s1, s2, s3, std::move(header), nullptr);
}

// The error is rethrown only to read its text; anything that is not a std::exception is sent as
// "Unknown". Code 7 becomes UnhandledRemoteException at the client.
void AsyncRemoteControlRegistrationImpl::sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& s1,
                                                                     const std::string& s2, const std::string& s3,
                                                                     boost::exception_ptr error) {
  std::string message = "Unknown";
  try {
    boost::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  sendError(socket, s1, s2, s3, 7, message.c_str());
}

void AsyncRemoteControlRegistrationImpl::processRequest(zmq::socket_t& socket, const std::string& s1,
                                                        const std::string& s2, const std::string& s3,
                                                        const zan::qor::wsn::rr::WsnHeader& header) {
  namespace util = zan::qor::util;
  // Code 4 is sent when no payload frame follows the header frame.
  if (!util::getSocketHasRcvMore(socket)) return sendError(socket, s1, s2, s3, 4, "missing request frame");
  // The hash is compared only when present and non-zero. A mismatch is sent as code 9, which the
  // client raises as HashMismatchException.
  if (header.has_type_hash() && header.type_hash() != 0 && header.type_hash() != kRemoteControlTypeHash)
    return sendError(socket, s1, s2, s3, 9, "type hash mismatch");

  zmq::message_t frame;
  (void)socket.recv(frame, zmq::recv_flags::dontwait);
  pb::RemoteControlRegistration_Request request;
  // An unparsable frame also gets code 4, with a message that differs from the one for a missing
  // frame.
  if (!request.ParseFromArray(frame.data(), static_cast<int>(frame.size())))
    return sendError(socket, s1, s2, s3, 4, "Invalid Request: Request parsing failed");
  // Code 6 with no message is sent when the request does not carry the operation.
  if (!request.data().has_handleremotecommand()) return sendError(socket, s1, s2, s3, 6, nullptr);

  std::shared_ptr<opentelemetry::trace::Span> span;
  std::unique_ptr<opentelemetry::trace::Scope> scope;
  // A server span is created only when the caller sent a trace context. The scope keeps it active
  // until processRequest returns, including during the service call.
  if (header.has_trace_context()) {
    span = util::tracing::createSpan("RemoteControlRegistration", "RemoteControlRegistration::HandleRemoteCommand",
                                     header.trace_context(), opentelemetry::trace::SpanKind::kServer);
    scope = util::tracing::ScopeManagerFactory::getScopeManager().activate(span);
  }
  // The context is installed before the service is called, so the service can query it on this
  // thread.
  zan::qor::rr::ServerContextProvider::set(std::make_unique<zan::qor::rr::ServerContextWsn<std::string>>(qor_, s1));

  const auto& in = request.data().handleremotecommand();
  const std::string image_widget_name = in.image_widget_name();
  const std::string command_name = in.command_name();
  // The fields are copied into locals because the request dies when processRequest returns. The
  // service receives references to these locals, so work it finishes later must not keep those
  // references.
  const std::vector<std::string> command_arguments(in.command_arguments().begin(), in.command_arguments().end());

  boost::future<std::string> result;
  // Exceptions thrown by the service itself are answered at once with code 7, after ending the
  // span.
  try {
    result = service_->HandleRemoteCommand(image_widget_name, command_name, command_arguments);
  } catch (const std::exception& e) {
    // A service that throws instead of failing its future still gets its caller an answer.
    if (span) span->End();
    return sendError(socket, s1, s2, s3, 7, e.what());
  } catch (...) {
    if (span) span->End();
    return sendError(socket, s1, s2, s3, 7, "Unknown");
  }

  // self keeps the handler alive until the continuation runs. The routing strings are copied into
  // the lambda, while the socket is captured by address and must outlive every pending reply.
  auto self = shared_from_this();
  zmq::socket_t* socketPtr = &socket;
  result.then(server_->getExecutor(), [self, socketPtr, s1, s2, s3, span](boost::future<std::string> done) {
    if (span) span->End();
    try {
      // A completed future is answered with code 0 and its text as retval.
      if (!done.has_exception()) {
        auto data = std::make_unique<pb::RemoteControlRegistration_Return>();
        data->mutable_handleremotecommand()->set_retval(done.get());
        auto replyHeader = std::make_unique<ReplyHeader>();
        replyHeader->set_completion_code(0);
        self->sendReply(*socketPtr, s1, s2, s3, std::move(replyHeader), std::move(data));
        return;
      }
      // A failed future is answered with code 7. A broken promise, as from a service that drops
      // its promise, is also logged.
      const boost::exception_ptr error = done.get_exception_ptr();
      self->sendUnhandledExceptionReply(*socketPtr, s1, s2, s3, error);
      try {
        boost::rethrow_exception(error);
      } catch (const boost::broken_promise& e) {
        LOG4CPLUS_ERROR(self->logger, e.what());
      } catch (...) {
      }
    } catch (...) {
      // The reply could not be written; the request stays unanswered.
    }
  });
}

}  // namespace wsn
}  // namespace zan::vyx::remotecontrol
