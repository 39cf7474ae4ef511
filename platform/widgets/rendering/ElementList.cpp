/*
 * Keeps each element in at most one list: an element records its owning list and a release
 * function, which Add calls to take it from its previous list first.
 */
#include "ElementList.h"

namespace vyx_rendering {

ElementList::~ElementList() { Clear(); }

void ElementList::Add(VyxGraphicalElement* element) {
  if (element == nullptr || Contains(element)) {
    return;
  }
  if (element->release_ != nullptr) {
    element->release_(element->owner_, element);
  }
  element->owner_ = this;
  element->release_ = &ElementList::Release;
  elements_.append(element);
}

bool ElementList::Remove(VyxGraphicalElement* element) {
  if (element == nullptr || !Contains(element)) {
    return false;
  }
  Detach(element);
  delete element;
  return true;
}

void ElementList::RemoveIf(const std::function<bool(VyxGraphicalElement*)>& match) {
  // Iterates a copy because Remove edits elements_.
  const QList<VyxGraphicalElement*> snapshot = elements_;
  for (VyxGraphicalElement* element : snapshot) {
    // An earlier deletion may have taken further elements with it (children items).
    if (Contains(element) && match(element)) {
      Remove(element);
    }
  }
}

void ElementList::Clear() {
  RemoveIf([](VyxGraphicalElement*) { return true; });
}

void ElementList::TakeAll(ElementList& other) {
  // A copy again, since each Add calls Release on other and shrinks the list being walked.
  const QList<VyxGraphicalElement*> moved = other.elements_;
  for (VyxGraphicalElement* element : moved) {
    Add(element);
  }
}

bool ElementList::Contains(const VyxGraphicalElement* element) const {
  return elements_.contains(const_cast<VyxGraphicalElement*>(element));
}

void ElementList::Release(void* owner, VyxGraphicalElement* element) {
  static_cast<ElementList*>(owner)->elements_.removeAll(element);
}

// Clears the back-pointers so a later Add finds no previous owner to release from.
void ElementList::Detach(VyxGraphicalElement* element) {
  elements_.removeAll(element);
  element->owner_ = nullptr;
  element->release_ = nullptr;
}

}  // namespace vyx_rendering
