/*
 * Turns calls into request messages and replies back into results or exceptions for the client
 * classes declared in the header. makeRequest and startClientSpan run before each call is sent.
 * checkReplyHeader and then replyResult run in the asynchronous client's reply continuation, so a
 * non-zero completion code reaches the caller as a failed future. The synchronous client has no
 * transport of its own. Every connection call is forwarded to an embedded asynchronous client, and
 * each command waits on that client's future for at most the reply time taken from the QoS list.
 */
#include "RemoteControlRegistrationClient.h"

#include <string>

#include <boost/exception/exception.hpp>

#include <zan/qor/QorException.h>
#include <zan/qor/util/tracing.h>
#include <zan/qor/util/WsnUtil.h>

namespace zan::vyx::remotecontrol::wsn {

namespace {

// Thrown as boost's clonable form, so that the future of the reply conversion stores it without wrapping a
// std::exception_ptr (which reads a dead temporary in Boost 1.83); catching E still works.
template <typename E>
[[noreturn]] void raise(const std::string& text) {
  // The exception is thrown first through the middleware's throw_exception and caught again as E;
  // only the caught object is passed on.
  try {
    zan::qor::throw_exception(E(text));
  } catch (const E& located) {
    // enable_current_exception copies the caught E into a type that boost::current_exception can
    // clone, so callers still catch it as E.
    throw boost::enable_current_exception(located);
  }
}

}  // namespace

// Completion code 0 means success and returns at once. For example, code 8 with message "gone"
// throws DataEntityNullException("Code:8 Message:gone"). Code 3 with no message throws
// QorException("Code:3 Message:Unknown error message").
void checkReplyHeader(const zan::qor::wsn::rr::ReplyHeader& header) {
  const auto code = header.completion_code();
  if (code == 0) return;
  const std::string text = "Code:" + std::to_string(code) + " Message:" +
                           (header.has_exception_message() ? header.exception_message() : "Unknown error message");
  // raise never returns, so the cases need no break.
  switch (code) {
    case 7: raise<zan::qor::UnhandledRemoteException>(text);
    case 8: raise<zan::qor::DataEntityNullException>(text);
    case 9: raise<zan::qor::HashMismatchException>(text);
    default: raise<zan::qor::QorException>(text);
  }
}

// A reply without data or without the handleremotecommand part yields "", which the caller cannot
// tell apart from an empty retval.
std::string replyResult(const pb::RemoteControlRegistration_Reply& reply) {
  if (!reply.has_data() || !reply.data().has_handleremotecommand()) return {};
  return reply.data().handleremotecommand().retval();
}

// The arguments are copied into the request in their given order; an empty vector adds none.
pb::RemoteControlRegistration_Request makeRequest(const std::string& image_widget_name,
                                                  const std::string& command_name,
                                                  const std::vector<std::string>& command_arguments) {
  pb::RemoteControlRegistration_Request request;
  auto* in = request.mutable_data()->mutable_handleremotecommand();
  in->set_image_widget_name(image_widget_name);
  in->set_command_name(command_name);
  for (const auto& argument : command_arguments) in->add_command_arguments(argument);
  return request;
}

// One span is started per call and passed to sendRequest together with the request. The attributes
// label the call as an RPC of the service's HandleRemoteCommand method.
std::shared_ptr<opentelemetry::trace::Span> startClientSpan() {
  return zan::qor::util::tracing::startSpan("RemoteControlRegistration", "HandleRemoteCommand",
                                            {{"rpc.system", "grpc"},
                                             {"rpc.service", "RemoteControlRegistration"},
                                             {"rpc.method", "HandleRemoteCommand"}},
                                            false);
}

// The reply time is read from the QoS list once, here, and applies to every later call.
RemoteControlRegistrationSyncImpl::RemoteControlRegistrationSyncImpl(const network::uri& uri,
                                                                     const zan::qor::rr::qos::QosList& qos,
                                                                     const zan::qor::Qor::Properties& properties,
                                                                     const std::shared_ptr<zan::qor::WsnQor>& qor)
    : client_(uri, qos, properties, qor), replyTimeMs_(zan::qor::util::getReplyTimeQoS(qos)) {}

RemoteControlRegistrationSyncImpl::~RemoteControlRegistrationSyncImpl() = default;

std::string RemoteControlRegistrationSyncImpl::HandleRemoteCommand(const std::string& image_widget_name,
                                                                   const std::string& command_name,
                                                                   const std::vector<std::string>& command_arguments) {
  auto future = client_.HandleRemoteCommand(image_widget_name, command_name, command_arguments);
  // The deadline uses the steady clock, so changes of the wall clock neither shorten nor stretch
  // the wait. A reply time of 2000 waits at most two seconds.
  const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(replyTimeMs_);
  // A reply that is not ready by the deadline becomes a TimeoutException, even if it arrives
  // later.
  if (future.wait_until(deadline) != boost::future_status::ready)
    zan::qor::throw_exception(zan::qor::TimeoutException("timeout"));
  // get rethrows whatever the continuation raised, such as the exceptions from checkReplyHeader.
  return future.get();
}

// getQor, close, asyncConnect and the connection listener all act on the embedded asynchronous
// client.
std::shared_ptr<zan::qor::Qor> RemoteControlRegistrationSyncImpl::getQor() const { return client_.getQor(); }

void RemoteControlRegistrationSyncImpl::close() { client_.close(); }

boost::future<void> RemoteControlRegistrationSyncImpl::asyncConnect() { return client_.asyncConnect(); }

zan::qor::rr::ListenerRegistration RemoteControlRegistrationSyncImpl::registerConnectionListener(
    std::function<void(bool)> listener) {
  return client_.registerConnectionListener(std::move(listener));
}

}  // namespace zan::vyx::remotecontrol::wsn
