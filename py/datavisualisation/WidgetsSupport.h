#pragma once

// Hand-written helpers of the generated vyxWidgets code. They reach VyxUtils' pybind11 type registry and
// the buffer protocol, so they live in a unit compiled with the full Python API; this header declares them
// for the generated units (which use the limited one).

// Python first: its headers use names that Qt defines as macros (slots).
#include <Python.h>

class VyxImageWidget;

namespace vyx {
class VyxLogger;
}

namespace vyx::widgets {

/// The native logger of a Python object for set_logger: None gives null; a VyxLogger of VyxUtils (or of a
/// Python subclass) its native object. VyxUtils failing to import, or any other object, gives false with
/// the Python error set (the import's error; RuntimeError with pybind11's cast message).
bool LoggerFromPython(PyObject* object, VyxLogger** logger);

/// Connects a Python object (meant to be a callable of one str) at the back of the image widget's
/// remote-response signal. False with a Python error set on failure.
bool ConnectRemoteResponse(VyxImageWidget* widget, PyObject* callable);

/// Hands the pixels of a buffer to the image widget: the buffer's element type chooses the native
/// overload (double, float, int16, int32, uint16, uint32, uint8) and it must hold at least nx × ny items,
/// nx and ny ≥ 1. False with a Python error set (TypeError, ValueError) when it does not fit.
bool AttachImageFromBuffer(VyxImageWidget* widget, PyObject* data, int nx, int ny);

/// Hands four colour maps to the image widget: `colourmap` and `colourmap_inverted` sequences of 256
/// sequences of three numbers, `colourmap_argb` and `colourmap_argb_inverted` sequences of 256 integers
/// from 0 to 2^32 - 1. False with a TypeError set when one does not fit (nothing is handed over then).
bool ChangeContrast(VyxImageWidget* widget, PyObject* colourmap, PyObject* colourmap_inverted,
                    PyObject* colourmap_argb, PyObject* colourmap_argb_inverted);

}  // namespace vyx::widgets
