#include "ElementStyle.h"

namespace vyx_graphics {

QPen ElementPen(const VyxGraphicalElementProperties& properties, bool highlighted, int lighter_factor) {
  QPen pen(highlighted ? properties.line_colour.lighter(lighter_factor) : properties.line_colour);
  pen.setStyle(properties.line_style);
  pen.setWidth(properties.line_width_px);
  // Widths count screen pixels: the line keeps its width whatever the view's scale.
  pen.setCosmetic(true);
  return pen;
}

QBrush ElementBrush(const VyxGraphicalElementProperties& properties) {
  return properties.fill_enable ? properties.fill_colour : QBrush(Qt::NoBrush);
}

double StrokeMargin(const VyxGraphicalElementProperties& properties) {
  return properties.line_width_px / 2.0 + 1.0;
}

}  // namespace vyx_graphics
