/*
 * Concrete overlay shapes built on the element base. Each shape keeps its geometry in its own item
 * coordinates, draws it in DrawElement with the pen and brush that the base paint has already set,
 * and reports a bounding rectangle padded by the stroke margin. type() gives each kind its own
 * item type number. The reference line and the statistics rectangle own PointGrabber children;
 * once they share a scene, RedrawPoints or RedrawCorners installs the element as scene event
 * filter on them, and handle moves then reach HandleEvent, which rewrites the geometry and puts
 * the handles back on it.
 */
#include "VyxGraphicalElementShapes.h"

#include "ElementStyle.h"

#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Item type numbers: Qt's user range plus the element kind.
int TypeOf(VyxOverlayType kind) { return int(QGraphicsItem::UserType) + int(kind); }

// Normalises two corners given in any order; for example, Box(5, 2, 1, 8) spans (1, 2) to (5, 8).
QRectF Box(double x1, double y1, double x2, double y2) {
  return QRectF(QPointF(std::min(x1, x2), std::min(y1, y2)), QPointF(std::max(x1, x2), std::max(y1, y2)));
}

// A 3 pixel pen gives 3 / 2 + 1 = 2.5.
double Margin(const VyxGraphicalElement& element) { return vyx_graphics::StrokeMargin(element.element_properties); }

// Where a handle's drag moves to, in the coordinates of its parent element.
bool DraggedTo(PointGrabber* handle, QEvent* event, QPointF* position) {
  // Only mouse moves count; presses and releases fall through to the handle, which accepts the
  // press, becomes the grabber and so gets the later moves routed through this filter.
  if (handle == nullptr || event == nullptr || event->type() != QEvent::GraphicsSceneMouseMove) {
    return false;
  }
  // The static_cast rests on the event type check above.
  const QPointF scene_pos = static_cast<QGraphicsSceneMouseEvent*>(event)->scenePos();
  *position = handle->parentItem() != nullptr ? handle->parentItem()->mapFromScene(scene_pos) : scene_pos;
  return true;
}

// Puts an element into `scene` unless it is there already (its handles, being children, follow).
void EnsureInScene(QGraphicsItem* item, QGraphicsScene* scene) {
  // A null scene leaves the item where it is; an item in another scene is taken out of that scene
  // before it joins this one.
  if (scene == nullptr || item->scene() == scene) {
    return;
  }
  if (item->scene() != nullptr) {
    item->scene()->removeItem(item);
  }
  scene->addItem(item);
}

