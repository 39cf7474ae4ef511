#pragma once
// The remote-control interface: one request/reply operation by which a client sends a named command with
// arguments to an image widget of a running viewer and receives the viewer's reply text.

#include <string>
#include <vector>

#include <boost/thread/future.hpp>

#include <zan/qor/QorTypeTraits.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/RrEntity.h>

namespace zan::vyx::remotecontrol {

// Synchronous service form.
class RemoteControlRegistration : public virtual zan::qor::rr::RrEntity {
public:
  ~RemoteControlRegistration() override = default;
  virtual std::string HandleRemoteCommand(const std::string& image_widget_name, const std::string& command_name,
                                          const std::vector<std::string>& command_arguments) = 0;
  // The interface description document (XML), the same text for every form of the interface.
  static std::string serviceDescription();
};

// Future-returning service form; the remote-control server implements this one.
class AsyncRemoteControlRegistration : public virtual zan::qor::rr::RrEntity {
public:
  ~AsyncRemoteControlRegistration() override = default;
  virtual boost::future<std::string> HandleRemoteCommand(const std::string& image_widget_name,
                                                         const std::string& command_name,
                                                         const std::vector<std::string>& command_arguments) = 0;
  static std::string serviceDescription();
};

// Synchronous client form.
class RemoteControlRegistrationSync : public virtual RemoteControlRegistration,
                                      public virtual zan::qor::rr::ClientRrEntity {
public:
  ~RemoteControlRegistrationSync() override = default;
};

// Asynchronous client form.
class RemoteControlRegistrationAsync : public virtual AsyncRemoteControlRegistration,
                                       public virtual zan::qor::rr::ClientRrEntity {
public:
  ~RemoteControlRegistrationAsync() override = default;
};

}  // namespace zan::vyx::remotecontrol

// Type names through which the middleware finds the mapping plug-in and its factories.
namespace zan::qor {
#define ZAN_VYX_REMOTECONTROL_TRAITS(Type, B) \
  template <>                                 \
  struct QorTypeTraits<zan::vyx::remotecontrol::Type, B> { \
    static const char* name;                  \
    static const char* libraryName;           \
  };
ZAN_VYX_REMOTECONTROL_TRAITS(RemoteControlRegistration, true)
ZAN_VYX_REMOTECONTROL_TRAITS(RemoteControlRegistrationSync, true)
ZAN_VYX_REMOTECONTROL_TRAITS(RemoteControlRegistrationAsync, true)
ZAN_VYX_REMOTECONTROL_TRAITS(AsyncRemoteControlRegistration, false)
#undef ZAN_VYX_REMOTECONTROL_TRAITS
}  // namespace zan::qor
