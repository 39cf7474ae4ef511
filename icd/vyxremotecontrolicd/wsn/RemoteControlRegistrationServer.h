#pragma once
// Server side of the remote-control interface over the ZeroMQ/protobuf flavour: the dispatch entity the
// flavour's server hands each request to, and the adapter that serves a synchronous implementation.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>
#include <zmq.hpp>

#include <zan/qor/rr/ServerContext.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include "Vyxremotecontrolicd.pb.h"

namespace zan::qor::rr {

// Context of a request served through the ZeroMQ/protobuf flavour.
template <typename T>
class ServerContextWsn : public ServerContext<T> {
public:
  ServerContextWsn(const std::shared_ptr<WsnQor>* qor, std::string caller) : qor_(qor), caller_(std::move(caller)) {}
  std::shared_ptr<Qor> getQor() const override { return *qor_; }
  // The routing identity of the client's socket, which it keeps across reconnections.
  std::string caller() const override { return caller_; }
  std::shared_ptr<boost::promise<T>> createAmi() override;

private:
  const std::shared_ptr<WsnQor>* qor_;
  std::string caller_;
};

}  // namespace zan::qor::rr

namespace zan::vyx::remotecontrol {

// Serves a synchronous implementation through the future-returning form: its result or exception becomes a
// future that is already complete.
class AsyncRemoteControlRegistrationImplWrapper : public virtual AsyncRemoteControlRegistration {
public:
  explicit AsyncRemoteControlRegistrationImplWrapper(std::shared_ptr<RemoteControlRegistration> service)
      : service_(std::move(service)) {}
  ~AsyncRemoteControlRegistrationImplWrapper() override;
  boost::future<std::string> HandleRemoteCommand(const std::string& image_widget_name,
                                                 const std::string& command_name,
                                                 const std::vector<std::string>& command_arguments) override;

private:
  std::shared_ptr<RemoteControlRegistration> service_;
};

namespace wsn {

namespace pb = generated::wsn::zan::vyx::remotecontrol;

// Checks and decodes each request, calls the service and sends the reply when the service's future completes.
// processRequest runs on a worker thread of the server; replies are sent from the server's executor.
class AsyncRemoteControlRegistrationImpl
    : public virtual zan::qor::rr::WsnRrEntity,
      public std::enable_shared_from_this<AsyncRemoteControlRegistrationImpl> {
public:
  AsyncRemoteControlRegistrationImpl(zan::qor::rr::WsnServer* server,
                                     std::shared_ptr<AsyncRemoteControlRegistration> service,
                                     std::string serviceName, const std::shared_ptr<zan::qor::WsnQor>* qor);
  ~AsyncRemoteControlRegistrationImpl() override;

  std::string serviceName() override;
  std::string serviceDescription() override;
  void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                      const zan::qor::wsn::rr::WsnHeader& header) override;

  void sendReply(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                 std::unique_ptr<zan::qor::wsn::rr::ReplyHeader> header,
                 std::unique_ptr<pb::RemoteControlRegistration_Return> data);
  void sendUnhandledExceptionReply(zmq::socket_t& socket, const std::string& s1, const std::string& s2,
                                   const std::string& s3, boost::exception_ptr error);

private:
  void sendError(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                 std::uint32_t code, const char* message);

  zan::qor::rr::WsnServer* server_;
  std::shared_ptr<AsyncRemoteControlRegistration> service_;
  std::string serviceName_;
  const std::shared_ptr<zan::qor::WsnQor>* qor_;
};

}  // namespace wsn
}  // namespace zan::vyx::remotecontrol
