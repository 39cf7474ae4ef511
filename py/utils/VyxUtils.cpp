// Python module VyxUtils: the system's logger, the per-stream statistics record and the Qt meta-type
// registration. The one module that registers VyxLogger and VyxStatistics with pybind11; the other
// modules of the system take and return them through the shared type registry.
#include "vyx/VyxAuxiliaryFunctions.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxStatistics.h"

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <datetime.h>

#include <chrono>
#include <ctime>
#include <string>

namespace py = pybind11;

namespace {

using Clock = std::chrono::system_clock;

[[noreturn]] void RaiseOutOfRange() {
  PyErr_SetString(PyExc_OverflowError,
                  "last_received: the time lies outside what the statistics hold (nanoseconds since the epoch "
                  "in 64 bits: 1677-09-21 to 2262-04-11 UTC)");
  throw py::error_already_set();
}

/// seconds * 10^9 + nanoseconds since the epoch, or OverflowError.
Clock::time_point FromEpoch(long long seconds, long long nanoseconds) {
  long long count = 0;
  if (__builtin_mul_overflow(seconds, 1000000000LL, &count) || __builtin_add_overflow(count, nanoseconds, &count)) {
    RaiseOutOfRange();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(count)));
}

/// A datetime.datetime, date or time as the statistics' time point. A naive value is local time (a date is
/// its midnight, a time that time on 1970-01-01); an aware datetime is the instant it names in its own
/// zone.
Clock::time_point LastReceivedFrom(py::handle value) {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
  }
  const PyObject* object = value.ptr();
  if (PyDateTime_Check(object) && !value.attr("utcoffset")().is_none()) {
    py::module_ datetime = py::module_::import("datetime");
    py::object epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
    py::object delta = value - epoch;  // a timedelta, exact to the microsecond
    PyObject* d = delta.ptr();
    const long long seconds = static_cast<long long>(PyDateTime_DELTA_GET_DAYS(d)) * 86400 +
                              PyDateTime_DELTA_GET_SECONDS(d);
    return FromEpoch(seconds, static_cast<long long>(PyDateTime_DELTA_GET_MICROSECONDS(d)) * 1000);
  }
  std::tm cal{};
  long long microseconds = 0;
  if (PyDateTime_Check(object)) {
    cal.tm_year = PyDateTime_GET_YEAR(object) - 1900;
    cal.tm_mon = PyDateTime_GET_MONTH(object) - 1;
    cal.tm_mday = PyDateTime_GET_DAY(object);
    cal.tm_hour = PyDateTime_DATE_GET_HOUR(object);
    cal.tm_min = PyDateTime_DATE_GET_MINUTE(object);
    cal.tm_sec = PyDateTime_DATE_GET_SECOND(object);
    microseconds = PyDateTime_DATE_GET_MICROSECOND(object);
  } else if (PyDate_Check(object)) {
    cal.tm_year = PyDateTime_GET_YEAR(object) - 1900;
    cal.tm_mon = PyDateTime_GET_MONTH(object) - 1;
    cal.tm_mday = PyDateTime_GET_DAY(object);
  } else if (PyTime_Check(object)) {
    cal.tm_year = 70;
    cal.tm_mday = 1;
    cal.tm_hour = PyDateTime_TIME_GET_HOUR(object);
    cal.tm_min = PyDateTime_TIME_GET_MINUTE(object);
    cal.tm_sec = PyDateTime_TIME_GET_SECOND(object);
    microseconds = PyDateTime_TIME_GET_MICROSECOND(object);
  } else {
    throw py::type_error(std::string("last_received takes a datetime.datetime, datetime.date or datetime.time, not ") +
                         Py_TYPE(object)->tp_name);
  }
  cal.tm_isdst = -1;
  cal.tm_wday = -1;  // set by a successful conversion: -1 is also a valid result
  const std::time_t seconds = std::mktime(&cal);
  if (seconds == static_cast<std::time_t>(-1) && cal.tm_wday == -1) {
    RaiseOutOfRange();
  }
  return FromEpoch(static_cast<long long>(seconds), microseconds * 1000);
}

}  // namespace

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
      // Written through its own conversion: the standard one wraps a time outside the nanosecond count's
      // range silently and ignores an aware datetime's zone.
      .def_property(
          "last_received", [](const vyx::VyxStatistics& statistics) { return statistics.last_received; },
          [](vyx::VyxStatistics& statistics, py::handle value) { statistics.last_received = LastReceivedFrom(value); })
      .def_readwrite("last_received_str", &vyx::VyxStatistics::last_received_str)
      .def_readwrite("num_subscribers", &vyx::VyxStatistics::num_subscribers)
      .def_readwrite("total_samples", &vyx::VyxStatistics::total_samples)
      .def_readwrite("total_bytes", &vyx::VyxStatistics::total_bytes)
      .def_readwrite("total_latency", &vyx::VyxStatistics::total_latency)
      .def_readwrite("queue_capacity", &vyx::VyxStatistics::queue_capacity)
      .def_readwrite("originating_broker", &vyx::VyxStatistics::originating_broker);

  m.def("vyxRegisterMetaTypes", &vyx::vyxRegisterMetaTypes);
}
