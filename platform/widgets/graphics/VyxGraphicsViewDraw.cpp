/*
 * Paints the drag preview for each drawing mode and creates or moves the reference line and
 * statistics rectangle. The Create and Draw tool methods share one rule: an existing element is
 * moved and its handles repositioned, and a null one is built only when a scene exists.
 * DrawMeasurements adds a length label whose degree part depends on the scale stored by
 * SetConvertPixelToDegrees.
 */
#include "VyxGraphicsViewDraw.h"

#include "ElementStyle.h"

#include <QGraphicsScene>
#include <QImage>
#include <QLineF>
#include <QPainter>

#include <cmath>

VyxGraphicsViewDraw::VyxGraphicsViewDraw() = default;

void VyxGraphicsViewDraw::CreateRefLine(VyxGraphicalElementRefLine*& ref_line_element, QGraphicsScene* scene,
                                        QPointF start, QPointF end) {
  if (ref_line_element == nullptr) {
    // A new line belongs to the scene; without a scene nobody would own it.
    if (scene == nullptr) {
      return;
    }
    ref_line_element = new VyxGraphicalElementRefLine(VyxGraphicalElementProperties(), start.x(), start.y(),
                                                      end.x(), end.y());
  } else {
    ref_line_element->ReDrawLine(start, end);
  }
  // Runs for new and moved lines alike, so the handles follow the line's ends and middle.
  ref_line_element->RedrawPoints(scene);
}

void VyxGraphicsViewDraw::CreateStatisticRect(VyxGraphicalElementStatRectangle*& statistic_rect,
                                              QGraphicsScene* scene, double x1, double y1, double x2, double y2) {
  if (statistic_rect == nullptr) {
    if (scene == nullptr) {
      return;
    }
    statistic_rect = new VyxGraphicalElementStatRectangle(VyxGraphicalElementProperties(), x1, y1, x2, y2);
  } else {
    statistic_rect->ReDrawRectangle(QPointF(x1, y1), QPointF(x2, y2));
  }
  statistic_rect->RedrawCorners(scene);
}

void VyxGraphicsViewDraw::DrawGraphicalElement(QGraphicsScene*, QPainter* painter, QPointF start, QPointF end,
                                               QString draw_mode, VyxGraphicalElementProperties overlay_properties,
                                               QString overlay_image_file) {
  if (painter == nullptr) {
    return;
  }
  // Each branch paints between save and restore, so the pen, brush and font set here do not
  // outlast the preview.
  painter->save();
  painter->setPen(vyx_graphics::ElementPen(overlay_properties, false, 100));
  painter->setBrush(vyx_graphics::ElementBrush(overlay_properties));
  // A drag up and to the left still works: from (50, 40) to (10, 10) the box is at (10, 10), 40
  // wide and 30 high.
  const QRectF box = QRectF(start, end).normalized();
  if (draw_mode == "rectangle" || draw_mode == "statistic") {
    painter->drawRect(box);
  } else if (draw_mode == "ellipse") {
    painter->drawEllipse(box);
  } else if (draw_mode == "line" || draw_mode == "refline") {
    painter->drawLine(start, end);
  } else if (draw_mode == "cross") {
    painter->drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
    painter->drawLine(QPointF(box.center().x(), box.top()), QPointF(box.center().x(), box.bottom()));
  } else if (draw_mode == "distance") {
    // The preview style is dropped so the measurement uses the painter's own pen, and the early
    // return avoids restoring twice.
    painter->restore();
    DrawMeasurements(painter, start, end);
    return;
  } else if (draw_mode == "slit" || draw_mode == "compass") {
    painter->drawRect(box);
    painter->drawLine(start, end);
  } else if (draw_mode == "text") {
    painter->setFont(overlay_properties.text_font);
    painter->drawRect(box);
  } else if (draw_mode == "image") {
    // The file is read on every repaint; a missing or unreadable one leaves just the outline.
    const QImage image(overlay_image_file);
    if (!image.isNull()) {
      painter->drawImage(box, image);
    } else {
      painter->drawRect(box);
    }
  }
  painter->restore();
}

void VyxGraphicsViewDraw::DrawMeasurements(QPainter* painter, QPointF start, QPointF end) {
  if (painter == nullptr) {
    return;
  }
  // From (0, 0) to (3, 4) the length is 5, labelled 5.0 px; at 0.001 degrees per pixel it adds 5 ×
  // 0.001 × 3600 = 18 arcseconds, shown as 18.00 with a double-quote sign.
  const double length = QLineF(start, end).length();
  QString label = QString::number(length, 'f', 1) + " px";
  if (conv_pixel_degrees_ > 0.0) {
    label += QString(" / %1\"").arg(length * conv_pixel_degrees_ * 3600.0, 0, 'f', 2);
  }
  painter->drawLine(start, end);
  // The label starts at the midpoint, (1.5, 2) in that example.
  painter->drawText((start + end) / 2, label);
}

void VyxGraphicsViewDraw::DrawRefLine(VyxGraphicalElementRefLine*& ref_line_element, QGraphicsScene* scene,
                                      QPainter* painter, QPointF start, QPointF end) {
  // An existing line is moved; without one only a painted preview is drawn and nothing is created.
  if (ref_line_element != nullptr) {
    ref_line_element->ReDrawLine(start, end);
    ref_line_element->RedrawPoints(scene);
  } else if (painter != nullptr) {
    painter->drawLine(start, end);
  }
}

void VyxGraphicsViewDraw::DrawStatisticRectangle(VyxGraphicalElementStatRectangle*& statistic_rect,
                                                 QGraphicsScene* scene, QPainter* painter, QPointF start,
                                                 QPointF end) {
  if (statistic_rect != nullptr) {
    statistic_rect->ReDrawRectangle(start, end);
    statistic_rect->RedrawCorners(scene);
  } else if (painter != nullptr) {
    painter->drawRect(QRectF(start, end).normalized());
  }
}

void VyxGraphicsViewDraw::SetConvertPixelToDegrees(double conv_pixel_degrees) {
  // NaN, infinite, zero and negative scales all store 0, which drops the degree part of the label.
  conv_pixel_degrees_ = std::isfinite(conv_pixel_degrees) && conv_pixel_degrees > 0.0 ? conv_pixel_degrees : 0.0;
}
