#pragma once

// A set of graphical elements drawn over an image, owned by the overlay. Elements are found by tag and kind,
// shown and hidden, and removed (deleted). An element handed out in a list stays owned by the overlay; the
// overlay deletes it only on removal or with itself.

#include "VyxGraphicalElement.h"
#include "VyxOverlayTypes.h"

#include <QList>
#include <QMetaType>
#include <QString>

#include <memory>
#include <QStringList>

namespace vyx_rendering {
class ElementList;
}

class VyxGraphicalOverlay {
public:
  VyxGraphicalOverlay();
  virtual ~VyxGraphicalOverlay();
  VyxGraphicalOverlay(const VyxGraphicalOverlay&) = delete;
  VyxGraphicalOverlay& operator=(const VyxGraphicalOverlay&) = delete;

  /// Takes ownership; an element already held or null is ignored.
  void AddGraphicalElement(VyxGraphicalElement* element);
  QList<VyxGraphicalElement*> GetElementByTag(QString tag);
  QList<VyxGraphicalElement*> GetListOfGraphicalElements();
  /// The element names, in the order the elements were added.
  QStringList GetListOfElementIDs();
  void HideAllElements();
  void ShowAllElements();
  void HideElementsOfTag(QString tag);
  void ShowElementsOfTag(QString tag);
  void HideElementsOfType(VyxOverlayType type);
  void RemoveElementsOfType(VyxOverlayType type);
  /// Deletes the element if the overlay holds it; any other pointer is left alone.
  void RemoveGraphicalElement(VyxGraphicalElement* element);
  /// Shows or hides the elements of a kind (VYX_OVERLAY_ALL: every kind), only those of `tag` when it is
  /// given, and with `show_ids` only those whose names are in the comma-separated `id_list`.
  void SetShowHideFlags(VyxOverlayType ovltype, bool show, QString tag = "", bool show_ids = false,
                        QString id_list = "");
  void ShowElementsOfType(VyxOverlayType type, bool show_ids = false, QString id_list = "");

private:
  std::unique_ptr<vyx_rendering::ElementList> elements_;
};

Q_DECLARE_METATYPE(VyxGraphicalOverlay*)
