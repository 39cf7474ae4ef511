/*
 * A square handle item that outlines an 8 by 8 box centred on its position, turns red while
 * hovered, records which kind of mouse event it last took and follows the mouse on drags. An
 * element that installs itself as a scene event filter on the handle sees these mouse events
 * before the handle does.
 */
#include "PointGrabber.h"

#include "VyxItemLifetime.h"

#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QPainter>

namespace {

constexpr double kHalfSize = 4.0;

}  // namespace

PointGrabber::PointGrabber(QGraphicsItem* parent, int point_num)
    : QGraphicsItem(parent), mouse_down_x(0.0), mouse_down_y(0.0), point_number_(point_num),
      outline_colour_(Qt::yellow) {
  setAcceptHoverEvents(true);
  // A handle keeps its size on screen whatever the view's scale.
  setFlag(ItemIgnoresTransformations);
  // Z value 1 stacks the handle above sibling items left at the default 0.
  setZValue(1.0);
}

PointGrabber::~PointGrabber() { VyxNotifyItemDestroyed(this); }

int PointGrabber::GetMouseState() { return mouse_state_; }
int PointGrabber::GetPointNumber() { return point_number_; }
void PointGrabber::SetMouseState(int state) { mouse_state_ = state; }

QRectF PointGrabber::boundingRect() const { return QRectF(-kHalfSize, -kHalfSize, 2 * kHalfSize, 2 * kHalfSize); }

void PointGrabber::hoverEnterEvent(QGraphicsSceneHoverEvent*) {
  outline_colour_ = Qt::red;
  update();
}

void PointGrabber::hoverLeaveEvent(QGraphicsSceneHoverEvent*) {
  outline_colour_ = Qt::yellow;
  update();
}

void PointGrabber::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
  mouse_state_ = QEvent::GraphicsSceneMouseMove;
  // setPos takes parent coordinates, so the scene position is mapped into the parent element's
  // space when there is one.
  setPos(parentItem() != nullptr ? parentItem()->mapFromScene(event->scenePos()) : event->scenePos());
}

void PointGrabber::mousePressEvent(QGraphicsSceneMouseEvent* event) {
  mouse_state_ = QEvent::GraphicsSceneMousePress;
  mouse_down_x = event->scenePos().x();
  mouse_down_y = event->scenePos().y();
  // Accepting the press makes the handle the mouse grabber, so the following move and release
  // events are routed to it.
  event->accept();
}

void PointGrabber::mouseReleaseEvent(QGraphicsSceneMouseEvent*) { mouse_state_ = QEvent::GraphicsSceneMouseRelease; }

void PointGrabber::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
  if (painter == nullptr) {
    return;
  }
  painter->setPen(QPen(outline_colour_, 0));
  painter->setBrush(Qt::NoBrush);
  painter->drawRect(boundingRect());
}
