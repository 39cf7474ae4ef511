#pragma once

// A small square handle on a corner or end point of an editable element (reference line, statistics
// rectangle): it follows the mouse while dragged and reports its moves to the element that watches it
// through the scene's event filters.

#include <QGraphicsItem>

class PointGrabber : public QGraphicsItem {
public:
  explicit PointGrabber(QGraphicsItem* parent = nullptr, int point_num = 0);
  ~PointGrabber() override;

  /// Mouse state of the handle as QEvent::Type of the last mouse event it took (0: none yet).
  int GetMouseState();
  int GetPointNumber();
  void SetMouseState(int state);

  QRectF boundingRect() const final;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) final;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) final;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) final;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) final;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) final;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) final;

  /// Scene position where the current drag started.
  double mouse_down_x;
  double mouse_down_y;

private:
  int mouse_state_ = 0;
  int point_number_;
  QColor outline_colour_;
};
