// Python module VyxRemoteLib: the remote client (send one command, get its reply) and the command server a
// viewer embeds, whose commands reach a Python callable on the middleware's thread.
#include "vyx/py/PySlot.h"

#include <vyx/MiddlewareLogging.h>
#include <vyx/VyxLogger.h>
#include <vyx/VyxRemoteClient.h>
#include <vyx/VyxRemoteControl.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace vyx::python {

namespace {

/// Destroys a library object without the interpreter lock: the server's destructor joins its thread, and a
/// command callable on the middleware's thread may be waiting for that lock; the client's destructor waits
/// for its quit thread and for the middleware to let go of the connection.
template <typename T>
struct DestroyWithoutLock {
  void operator()(T* object) const noexcept {
    Unlocked unlocked;
    delete object;
  }
};

using ClientHolder = std::unique_ptr<VyxRemoteClient, DestroyWithoutLock<VyxRemoteClient>>;
using ControlHolder = std::unique_ptr<VyxRemoteControl, DestroyWithoutLock<VyxRemoteControl>>;

using CommandSlot = PySlot<std::string, std::string, std::vector<std::string>>;

/// Hands the client's Init a command line of its own. The copies live only for the call: Init keeps no
/// pointer into them.
InitCodes InitHelper(VyxRemoteClient& client, const std::vector<std::string>& args) {
  if (args.empty()) {
    Unlocked unlocked;
    return static_cast<InitCodes>(client.Init(0, nullptr));
  }
  std::vector<std::vector<char>> copies;
  copies.reserve(args.size());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) {
    copies.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
    argv.push_back(copies.back().data());
  }
  argv.push_back(nullptr);
  // Init waits up to ten seconds for the connection: other Python threads go on meanwhile.
  Unlocked unlocked;
  return static_cast<InitCodes>(client.Init(static_cast<int>(args.size()), argv.data()));
}

void ConnectRemoteCommandSignal(VyxRemoteControl& control, const py::object& callable) {
  CommandSlot slot(callable);
  control.RemoteCommandSignal.connect(
      [slot](const std::string& image_widget_name, const std::string& command_name,
             const std::vector<std::string>& command_arguments) {
        // A failed call (reported to sys.unraisablehook already) fails the command, which answers the
        // client with an error at once and frees the server; otherwise the command would stay in progress
        // until the client's time-out.
        if (std::optional<std::string> failure = slot.Call(image_widget_name, command_name, command_arguments)) {
          throw std::runtime_error("VyxRemoteLib: the command callable failed: " + *failure);
        }
      });
}

}  // namespace

}  // namespace vyx::python

PYBIND11_MODULE(VyxRemoteLib, m) {
  using namespace vyx::python;
  m.doc() = "Python bindings for the VyxRemoteLib library.";
  // VyxLogger is registered there; this module takes it.
  py::module_::import("VyxUtils");
#ifdef VYX_REMOTELIB_IMPORT_WIDGETS
  py::module_::import("vyxWidgets");
#endif
  CloseToLibraryThreadsAtExit();
  // A program that gives None for every logger and configures no logging still has the middleware's lines:
  // they go to standard error, its standard output stays its own.
  vyx::LogMiddlewareToStandardErrorUntilConfigured();

  py::enum_<vyx::InitCodes>(m, "InitCodes")
      .value("INIT_OK", vyx::INIT_OK)
      .value("INIT_HELP", vyx::INIT_HELP)
      .value("INIT_PARSE_ERROR", vyx::INIT_PARSE_ERROR)
      .value("INIT_ERROR", vyx::INIT_ERROR)
      .export_values();

  py::class_<vyx::VyxRemoteClient, ClientHolder>(m, "VyxRemoteClient")
      .def(py::init([] { return ClientHolder(new vyx::VyxRemoteClient()); }))
      // Run waits up to the client's time-out (a day when infinite): a server of this process, whose
      // command callable needs the interpreter lock, must be able to answer meanwhile.
      .def("Run", &vyx::VyxRemoteClient::Run, py::call_guard<vyx::python::Unlocked>())
      .def("Init", &InitHelper);

  py::class_<vyx::VyxRemoteControl, ControlHolder>(m, "VyxRemoteControl")
      // The server keeps a plain pointer to the logger: its Python object stays alive with the server.
      .def(py::init([](std::string uri, vyx::VyxLogger* logger) {
             return ControlHolder(new vyx::VyxRemoteControl(std::move(uri), logger));
           }),
           py::keep_alive<1, 3>())
      .def("StartRemoteControlServer", &vyx::VyxRemoteControl::StartRemoteControlServer,
           py::call_guard<vyx::python::Unlocked>())
      .def("WaitUntilServing", &vyx::VyxRemoteControl::WaitUntilServing, py::call_guard<vyx::python::Unlocked>())
      .def("StartError", &vyx::VyxRemoteControl::StartError, py::call_guard<vyx::python::Unlocked>())
      .def("ProcessResponse", py::overload_cast<const std::string&>(&vyx::VyxRemoteControl::ProcessResponse),
           py::call_guard<vyx::python::Unlocked>())
      // A callable that may leave a command unanswered reads CurrentCommand() while it is called and answers
      // with that number: the reply then completes exactly that command.
      .def("ProcessResponse",
           py::overload_cast<const std::string&, std::uint64_t>(&vyx::VyxRemoteControl::ProcessResponse),
           py::call_guard<vyx::python::Unlocked>())
      .def("CurrentCommand", &vyx::VyxRemoteControl::CurrentCommand)
      .def("connect_remote_command_signal", &ConnectRemoteCommandSignal);
}
