#pragma once

// Elements read from an overlay file, grouped by object and element name so that whole objects or single
// elements can be shown and hidden. Owns its elements.
//
// File format: UTF-8 text, one entry a line, fields separated by blanks; blank lines and lines starting with
// '#' are skipped.
//   widget <name>        the lines that follow apply only to the image widget of that name ("*": to every
//                        widget; before the first such line, lines apply to every widget)
//   <kind> <object> <element> [key=value ...] <numbers...> [text]
// kinds and their numbers: cross x y size; ellipse x y r1 r2; line x1 y1 x2 y2; rectangle x y w h;
// compass x y w h; slit x y w h; pickmarker x y sx sy; text x y, then the text to the end of the line.
// Keys: colour (a colour name or #rrggbb), width (line width in pixels), tag.
// Anything else is an error naming the file and the line.

#include "VyxGraphicalElement.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>

#include <string>

namespace vyx_rendering {
class ElementList;
}

class VyxFileBasedOverlay {
public:
  VyxFileBasedOverlay();
  virtual ~VyxFileBasedOverlay();
  VyxFileBasedOverlay(const VyxFileBasedOverlay&) = delete;
  VyxFileBasedOverlay& operator=(const VyxFileBasedOverlay&) = delete;

  /// Takes ownership; an element already held or null is ignored.
  void AddGraphicalElement(VyxGraphicalElement* element);
  QList<VyxGraphicalElement*> GetListOfGraphicalElements();
  void HideOverlay();
  void ShowOverlay();
  void HideOverlayByElement(QString element_name);
  void ShowOverlayByElement(QString element_name);
  void HideOverlayByObject(QString object_name);
  void ShowOverlayByObject(QString object_name);
  /// Replaces the elements by those of the file meant for `image_widget_name`. On failure returns false,
  /// sets `error_msg` (file and line) and keeps the elements held before; on success clears `error_msg`.
  bool LoadOverlayFile(QString overlay_file, std::string image_widget_name, QString& error_msg);
  /// Deletes every element.
  void RemoveGraphicalElements();

private:
  std::unique_ptr<vyx_rendering::ElementList> elements_;
};

Q_DECLARE_METATYPE(VyxFileBasedOverlay*)
