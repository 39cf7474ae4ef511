/*
 * Draws both overlays into a QGraphicsScene and keeps the interactive selection. Every call
 * reaches an overlay through Interactive() or Static(), which use the public pointers when they
 * are set and otherwise fall back to the overlays this object creates and owns. New elements get a
 * counter-based name and the current editability. RedrawOverlay moves every element of both
 * overlays into the given scene, applies the stored transform and hides elements below their scale
 * threshold. The selection is a list of raw pointers, and removal may delete those elements, so it
 * is pruned against the interactive overlay before each use.
 */
#include "VyxOverlayRendering.h"

#include "VyxGraphicalElementShapes.h"

#include <QGraphicsScene>
#include <QGraphicsView>

#include <algorithm>
#include <cmath>

namespace {

// Names given to added elements: kind plus a running number ("ellipse3").
QString NextName(const QString& kind, int* counter) { return kind + QString::number(++*counter); }

}  // namespace

// The public pointers start at this object's own overlays; the scale starts at 1.
VyxOverlayRendering::VyxOverlayRendering()
    : graphics_overlay(nullptr), file_based_overlay(nullptr), current_scale(1.0f),
      own_graphics_overlay_(new VyxGraphicalOverlay), own_file_based_overlay_(new VyxFileBasedOverlay) {
  graphics_overlay = own_graphics_overlay_;
  file_based_overlay = own_file_based_overlay_;
}

// Only the overlays created in the constructor are deleted. An overlay assigned to a public
// pointer from elsewhere is left to its owner.
VyxOverlayRendering::~VyxOverlayRendering() {
  delete own_file_based_overlay_;
  delete own_graphics_overlay_;
}

VyxGraphicalOverlay* VyxOverlayRendering::Interactive() {
  // Setting the public pointer back to null makes calls use the own overlay again.
  return graphics_overlay != nullptr ? graphics_overlay : own_graphics_overlay_;
}

VyxFileBasedOverlay* VyxOverlayRendering::Static() {
  return file_based_overlay != nullptr ? file_based_overlay : own_file_based_overlay_;
}

void VyxOverlayRendering::PruneSelection() {
  // Selected elements may have been removed or deleted since: keep only those the overlay still holds
  // (compared by address, never dereferenced before).
  const QList<VyxGraphicalElement*> held = Interactive()->GetListOfGraphicalElements();
  // Only addresses are compared here, so a pointer to an element deleted since selection is
  // dropped without being dereferenced.
  selected_elements.removeIf([&held](VyxGraphicalElement* element) { return !held.contains(element); });
}

void VyxOverlayRendering::AddGraphicalElement(VyxGraphicalElementProperties element_properties, double x1,
                                              double y1, double x2, double y2, QString draw_mode, QString text) {
  // normalized swaps the corners so width and height are not negative: (10,20) and (4,8) give x=4,
  // y=8, w=6, h=12 and centre (7,14).
  const QRectF box = QRectF(QPointF(x1, y1), QPointF(x2, y2)).normalized();
  const QPointF centre = box.center();
  VyxGraphicalElement* element = nullptr;
  if (draw_mode == "rectangle") {
    element = new VyxGraphicalElementRectangle(element_properties, box.x(), box.y(), box.width(), box.height(),
                                               "", NextName(draw_mode, &element_counter_));
  } else if (draw_mode == "ellipse") {
    // The ellipse takes its centre and its radii, half the box sides: 3 and 6 in the example
    // above.
    element = new VyxGraphicalElementEllipse(element_properties, centre.x(), centre.y(), box.width() / 2,
                                             box.height() / 2, "", NextName(draw_mode, &element_counter_));
  } else if (draw_mode == "line") {
    // The raw points are used, so the line keeps the direction in which it was drawn.
    element = new VyxGraphicalElementLine(element_properties, x1, y1, x2, y2, "",
                                          NextName(draw_mode, &element_counter_));
  } else if (draw_mode == "cross") {
    // The cross size is the longer box side: 12 in the example above.
    element = new VyxGraphicalElementCross(element_properties, centre.x(), centre.y(),
                                           std::max(box.width(), box.height()), "",
                                           NextName(draw_mode, &element_counter_));
  } else if (draw_mode == "text") {
    // Text is anchored at the first point, and the second point is ignored.
    element = new VyxGraphicalElementText(element_properties, x1, y1, text, "",
                                          NextName(draw_mode, &element_counter_));
  } else {
    if (draw_mode == "compass") {
      // The compass is anchored at the raw second point, unlike slit and pickmarker.
      element = new VyxGraphicalElementCompass(element_properties, x2, y2, box.width(), box.height());
    } else if (draw_mode == "slit") {
      element = new VyxGraphicalElementSlit(element_properties, centre.x(), centre.y(), box.width(), box.height());
    } else if (draw_mode == "pickmarker") {
      element = new VyxGraphicalElementPickMarker(element_properties, x1, y1, box.width(), box.height());
    } else {
      // An unknown mode returns before any element is created and before the counter moves.
      return;
    }
    // These constructors take no name, so it is set afterwards. Every kind shares one counter, so
    // the names run "rectangle1", "ellipse2" and so on.
    element->element_name = NextName(draw_mode, &element_counter_);
  }
  // New elements follow the editability from the last SetEditable call.
  element->SetIsEditable(editable_);
  Interactive()->AddGraphicalElement(element);
}

void VyxOverlayRendering::ChangeElementOverlayProperties(VyxGraphicalElementProperties properties) {
  PruneSelection();
  for (VyxGraphicalElement* element : std::as_const(selected_elements)) {
    element->EditElementProperties(properties);
  }
  // Stored even when nothing is selected, and returned by GetLastSelectedElementProperties.
  last_selected_properties_ = properties;
}

