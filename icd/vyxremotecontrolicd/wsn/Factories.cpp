// The functions through which the middleware creates clients of the remote-control interface and registers
// services of it on a ZeroMQ/protobuf server. Everything else of this library stays internal.

#include <memory>
#include <string>

#include <zan/qor/QorException.h>

#include "RemoteControlRegistrationClient.h"
#include "RemoteControlRegistrationServer.h"

#define VYX_EXPORT __attribute__((visibility("default")))

namespace {

using zan::qor::QorException;
using zan::qor::WsnQor;
using zan::qor::rr::RrEntity;
using zan::qor::rr::WsnRrEntity;
using zan::qor::rr::WsnServer;
using namespace zan::vyx::remotecontrol;

void registerAsync(WsnServer& server, const std::shared_ptr<AsyncRemoteControlRegistration>& service,
                   const std::string& name, std::shared_ptr<WsnQor>& qor) {
  auto entity = std::make_shared<wsn::AsyncRemoteControlRegistrationImpl>(&server, service, name, &qor);
  std::shared_ptr<WsnRrEntity> base = entity;
  if (!base)
    zan::qor::throw_exception(
        QorException("Invalid WsnRrEntity implementation.Should be ::zan::qor::rr::WsnRrEntity"));
  server.registerService(name, base);
}

}  // namespace

extern "C" {

VYX_EXPORT void generated_wsn_Server_registerService_zan_vyx_remotecontrol_AsyncRemoteControlRegistration(
    WsnServer& server, std::shared_ptr<RrEntity> service, const std::string& name,
    const zan::qor::Qor::Properties& /*serverProperties*/, std::shared_ptr<WsnQor>& qor) {
  auto typed = std::dynamic_pointer_cast<AsyncRemoteControlRegistration>(service);
  if (!typed)
    zan::qor::throw_exception(QorException(
        "Invalid service implementation. Should be: ::zan::vyx::remotecontrol::AsyncRemoteControlRegistration"));
  registerAsync(server, typed, name, qor);
}

VYX_EXPORT void generated_wsn_Server_registerService_zan_vyx_remotecontrol_RemoteControlRegistration(
    WsnServer& server, std::shared_ptr<RrEntity> service, const std::string& name,
    const zan::qor::Qor::Properties& /*serverProperties*/, std::shared_ptr<WsnQor>& qor) {
  auto typed = std::dynamic_pointer_cast<RemoteControlRegistration>(service);
  if (!typed)
    zan::qor::throw_exception(QorException(
        "Invalid service implementation. Should be: ::zan::vyx::remotecontrol::RemoteControlRegistration"));
  registerAsync(server, std::make_shared<AsyncRemoteControlRegistrationImplWrapper>(typed), name, qor);
}

VYX_EXPORT RemoteControlRegistrationSync* generated_wsn_Client_zan_vyx_remotecontrol_RemoteControlRegistrationSync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const zan::qor::Qor::Properties& properties,
    const std::shared_ptr<WsnQor>& qor) {
  return new wsn::RemoteControlRegistrationSyncImpl(uri, qos, properties, qor);
}

VYX_EXPORT RemoteControlRegistrationAsync* generated_wsn_Client_zan_vyx_remotecontrol_RemoteControlRegistrationAsync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const zan::qor::Qor::Properties& properties,
    const std::shared_ptr<WsnQor>& qor) {
  return new wsn::RemoteControlRegistrationAsyncImpl<RemoteControlRegistrationAsync>(uri, qos, properties, qor);
}

}  // extern "C"
