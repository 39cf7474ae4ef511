#pragma once

#include <pybind11/pybind11.h>

namespace vyx::python {

/// IntegerList, Connection, DataSample, VyxDataPublisher and VyxDataSubscriber.
void BindClient(pybind11::module_& m);
/// The metadata records, VyxEncDec (created as PyEncDec) and the three encoders/decoders.
void BindEncDec(pybind11::module_& m);

}  // namespace vyx::python
