/*
 * Font and tag are left default-constructed, and the fill brush starts empty with filling turned
 * off.
 */
#include "VyxGraphicalElementProperties.h"

VyxGraphicalElementProperties::VyxGraphicalElementProperties()
    : line_width_px(1), line_colour(Qt::white), line_style(Qt::SolidLine), fill_colour(Qt::NoBrush),
      fill_enable(false), rotation_deg(0.0f), show_element(true), scale_threshold(0.0f) {}
