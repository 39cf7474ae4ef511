// Python module VyxUtils: the system's logger, the per-stream statistics record and the Qt meta-type
// registration. The one module that registers VyxLogger and VyxStatistics with pybind11; the other
// modules of the system take and return them through the shared type registry.
#include "vyx/VyxAuxiliaryFunctions.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxStatistics.h"

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

PYBIND11_MODULE(VyxUtils, m) {
  m.doc() = "Python bindings for the VyxUtils component";

  // The constructor from a log4cplus logger is not offered: no Python type for such a logger exists.
  py::class_<vyx::VyxLogger>(m, "VyxLogger")
      .def(py::init<const std::string&>(), py::arg("logger_name"))
      .def(py::init<const std::string&, const char*>(), py::arg("logger_name"), py::arg("applicationPath"))
      .def("LogTrace", &vyx::VyxLogger::LogTrace, py::arg("log_msg"))
      .def("LogDebug", &vyx::VyxLogger::LogDebug, py::arg("log_msg"))
      .def("LogInfo", &vyx::VyxLogger::LogInfo, py::arg("log_msg"))
      .def("LogWarn", &vyx::VyxLogger::LogWarn, py::arg("log_msg"))
      .def("LogError", &vyx::VyxLogger::LogError, py::arg("log_msg"))
      .def("LogFatal", &vyx::VyxLogger::LogFatal, py::arg("log_msg"))
      .def("Configure", &vyx::VyxLogger::Configure, py::arg("module"))
      .def("SetLogLevel", &vyx::VyxLogger::SetLogLevel, py::arg("log_level"))
      .def("Write", &vyx::VyxLogger::Write, py::arg("severity"), py::arg("message"));

  py::class_<vyx::VyxStatistics>(m, "VyxStatistics")
      .def(py::init<>())
      .def_readwrite("last_received", &vyx::VyxStatistics::last_received)
      .def_readwrite("last_received_str", &vyx::VyxStatistics::last_received_str)
      .def_readwrite("num_subscribers", &vyx::VyxStatistics::num_subscribers)
      .def_readwrite("total_samples", &vyx::VyxStatistics::total_samples)
      .def_readwrite("total_bytes", &vyx::VyxStatistics::total_bytes)
      .def_readwrite("total_latency", &vyx::VyxStatistics::total_latency)
      .def_readwrite("queue_capacity", &vyx::VyxStatistics::queue_capacity)
      .def_readwrite("originating_broker", &vyx::VyxStatistics::originating_broker);

  m.def("vyxRegisterMetaTypes", &vyx::vyxRegisterMetaTypes);
}
