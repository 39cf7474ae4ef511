// ModVyxremotecontrolicd: clients of the remote-control interface for Python, and Python objects serving it.
#include <zan/qor/bindings/QosLists.h>  // before pybind11/stl.h

#include <zan/qor/bindings/Exceptions.h>
#include <zan/qor/bindings/FutureDelegate.h>
#include <zan/qor/bindings/PyHeld.h>
#include <zan/qor/bindings/rr/ClientBinding.h>
#include <zan/qor/bindings/rr/ClientRrEntityBaseDelegate.h>
#include <zan/qor/bindings/rr/ServiceRegistration.h>

#include <pybind11/stl.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/Server.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
namespace b = zan::qor::bindings;

namespace zan::vyx::remotecontrol {

// Python-facing wrapper of a synchronous client, which it reaches as entity through the
// ClientRrEntityDelegate base.
class RemoteControlRegistrationSyncDelegate : public b::rr::ClientRrEntityDelegate<RemoteControlRegistrationSync> {
public:
  using ClientRrEntityDelegate::ClientRrEntityDelegate;
  std::string HandleRemoteCommand(const std::string& widget, const std::string& command,
                                  const std::vector<std::string>& arguments) {
    // The blocking remote call runs inside b::withoutLock, so the thread does not hold the lock
    // that callPython takes with gil_scoped_acquire while it waits for the reply.
    return b::withoutLock([&] { return entity->HandleRemoteCommand(widget, command, arguments); });
  }
};

class RemoteControlRegistrationAsyncDelegate : public b::rr::ClientRrEntityDelegate<RemoteControlRegistrationAsync> {
public:
  using ClientRrEntityDelegate::ClientRrEntityDelegate;
  std::unique_ptr<b::FutureDelegate<std::string, std::string>> HandleRemoteCommand(
      const std::string& widget, const std::string& command, const std::vector<std::string>& arguments) {
    // Only issuing the call happens without the lock. The returned future is wrapped in a
    // FutureDelegate, so Python gets an object for the pending reply instead of blocking here.
    return b::withoutLock([&] {
      return std::make_unique<b::FutureDelegate<std::string, std::string>>(
          entity->HandleRemoteCommand(widget, command, arguments));
    });
  }
};

namespace {

/// Calls obj.HandleRemoteCommand under the lock; Python errors leave as native exceptions.
template <class Use>
auto callPython(const b::PyHeld& obj, const std::string& widget, const std::string& command,
                const std::vector<std::string>& arguments, Use use) {
  ::vyx::python::detail::Entry entry;
  // entry is false once the interpreter is leaving. Throwing at this point keeps a server thread
  // from taking the GIL of an interpreter that is going away.
  if (!entry) {
    throw std::runtime_error("Python service unavailable: the interpreter is leaving");
  }
  // Server threads arrive here without the GIL. It is held for the Python call and for the
  // conversion that use performs.
  py::gil_scoped_acquire lock;
  try {
    // The argument vector is cast to a Python list explicitly, while the two strings go through
    // pybind11's automatic conversion.
    py::object result = obj.get().attr("HandleRemoteCommand")(widget, command, py::cast(arguments));
    return use(result);
  } catch (py::error_already_set& error) {
    // The Python error goes to rethrowAsNative together with the operation's name, so the server
    // side sees a native exception instead of a pybind11 one.
    b::rethrowAsNative(error, "HandleRemoteCommand");
  }
}

}  // namespace

// Service objects hold their Python object through PyHeld: the server drops them on its own threads.
class RemoteControlRegistrationImpl : public virtual RemoteControlRegistration {
public:
  explicit RemoteControlRegistrationImpl(const py::object& obj) : obj(obj) {}
  std::string HandleRemoteCommand(const std::string& widget, const std::string& command,
                                  const std::vector<std::string>& arguments) override {
    // The Python method's result must convert to str. The cast happens inside callPython, while
    // the GIL is still held.
    return callPython(obj, widget, command, arguments, [](py::object& result) { return result.cast<std::string>(); });
  }

private:
  b::PyHeld obj;
};

class AsyncRemoteControlRegistrationImpl : public virtual AsyncRemoteControlRegistration {
public:
  explicit AsyncRemoteControlRegistrationImpl(const py::object& obj) : obj(obj) {}
  boost::future<std::string> HandleRemoteCommand(const std::string& widget, const std::string& command,
                                                 const std::vector<std::string>& arguments) override {
    // For the asynchronous service, pyFutToQor turns the Python method's returned object into the
    // boost::future<std::string> the server waits on.
    return callPython(obj, widget, command, arguments,
                      [](py::object& result) { return b::pyFutToQor<std::string>(result); });
  }

private:
  b::PyHeld obj;
};

}  // namespace zan::vyx::remotecontrol

