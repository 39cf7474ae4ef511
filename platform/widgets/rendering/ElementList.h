#pragma once

// The owning list of elements behind both overlays (internal to the rendering library). An element belongs
// to at most one list; when something else deletes it (a scene being destroyed), the element's destructor
// takes it out of the list, so the list never holds a dangling pointer.

#include "VyxGraphicalElement.h"

#include <QList>
#include <QString>

#include <functional>

namespace vyx_rendering {

class ElementList {
public:
  ElementList() = default;
  ~ElementList();
  ElementList(const ElementList&) = delete;
  ElementList& operator=(const ElementList&) = delete;

  /// Takes ownership (from another list too); null or an element held already is ignored.
  void Add(VyxGraphicalElement* element);
  /// Deletes the element if the list holds it; returns whether it did.
  bool Remove(VyxGraphicalElement* element);
  /// Deletes every element for which `match` holds.
  void RemoveIf(const std::function<bool(VyxGraphicalElement*)>& match);
  void Clear();
  /// Moves every element of `other` into this list (which must be empty), keeping their order.
  void TakeAll(ElementList& other);
  bool Contains(const VyxGraphicalElement* element) const;
  const QList<VyxGraphicalElement*>& Elements() const { return elements_; }

private:
  static void Release(void* owner, VyxGraphicalElement* element);
  void Detach(VyxGraphicalElement* element);

  QList<VyxGraphicalElement*> elements_;
};

}  // namespace vyx_rendering
