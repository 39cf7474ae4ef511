/*
 * Keeps the interactive elements in an owning ElementList and answers lookups by tag, by type and
 * by element name. Show and hide by type go through SetShowHideFlags, which filters by type, tag
 * and an id list. Removal deletes the elements through the list.
 */
#include "VyxGraphicalOverlay.h"

#include "ElementList.h"

namespace {

bool OfType(VyxGraphicalElement* element, VyxOverlayType type) {
  // VYX_OVERLAY_ALL matches every element; any other type needs an exact match.
  return type == VYX_OVERLAY_ALL || element->GetType() == type;
}

}  // namespace

VyxGraphicalOverlay::VyxGraphicalOverlay() : elements_(std::make_unique<vyx_rendering::ElementList>()) {}

VyxGraphicalOverlay::~VyxGraphicalOverlay() = default;

void VyxGraphicalOverlay::AddGraphicalElement(VyxGraphicalElement* element) { elements_->Add(element); }

QList<VyxGraphicalElement*> VyxGraphicalOverlay::GetElementByTag(QString tag) {
  // Collected in list order. An empty tag finds the elements whose tag is empty.
  QList<VyxGraphicalElement*> found;
  for (VyxGraphicalElement* element : elements_->Elements()) {
    if (element->GetTag() == tag) {
      found.append(element);
    }
  }
  return found;
}

QList<VyxGraphicalElement*> VyxGraphicalOverlay::GetListOfGraphicalElements() { return elements_->Elements(); }

QStringList VyxGraphicalOverlay::GetListOfElementIDs() {
  QStringList ids;
  // Names may repeat, so there is one entry per element rather than per distinct name.
  for (VyxGraphicalElement* element : elements_->Elements()) {
    ids.append(element->GetElementName());
  }
  return ids;
}

void VyxGraphicalOverlay::HideAllElements() { SetShowHideFlags(VYX_OVERLAY_ALL, false); }
void VyxGraphicalOverlay::ShowAllElements() { SetShowHideFlags(VYX_OVERLAY_ALL, true); }

void VyxGraphicalOverlay::HideElementsOfTag(QString tag) {
  for (VyxGraphicalElement* element : GetElementByTag(tag)) {
    element->SetShowFlag(false);
  }
}

void VyxGraphicalOverlay::ShowElementsOfTag(QString tag) {
  for (VyxGraphicalElement* element : GetElementByTag(tag)) {
    element->SetShowFlag(true);
  }
}

void VyxGraphicalOverlay::HideElementsOfType(VyxOverlayType type) { SetShowHideFlags(type, false); }

void VyxGraphicalOverlay::RemoveElementsOfType(VyxOverlayType type) {
  // Each match is deleted; with VYX_OVERLAY_ALL this empties the overlay.
  elements_->RemoveIf([type](VyxGraphicalElement* element) { return OfType(element, type); });
}

// An element this overlay does not hold makes Remove return false, and that result is ignored
// here.
void VyxGraphicalOverlay::RemoveGraphicalElement(VyxGraphicalElement* element) { elements_->Remove(element); }

void VyxGraphicalOverlay::SetShowHideFlags(VyxOverlayType ovltype, bool show, QString tag, bool show_ids,
                                           QString id_list) {
  QStringList ids;
  // Empty pieces are dropped and each id is trimmed, so "a,,b " gives ["a", "b"].
  for (const QString& id : id_list.split(',', Qt::SkipEmptyParts)) {
    ids.append(id.trimmed());
  }
  for (VyxGraphicalElement* element : elements_->Elements()) {
    // With show_ids and an empty id_list, ids is empty and no element is changed.
    if (!OfType(element, ovltype) || (!tag.isEmpty() && element->GetTag() != tag) ||
        (show_ids && !ids.contains(element->GetElementName()))) {
      continue;
    }
    element->SetShowFlag(show);
  }
}

void VyxGraphicalOverlay::ShowElementsOfType(VyxOverlayType type, bool show_ids, QString id_list) {
  // An empty tag means the tag filter is off.
  SetShowHideFlags(type, true, "", show_ids, id_list);
}