void InstallHandleFilters(QGraphicsItem* element, std::initializer_list<PointGrabber*> handles) {
  for (PointGrabber* handle : handles) {
    // Qt installs a scene event filter only between items of the same scene, so handles without a
    // scene or in another scene are skipped.
    if (handle != nullptr && handle->scene() != nullptr && handle->scene() == element->scene()) {
      handle->installSceneEventFilter(element);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- compass

VyxGraphicalElementCompass::VyxGraphicalElementCompass(VyxGraphicalElementProperties element_properties_,
                                                       double x_, double y_, double w, double h)
    : VyxGraphicalElement(element_properties_), x(x_), y(y_), width(w), height(h), first_axis_label("N"),
      second_axis_label("E") {
  element_type = VYX_OVERLAY_COMPASS;
  location = QPointF(x, y);
}

void VyxGraphicalElementCompass::DrawElement(QPainter* painter) {
  // The first axis points up from (x, y), the second to the left, each labelled at its tip.
  const QPointF origin(x, y);
  // Item y grows downwards, so the first tip at y - height lies above the origin.
  const QPointF first_tip(x, y - height);
  const QPointF second_tip(x - width, y);
  painter->drawLine(origin, first_tip);
  painter->drawLine(origin, second_tip);
  const QFontMetricsF metrics(element_properties.text_font);
  // The first label is centred on the first tip and raised by the font's descent so that its lower
  // strokes clear the line.
  painter->drawText(first_tip + QPointF(-metrics.horizontalAdvance(first_axis_label) / 2, -metrics.descent()),
                    first_axis_label);
  // The second label ends one descent to the left of the second tip, with its baseline half an
  // ascent below the axis so that it sits roughly centred on the axis.
  painter->drawText(second_tip + QPointF(-metrics.horizontalAdvance(second_axis_label) - metrics.descent(),
                                         metrics.ascent() / 2),
                    second_axis_label);
}

QRectF VyxGraphicalElementCompass::boundingRect() const {
  const QFontMetricsF metrics(element_properties.text_font);
  // The label pad is the larger of the font height and the width of both labels together, and it
  // is added only on the left and top, where the labels sit; for example, a 40 by 40 compass at
  // (100, 100) with a pad of 20 and a margin of 1.5 spans (40, 40) to (101.5, 101.5).
  const double label = std::max(metrics.height(), metrics.horizontalAdvance(first_axis_label + second_axis_label));
  // const_cast is needed because RotateBoundingBox is not const; it only reads the style.
  return const_cast<VyxGraphicalElementCompass*>(this)->RotateBoundingBox(
      Box(x - width, y - height, x, y).adjusted(-label, -label, Margin(*this), Margin(*this)));
}

int VyxGraphicalElementCompass::type() const { return TypeOf(VYX_OVERLAY_COMPASS); }

void VyxGraphicalElementCompass::SetFirstAxisLabel(QString label) {
  // Label widths feed boundingRect, so the scene is told before the text changes.
  prepareGeometryChange();
  first_axis_label = label;
}

void VyxGraphicalElementCompass::SetSecondAxisLabel(QString label) {
  prepareGeometryChange();
  second_axis_label = label;
}

// ---------------------------------------------------------------- cross

VyxGraphicalElementCross::VyxGraphicalElementCross(VyxGraphicalElementProperties element_properties_, double x,
                                                   double y, double cross_size, QString obj_name,
                                                   QString elem_name)
    : VyxGraphicalElement(element_properties_, obj_name, elem_name), x_coord(x), y_coord(y), size(cross_size) {
  element_type = VYX_OVERLAY_CROSS;
  location = QPointF(x, y);
}

void VyxGraphicalElementCross::DrawElement(QPainter* painter) {
  // size is the full length of each bar, so a cross of size 10 reaches 5 each way.
  const double half = size / 2;
  painter->drawLine(QPointF(x_coord - half, y_coord), QPointF(x_coord + half, y_coord));
  painter->drawLine(QPointF(x_coord, y_coord - half), QPointF(x_coord, y_coord + half));
}

QRectF VyxGraphicalElementCross::boundingRect() const {
  // With size 10 and a 1 pixel pen, half becomes 5 + 1.5 = 6.5, which gives a 13 by 13 square.
  const double half = size / 2 + Margin(*this);
  return const_cast<VyxGraphicalElementCross*>(this)->RotateBoundingBox(
      Box(x_coord - half, y_coord - half, x_coord + half, y_coord + half));
}

int VyxGraphicalElementCross::type() const { return TypeOf(VYX_OVERLAY_CROSS); }
// Hovering switches the base paint to the lightened pen.
void VyxGraphicalElementCross::hoverEnterEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(true); }
void VyxGraphicalElementCross::hoverLeaveEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(false); }
// These shapes have no handles, so every filtered event is passed on.
bool VyxGraphicalElementCross::sceneEventFilter(QGraphicsItem*, QEvent*) { return false; }

// ---------------------------------------------------------------- ellipse

VyxGraphicalElementEllipse::VyxGraphicalElementEllipse(VyxGraphicalElementProperties element_properties_,
                                                       double x, double y, double radius_1, double radius_2,
                                                       QString obj_name, QString elem_name)
    : VyxGraphicalElement(element_properties_, obj_name, elem_name), x_coord(x), y_coord(y), r1(radius_1),
      r2(radius_2) {
  element_type = VYX_OVERLAY_ELLIPSE;
  location = QPointF(x, y);
}

void VyxGraphicalElementEllipse::DrawElement(QPainter* painter) {
  // r1 is the horizontal radius and r2 the vertical one, both around (x_coord, y_coord).
  painter->drawEllipse(QPointF(x_coord, y_coord), r1, r2);
}

QRectF VyxGraphicalElementEllipse::boundingRect() const {
  const double m = Margin(*this);
  return const_cast<VyxGraphicalElementEllipse*>(this)->RotateBoundingBox(
      Box(x_coord - r1 - m, y_coord - r2 - m, x_coord + r1 + m, y_coord + r2 + m));
}

int VyxGraphicalElementEllipse::type() const { return TypeOf(VYX_OVERLAY_ELLIPSE); }
void VyxGraphicalElementEllipse::hoverEnterEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(true); }
void VyxGraphicalElementEllipse::hoverLeaveEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(false); }
bool VyxGraphicalElementEllipse::sceneEventFilter(QGraphicsItem*, QEvent*) { return false; }