namespace {

namespace rc = zan::vyx::remotecontrol;

/// The client class of one flavour: the common methods and the one operation with its argument's shape.
template <class Delegate, class Entity, class Interface>
void bindClientFlavour(py::module_& sub, const char* name) {
  // Adds the operation and a static shape query to what bindClient registers. The shape tuple (1)
  // matches arrayDimensions="(1)" of command_arguments in the interface description.
  b::rr::bindClient<Delegate, Entity, Interface>(sub, name)
      .def("HandleRemoteCommand", &Delegate::HandleRemoteCommand, "HandleRemoteCommand")
      .def_static(
          "getHandleRemoteCommandArgCommand_argumentsShape", [] { return py::make_tuple(1); },
          "Return command_arguments dimensions");
}

}  // namespace

// Module initialization imports pyqorcpp first, then nests the submodules
// Zan.Vyx.Remotecontrol.RemoteControlRegistration, with one submodule for each client flavour and
// one for each service flavour.
PYBIND11_MODULE(ModVyxremotecontrolicd, m) {
  py::module_::import("pyqorcpp");
  vyx::python::CloseToLibraryThreadsAtExit();
  auto zan = m.def_submodule("Zan", "Submodule");
  auto vyxm = zan.def_submodule("Vyx", "Submodule");
  auto remotecontrol = vyxm.def_submodule("Remotecontrol", "Submodule");
  auto registration =
      remotecontrol.def_submodule("RemoteControlRegistration", "Submodule for RemoteControlRegistration");
  auto sync = registration.def_submodule("RemoteControlRegistrationSync", "Submodule for remotecontrolregistrationSync");
  // The synchronous client binds against the blocking RemoteControlRegistration interface, and the
  // asynchronous client below binds against AsyncRemoteControlRegistration.
  bindClientFlavour<rc::RemoteControlRegistrationSyncDelegate, rc::RemoteControlRegistrationSync,
                    rc::RemoteControlRegistration>(sync, "RemoteControlRegistrationSync");
  auto async =
      registration.def_submodule("RemoteControlRegistrationAsync", "Submodule for remotecontrolregistrationAsync");
  bindClientFlavour<rc::RemoteControlRegistrationAsyncDelegate, rc::RemoteControlRegistrationAsync,
                    rc::AsyncRemoteControlRegistration>(async, "RemoteControlRegistrationAsync");
  auto syncService = registration.def_submodule("RemoteControlRegistrationSyncService",
                                                "Sync service implementation for remotecontrolregistrationSync");
  // Service registration pairs the Python-backed implementation class with the interface it
  // serves. The asynchronous service below follows the same pattern with
  // AsyncRemoteControlRegistrationImpl.
  b::rr::bindRegisterService<rc::RemoteControlRegistrationImpl, rc::RemoteControlRegistration>(syncService);
  auto asyncService = registration.def_submodule("RemoteControlRegistrationAsyncService",
                                                 "Async service implementation for remotecontrolregistrationSync");
  b::rr::bindRegisterService<rc::AsyncRemoteControlRegistrationImpl, rc::AsyncRemoteControlRegistration>(asyncService);
}