// Unlike Interactive(), this returns the public pointer as it is, which may be null.
VyxGraphicalOverlay* VyxOverlayRendering::GetGraphicalOverlay() { return graphics_overlay; }

VyxGraphicalElementProperties VyxOverlayRendering::GetLastSelectedElementProperties() {
  return last_selected_properties_;
}

QStringList VyxOverlayRendering::GetListOfElementIDs() { return Interactive()->GetListOfElementIDs(); }
// The name and object filters act only on the static overlay.
void VyxOverlayRendering::HideOverlayByElement(QString element_name) { Static()->HideOverlayByElement(element_name); }
void VyxOverlayRendering::ShowOverlayByElement(QString element_name) { Static()->ShowOverlayByElement(element_name); }
void VyxOverlayRendering::HideOverlayByObject(QString object_name) { Static()->HideOverlayByObject(object_name); }
void VyxOverlayRendering::ShowOverlayByObject(QString object_name) { Static()->ShowOverlayByObject(object_name); }
void VyxOverlayRendering::HideStaticOverlay() { Static()->HideOverlay(); }
void VyxOverlayRendering::ShowStaticOverlay() { Static()->ShowOverlay(); }

bool VyxOverlayRendering::LoadOverlayFile(QString overlay_file, std::string image_widget_name, QString& error_msg) {
  return Static()->LoadOverlayFile(overlay_file, image_widget_name, error_msg);
}

void VyxOverlayRendering::RedrawOverlay(QGraphicsScene* scene, QString timestamp) {
  // Stored even when the scene is null.
  timestamp_ = timestamp;
  if (scene == nullptr) {
    return;
  }
  QList<VyxGraphicalElement*> all = Interactive()->GetListOfGraphicalElements();
  // Interactive elements come first, then the static ones.
  all.append(Static()->GetListOfGraphicalElements());
  for (VyxGraphicalElement* element : std::as_const(all)) {
    if (element->scene() != scene) {
      if (element->scene() != nullptr) {
        element->scene()->removeItem(element);
      }
      scene->addItem(element);
    }
    // The transform is applied on every redraw, so SetTransformation takes effect at the next
    // redraw.
    element->SetTransform(transform_);
    // Below its threshold (less the allowed difference) an element is too small to be of use.
    const float threshold = element->ScaleThreshold() * (1.0f - element->SCALE_DIFFERENCE_FACTOR / 100.0f);
    // A threshold of zero or less means no limit. The hidden flag overrides the scale check.
    element->setVisible(!element->IsHidden() && (threshold <= 0.0f || current_scale >= threshold));
  }
}

void VyxOverlayRendering::RemoveGraphicalElements(QString selection) {
  PruneSelection();
  VyxGraphicalOverlay* overlay = Interactive();
  QList<VyxGraphicalElement*> doomed;
  if (selection == "selected") {
    // Copied, so the removals below do not change the list being iterated.
    doomed = selected_elements;
  } else {
    for (VyxGraphicalElement* element : overlay->GetListOfGraphicalElements()) {
      // "all" and "selected" are matched before names, so an element named "selected" cannot be
      // removed by its name.
      if (selection == "all" || element->GetElementName() == selection || element->GetTag() == selection) {
        doomed.append(element);
      }
    }
  }
  for (VyxGraphicalElement* element : std::as_const(doomed)) {
    // Dropped from the selection before it is deleted, so the selection never holds a deleted
    // pointer.
    selected_elements.removeAll(element);
    overlay->RemoveGraphicalElement(element);
  }
}

bool VyxOverlayRendering::SelectGraphicalElements(double x1, double y1, QGraphicsView* view) {
  // The previous selection is cleared first, so at most one element is selected afterwards.
  UnselectGraphicalElements();
  const QPointF at(x1, y1);
  const QList<VyxGraphicalElement*> elements = Interactive()->GetListOfGraphicalElements();
  // The element added last is drawn on top and is picked first.
  for (auto it = elements.crbegin(); it != elements.crend(); ++it) {
    VyxGraphicalElement* element = *it;
    // With a view, only elements in that view's scene are considered; with a null view, every
    // element is.
    if (view != nullptr && element->scene() != view->scene()) {
      continue;
    }
    // The hit test uses the bounding rectangle, so a point inside a line's or ellipse's box counts
    // even off the drawn shape. Invisible elements are skipped.
    if (element->isVisible() && element->sceneBoundingRect().contains(at)) {
      element->SetItemIsSelected(true);
      selected_elements.append(element);
      last_selected_properties_ = element->GetElementProperties();
      return true;
    }
  }
  return false;
}

// Takes effect at the next RedrawOverlay.
void VyxOverlayRendering::SetCurrentScale(float scale) { current_scale = scale; }

void VyxOverlayRendering::SetEditable(bool editable) {
  editable_ = editable;
  // Only interactive elements change; static ones are untouched.
  for (VyxGraphicalElement* element : Interactive()->GetListOfGraphicalElements()) {
    element->SetIsEditable(editable);
  }
}

void VyxOverlayRendering::SetTransformation(QTransform transform) { transform_ = transform; }

void VyxOverlayRendering::UnselectGraphicalElements() {
  // Pruned first, so the selected flag is cleared only on elements the overlay still holds.
  PruneSelection();
  for (VyxGraphicalElement* element : std::as_const(selected_elements)) {
    element->SetItemIsSelected(false);
  }
  selected_elements.clear();
}
