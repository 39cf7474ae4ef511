#pragma once

// What the image widget draws over its image: the interactive overlay (elements the user or a program adds),
// the file-based (static) overlay, the current selection, and the view transformation both follow.

#include "VyxFileBasedOverlay.h"
#include "VyxGraphicalElementProperties.h"
#include "VyxGraphicalOverlay.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QTransform>

#include <string>

class QGraphicsScene;
class QGraphicsView;

class VyxOverlayRendering {
public:
  VyxOverlayRendering();
  virtual ~VyxOverlayRendering();
  VyxOverlayRendering(const VyxOverlayRendering&) = delete;
  VyxOverlayRendering& operator=(const VyxOverlayRendering&) = delete;

  /// Adds an element of `draw_mode` ("rectangle", "ellipse", "line", "cross", "text", "compass", "slit",
  /// "pickmarker") spanning the two points to the interactive overlay; unknown modes add nothing.
  void AddGraphicalElement(VyxGraphicalElementProperties element_properties, double x1, double y1, double x2,
                           double y2, QString draw_mode, QString text = "");
  /// Gives the selected elements (or, with none selected, the elements added next) this style.
  void ChangeElementOverlayProperties(VyxGraphicalElementProperties properties);
  /// The interactive overlay; owned by this object.
  VyxGraphicalOverlay* GetGraphicalOverlay();
  VyxGraphicalElementProperties GetLastSelectedElementProperties();
  QStringList GetListOfElementIDs();
  void HideOverlayByElement(QString element_name);
  void ShowOverlayByElement(QString element_name);
  void HideOverlayByObject(QString object_name);
  void ShowOverlayByObject(QString object_name);
  void HideStaticOverlay();
  void ShowStaticOverlay();
  bool LoadOverlayFile(QString overlay_file, std::string image_widget_name, QString& error_msg);
  /// Puts every element of both overlays into `scene` (taking them out of a scene they were in), with the
  /// current transformation, and hides those below their scale threshold.
  virtual void RedrawOverlay(QGraphicsScene* scene, QString timestamp = "");
  /// Removes the selected elements ("selected"), every interactive element ("all"), or the elements whose
  /// name or tag equals `selection`.
  void RemoveGraphicalElements(QString selection);
  /// Selects the topmost interactive element under the scene point; false when there is none.
  bool SelectGraphicalElements(double x1, double y1, QGraphicsView* view);
  void SetCurrentScale(float scale);
  void SetEditable(bool editable);
  void SetTransformation(QTransform transform);
  void UnselectGraphicalElements();

  VyxGraphicalOverlay* graphics_overlay;
  VyxFileBasedOverlay* file_based_overlay;
  QList<VyxGraphicalElement*> selected_elements;
  float current_scale;

private:
  // The overlays in use: the public pointers, or the own ones while those are null.
  VyxGraphicalOverlay* Interactive();
  VyxFileBasedOverlay* Static();
  void PruneSelection();

  VyxGraphicalOverlay* own_graphics_overlay_;
  VyxFileBasedOverlay* own_file_based_overlay_;
  VyxGraphicalElementProperties last_selected_properties_;
  QTransform transform_;
  bool editable_ = false;
  QString timestamp_;
  int element_counter_ = 0;
};

Q_DECLARE_METATYPE(VyxOverlayRendering*)
