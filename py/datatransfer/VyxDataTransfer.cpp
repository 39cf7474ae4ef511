// Python module VyxDataTransfer: publisher, subscriber, samples and the metadata encoders/decoders.
#include "ClientBindings.h"

#include "vyx/py/PySlot.h"

#include <vyx/MiddlewareLogging.h>

namespace py = pybind11;

PYBIND11_MODULE(VyxDataTransfer, m) {
  m.doc() = "Python bindings for the VyxDataTransfer component";
  // VyxLogger and VyxStatistics are registered there; this module takes and returns them.
  py::module_::import("VyxUtils");
  vyx::python::CloseToLibraryThreadsAtExit();
  // A program that gives None for every logger and configures no logging still has the middleware's lines:
  // they go to standard error, its standard output stays its own.
  vyx::LogMiddlewareToStandardErrorUntilConfigured();
  vyx::python::BindClient(m);
  vyx::python::BindEncDec(m);
}
