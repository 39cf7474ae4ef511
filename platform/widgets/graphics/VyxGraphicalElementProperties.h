#pragma once

// Style of one graphical element: a copyable value that overlays, dialogs and the image widget hand around.

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QString>

class VyxGraphicalElementProperties {
public:
  /// One-pixel solid white lines, no fill, shown at every scale, no tag.
  VyxGraphicalElementProperties();
  // Copied and assigned member by member.

  int line_width_px;
  QColor line_colour;
  Qt::PenStyle line_style;
  QBrush fill_colour;
  bool fill_enable;
  QFont text_font;
  float rotation_deg;
  bool show_element;
  /// Smallest view scale at which the element is still drawn (0: always).
  float scale_threshold;
  /// Overlays select elements by tag.
  QString tag;
};

Q_DECLARE_METATYPE(VyxGraphicalElementProperties)
