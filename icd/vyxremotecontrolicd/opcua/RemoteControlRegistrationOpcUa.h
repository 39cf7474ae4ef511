/*
 * OPC UA client classes for the RemoteControlRegistration interface, in an asynchronous and a
 * synchronous form. The asynchronous class gets its OPC UA behaviour from OpcUaClientRrEntity and
 * returns each reply text as a boost::future<std::string>. The synchronous class builds on
 * OpcUaSyncClientBase and owns an asynchronous instance as a member. It also overrides
 * asyncConnect and registerConnectionListener. Both constructors take the same four values: the
 * client URI, the QoS list, the properties and a shared OpcUaQor.
 */
#pragma once
// The clients of RemoteControlRegistration over OPC UA: HandleRemoteCommand is one OPC UA Call of the
// (object, method) pair in the client URI's fragment.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/rr/OpcUaClientRrEntity.h>
#include <zan/qor/rr/OpcUaSyncClientBase.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

namespace generated::zan::opcua {
// Explicit specialization that gives the method count of the asynchronous interface. A client
// URI's fragment must name exactly this many (object, method) node-ID pairs, and the tests expect
// it to report 1.
template <>
int RrInterfaceTraits<::zan::vyx::remotecontrol::RemoteControlRegistrationAsync>::methodCount();
}

namespace generated::opcua::zan::vyx::remotecontrol {

namespace rc = ::zan::vyx::remotecontrol;

class RemoteControlRegistrationAsyncImpl
    : public virtual rc::RemoteControlRegistrationAsync,
      public virtual ::zan::qor::rr::OpcUaClientRrEntity<rc::RemoteControlRegistrationAsync> {
 public:
  RemoteControlRegistrationAsyncImpl(const network::uri& uri, const ::zan::qor::rr::qos::QosList& qos,
                                     const ::zan::qor::Qor::Properties& properties,
                                     const std::shared_ptr<::zan::qor::OpcUaQor>& qor);
  ~RemoteControlRegistrationAsyncImpl() override;

  boost::future<std::string> HandleRemoteCommand(const std::string& image_widget_name, const std::string& command_name,
                                                 const std::vector<std::string>& command_arguments) override;
};

class RemoteControlRegistrationSyncImpl : public virtual rc::RemoteControlRegistrationSync,
                                          public virtual ::zan::qor::rr::OpcUaSyncClientBase {
 public:
  RemoteControlRegistrationSyncImpl(const network::uri& uri, const ::zan::qor::rr::qos::QosList& qos,
                                    const ::zan::qor::Qor::Properties& properties,
                                    const std::shared_ptr<::zan::qor::OpcUaQor>& qor);
  ~RemoteControlRegistrationSyncImpl() override;

  std::string HandleRemoteCommand(const std::string& image_widget_name, const std::string& command_name,
                                  const std::vector<std::string>& command_arguments) override;
  boost::future<void> asyncConnect() override;
  ::zan::qor::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

 private:
  // The asynchronous client is a plain member, so it is created and destroyed together with the
  // synchronous client that holds it.
  RemoteControlRegistrationAsyncImpl async_;
};

}  // namespace generated::opcua::zan::vyx::remotecontrol
