#pragma once

// Base of the graphical elements drawn over an image: shapes, text, measuring tools. An element keeps its
// style record, draws itself through DrawElement and knows its kind, tag and visibility; the overlays
// (rendering library) own and select them.

#include "VyxGraphicalElementProperties.h"
#include "VyxOverlayTypes.h"

#include <QGraphicsItem>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QTransform>

class PointGrabber;
class QEvent;

namespace vyx_rendering {
class ElementList;
}

class VyxGraphicalElement : public QGraphicsItem {
public:
  VyxGraphicalElement(VyxGraphicalElementProperties element_properties, QString obj_name = "",
                      QString elem_name = "");
  ~VyxGraphicalElement() override;

  /// Draws the element's shape with its style; paint calls it (plus the selection highlight).
  virtual void DrawElement(QPainter* painter) = 0;

  virtual QString GetTag();
  virtual VyxOverlayType GetType();
  virtual QString GetTypeString();
  virtual void HighlightSelectedElement(QPainter* painter);
  virtual bool IsHidden();
  virtual QRectF RotateBoundingBox(QRectF original_bounding_box);
  virtual float ScaleThreshold();
  virtual void SetShowFlag(bool show);
  virtual void SetTransform(QTransform transform);
  QRectF boundingRect() const override;
  void mouseMoveEvent(QGraphicsSceneMouseEvent* event) override;
  void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

  void DrawBoundingBox(QPainter* painter);
  void EditElementProperties(VyxGraphicalElementProperties properties);
  QString GetElementName();
  VyxGraphicalElementProperties GetElementProperties();
  bool GetIsEditable();
  bool GetIsHovering();
  bool GetItemIsSelected();
  QString GetObjectName();
  /// Moves the element by a handle's drag; true when the event was a handle move it took.
  bool HandleEvent(PointGrabber* corner, QEvent* event);
  void SetIsEditable(bool editable);
  void SetIsHovering(bool item_is_hovering);
  void SetItemIsSelected(bool is_selected);

  /// Factor (percent) by which a selected or hovered element's line colour is lightened.
  const int LIGHTER_FACTOR;
  /// Percent by which the view scale may undershoot the element's threshold before it is hidden.
  const int SCALE_DIFFERENCE_FACTOR;
  VyxGraphicalElementProperties element_properties;
  VyxOverlayType element_type;
  QPointF location;
  QPointF drag_start;
  double corner_size;
  bool is_hovering;
  QString object_name;
  QString element_name;

private:
  // The overlay that owns the element, told when the element is deleted by anyone else (a scene being
  // destroyed deletes its items), so that it never keeps a dangling pointer.
  friend class vyx_rendering::ElementList;
  void* owner_ = nullptr;
  void (*release_)(void* owner, VyxGraphicalElement* element) = nullptr;

  bool is_editable_ = false;
  bool is_selected_ = false;
};
