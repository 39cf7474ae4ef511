#pragma once

// Hand-written helpers of the generated vyxImageHandling code: native exceptions turned into Python
// errors, optional output placeholders, the colour-map result, and the logger hand-over through VyxUtils.

// Python first: its headers use names that Qt defines as macros (slots).
#include <Python.h>

#include "vyx/ImageHandling.h"

#include <exception>

namespace vyx::imagehandling {

/// Runs a call that builds a Python result; a native exception becomes a RuntimeError (result null).
template <typename Body>
PyObject* GuardedCall(Body&& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
  }
  return nullptr;
}

/// An optional output placeholder: omitted (null) or None leaves `value`, a float gives its value;
/// anything else is a TypeError (false).
inline bool OptionalFloat(PyObject* argument, const char* name, double& value) {
  if (argument == nullptr || argument == Py_None) {
    return true;
  }
  if (!PyFloat_Check(argument)) {
    PyErr_Format(PyExc_TypeError, "%s must be a float or None", name);
    return false;
  }
  value = PyFloat_AsDouble(argument);
  return true;
}

/// A colour map as a list of 256 lists of three floats.
inline PyObject* ColorMapToPython(const colorMap_t& map) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(map.size()));
  if (list == nullptr) {
    return nullptr;
  }
  for (size_t i = 0; i < map.size(); ++i) {
    PyObject* entry = Py_BuildValue("[ddd]", double(map[i][0]), double(map[i][1]), double(map[i][2]));
    if (entry == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

/// The native logger of a Python object: None gives null; a VyxLogger of VyxUtils its native object.
/// Anything else (or VyxUtils failing to load) gives false with a Python error set (TypeError for an
/// object of another type).
bool LoggerFromPython(PyObject* object, VyxLogger** logger);

/// A new reference to the Python object of a native logger (the VyxLogger the program made, when it is
/// still alive), or None for null; null with a Python error set on failure.
PyObject* LoggerToPython(VyxLogger* logger);

}  // namespace vyx::imagehandling
