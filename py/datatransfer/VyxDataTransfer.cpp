// Python module VyxDataTransfer: publisher, subscriber, samples and the metadata encoders/decoders.
#include "ClientBindings.h"

#include "vyx/py/PySlot.h"

namespace py = pybind11;

PYBIND11_MODULE(VyxDataTransfer, m) {
  m.doc() = "Python bindings for the VyxDataTransfer component";
  // VyxLogger and VyxStatistics are registered there; this module takes and returns them.
  py::module_::import("VyxUtils");
  vyx::python::CloseToLibraryThreadsAtExit();
  vyx::python::BindClient(m);
  vyx::python::BindEncDec(m);
}
