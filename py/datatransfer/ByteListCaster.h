#pragma once

// Conversion of byte vectors (sample data, metadata blocks) to and from Python, with the behaviour of
// pybind11's list conversion (any sequence but str and bytes, elements 0 to 255; a new list of int back)
// and without its per-element cost for the common cases: a bytearray is copied at once, and elements that
// are plain ints are read directly. Other elements go through pybind11's own integer conversion.
//
// Every translation unit of the module that converts such vectors includes this header first.
//
// ByteSource is what WriteData takes: any object with the buffer protocol as its raw bytes, and other objects
// as the byte vectors above convert them.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace vyx::python {

/// The bytes of an object handed to WriteData. A C-contiguous buffer (bytes, bytearray, array.array, a numpy
/// array, a memoryview) is read in place, held until the call has returned; a strided one (a slice, a
/// transposed array) is copied once into row-major order, as `tobytes()` gives it; an object without the
/// buffer protocol is converted as a list of int (each element one byte).
class ByteSource {
public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  ~ByteSource() {
    if (held) {
      PyBuffer_Release(&view);  // casters are destroyed with the interpreter lock held
    }
  }

  const unsigned char* data() const { return bytes; }
  std::size_t size() const { return length; }

  /// False, with no Python error set, when the object exports no buffer or one of Python objects.
  bool TakeBuffer(PyObject* object) {
    if (PyObject_GetBuffer(object, &view, PyBUF_FULL_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    held = true;
    if (HoldsObjects(view.format)) {
      Release();  // the bytes would be pointers: such an array converts element by element
      return false;
    }
    if (PyBuffer_IsContiguous(&view, 'C') != 0) {
      bytes = static_cast<const unsigned char*>(view.buf);
      length = static_cast<std::size_t>(view.len);
      return true;
    }
    own.resize(static_cast<std::size_t>(view.len));
    const int copied = PyBuffer_ToContiguous(own.data(), &view, view.len, 'C');
    Release();
    if (copied != 0) {
      PyErr_Clear();
      return false;
    }
    bytes = own.data();
    length = own.size();
    return true;
  }

  void Keep(std::vector<unsigned char> converted) {
    own = std::move(converted);
    bytes = own.data();
    length = own.size();
  }

private:
  /// Whether a struct-module format has an object field ('O' outside the field names between colons).
  static bool HoldsObjects(const char* format) {
    bool in_name = false;
    for (const char* c = format; c != nullptr && *c != '\0'; ++c) {
      if (*c == ':') {
        in_name = !in_name;
      } else if (*c == 'O' && !in_name) {
        return true;
      }
    }
    return false;
  }

  void Release() {
    PyBuffer_Release(&view);
    held = false;
  }

  Py_buffer view{};
  bool held = false;
  std::vector<unsigned char> own;
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
};

}  // namespace vyx::python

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

template <>
struct type_caster<vyx::python::ByteSource> {
  PYBIND11_TYPE_CASTER(vyx::python::ByteSource, const_name("Buffer | list[int]"));

  bool load(handle src, bool convert) {
    if (src && PyObject_CheckBuffer(src.ptr()) && value.TakeBuffer(src.ptr())) {
      return true;
    }
    make_caster<std::vector<unsigned char>> converted;
    if (!converted.load(src, convert)) {
      return false;
    }
    value.Keep(cast_op<std::vector<unsigned char>&&>(std::move(converted)));
    return true;
  }
};

}  // namespace pybind11::detail
