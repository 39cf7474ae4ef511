/*
 * Base element behaviour: paint sets the pen, brush and font from the style record, rotates the
 * painter about the shape's centre when the style asks for it, lets the subclass draw through
 * DrawElement and then adds the dashed selection box without rotation. When the element is
 * editable, a press selects it and starts a drag, and each move shifts the item by the mouse's
 * scene delta. Destruction reports the item to the lifetime hook and, when an owner has registered
 * a release callback, to that owner.
 */
#include "VyxGraphicalElement.h"

#include "ElementStyle.h"
#include "PointGrabber.h"
#include "VyxItemLifetime.h"

#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <cmath>

namespace {

constexpr int kLighterFactor = 150;
constexpr int kScaleDifferenceFactor = 10;
constexpr double kCornerSize = 8.0;

}  // namespace

VyxGraphicalElement::VyxGraphicalElement(VyxGraphicalElementProperties element_properties_, QString obj_name,
                                         QString elem_name)
    : LIGHTER_FACTOR(kLighterFactor), SCALE_DIFFERENCE_FACTOR(kScaleDifferenceFactor),
      element_properties(element_properties_), element_type(VYX_OVERLAY_ALL), corner_size(kCornerSize),
      is_hovering(false), object_name(obj_name), element_name(elem_name) {
  // Until a subclass constructor sets element_type, it stays VYX_OVERLAY_ALL and GetTypeString
  // gives the fallback name.
  setAcceptHoverEvents(true);
  setVisible(element_properties.show_element);
}

VyxGraphicalElement::~VyxGraphicalElement() {
  VyxNotifyItemDestroyed(this);
  if (release_ != nullptr) {
    // release_ is private and reachable only by the friend list class; when it is set, the owner
    // can drop its pointer to this element.
    release_(owner_, this);
  }
}

QString VyxGraphicalElement::GetTag() { return element_properties.tag; }
VyxOverlayType VyxGraphicalElement::GetType() { return element_type; }

QString VyxGraphicalElement::GetTypeString() {
  switch (element_type) {
    case VYX_OVERLAY_ELLIPSE: return "ellipse";
    case VYX_OVERLAY_RECTANGLE: return "rectangle";
    case VYX_OVERLAY_CROSS: return "cross";
    case VYX_OVERLAY_TEXT: return "text";
    case VYX_OVERLAY_LINE: return "line";
    case VYX_OVERLAY_SLIT: return "slit";
    case VYX_OVERLAY_REF_LINE: return "refline";
    case VYX_OVERLAY_STAT_RECTANGLE: return "statistic";
    case VYX_OVERLAY_COMPASS: return "compass";
    case VYX_OVERLAY_IMAGE: return "image";
    case VYX_OVERLAY_PICK_MARKER: return "pickmarker";
    case VYX_OVERLAY_ALL: break;
  }
  return "element";
}

void VyxGraphicalElement::HighlightSelectedElement(QPainter* painter) {
  if (painter != nullptr && is_selected_) {
    DrawBoundingBox(painter);
  }
}

bool VyxGraphicalElement::IsHidden() { return !element_properties.show_element; }

QRectF VyxGraphicalElement::RotateBoundingBox(QRectF original_bounding_box) {
  if (element_properties.rotation_deg == 0.0f) {
    return original_bounding_box;
  }
  const QPointF centre = original_bounding_box.center();
  QTransform rotation;
  // mapRect returns the axis-aligned box around the rotated corners; for example, a 10 by 20 box
  // turned 90 degrees becomes 20 by 10 about the same centre.
  rotation.translate(centre.x(), centre.y()).rotate(element_properties.rotation_deg).translate(-centre.x(), -centre.y());
  return rotation.mapRect(original_bounding_box);
}

float VyxGraphicalElement::ScaleThreshold() { return element_properties.scale_threshold; }

void VyxGraphicalElement::SetShowFlag(bool show) {
  element_properties.show_element = show;
  setVisible(show);
}

void VyxGraphicalElement::SetTransform(QTransform transform) { setTransform(transform); }

// The base has no shape of its own and returns an empty rectangle, which each shape class
// replaces.
QRectF VyxGraphicalElement::boundingRect() const { return QRectF(); }

void VyxGraphicalElement::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
  // A non-editable element ignores the press so that it travels on to the items beneath and this
  // item never becomes the mouse grabber.
  if (!is_editable_) {
    event->ignore();
    return;
  }
  // The delta is measured from the last scene position seen, so each move adds only the step since
  // the previous one; location is kept in step with the item's offset.
  const QPointF delta = event->scenePos() - drag_start;
  drag_start = event->scenePos();
  moveBy(delta.x(), delta.y());
  location += delta;
}

void VyxGraphicalElement::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  if (!is_editable_) {
    event->ignore();
    return;
  }
  drag_start = event->scenePos();
  SetItemIsSelected(true);
}

void VyxGraphicalElement::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  if (painter == nullptr || IsHidden()) {
    return;
  }
  painter->save();
  painter->setPen(vyx_graphics::ElementPen(element_properties, is_selected_ || is_hovering, LIGHTER_FACTOR));
  painter->setBrush(vyx_graphics::ElementBrush(element_properties));
  painter->setFont(element_properties.text_font);
  if (element_properties.rotation_deg != 0.0f) {
    // Rotation about the centre of the unrotated shape; boundingRect covers the rotated one.
    const QPointF centre = boundingRect().center();
    painter->translate(centre);
    painter->rotate(element_properties.rotation_deg);
    painter->translate(-centre);
  }
  DrawElement(painter);
  painter->restore();
  // The highlight is drawn after restore, so the dashed box is neither rotated nor drawn in the
  // element's own pen.
  HighlightSelectedElement(painter);
}

void VyxGraphicalElement::DrawBoundingBox(QPainter* painter) {
  if (painter == nullptr) {
    return;
  }
  painter->save();
  // Pen width 0 draws a cosmetic one-pixel line, so the dashes stay thin at any view scale.
  QPen pen(element_properties.line_colour.lighter(LIGHTER_FACTOR), 0, Qt::DashLine);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  painter->drawRect(boundingRect());
  painter->restore();
}

void VyxGraphicalElement::EditElementProperties(VyxGraphicalElementProperties properties) {
  // prepareGeometryChange must come before the new style is stored, because the line width, font
  // and rotation all feed the shapes' bounding rectangles.
  prepareGeometryChange();
  element_properties = properties;
  setVisible(properties.show_element);
  update();
}

QString VyxGraphicalElement::GetElementName() { return element_name; }
VyxGraphicalElementProperties VyxGraphicalElement::GetElementProperties() { return element_properties; }
bool VyxGraphicalElement::GetIsEditable() { return is_editable_; }
bool VyxGraphicalElement::GetIsHovering() { return is_hovering; }
bool VyxGraphicalElement::GetItemIsSelected() { return is_selected_; }
QString VyxGraphicalElement::GetObjectName() { return object_name; }

// The base has no handles and never takes the event.
bool VyxGraphicalElement::HandleEvent(PointGrabber*, QEvent*) { return false; }

void VyxGraphicalElement::SetIsEditable(bool editable) { is_editable_ = editable; }

void VyxGraphicalElement::SetIsHovering(bool item_is_hovering) {
  is_hovering = item_is_hovering;
  update();
}

void VyxGraphicalElement::SetItemIsSelected(bool is_selected) {
  is_selected_ = is_selected;
  update();
}
