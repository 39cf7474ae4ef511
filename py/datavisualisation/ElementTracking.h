#pragma once

// Python wrappers of graphics items that the libraries delete. An item made in Python tells its wrapper
// itself when it is deleted; one made by the library (an overlay file, a drawing mode, a reference line's
// handles) does not, so a wrapper handed out in a list would read freed memory after the library deleted
// the item. The libraries call a hook at the start of every element's and handle's destructor, whoever
// deletes it; the module installs one that invalidates the item's wrapper, so that using it raises.
//
// The overlays and the renderer that their owners hand out through attributes are made children of the
// owner's wrapper, like the results of the owners' methods, so that they are invalidated with the owner.

#include <sbkpython.h>

#include <basewrapper.h>
#include <bindingmanager.h>

#include <gilstate.h>

#include "VyxItemLifetime.h"

#include <QGraphicsItem>

namespace vyx::widgets {

namespace detail {

/// Makes a value handed out by an attribute a child of the owner's object, unless Python owns it: it then
/// lives as long as the owner's object and is invalidated with it.
inline void Anchor(PyObject* owner, PyObject* value) {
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

/// The hook: invalidates the wrapper of a library-made item being deleted (under the interpreter lock,
/// which the deleting thread may or may not hold).
inline void InvalidateDeletedItem(QGraphicsItem* item) {
  if (!Py_IsInitialized()) {
    return;
  }
  Shiboken::GilState lock;
  // Looked up by address only: the item is half destroyed.
  SbkObject* wrapper = Shiboken::BindingManager::instance().retrieveWrapper(item);
  if (wrapper != nullptr && !Shiboken::Object::hasCppWrapper(wrapper)) {
    Shiboken::Object::invalidate(wrapper);
  }
}

}  // namespace vyx::widgets
