/*
 * Turns mouse input on the scene into either a rubber-band drag or ordinary item interaction, and
 * reports the results through signals. A press in a drawing mode starts a drag that drawForeground
 * previews from start to current, and the release dispatches on draw_mode to the tool or signal
 * for that shape. The reference line, statistics rectangle and text item being edited are held in
 * Private and checked with InScene before each use.
 */
#include "VyxGraphicsView.h"

#include "PointGrabber.h"

#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>

struct VyxGraphicsView::Private {
  VyxGraphicsViewDraw draw;
  QString draw_mode;
  QString overlay_image_file;
  VyxGraphicalElementProperties properties;
  bool dragging = false;
  bool handle_active = false;
  bool draw_slit_line = false;
  QPointF start;
  QPointF current;
  // Tools in the view's scene; the scene owns them, so each use checks that they are still there.
  VyxGraphicalElementRefLine* ref_line = nullptr;
  VyxGraphicalElementStatRectangle* stat_rect = nullptr;
  QGraphicsTextItem* text_item = nullptr;
};

namespace {

// Returns the item only while the scene still lists it; otherwise it also nulls the caller's
// stored pointer, so a later Create call builds a new tool rather than touching a deleted one. A
// null scene clears any pointer.
template <typename Item>
Item* InScene(QGraphicsScene* scene, Item*& item) {
  if (item != nullptr && (scene == nullptr || !scene->items().contains(item))) {
    item = nullptr;
  }
  return item;
}

}  // namespace

VyxGraphicsView::VyxGraphicsView(QWidget* parent) : QGraphicsView(parent), d(new Private) {
  // The cursor position is reported while no button is down too.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
}

VyxGraphicsView::~VyxGraphicsView() { delete d; }

void VyxGraphicsView::drawForeground(QPainter* painter, const QRectF& rect) {
  QGraphicsView::drawForeground(painter, rect);
  // The rubber band is painted over the items and is not an item itself, so only a viewport update
  // erases it.
  if (d->dragging) {
    d->draw.DrawGraphicalElement(scene(), painter, d->start, d->current, d->draw_mode, d->properties,
                                 d->overlay_image_file);
  }
}

void VyxGraphicsView::keyPressEvent(QKeyEvent* event) {
  // Escape abandons the drag without emitting anything, and the update repaints without the rubber
  // band.
  if (event->key() == Qt::Key_Escape && d->dragging) {
    d->dragging = false;
    viewport()->update();
    return;
  }
  if (event->key() == Qt::Key_Shift && d->handle_active) {
    ReferenceLineHandleHoldingShift();
  }
  QGraphicsView::keyPressEvent(event);
}

void VyxGraphicsView::mouseDoubleClickEvent(QMouseEvent* event) { QGraphicsView::mouseDoubleClickEvent(event); }

void VyxGraphicsView::mouseMoveEvent(QMouseEvent* event) {
  d->current = mapToScene(event->position().toPoint());
  emit CursorPositionChanged(d->current.x(), d->current.y(), false);
  // While dragging, moves are not forwarded, so items under the cursor do not react; the repaint
  // moves the rubber band.
  if (d->dragging) {
    viewport()->update();
    return;
  }
  QGraphicsView::mouseMoveEvent(event);
}

void VyxGraphicsView::mousePressEvent(QMouseEvent* event) {
  d->start = d->current = mapToScene(event->position().toPoint());
  // A press on a PointGrabber handle means a tool is being moved, which must not start a drawing
  // drag.
  d->handle_active = dynamic_cast<PointGrabber*>(itemAt(event->position().toPoint())) != nullptr;
  emit CursorPositionChanged(d->start.x(), d->start.y(), true);
  // Only a left press away from handles in a real drawing mode starts a drag; pending text is
  // committed first, and the press is kept from the base view so items do not receive it.
  if (event->button() == Qt::LeftButton && !d->handle_active && !d->draw_mode.isEmpty() &&
      d->draw_mode != "select") {
    ClearTextItemFocus();
    d->dragging = true;
    return;
  }
  QGraphicsView::mousePressEvent(event);
}

void VyxGraphicsView::mouseReleaseEvent(QMouseEvent* event) {
  d->handle_active = false;
  if (!d->dragging) {
    // A release that ends item interaction, such as a handle drag, re-emits the tools' positions
    // because the handles may have moved them.
    QGraphicsView::mouseReleaseEvent(event);
    UpdateAllStatistics();
    return;
  }
  d->dragging = false;
  d->current = mapToScene(event->position().toPoint());
  viewport()->update();
  if (d->draw_mode == "distance") {
    AddDistanceLineElementToScene();
  } else if (d->draw_mode == "refline") {
    AddReferenceLineElementToScene();
  } else if (d->draw_mode == "statistic") {
    AddStatisticRectToScene();
  } else if (d->draw_mode == "slit") {
    AddSlitElementToScene();
  } else if (d->draw_mode == "text") {
    AddTextItem();
  } else {
    emit GraphicalElementDrawn(d->start.x(), d->start.y(), d->current.x(), d->current.y(), d->draw_mode);
  }
}

