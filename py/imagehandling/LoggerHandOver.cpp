// The logger hand-over of vyxImageHandling. VyxLogger is a pybind11 type registered by VyxUtils; this unit
// reaches it through pybind11's shared type registry, so it is compiled with the full Python API (the
// generated units use the limited one).
#include "BindingSupport.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vyx::imagehandling {

namespace {

// The logger type exists in the registry once VyxUtils is loaded.
bool ImportUtils() {
  PyObject* utils = PyImport_ImportModule("VyxUtils");
  if (utils == nullptr) {
    return false;
  }
  Py_DECREF(utils);
  return true;
}

}  // namespace

bool LoggerFromPython(PyObject* object, VyxLogger** logger) {
  if (object == Py_None) {
    *logger = nullptr;
    return true;
  }
  if (!ImportUtils()) {
    return false;
  }
  py::detail::make_caster<VyxLogger*> caster;
  if (!caster.load(py::handle(object), true)) {
    PyErr_Format(PyExc_TypeError, "expected a VyxUtils.VyxLogger or None, got %s", Py_TYPE(object)->tp_name);
    return false;
  }
  *logger = py::detail::cast_op<VyxLogger*>(caster);
  return true;
}

PyObject* LoggerToPython(VyxLogger* logger) {
  if (logger == nullptr) {
    Py_RETURN_NONE;
  }
  if (!ImportUtils()) {
    return nullptr;
  }
  try {
    // The program's own VyxLogger object when it is alive; otherwise a view that does not own the logger.
    return py::cast(logger, py::return_value_policy::reference).release().ptr();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

}  // namespace vyx::imagehandling
