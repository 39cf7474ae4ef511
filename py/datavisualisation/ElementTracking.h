#pragma once

// Python wrappers of graphical elements that the rendering library deletes. An element made in Python
// tells its wrapper itself when it is deleted; one made by the library (an overlay file, a drawing mode)
// does not, so a wrapper handed out in a list would read freed memory after the library removed the
// element. Around each library call that can delete elements the module watches the overlays' lists: a
// wrapped element missing afterwards was deleted (the overlays own their elements and delete what they
// drop), and its wrapper is invalidated, so that using it raises. Wrappers of elements handed out by an
// overlay are the overlay's children, and the overlays and the renderer handed out by their owners are
// the owners' children, so that they are invalidated when their owner goes.

#include <sbkpython.h>

#include <basewrapper.h>
#include <bindingmanager.h>

#include "VyxFileBasedOverlay.h"
#include "VyxGraphicalOverlay.h"
#include "VyxImageWidget.h"
#include "VyxOverlayRendering.h"

#include <QList>

#include <functional>
#include <utility>

namespace vyx::widgets {

namespace detail {

/// Makes a value handed out by an attribute a child of the owner's object (each item of a list), unless
/// Python owns it: it then lives as long as the owner's object and is invalidated with it, and so are the
/// element wrappers it hands out as its own children.
inline void Anchor(PyObject* owner, PyObject* value) {
  if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
      Anchor(owner, PyList_GetItem(value, i));
    }
    return;
  }
  if (Shiboken::Object::checkType(value) && !Shiboken::Object::hasOwnership(reinterpret_cast<SbkObject*>(value))) {
    Shiboken::Object::setParent(owner, value);
  }
}

// The original attribute descriptor is the closure: reading goes through it, then anchors the value.
inline PyObject* AnchoredGet(PyObject* self, void* closure) {
  PyObject* value = PyObject_CallMethod(static_cast<PyObject*>(closure), "__get__", "OO", self,
                                        reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (value != nullptr) {
    Anchor(self, value);
  }
  return value;
}

inline int AnchoredSet(PyObject* self, PyObject* value, void* closure) {
  auto* original = static_cast<PyObject*>(closure);
  PyObject* result = value == nullptr ? PyObject_CallMethod(original, "__delete__", "O", self)
                                      : PyObject_CallMethod(original, "__set__", "OO", self, value);
  if (result == nullptr) {
    return -1;
  }
  Py_DECREF(result);
  return 0;
}

}  // namespace detail

/// Makes the attribute `name` (a string that outlives the type) of `type` anchor what it hands out to the
/// owner's object (detail::Anchor); assigning stays as it was. False with a Python error set on failure.
inline bool AnchorAttribute(PyTypeObject* type, const char* name) {
  PyObject* original = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
  if (original == nullptr) {
    return false;
  }
  // Both live as long as the type (until the process ends).
  auto* definition = new PyGetSetDef{name, detail::AnchoredGet, detail::AnchoredSet, nullptr, original};
  PyObject* descriptor = PyDescr_NewGetSet(type, definition);
  const bool ok = descriptor != nullptr && PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, descriptor) == 0;
  Py_XDECREF(descriptor);
  return ok;
}

class RemovalWatch {
public:
  explicit RemovalWatch(VyxGraphicalOverlay* overlay)
      : RemovalWatch([overlay] { return overlay->GetListOfGraphicalElements(); }) {}
  explicit RemovalWatch(VyxFileBasedOverlay* overlay)
      : RemovalWatch([overlay] { return overlay->GetListOfGraphicalElements(); }) {}
  explicit RemovalWatch(VyxOverlayRendering* rendering) : RemovalWatch([rendering] { return Of(rendering); }) {}
  explicit RemovalWatch(VyxImageWidget* widget)
      : RemovalWatch([widget] { return Of(widget->GetOverlayRendering()); }) {}

  /// After the call: invalidates the wrappers of the watched elements the lists no longer hold.
  void Finish() {
    if (watched.isEmpty()) {
      return;
    }
    const QList<VyxGraphicalElement*> now = list();
    auto& bindings = Shiboken::BindingManager::instance();
    for (VyxGraphicalElement* element : std::as_const(watched)) {
      if (now.contains(element)) {
        continue;
      }
      // Looked up by address only: the element itself is not touched.
      if (SbkObject* wrapper = bindings.retrieveWrapper(element)) {
        if (!Shiboken::Object::hasCppWrapper(wrapper)) {
          Shiboken::Object::invalidate(wrapper);
        }
      }
    }
  }

private:
  explicit RemovalWatch(std::function<QList<VyxGraphicalElement*>()> lister) : list(std::move(lister)) {
    auto& bindings = Shiboken::BindingManager::instance();
    for (VyxGraphicalElement* element : list()) {
      SbkObject* wrapper = bindings.retrieveWrapper(element);
      if (wrapper != nullptr && !Shiboken::Object::hasCppWrapper(wrapper)) {
        watched.append(element);
      }
    }
  }

  static QList<VyxGraphicalElement*> Of(VyxOverlayRendering* rendering) {
    QList<VyxGraphicalElement*> elements;
    if (rendering != nullptr) {
      if (rendering->graphics_overlay != nullptr) {
        elements += rendering->graphics_overlay->GetListOfGraphicalElements();
      }
      if (rendering->file_based_overlay != nullptr) {
        elements += rendering->file_based_overlay->GetListOfGraphicalElements();
      }
    }
    return elements;
  }

  std::function<QList<VyxGraphicalElement*>()> list;
  QList<VyxGraphicalElement*> watched;
};

}  // namespace vyx::widgets