void VyxGraphicsView::wheelEvent(QWheelEvent* event) {
  // One notch reports 120, so 240 gives 2 steps and -120 gives -1; a smaller delta gives 0 and no
  // signal. The base view never sees the wheel, so it does not scroll.
  const int steps = event->angleDelta().y() / 120;
  if (steps != 0) {
    emit ZoomRequested(steps);
  }
  event->accept();
}

void VyxGraphicsView::AddDistanceLineElementToScene() { emit DistanceLineChanged(d->start, d->current); }

void VyxGraphicsView::AddReferenceLineElementToScene() {
  // Clearing a stale pointer first makes CreateRefLine build a new line; with no scene it stays
  // null and nothing is emitted.
  InScene(scene(), d->ref_line);
  d->draw.CreateRefLine(d->ref_line, scene(), d->start, d->current);
  if (d->ref_line != nullptr) {
    emit ReferenceLineChanged(d->ref_line->Start(), d->ref_line->End());
  }
}

void VyxGraphicsView::AddSlitElementToScene() {
  // The slit is placed on the first point; the drag gives its offset to the target (or, drawing a line,
  // the target itself).
  const QPointF offset = d->draw_slit_line ? d->current - d->start : QPointF();
  // Dragging from (10, 20) to (15, 30) with slit lines on gives target (15, 30), slit (10, 20) and
  // offset (5, 10); with them off the offset is (0, 0).
  emit SlitChanged(d->current.x(), d->current.y(), d->start.x(), d->start.y(), offset.x(), offset.y());
}

void VyxGraphicsView::AddStatisticRectToScene() {
  SetStatisticRect(d->start.x(), d->start.y(), d->current.x(), d->current.y());
}

void VyxGraphicsView::AddTextItem() {
  if (scene() == nullptr) {
    return;
  }
  // Text still being edited is committed first, so only one editable item exists at a time.
  ClearTextItemFocus();
  d->text_item = scene()->addText(QString(), d->properties.text_font);
  d->text_item->setPos(d->start);
  d->text_item->setDefaultTextColor(d->properties.line_colour);
  d->text_item->setTextInteractionFlags(Qt::TextEditorInteraction);
  d->text_item->setFocus();
}

void VyxGraphicsView::ClearTextItemFocus() {
  QGraphicsTextItem* item = InScene(scene(), d->text_item);
  if (item == nullptr) {
    return;
  }
  // The pointer is cleared before the delete so no later call reaches the freed item.
  d->text_item = nullptr;
  const QString text = item->toPlainText();
  const QPointF at = item->pos();
  delete item;
  // Empty text leaves no element; otherwise the item's position is sent as both corners.
  if (!text.isEmpty()) {
    emit TextElementDrawn(at.x(), at.y(), at.x(), at.y(), "text", text);
  }
}

QString VyxGraphicsView::GetDrawMode() { return d->draw_mode; }

void VyxGraphicsView::SetDrawMode(QString mode) {
  // Changing mode abandons any drag, so the old mode's release is never dispatched.
  d->dragging = false;
  d->draw_mode = mode;
}

bool VyxGraphicsView::IsHandleGraphicalElement() { return d->handle_active; }

void VyxGraphicsView::ReferenceLineHandleHoldingShift() {
  VyxGraphicalElementRefLine* line = InScene(scene(), d->ref_line);
  if (line == nullptr) {
    return;
  }
  // Snap the line to the nearer of horizontal and vertical, keeping its start.
  const QPointF start = line->Start();
  QPointF end = line->End();
  // Ties go horizontal: from (0, 0) to (10, 3) the end becomes (10, 0); to (2, 8) it becomes (0,
  // 8).
  if (std::abs(end.x() - start.x()) >= std::abs(end.y() - start.y())) {
    end.setY(start.y());
  } else {
    end.setX(start.x());
  }
  line->ReDrawLine(start, end);
  emit ReferenceLineChanged(start, end);
}

void VyxGraphicsView::SetConvertPixelToDegrees(double conv_pixel_degrees) {
  d->draw.SetConvertPixelToDegrees(conv_pixel_degrees);
}

void VyxGraphicsView::SetDrawSlitLine(bool draw_line) { d->draw_slit_line = draw_line; }
void VyxGraphicsView::SetOverlayImageFile(QString filename) { d->overlay_image_file = filename; }

void VyxGraphicsView::SetStatisticRect(double x1, double y1, double x2, double y2) {
  InScene(scene(), d->stat_rect);
  d->draw.CreateStatisticRect(d->stat_rect, scene(), x1, y1, x2, y2);
  emit StatisticRectangleChanged(x1, y1, x2, y2);
}

void VyxGraphicsView::UpdateAllStatistics() {
  if (VyxGraphicalElementStatRectangle* rect = InScene(scene(), d->stat_rect)) {
    emit StatisticRectangleChanged(rect->x1, rect->y1, rect->x2, rect->y2);
  }
  if (VyxGraphicalElementRefLine* line = InScene(scene(), d->ref_line)) {
    emit ReferenceLineChanged(line->Start(), line->End());
  }
}

void VyxGraphicsView::UpdateCursorInfo() { emit CursorPositionChanged(d->current.x(), d->current.y(), false); }
