#pragma once

// Drawing helpers of the graphics view: the rubber-band shapes while the user drags, and the measuring tools
// (reference line, statistics rectangle) that live in the scene. The tools are passed by reference to
// pointer: a null pointer is given a new element (owned by the scene); an element given is moved in place and
// never replaced or deleted, so a caller's handle to it stays valid.

#include "VyxGraphicalElementProperties.h"
#include "VyxGraphicalElementShapes.h"

#include <QMetaType>
#include <QPointF>
#include <QString>

class QGraphicsScene;
class QPainter;

class VyxGraphicsViewDraw {
public:
  VyxGraphicsViewDraw();

  void CreateRefLine(VyxGraphicalElementRefLine*& ref_line_element, QGraphicsScene* scene, QPointF start,
                     QPointF end);
  void CreateStatisticRect(VyxGraphicalElementStatRectangle*& statistic_rect, QGraphicsScene* scene, double x1,
                           double y1, double x2, double y2);
  /// Draws the shape of `draw_mode` ("rectangle", "ellipse", "line", "cross", "text", "distance", "slit",
  /// "compass", "image") between the two points, in the given style.
  void DrawGraphicalElement(QGraphicsScene* scene, QPainter* painter, QPointF start, QPointF end,
                            QString draw_mode, VyxGraphicalElementProperties overlay_properties,
                            QString overlay_image_file);
  /// A distance line with its length in pixels (and degrees, once the scale is known).
  void DrawMeasurements(QPainter* painter, QPointF start, QPointF end);
  void DrawRefLine(VyxGraphicalElementRefLine*& ref_line_element, QGraphicsScene* scene, QPainter* painter,
                   QPointF start, QPointF end);
  void DrawStatisticRectangle(VyxGraphicalElementStatRectangle*& statistic_rect, QGraphicsScene* scene,
                              QPainter* painter, QPointF start, QPointF end);
  /// Degrees per image pixel; 0 shows distances in pixels only.
  void SetConvertPixelToDegrees(double conv_pixel_degrees);

private:
  double conv_pixel_degrees_ = 0.0;
};

Q_DECLARE_METATYPE(VyxGraphicsViewDraw*)
