/*
 * Provides the OPC UA client side of the remote-control interface. The asynchronous client turns
 * HandleRemoteCommand into a call of method 0 with the three arguments and converts the returned
 * variant to a string. The synchronous client owns an asynchronous one and blocks on its futures,
 * forwarding connection handling to it. Two extern "C" factory functions create the two client
 * forms.
 */
#include "RemoteControlRegistrationOpcUa.h"

#include <zan/qor/icd/opcua/Convert.h>

namespace generated::zan::opcua {
template <>
__attribute__((visibility("default"))) int
RrInterfaceTraits<::zan::vyx::remotecontrol::RemoteControlRegistrationAsync>::methodCount() {
  // The interface has one operation, HandleRemoteCommand, which callWith addresses as index 0.
  return 1;
}
}  // namespace generated::zan::opcua

namespace generated::opcua::zan::vyx::remotecontrol {

RemoteControlRegistrationAsyncImpl::RemoteControlRegistrationAsyncImpl(const network::uri& uri,
                                                                       const ::zan::qor::rr::qos::QosList& qos,
                                                                       const ::zan::qor::Qor::Properties& properties,
                                                                       const std::shared_ptr<::zan::qor::OpcUaQor>& qor)
    : ::zan::qor::rr::OpcUaClientRrEntity<rc::RemoteControlRegistrationAsync>(uri, qos, properties, qor) {}

RemoteControlRegistrationAsyncImpl::~RemoteControlRegistrationAsyncImpl() = default;

boost::future<std::string> RemoteControlRegistrationAsyncImpl::HandleRemoteCommand(
    const std::string& image_widget_name, const std::string& command_name,
    const std::vector<std::string>& command_arguments) {
  std::function<std::string(const UA_Variant&)> reply = [](const UA_Variant& value) {
    // The label names the value being read, the reply of HandleRemoteCommand.
    return ::zan::qor::icd::opcua::readString("RemoteControlRegistration::HandleRemoteCommand (return value)", value);
  };
  return callWith(0, std::move(reply), image_widget_name, command_name, command_arguments);
}

RemoteControlRegistrationSyncImpl::RemoteControlRegistrationSyncImpl(const network::uri& uri,
                                                                     const ::zan::qor::rr::qos::QosList& qos,
                                                                     const ::zan::qor::Qor::Properties& properties,
                                                                     const std::shared_ptr<::zan::qor::OpcUaQor>& qor)
    : ::zan::qor::rr::OpcUaSyncClientBase(qor, replyTimeOf(qos)), async_(uri, qos, properties, qor) {}

RemoteControlRegistrationSyncImpl::~RemoteControlRegistrationSyncImpl() = default;

std::string RemoteControlRegistrationSyncImpl::HandleRemoteCommand(const std::string& image_widget_name,
                                                                   const std::string& command_name,
                                                                   const std::vector<std::string>& command_arguments) {
  // Blocks on the asynchronous client's future through unpackAsync, so the sync and async forms
  // share one request path.
  return unpackAsync(async_.HandleRemoteCommand(image_widget_name, command_name, command_arguments));
}

// Connection state lives in async_, so connecting and listening both go to it.
boost::future<void> RemoteControlRegistrationSyncImpl::asyncConnect() { return async_.asyncConnect(); }

::zan::qor::rr::ListenerRegistration RemoteControlRegistrationSyncImpl::registerConnectionListener(
    std::function<void(bool)> listener) {
  return async_.registerConnectionListener(std::move(listener));
}

}  // namespace generated::opcua::zan::vyx::remotecontrol

namespace {
namespace impl = generated::opcua::zan::vyx::remotecontrol;
namespace rc = zan::vyx::remotecontrol;
}  // namespace

// extern "C" keeps the symbol name unmangled so it can be looked up by name; the caller owns the
// object returned by new and must delete it.
extern "C" __attribute__((visibility("default"))) rc::RemoteControlRegistrationSync*
generated_opcua_Client_zan_vyx_remotecontrol_RemoteControlRegistrationSync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const zan::qor::Qor::Properties& properties,
    const std::shared_ptr<zan::qor::OpcUaQor>& qor) {
  return new impl::RemoteControlRegistrationSyncImpl(uri, qos, properties, qor);
}

extern "C" __attribute__((visibility("default"))) rc::RemoteControlRegistrationAsync*
generated_opcua_Client_zan_vyx_remotecontrol_RemoteControlRegistrationAsync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const zan::qor::Qor::Properties& properties,
    const std::shared_ptr<zan::qor::OpcUaQor>& qor) {
  return new impl::RemoteControlRegistrationAsyncImpl(uri, qos, properties, qor);
}
