#pragma once

// Shared by the two pipeline libraries: the error state setter, the counted allocator and the header
// writer the world-coordinate code reuses.

#include "gvt/gvt_core.h"

#include <fitsio.h>

#include <memory>
#include <string>
#include <vector>

struct gvt_image {
  gvt_size nx;
  gvt_size ny;
  gvt_type type;
  void* pixels;
  bool owns;  // the buffer was allocated here and is freed with the image
};

struct gvt_imagelist {
  std::vector<gvt_image*> images;
};

struct gvt_vector {
  gvt_size size;
  double* data;
};

struct gvt_property {
  std::string name;
  std::string comment;
  gvt_type type;
  long long integer;  // GVT_TYPE_INT, GVT_TYPE_LONG_LONG, GVT_TYPE_BOOL
  double real;        // GVT_TYPE_DOUBLE
  std::string text;   // GVT_TYPE_STRING
};

struct gvt_propertylist {
  std::vector<std::unique_ptr<gvt_property>> properties;
};

namespace gvt::internal {

// Bytes of one pixel of a pixel type, or 0 for a code that is not a pixel type.
gvt_size pixel_size(gvt_type type);
// nx x ny x pixel_size(type) when every factor is positive and the product stays within the library's
// buffer limit; otherwise -1 with the error state set.
gvt_size checked_buffer_bytes(gvt_size nx, gvt_size ny, gvt_size planes, gvt_type type);
// An image owning a zero-filled buffer, or null with the error state set.
gvt_image* new_owned_image(gvt_size nx, gvt_size ny, gvt_type type);

// Sets the calling thread's error state and returns the code.
gvt_error_code set_error(gvt_error_code code, const std::string& message);
// Sets the error state from a cfitsio status, with cfitsio's own text, and returns the code.
gvt_error_code set_fits_error(gvt_error_code code, const std::string& what, int status);

void count_allocation();
void count_release();

// Writes the list's cards into the current header unit; structural cards (the unit's shape, scaling and
// checksums), which the data unit defines, are skipped.
void write_header_cards(fitsfile* fptr, const gvt_propertylist* header, int* status);

}  // namespace gvt::internal
