/*
 * Declares the request and reply helpers and the two client classes built on them.
 * RemoteControlRegistrationAsyncImpl inherits virtually from the generic client front and from the
 * interface it presents. The front provides sendRequest and continuationExecutor, on which
 * HandleRemoteCommand chains the reply handling. RemoteControlRegistrationSyncImpl owns one
 * instance of that template, instantiated for RemoteControlRegistrationAsync, and forwards to it.
 */
#pragma once
// Clients of the remote-control interface over the ZeroMQ/protobuf flavour: the asynchronous one rests on the
// generic client front; the synchronous one waits for the asynchronous one's future within the reply time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>

#include <zan/qor/rr/ClientAsyncImpl.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include "RemoteControlTypeHash.h"
#include "Vyxremotecontrolicd.pb.h"

namespace zan::vyx::remotecontrol::wsn {

namespace pb = generated::wsn::zan::vyx::remotecontrol;

// Raises the exception a reply header with a completion code other than 0 stands for.
void checkReplyHeader(const zan::qor::wsn::rr::ReplyHeader& header);

// The operation's result in a reply: retval, or the empty text when the reply holds none.
std::string replyResult(const pb::RemoteControlRegistration_Reply& reply);

// Fills only the handleremotecommand part of the request data; widget name and command name are
// copied as given.
pb::RemoteControlRegistration_Request makeRequest(const std::string& image_widget_name,
                                                  const std::string& command_name,
                                                  const std::vector<std::string>& command_arguments);

// Called once per HandleRemoteCommand before the request is sent.
std::shared_ptr<opentelemetry::trace::Span> startClientSpan();

// Intf is the interface the client exposes; the factory and the synchronous client both use
// RemoteControlRegistrationAsync.
template <typename Intf>
class RemoteControlRegistrationAsyncImpl
    : public virtual zan::qor::rr::ClientAsyncImpl<Intf, pb::RemoteControlRegistration_Request,
                                                   pb::RemoteControlRegistration_Reply>,
      public virtual Intf {
  using Front = zan::qor::rr::ClientAsyncImpl<Intf, pb::RemoteControlRegistration_Request,
                                              pb::RemoteControlRegistration_Reply>;

public:
  // Because Front is a virtual base, the most derived class constructs it. A class deriving from
  // this template must therefore initialise Front itself.
  RemoteControlRegistrationAsyncImpl(const network::uri& uri, const zan::qor::rr::qos::QosList& qos,
                                     const zan::qor::Qor::Properties& properties,
                                     const std::shared_ptr<zan::qor::WsnQor>& qor)
      : Front(uri, qos, properties, qor) {}

  ~RemoteControlRegistrationAsyncImpl() override = default;

  // Builds the request and starts its span, then sends both. The returned future completes in a
  // continuation on the front's continuation executor.
  boost::future<std::string> HandleRemoteCommand(const std::string& image_widget_name,
                                                 const std::string& command_name,
                                                 const std::vector<std::string>& command_arguments) override {
    auto request = makeRequest(image_widget_name, command_name, command_arguments);
    auto span = startClientSpan();
    return this->sendRequest(request, span)
        .then(this->continuationExecutor(), [](boost::future<pb::RemoteControlRegistration_Reply> reply) {
          // get rethrows a transport failure of the send into the returned future. Otherwise
          // checkReplyHeader may throw before replyResult extracts the text.
          const auto value = reply.get();
          checkReplyHeader(value.header());
          return replyResult(value);
        });
  }
};

// Blocking client: each call waits on the embedded client's future, bounded by replyTimeMs_.
class RemoteControlRegistrationSyncImpl : public RemoteControlRegistrationSync {
public:
  RemoteControlRegistrationSyncImpl(const network::uri& uri, const zan::qor::rr::qos::QosList& qos,
                                    const zan::qor::Qor::Properties& properties,
                                    const std::shared_ptr<zan::qor::WsnQor>& qor);
  ~RemoteControlRegistrationSyncImpl() override;

  std::string HandleRemoteCommand(const std::string& image_widget_name, const std::string& command_name,
                                  const std::vector<std::string>& command_arguments) override;

  std::shared_ptr<zan::qor::Qor> getQor() const override;
  void close() override;
  boost::future<void> asyncConnect() override;
  zan::qor::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

private:
  // Held by value, so the connection lives exactly as long as this object.
  RemoteControlRegistrationAsyncImpl<RemoteControlRegistrationAsync> client_;
  // Milliseconds taken from the QoS list at construction and used for every call's deadline.
  std::int64_t replyTimeMs_;
};

}  // namespace zan::vyx::remotecontrol::wsn
