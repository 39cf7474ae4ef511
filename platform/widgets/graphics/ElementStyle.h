#pragma once

// Pen and brush of an element's style (internal to the graphics library).

#include "VyxGraphicalElementProperties.h"

#include <QBrush>
#include <QPen>

namespace vyx_graphics {

/// The style's pen; lightened by `lighter_factor` percent when `highlighted`. A width below 1 draws
/// cosmetic one-pixel lines.
QPen ElementPen(const VyxGraphicalElementProperties& properties, bool highlighted, int lighter_factor);
/// The fill brush, or none when filling is off.
QBrush ElementBrush(const VyxGraphicalElementProperties& properties);
/// Half the pen width plus one pixel: how far a stroke reaches beyond its geometry.
double StrokeMargin(const VyxGraphicalElementProperties& properties);

}  // namespace vyx_graphics
