// The hand-written parts of vyxWidgets that use pybind11 (the logger of VyxUtils, the callable slots) and
// the buffer protocol. Compiled with the full Python API.
#include "WidgetsSupport.h"

#include "VyxImageWidget.h"
#include "vyx/ImageHandling.h"
#include "vyx/VyxDisplayTypes.h"
#include "vyx/VyxLogger.h"
#include "vyx/py/PySlot.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <exception>
#include <string>

namespace py = pybind11;

namespace vyx::widgets {

namespace {

/// Runs body; a native exception becomes a Python error (pybind11's own errors as pybind11 translates
/// them: a failed cast is a RuntimeError). False when an error is set.
template <typename Body>
bool Guarded(Body&& body) {
  try {
    body();
    return true;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const py::cast_error& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native exception");
  }
  return false;
}

/// A buffer view released on every path.
class BufferView {
public:
  explicit BufferView(PyObject* object) {
    acquired = PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
  }
  ~BufferView() {
    if (acquired) {
      PyBuffer_Release(&view);
    }
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  explicit operator bool() const { return acquired; }
  const Py_buffer* operator->() const { return &view; }

private:
  Py_buffer view{};
  bool acquired = false;
};

enum class Element { Double, Float, Int16, Int32, UInt16, UInt32, UInt8, None };

/// The overload's element type of a buffer format (a struct-module code of one item in native byte
/// order, with its item size).
Element ElementOf(const char* format, Py_ssize_t itemsize) {
  std::string code = format == nullptr ? "B" : format;
  if (!code.empty() && (code[0] == '@' || code[0] == '=' || code[0] == '<' || code[0] == '>' || code[0] == '!')) {
    const bool little = (code[0] == '<');
    const bool big = (code[0] == '>' || code[0] == '!');
    const bool native_little = (PY_LITTLE_ENDIAN != 0);
    if ((little && !native_little) || (big && native_little)) {
      return Element::None;
    }
    code.erase(0, 1);
  }
  if (code.size() != 1) {
    return Element::None;
  }
  switch (code[0]) {
    case 'd': return itemsize == 8 ? Element::Double : Element::None;
    case 'f': return itemsize == 4 ? Element::Float : Element::None;
    case 'h': case 'i': case 'l': case 'q':
      return itemsize == 2 ? Element::Int16 : itemsize == 4 ? Element::Int32 : Element::None;
    case 'H': case 'I': case 'L': case 'Q': case 'B':
      return itemsize == 1 ? Element::UInt8
           : itemsize == 2 ? Element::UInt16
           : itemsize == 4 ? Element::UInt32 : Element::None;
    default: return Element::None;
  }
}

/// A sequence of exactly `size` items, each converted by `item`; TypeError naming the argument otherwise.
template <typename Item>
bool FixedSequence(PyObject* object, Py_ssize_t size, const char* name, Item&& item) {
  if (!PySequence_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object) ||
      PySequence_Size(object) != size) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "ChangeContrast: %s must be a sequence of %zd entries", name, size);
    return false;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* entry = PySequence_GetItem(object, i);
    const bool ok = entry != nullptr && item(entry, i);
    Py_XDECREF(entry);
    if (!ok) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "ChangeContrast: entry %zd of %s does not fit", i, name);
      return false;
    }
  }
  return true;
}

bool Number(PyObject* object, float& value) {
  if (!PyFloat_Check(object) && !PyLong_Check(object)) {
    return false;
  }
  value = static_cast<float>(PyFloat_AsDouble(object));
  return !PyErr_Occurred();
}

bool ColourMap(PyObject* object, const char* name, vyx::colorMap_t& map) {
  return FixedSequence(object, Py_ssize_t(map.size()), name, [&map, name](PyObject* rgb, Py_ssize_t i) {
    return FixedSequence(rgb, 3, name, [&map, i](PyObject* component, Py_ssize_t c) {
      return Number(component, map[size_t(i)][size_t(c)]);
    });
  });
}

bool ArgbMap(PyObject* object, const char* name, vyx::colorMapARGB_t& map) {
  return FixedSequence(object, Py_ssize_t(map.size()), name, [&map](PyObject* value, Py_ssize_t i) {
    if (!PyLong_Check(value)) {
      return false;
    }
    const unsigned long long argb = PyLong_AsUnsignedLongLong(value);
    if (PyErr_Occurred() || argb > 0xFFFFFFFFull) {
      return false;
    }
    map[size_t(i)] = static_cast<std::uint32_t>(argb);
    return true;
  });
}

}  // namespace

