#pragma once

// The view of the image widget's scene: it keeps the drawing mode the user chose, turns mouse drags into
// graphical elements and measuring tools, and tells the image widget what happened through its signals.

#include "VyxGraphicalElementProperties.h"
#include "VyxGraphicsViewDraw.h"

#include <QGraphicsView>
#include <QPointF>
#include <QString>

class QGraphicsTextItem;

class VyxGraphicsView : public QGraphicsView {
  Q_OBJECT

public:
  explicit VyxGraphicsView(QWidget* parent = nullptr);
  ~VyxGraphicsView() override;

  void drawForeground(QPainter* painter, const QRectF& rect) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

  void AddDistanceLineElementToScene();
  void AddReferenceLineElementToScene();
  void AddSlitElementToScene();
  void AddStatisticRectToScene();
  void AddTextItem();
  void ClearTextItemFocus();
  QString GetDrawMode();
  /// "" (none), "select", or a shape of VyxGraphicsViewDraw::DrawGraphicalElement.
  void SetDrawMode(QString mode);
  /// True while a measuring tool's handle is being dragged.
  bool IsHandleGraphicalElement();
  void ReferenceLineHandleHoldingShift();
  void SetConvertPixelToDegrees(double conv_pixel_degrees);
  void SetDrawSlitLine(bool draw_line);
  void SetOverlayImageFile(QString filename);
  void SetStatisticRect(double x1, double y1, double x2, double y2);
  void UpdateAllStatistics();
  void UpdateCursorInfo();

Q_SIGNALS:
  /// Cursor moved over the scene (scene coordinates); clicked when a button went down.
  void CursorPositionChanged(double x, double y, bool mouse_clicked);
  /// The user finished drawing a shape of `draw_mode` between the two scene points.
  void GraphicalElementDrawn(double x1, double y1, double x2, double y2, QString draw_mode);
  void TextElementDrawn(double x1, double y1, double x2, double y2, QString draw_mode, QString text);
  void DistanceLineChanged(QPointF p1, QPointF p2);
  void ReferenceLineChanged(QPointF p1, QPointF p2);
  void SlitChanged(double target_x, double target_y, double slit_x, double slit_y, double x_offset,
                   double y_offset);
  void StatisticRectangleChanged(double x1, double y1, double x2, double y2);
  /// The wheel turned: positive to zoom in.
  void ZoomRequested(int steps);

private:
  struct Private;
  Private* d;
};
