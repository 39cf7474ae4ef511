#pragma once

// The concrete graphical elements. Coordinates are scene coordinates (image pixels of the view). Every shape
// draws itself with its element's style; the hover handlers and scene event filters that keep the editing
// behaviour consistent are final where subclasses must not change it.

#include "PointGrabber.h"
#include "VyxGraphicalElement.h"

class QGraphicsScene;

/// Two labelled axes (north and east, or x and y) in a box.
class VyxGraphicalElementCompass : public VyxGraphicalElement {
public:
  VyxGraphicalElementCompass(VyxGraphicalElementProperties element_properties, double x, double y, double w,
                             double h);
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  void SetFirstAxisLabel(QString label);
  void SetSecondAxisLabel(QString label);

  double x;
  double y;
  double width;
  double height;
  QString first_axis_label;
  QString second_axis_label;
};

class VyxGraphicalElementCross : public VyxGraphicalElement {
public:
  VyxGraphicalElementCross(VyxGraphicalElementProperties element_properties, double x, double y,
                           double cross_size, QString obj_name = "", QString elem_name = "");
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) final;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) final;
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) final;

  double x_coord;
  double y_coord;
  double size;
};

class VyxGraphicalElementEllipse : public VyxGraphicalElement {
public:
  VyxGraphicalElementEllipse(VyxGraphicalElementProperties element_properties, double x, double y,
                             double radius_1, double radius_2, QString obj_name = "", QString elem_name = "");
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) final;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) final;
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) final;

  double x_coord;
  double y_coord;
  double r1;
  double r2;
};

class VyxGraphicalElementLine : public VyxGraphicalElement {
public:
  VyxGraphicalElementLine(VyxGraphicalElementProperties element_properties, double x1_coord, double y1_coord,
                          double x2_coord, double y2_coord, QString obj_name = "", QString elem_name = "");
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) final;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) final;
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) final;

  double x1;
  double y1;
  double x2;
  double y2;
};

/// Rectangle whose corner and size are kept by the element's location and bounding box.
class VyxGraphicalElementRectangle : public VyxGraphicalElement {
public:
  VyxGraphicalElementRectangle(VyxGraphicalElementProperties element_properties, double x, double y, double w,
                               double h, QString obj_name = "", QString elem_name = "");
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  void hoverEnterEvent(QGraphicsSceneHoverEvent* event) final;
  void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) final;
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) final;

private:
  QRectF rect_;
};

/// Marks a picked object; its look is fixed (all three methods final).
class VyxGraphicalElementPickMarker : public VyxGraphicalElement {
public:
  VyxGraphicalElementPickMarker(VyxGraphicalElementProperties element_properties, double px, double py,
                                double size_px, double size_py);
  void DrawElement(QPainter* painter) final;
  QRectF boundingRect() const final;
  int type() const final;

  double x;
  double y;
  double size_x;
  double size_y;
};

/// A reference line with handles at both ends and in the middle, for intensity profiles.
class VyxGraphicalElementRefLine : public VyxGraphicalElement {
public:
  VyxGraphicalElementRefLine(VyxGraphicalElementProperties element_properties, double x1, double y1, double x2,
                             double y2);
  ~VyxGraphicalElementRefLine() override;
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  QPointF End();
  QPointF Start();
  bool HandleEvent(PointGrabber* point, QEvent* event);
  void ReDrawLine(QPointF start, QPointF end);
  /// Puts the three handles into the scene (once) and places them on the line.
  void RedrawPoints(QGraphicsScene* scene);
  /// Watches the handles' events again (after the handles were moved to another scene).
  void ResetEventFilter();
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) final;

  double x1;
  double y1;
  double x2;
  double y2;
  PointGrabber* first_corner;
  PointGrabber* second_corner;
  PointGrabber* middle_point;
  bool installed_event_filters;
};

class VyxGraphicalElementSlit : public VyxGraphicalElement {
public:
  VyxGraphicalElementSlit(VyxGraphicalElementProperties element_properties, double x, double y, double w,
                          double h);
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;

  double x;
  double y;
  double width;
  double height;
};

/// The rectangle over which statistics are taken, with draggable corners.
class VyxGraphicalElementStatRectangle : public VyxGraphicalElement {
public:
  VyxGraphicalElementStatRectangle(VyxGraphicalElementProperties element_properties, double x1, double y1,
                                   double x2, double y2);
  ~VyxGraphicalElementStatRectangle() override;
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  QPointF End();
  QPointF Start();
  QPointF LowerLeft();
  QPointF UpperRight();
  bool HandleEvent(PointGrabber* corner, QEvent* event);
  void ReDrawRectangle(QPointF p1, QPointF p2);
  void RedrawCorners(QGraphicsScene* scene);
  void ResetEventFilter();
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) final;

  double x1;
  double y1;
  double x2;
  double y2;
  bool installed_event_filters;

private:
  PointGrabber* corners_[4] = {nullptr, nullptr, nullptr, nullptr};
};

class VyxGraphicalElementText : public VyxGraphicalElement {
public:
  VyxGraphicalElementText(VyxGraphicalElementProperties element_properties, double x_coord, double y_coord,
                          QString txt, QString obj_name = "", QString elem_name = "");
  void DrawElement(QPainter* painter) override;
  QRectF boundingRect() const override;
  int type() const override;
  void HighlightSelectedElement(QPainter* painter) final;
  void SetTransform(QTransform transform) final;

  double x;
  double y;
  /// Position as given, before SetTransform moved the text.
  double x_org;
  double y_org;
  QString text;
};