// ---------------------------------------------------------------- line

VyxGraphicalElementLine::VyxGraphicalElementLine(VyxGraphicalElementProperties element_properties_,
                                                 double x1_coord, double y1_coord, double x2_coord,
                                                 double y2_coord, QString obj_name, QString elem_name)
    : VyxGraphicalElement(element_properties_, obj_name, elem_name), x1(x1_coord), y1(y1_coord), x2(x2_coord),
      y2(y2_coord) {
  element_type = VYX_OVERLAY_LINE;
  location = QPointF(x1, y1);
}

void VyxGraphicalElementLine::DrawElement(QPainter* painter) { painter->drawLine(QPointF(x1, y1), QPointF(x2, y2)); }

QRectF VyxGraphicalElementLine::boundingRect() const {
  const double m = Margin(*this);
  // This is the box of the two end points in either order, padded by the margin on every side, so
  // a horizontal line still has some height.
  return const_cast<VyxGraphicalElementLine*>(this)->RotateBoundingBox(Box(x1, y1, x2, y2).adjusted(-m, -m, m, m));
}

int VyxGraphicalElementLine::type() const { return TypeOf(VYX_OVERLAY_LINE); }
void VyxGraphicalElementLine::hoverEnterEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(true); }
void VyxGraphicalElementLine::hoverLeaveEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(false); }
bool VyxGraphicalElementLine::sceneEventFilter(QGraphicsItem*, QEvent*) { return false; }

// ---------------------------------------------------------------- rectangle

VyxGraphicalElementRectangle::VyxGraphicalElementRectangle(VyxGraphicalElementProperties element_properties_,
                                                           double x, double y, double w, double h,
                                                           QString obj_name, QString elem_name)
    : VyxGraphicalElement(element_properties_, obj_name, elem_name), rect_(QRectF(x, y, w, h).normalized()) {
  element_type = VYX_OVERLAY_RECTANGLE;
  // normalized() flips negative sizes: x 10 with width -4 gives a rectangle from x 6 to x 10, and
  // its top left becomes location.
  location = rect_.topLeft();
}

void VyxGraphicalElementRectangle::DrawElement(QPainter* painter) { painter->drawRect(rect_); }

QRectF VyxGraphicalElementRectangle::boundingRect() const {
  const double m = Margin(*this);
  return const_cast<VyxGraphicalElementRectangle*>(this)->RotateBoundingBox(rect_.adjusted(-m, -m, m, m));
}

int VyxGraphicalElementRectangle::type() const { return TypeOf(VYX_OVERLAY_RECTANGLE); }
void VyxGraphicalElementRectangle::hoverEnterEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(true); }
void VyxGraphicalElementRectangle::hoverLeaveEvent(QGraphicsSceneHoverEvent*) { SetIsHovering(false); }
bool VyxGraphicalElementRectangle::sceneEventFilter(QGraphicsItem*, QEvent*) { return false; }

// ---------------------------------------------------------------- pick marker

VyxGraphicalElementPickMarker::VyxGraphicalElementPickMarker(VyxGraphicalElementProperties element_properties_,
                                                             double px, double py, double size_px,
                                                             double size_py)
    : VyxGraphicalElement(element_properties_), x(px), y(py), size_x(size_px), size_y(size_py) {
  element_type = VYX_OVERLAY_PICK_MARKER;
  location = QPointF(x, y);
}

void VyxGraphicalElementPickMarker::DrawElement(QPainter* painter) {
  // An ellipse of the object's size with ticks pointing at it from outside.
  const double rx = size_x / 2;
  const double ry = size_y / 2;
  // No brush is used here, so the marker stays an outline whatever the style's fill setting is.
  painter->setBrush(Qt::NoBrush);
  painter->drawEllipse(QPointF(x, y), rx, ry);
  // Each tick runs from the ellipse out to twice its radius; for example, size_x 10 gives ticks
  // from 5 to 10 on each side of x.
  painter->drawLine(QPointF(x - 2 * rx, y), QPointF(x - rx, y));
  painter->drawLine(QPointF(x + rx, y), QPointF(x + 2 * rx, y));
  painter->drawLine(QPointF(x, y - 2 * ry), QPointF(x, y - ry));
  painter->drawLine(QPointF(x, y + ry), QPointF(x, y + 2 * ry));
}

