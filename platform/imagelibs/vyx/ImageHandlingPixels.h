#pragma once

// Pixels from memory for the image widget, which shows a caller's buffer: not part of the library's bound
// surface (the Python module binds vyx/ImageHandling.h only).

#include "vyx/ImageHandling.h"

#include <cstdint>

namespace vyx {

/// Shows a copy of nx x ny pixels (row by row, the first row at the bottom), kept in their own type, as a
/// load shows a file's image: its extremes, cut levels of the current type and rendering follow; the file,
/// headers and world coordinates of the image shown before are dropped. False (logged, nothing changed)
/// for a null buffer, nx or ny below 1, more than MAX_IMAGE_PIXELS pixels, or no memory for the copy.
bool LoadPixels(ImageHandling& handling, const uint8_t* pixels, int nx, int ny);
bool LoadPixels(ImageHandling& handling, const int16_t* pixels, int nx, int ny);
bool LoadPixels(ImageHandling& handling, const uint16_t* pixels, int nx, int ny);
bool LoadPixels(ImageHandling& handling, const int32_t* pixels, int nx, int ny);
bool LoadPixels(ImageHandling& handling, const uint32_t* pixels, int nx, int ny);
bool LoadPixels(ImageHandling& handling, const float* pixels, int nx, int ny);
bool LoadPixels(ImageHandling& handling, const double* pixels, int nx, int ny);

}  // namespace vyx
