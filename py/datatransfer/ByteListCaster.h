#pragma once

// Conversion of byte vectors (sample data, metadata blocks) to and from Python, with the behaviour of
// pybind11's list conversion (any sequence but str and bytes, elements 0 to 255; a new list of int back)
// and without its per-element cost for the common cases: a bytearray is copied at once, and elements that
// are plain ints are read directly. Other elements go through pybind11's own integer conversion.
//
// Every translation unit of the module that converts such vectors includes this header first.

#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

namespace pybind11::detail {

template <>
struct type_caster<std::vector<unsigned char>> {
  PYBIND11_TYPE_CASTER(std::vector<unsigned char>, const_name("list[int]"));

  bool load(handle src, bool convert) {
    if (!src || !PySequence_Check(src.ptr()) || PyBytes_Check(src.ptr()) || PyUnicode_Check(src.ptr())) {
      return false;
    }
    if (PyByteArray_Check(src.ptr())) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(src.ptr()));
      value.assign(bytes, bytes + PyByteArray_GET_SIZE(src.ptr()));
      return true;
    }
    const auto items = reinterpret_steal<object>(PySequence_Fast(src.ptr(), ""));
    if (!items) {
      PyErr_Clear();
      return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
    value.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* element = elements[i];
      if (PyLong_CheckExact(element)) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(element, &overflow);
        if (overflow != 0 || v < 0 || v > 255) {
          return false;
        }
        value[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
        continue;
      }
      make_caster<unsigned char> element_caster;
      if (!element_caster.load(element, convert)) {
        return false;
      }
      value[static_cast<std::size_t>(i)] = cast_op<unsigned char>(element_caster);
    }
    return true;
  }

  static handle cast(const std::vector<unsigned char>& bytes, return_value_policy, handle) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(bytes.size()));
    if (list == nullptr) {
      return handle();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      PyObject* element = PyLong_FromLong(bytes[i]);  // the interpreter's shared small ints
      if (element == nullptr) {
        Py_DECREF(list);
        return handle();
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), element);
    }
    return list;
  }
};

}  // namespace pybind11::detail