QRectF VyxGraphicalElementPickMarker::boundingRect() const {
  const double m = Margin(*this);
  // The ticks reach size_x and size_y from the centre, which is why the full sizes plus the margin
  // are used here.
  return const_cast<VyxGraphicalElementPickMarker*>(this)->RotateBoundingBox(
      Box(x - size_x - m, y - size_y - m, x + size_x + m, y + size_y + m));
}

int VyxGraphicalElementPickMarker::type() const { return TypeOf(VYX_OVERLAY_PICK_MARKER); }

// ---------------------------------------------------------------- reference line

VyxGraphicalElementRefLine::VyxGraphicalElementRefLine(VyxGraphicalElementProperties element_properties_,
                                                       double x1_, double y1_, double x2_, double y2_)
    : VyxGraphicalElement(element_properties_), x1(x1_), y1(y1_), x2(x2_), y2(y2_),
      first_corner(new PointGrabber(this, 1)), second_corner(new PointGrabber(this, 2)),
      middle_point(new PointGrabber(this, 3)), installed_event_filters(false) {
  element_type = VYX_OVERLAY_REF_LINE;
  // ReDrawLine sets location and places handles 1 and 2 on the ends and handle 3 on the midpoint.
  ReDrawLine(QPointF(x1, y1), QPointF(x2, y2));
}

// The handles are child items and go with the line.
VyxGraphicalElementRefLine::~VyxGraphicalElementRefLine() = default;