bool LoggerFromPython(PyObject* object, VyxLogger** logger) {
  // The logger's type is in the shared registry once VyxUtils is loaded; imported on every call (the
  // interpreter's module cache answers after the first).
  PyObject* utils = PyImport_ImportModule("VyxUtils");
  if (utils == nullptr) {
    return false;
  }
  Py_DECREF(utils);
  return Guarded([&] { *logger = py::cast<VyxLogger*>(py::handle(object)); });
}

bool ConnectRemoteResponse(VyxImageWidget* widget, PyObject* callable) {
  return Guarded([&] {
    // Late responses on a library thread must not enter a leaving interpreter.
    static const bool closed_at_exit = (vyx::python::CloseToLibraryThreadsAtExit(), true);
    (void)closed_at_exit;
    vyx::python::PySlot<std::string> slot(py::reinterpret_borrow<py::object>(callable));
    widget->remote_response_signal.connect([slot](const std::string& response) { slot(response); });
  });
}

bool AttachImageFromBuffer(VyxImageWidget* widget, PyObject* data, int nx, int ny) {
  BufferView view(data);
  if (!view) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "AttachImageFromPointer: new_image_data must be a contiguous buffer of pixels, got %s",
                 Py_TYPE(data)->tp_name);
    return false;
  }
  const Element element = ElementOf(view->format, view->itemsize);
  if (element == Element::None) {
    PyErr_Format(PyExc_TypeError,
                 "AttachImageFromPointer: unsupported pixel type '%s' (item size %zd); expected double, float, "
                 "int16, int32, uint16, uint32 or uint8",
                 view->format == nullptr ? "B" : view->format, view->itemsize);
    return false;
  }
  if (nx < 1 || ny < 1) {
    PyErr_Format(PyExc_ValueError, "AttachImageFromPointer: nx and ny must be at least 1 (got %d, %d)", nx, ny);
    return false;
  }
  // Both factors are positive ints: their product fits 64 bits.
  const std::int64_t needed = std::int64_t(nx) * std::int64_t(ny);
  const std::int64_t items = view->len / view->itemsize;
  if (items < needed) {
    PyErr_Format(PyExc_ValueError, "AttachImageFromPointer: the buffer holds %lld pixels, %d x %d needs %lld",
                 static_cast<long long>(items), nx, ny, static_cast<long long>(needed));
    return false;
  }
  // The library refuses an image beyond the pixel cap and shows nothing: say so rather than return None.
  if (needed > vyx::MAX_IMAGE_PIXELS) {
    PyErr_Format(PyExc_ValueError, "AttachImageFromPointer: %d x %d is more than the %lld pixels an image may have",
                 nx, ny, static_cast<long long>(vyx::MAX_IMAGE_PIXELS));
    return false;
  }
  // The library copies the pixels; it only reads them.
  void* pixels = view->buf;
  return Guarded([&] {
    switch (element) {
      case Element::Double: widget->AttachImageFromPointer(static_cast<double*>(pixels), nx, ny); break;
      case Element::Float: widget->AttachImageFromPointer(static_cast<float*>(pixels), nx, ny); break;
      case Element::Int16: widget->AttachImageFromPointer(static_cast<std::int16_t*>(pixels), nx, ny); break;
      case Element::Int32: widget->AttachImageFromPointer(static_cast<std::int32_t*>(pixels), nx, ny); break;
      case Element::UInt16: widget->AttachImageFromPointer(static_cast<std::uint16_t*>(pixels), nx, ny); break;
      case Element::UInt32: widget->AttachImageFromPointer(static_cast<std::uint32_t*>(pixels), nx, ny); break;
      case Element::UInt8: widget->AttachImageFromPointer(static_cast<std::uint8_t*>(pixels), nx, ny); break;
      case Element::None: break;
    }
  });
}

bool ChangeContrast(VyxImageWidget* widget, PyObject* colourmap, PyObject* colourmap_inverted,
                    PyObject* colourmap_argb, PyObject* colourmap_argb_inverted) {
  vyx::colorMap_t map;
  vyx::colorMap_t inverted;
  vyx::colorMapARGB_t argb;
  vyx::colorMapARGB_t argb_inverted;
  if (!ColourMap(colourmap, "colourmap", map) || !ColourMap(colourmap_inverted, "colourmap_inverted", inverted) ||
      !ArgbMap(colourmap_argb, "colourmap_argb", argb) ||
      !ArgbMap(colourmap_argb_inverted, "colourmap_argb_inverted", argb_inverted)) {
    return false;
  }
  return Guarded([&] { widget->ChangeContrast(map, inverted, argb, argb_inverted); });
}

}  // namespace vyx::widgets