void VyxGraphicalElementRefLine::DrawElement(QPainter* painter) {
  painter->drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

QRectF VyxGraphicalElementRefLine::boundingRect() const {
  const double m = Margin(*this) + corner_size;
  // corner_size widens the box to leave room around the end handles; this box is not passed
  // through RotateBoundingBox.
  return Box(x1, y1, x2, y2).adjusted(-m, -m, m, m);
}

int VyxGraphicalElementRefLine::type() const { return TypeOf(VYX_OVERLAY_REF_LINE); }
QPointF VyxGraphicalElementRefLine::End() { return QPointF(x2, y2); }
QPointF VyxGraphicalElementRefLine::Start() { return QPointF(x1, y1); }

bool VyxGraphicalElementRefLine::HandleEvent(PointGrabber* point, QEvent* event) {
  QPointF to;
  if (!DraggedTo(point, event, &to)) {
    return false;
  }
  // Dragging an end handle moves only that end, and the other end stays where it is.
  if (point == first_corner) {
    ReDrawLine(to, End());
  } else if (point == second_corner) {
    ReDrawLine(Start(), to);
  } else if (point == middle_point) {
    // The middle handle shifts both ends by the distance from the current midpoint to the drop
    // point: for line (0, 0)-(10, 0) with the middle dragged to (5, 3), the shift is (0, 3).
    const QPointF shift = to - (Start() + End()) / 2;
    ReDrawLine(Start() + shift, End() + shift);
  } else {
    return false;
  }
  // Returning true makes sceneEventFilter swallow the move, so the handle's own mouseMoveEvent
  // does not run; ReDrawLine has already placed the handle.
  return true;
}

void VyxGraphicalElementRefLine::ReDrawLine(QPointF start, QPointF end) {
  // This is called before the coordinates change so that the scene's index still sees the old box.
  prepareGeometryChange();
  x1 = start.x();
  y1 = start.y();
  x2 = end.x();
  y2 = end.y();
  location = start;
  // Handles are placed only while they are the line's own (a caller may have re-pointed the members).
  if (first_corner != nullptr && first_corner->parentItem() == this) {
    first_corner->setPos(start);
  }
  if (second_corner != nullptr && second_corner->parentItem() == this) {
    second_corner->setPos(end);
  }
  if (middle_point != nullptr && middle_point->parentItem() == this) {
    middle_point->setPos((start + end) / 2);
  }
  update();
}

void VyxGraphicalElementRefLine::RedrawPoints(QGraphicsScene* scene) {
  // The line must be in the scene before filters can be installed on its handles.
  EnsureInScene(this, scene);
  ReDrawLine(Start(), End());
  // Filters are installed once, and the flag keeps later calls from installing them again.
  if (!installed_event_filters) {
    ResetEventFilter();
  }
}

void VyxGraphicalElementRefLine::ResetEventFilter() {
  InstallHandleFilters(this, {first_corner, second_corner, middle_point});
  // The flag turns true only when the line has a scene, so a call made before that point is
  // retried on the next RedrawPoints.
  installed_event_filters = scene() != nullptr;
}

bool VyxGraphicalElementRefLine::sceneEventFilter(QGraphicsItem* watched, QEvent* event) {
  // Events from items other than handles pass through untouched.
  auto* handle = dynamic_cast<PointGrabber*>(watched);
  return handle != nullptr && HandleEvent(handle, event);
}

// ---------------------------------------------------------------- slit

VyxGraphicalElementSlit::VyxGraphicalElementSlit(VyxGraphicalElementProperties element_properties_, double x_,
                                                 double y_, double w, double h)
    : VyxGraphicalElement(element_properties_), x(x_), y(y_), width(w), height(h) {
  element_type = VYX_OVERLAY_SLIT;
  location = QPointF(x, y);
}

void VyxGraphicalElementSlit::DrawElement(QPainter* painter) {
  // The slit's outline centred on (x, y), with its centre line along the long side.
  const QRectF slit(x - width / 2, y - height / 2, width, height);
  painter->drawRect(slit);
  // The centre line follows the longer side, and a square slit gets a horizontal one.
  if (width >= height) {
    painter->drawLine(QPointF(slit.left(), y), QPointF(slit.right(), y));
  } else {
    painter->drawLine(QPointF(x, slit.top()), QPointF(x, slit.bottom()));
  }
}

QRectF VyxGraphicalElementSlit::boundingRect() const {
  const double m = Margin(*this);
  // x and y are the centre, so half of each size goes each way.
  return const_cast<VyxGraphicalElementSlit*>(this)->RotateBoundingBox(
      Box(x - width / 2 - m, y - height / 2 - m, x + width / 2 + m, y + height / 2 + m));
}

int VyxGraphicalElementSlit::type() const { return TypeOf(VYX_OVERLAY_SLIT); }

// ---------------------------------------------------------------- statistics rectangle

VyxGraphicalElementStatRectangle::VyxGraphicalElementStatRectangle(
    VyxGraphicalElementProperties element_properties_, double x1_, double y1_, double x2_, double y2_)
    : VyxGraphicalElement(element_properties_), x1(x1_), y1(y1_), x2(x2_), y2(y2_),
      installed_event_filters(false) {
  element_type = VYX_OVERLAY_STAT_RECTANGLE;
  for (int i = 0; i < 4; ++i) {
    // Handles get the numbers 1 to 4, one more than their index in corners_.
    corners_[i] = new PointGrabber(this, i + 1);
  }
  // ReDrawRectangle puts each handle on its corner of the normalised box.
  ReDrawRectangle(QPointF(x1, y1), QPointF(x2, y2));
}

VyxGraphicalElementStatRectangle::~VyxGraphicalElementStatRectangle() = default;

void VyxGraphicalElementStatRectangle::DrawElement(QPainter* painter) { painter->drawRect(Box(x1, y1, x2, y2)); }

QRectF VyxGraphicalElementStatRectangle::boundingRect() const {
  const double m = Margin(*this) + corner_size;
  // corner_size leaves room around the corner handles; this box is not passed through
  // RotateBoundingBox.
  return Box(x1, y1, x2, y2).adjusted(-m, -m, m, m);
}

int VyxGraphicalElementStatRectangle::type() const { return TypeOf(VYX_OVERLAY_STAT_RECTANGLE); }
QPointF VyxGraphicalElementStatRectangle::End() { return QPointF(x2, y2); }
QPointF VyxGraphicalElementStatRectangle::Start() { return QPointF(x1, y1); }

// Scene y grows downwards: the lower left corner has the smaller x and the larger y.
QPointF VyxGraphicalElementStatRectangle::LowerLeft() { return QPointF(std::min(x1, x2), std::max(y1, y2)); }
QPointF VyxGraphicalElementStatRectangle::UpperRight() { return QPointF(std::max(x1, x2), std::min(y1, y2)); }

bool VyxGraphicalElementStatRectangle::HandleEvent(PointGrabber* corner, QEvent* event) {
  QPointF to;
  if (!DraggedTo(corner, event, &to)) {
    return false;
  }
  // Corners 1 to 4: top left, top right, bottom right, bottom left; the opposite corner stays.
  const QRectF box = Box(x1, y1, x2, y2);
  // For example, with box (0, 0)-(10, 10) and handle 2 dragged to (12, -3), the corner (0, 10) is
  // kept and the box becomes (0, -3)-(12, 10).
  const QPointF opposite[4] = {box.bottomRight(), box.bottomLeft(), box.topLeft(), box.topRight()};
  for (int i = 0; i < 4; ++i) {
    if (corners_[i] == corner) {
      ReDrawRectangle(opposite[i], to);
      return true;
    }
  }
  // An item that is not one of the four handles leaves the event to that item.
  return false;
}

void VyxGraphicalElementStatRectangle::ReDrawRectangle(QPointF p1, QPointF p2) {
  prepareGeometryChange();
  // x1 to y2 keep the two points as given; only the drawing, the bounding box and the handles use
  // the normalised box.
  x1 = p1.x();
  y1 = p1.y();
  x2 = p2.x();
  y2 = p2.y();
  const QRectF box = Box(x1, y1, x2, y2);
  location = box.topLeft();
  // Handles are placed again on the normalised box, so a handle dragged past the opposite corner
  // jumps to its numbered corner of the new box.
  const QPointF at[4] = {box.topLeft(), box.topRight(), box.bottomRight(), box.bottomLeft()};
  for (int i = 0; i < 4; ++i) {
    corners_[i]->setPos(at[i]);
  }
  update();
}

void VyxGraphicalElementStatRectangle::RedrawCorners(QGraphicsScene* scene) {
  // As with the reference line, the rectangle goes into the scene first, then the handles are
  // positioned, then the filters are installed once.
  EnsureInScene(this, scene);
  ReDrawRectangle(Start(), End());
  if (!installed_event_filters) {
    ResetEventFilter();
  }
}

void VyxGraphicalElementStatRectangle::ResetEventFilter() {
  InstallHandleFilters(this, {corners_[0], corners_[1], corners_[2], corners_[3]});
  // The flag stays false while the rectangle has no scene, so RedrawCorners tries again.
  installed_event_filters = scene() != nullptr;
}

bool VyxGraphicalElementStatRectangle::sceneEventFilter(QGraphicsItem* watched, QEvent* event) {
  auto* corner = dynamic_cast<PointGrabber*>(watched);
  // Only handles are routed to HandleEvent, and any other watched item passes through.
  return corner != nullptr && HandleEvent(corner, event);
}

// ---------------------------------------------------------------- text

VyxGraphicalElementText::VyxGraphicalElementText(VyxGraphicalElementProperties element_properties_,
                                                 double x_coord, double y_coord, QString txt, QString obj_name,
                                                 QString elem_name)
    : VyxGraphicalElement(element_properties_, obj_name, elem_name), x(x_coord), y(y_coord), x_org(x_coord),
      y_org(y_coord), text(txt) {
  // x_org and y_org keep the anchor as constructed, and SetTransform always maps from them.
  element_type = VYX_OVERLAY_TEXT;
  location = QPointF(x, y);
}

// The point is the baseline start of the text, not its top left corner.
void VyxGraphicalElementText::DrawElement(QPainter* painter) { painter->drawText(QPointF(x, y), text); }

QRectF VyxGraphicalElementText::boundingRect() const {
  const QFontMetricsF metrics(element_properties.text_font);
  const double m = Margin(*this);
  // The font metrics give the text box relative to the baseline origin, with negative y above it,
  // and the box is then moved to the anchor.
  return const_cast<VyxGraphicalElementText*>(this)->RotateBoundingBox(
      metrics.boundingRect(text).translated(x, y).adjusted(-m, -m, m, m));
}

int VyxGraphicalElementText::type() const { return TypeOf(VYX_OVERLAY_TEXT); }

void VyxGraphicalElementText::HighlightSelectedElement(QPainter* painter) {
  if (painter != nullptr && GetItemIsSelected()) {
    DrawBoundingBox(painter);
  }
}

void VyxGraphicalElementText::SetTransform(QTransform transform) {
  // The text stays upright and readable: only its anchor follows the view's flips and rotation.
  prepareGeometryChange();
  // Mapping the original anchor rather than the current one keeps repeated calls from adding up:
  // anchor (10, 20) under a horizontal flip scale(-1, 1) lands at (-10, 20) every time.
  const QPointF anchor = transform.map(QPointF(x_org, y_org));
  x = anchor.x();
  y = anchor.y();
  location = anchor;
  update();
}
