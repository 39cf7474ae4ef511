// Native side of the cross-check against an independent FITS reader:
//   vyx-fits-crosscheck write <folder>  saves int32, float and double images (2-D and three-plane cubes)
//                                       with header cards and prints what it wrote as JSON;
//   vyx-fits-crosscheck read <file>     prints, as JSON, the extension count and, for every unit, its
//                                       header cards, BITPIX, plane count and the pixels of every plane.

#include "FitsFunctions.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// %.17g prints enough significant digits for the reader to get the same double back, so pixel and
// card values can be compared exactly.
std::string number(double value) {
  if (std::isnan(value)) {
    return "NaN";  // as Python's json module reads it
  }
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Integers go through std::to_string, so large 64-bit values keep every digit instead of passing
// through a double.
std::string number(long long value) { return std::to_string(value); }
std::string number(unsigned long long value) { return std::to_string(value); }

std::string card_json(const gvt_property* property) {
  // Each card becomes a three-element array of name, kind and value. Int and long long cards are
  // both read as long long and share the kind "int", and every type not matched below is printed
  // as a string.
  const std::string name = quoted(gvt_property_get_name(property));
  switch (gvt_property_get_type(property)) {
    case GVT_TYPE_BOOL: return "[" + name + ", \"bool\", " + (gvt_property_get_bool(property) ? "true" : "false") + "]";
    case GVT_TYPE_INT:
    case GVT_TYPE_LONG_LONG: return "[" + name + ", \"int\", " + number(gvt_property_get_long_long(property)) + "]";
    case GVT_TYPE_DOUBLE: return "[" + name + ", \"double\", " + number(gvt_property_get_double(property)) + "]";
    default: return "[" + name + ", \"string\", " + quoted(gvt_property_get_string(property)) + "]";
  }
}

std::string header_json(const gvt_propertylist* header) {
  std::string out = "[";
  for (gvt_size i = 0; i < gvt_propertylist_get_size(header); ++i) {
    out += (i > 0 ? ", " : "") + card_json(gvt_propertylist_get(header, i));
  }
  return out + "]";
}

template <typename T>
std::string values_json(const T* values, gvt_size count) {
  std::string out = "[";
  for (gvt_size i = 0; i < count; ++i) {
    if (i > 0) {
      out += ", ";
    }
    // The branch is chosen at compile time. Floats are widened to double before printing, which is
    // exact, and unsigned and signed integers take the to_string overload of matching signedness
    // so no value changes sign.
    if constexpr (std::is_floating_point_v<T>) {
      out += number(static_cast<double>(values[i]));
    } else if constexpr (std::is_unsigned_v<T>) {
      out += number(static_cast<unsigned long long>(values[i]));
    } else {
      out += number(static_cast<long long>(values[i]));
    }
  }
  return out + "]";
}

std::string pixels_json(gvt_image* image) {
  // Every pixel of the plane is printed. A type not listed below, double included, is read as
  // double.
  const gvt_size count = gvt_image_get_size_x(image) * gvt_image_get_size_y(image);
  void* data = gvt_image_get_data(image);
  switch (GetGvtImageType(image)) {
    case GVT_TYPE_UCHAR: return values_json(static_cast<uint8_t*>(data), count);
    case GVT_TYPE_SHORT: return values_json(static_cast<int16_t*>(data), count);
    case GVT_TYPE_USHORT: return values_json(static_cast<uint16_t*>(data), count);
    case GVT_TYPE_INT: return values_json(static_cast<int32_t*>(data), count);
    case GVT_TYPE_LONG_LONG: return values_json(static_cast<int64_t*>(data), count);
    case GVT_TYPE_ULONG_LONG: return values_json(static_cast<uint64_t*>(data), count);
    case GVT_TYPE_FLOAT: return values_json(static_cast<float*>(data), count);
    default: return values_json(static_cast<double*>(data), count);
  }
}

int read_file(const char* file) {
  const gvt_size extensions = GetGvtImageExtensions(file);
  // A negative count means the file could not be read. The pipeline's error message goes to stderr
  // and the exit code is 1.
  if (extensions < 0) {
    std::fprintf(stderr, "cannot read %s: %s\n", file, gvt_error_get_message());
    return 1;
  }
  std::string out = "{\"extensions\": " + std::to_string(extensions) + ", \"units\": [";
  // The count excludes the primary unit, so the loop runs to it inclusively. Two extensions give
  // units 0, 1 and 2.
  for (gvt_size ext = 0; ext <= extensions; ++ext) {
    gvt_propertylist* header = GetGvtImagePropertyList(file, static_cast<int>(ext));
    if (header == nullptr) {
      std::fprintf(stderr, "no header %" PRId64 ": %s\n", ext, gvt_error_get_message());
      return 1;
    }
    const int planes = GetGvtImagePlanCount(header);
    out += (ext > 0 ? ", " : "") + std::string("{\"header\": ") + header_json(header) +
           ", \"bitpix\": " + std::to_string(GetGvtImageBitPix(header)) + ", \"planes\": " + std::to_string(planes) +
           ", \"data\": [";
    // A plane count of 0 (NAXIS 1) or -1 (an unusual NAXIS) loads no plane and leaves this unit's
    // "data" array empty.
    for (int plane = 0; plane < planes; ++plane) {
      gvt_image* image = LoadGvtImage(file, plane, ext);
      if (image == nullptr) {
        std::fprintf(stderr, "no plane %d of %" PRId64 ": %s\n", plane, ext, gvt_error_get_message());
        return 1;
      }
      // The type is printed as the numeric value of the pipeline's enum, next to the plane's
      // dimensions and pixels.
      out += (plane > 0 ? ", " : "") + std::string("{\"type\": ") + std::to_string(GetGvtImageType(image)) +
             ", \"nx\": " + std::to_string(gvt_image_get_size_x(image)) +
             ", \"ny\": " + std::to_string(gvt_image_get_size_y(image)) + ", \"pixels\": " + pixels_json(image) + "}";
      // Loaded images come back in the file's own pixel type, which may be one DeleteGvtImage
      // leaves alone, so they go straight to gvt_image_delete.
      gvt_image_delete(image);
    }
    out += "]}";
    DeleteGvtPropertyList(header);
  }
  // Nothing reaches stdout until every unit has been read, so a failure prints no partial JSON.
  // The format adds the closing brackets of the units array and the object.
  std::printf("%s]}\n", out.c_str());
  return 0;
}

gvt_propertylist* cards() {
  gvt_propertylist* header = gvt_propertylist_new();
  // The single quotes test quoting inside string values. The long OBSERVER text has to span
  // several cards, and the doubles test 17-digit precision and a tiny exponent.
  gvt_propertylist_update_string(header, "OBJECT", "M31 'core'", "target");
  gvt_propertylist_update_string(header, "OBSERVER",
                                 "a long text that does not fit on one card and so goes on over CONTINUE cards",
                                 nullptr);
  gvt_propertylist_update_double(header, "EXPTIME", 12.345678901234567, "seconds");
  gvt_propertylist_update_double(header, "TINY", -1.5e-300, nullptr);
  gvt_propertylist_update_int(header, "NCOMBINE", 7, nullptr);
  // 1 << 40 is 1,099,511,627,776, beyond 32 bits, so it has to travel as a 64-bit integer.
  gvt_propertylist_update_long_long(header, "BIGVAL", 1LL << 40, nullptr);
  gvt_propertylist_update_bool(header, "FLAG", 1, nullptr);
  gvt_propertylist_update_bool(header, "OTHER", 0, nullptr);
  gvt_propertylist_append_text(header, "COMMENT", "a comment card");
  gvt_propertylist_append_text(header, "HISTORY", "written by the cross-check");
  return header;
}

constexpr int nx = 5;
constexpr int ny = 4;

template <typename T>
std::vector<T> plane_values(int plane) {
  // Example: for int32, i = 8 on plane 1 gives (8 - 7) x 100003 + 7 = 100010, and for floats i = 8
  // on plane 2 gives 0.1 + 2000.5. The first and last pixels are then overwritten with the
  // extremes of T.
  std::vector<T> values(nx * ny);
  for (int i = 0; i < nx * ny; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      values[i] = static_cast<T>((i - 7) * 0.1 + plane * 1000.25);
    } else {
      values[i] = static_cast<T>((i - 7) * 100003 + plane * 7);
    }
  }
  values[0] = std::numeric_limits<T>::lowest();
  values[nx * ny - 1] = std::numeric_limits<T>::max();
  return values;
}

// Saves a 2-D image and a three-plane cube of element type T; returns their manifest entries.
template <typename T>
std::string write_type(const std::string& folder, const char* name, gvt_propertylist* header, bool* ok) {
  std::vector<T> flat = plane_values<T>(0);
  const std::string flat_file = folder + "/" + name + "_2d.fits";
  // write_type is instantiated only for int32_t, float and double, so this picks a wrapping vector
  // overload. The image points at flat, which lives until the function returns.
  gvt_image* image = CreateGvtImage(nx, ny, &flat);
  *ok = *ok && image != nullptr && SaveGvtImage(image, flat_file.c_str(), header);
  // The type is read before unwrapping, since the image object is freed then. The cube's planes
  // are given the same pixel type as the 2-D image.
  const gvt_type type = GetGvtImageType(image);
  UnwrapGvtImage(image);
  // The manifest lists the values meant to be written, taken from the source vector rather than
  // read back, so the other reader is checked against intent.
  std::string out = quoted(flat_file) + ": {\"naxes\": [" + std::to_string(nx) + ", " + std::to_string(ny) +
                    "], \"pixels\": [" + values_json(flat.data(), nx * ny) + "]}";

  std::vector<std::vector<T>> planes;
  gvt_imagelist* cube = gvt_imagelist_new();
  for (int plane = 0; plane < 3; ++plane) {
    planes.push_back(plane_values<T>(plane));
  }
  std::string pixels;
  for (int plane = 0; plane < 3; ++plane) {
    // The list owns and deletes its images: each plane is a copy of its own.
    gvt_image* copy = gvt_image_new(nx, ny, type);
    // The byte count assumes the pixel type taken from the wrapped image has elements of
    // sizeof(T), which holds for the three instantiated types.
    std::memcpy(gvt_image_get_data(copy), planes[plane].data(), sizeof(T) * nx * ny);
    gvt_imagelist_set(cube, copy, plane);
    pixels += (plane > 0 ? ", " : "") + values_json(planes[plane].data(), nx * ny);
  }
  const std::string cube_file = folder + "/" + name + "_cube.fits";
  *ok = *ok && gvt_imagelist_save(cube, cube_file.c_str(), GVT_TYPE_UNSPECIFIED, header, GVT_IO_CREATE) == GVT_ERROR_NONE;
  gvt_imagelist_delete(cube);
  // A cube entry has naxes [5, 4, 3] and a pixels array holding one array per plane.
  return out + ", " + quoted(cube_file) + ": {\"naxes\": [" + std::to_string(nx) + ", " + std::to_string(ny) +
         ", 3], \"pixels\": [" + pixels + "]}";
}

int write_files(const std::string& folder) {
  gvt_propertylist* header = cards();
  bool ok = true;
  // All six files share one header, so every file should carry the same cards. ok turns false as
  // soon as one create or save fails.
  const std::string files = write_type<int32_t>(folder, "int32", header, &ok) + ", " +
                            write_type<float>(folder, "float", header, &ok) + ", " +
                            write_type<double>(folder, "double", header, &ok);
  // The cards are echoed so the independent reader can compare its reading of each file's header
  // with what was set here.
  const std::string cards_json = header_json(header);
  DeleteGvtPropertyList(header);
  if (!ok) {
    std::fprintf(stderr, "save failed: %s\n", gvt_error_get_message());
    return 1;
  }
  std::printf("{\"cards\": %s, \"files\": {%s}}\n", cards_json.c_str(), files.c_str());
  return 0;
}

}  // namespace

// Exit code 2 means bad usage, 1 means a failed read or write and 0 means the JSON was printed.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
    return write_files(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) {
    return read_file(argv[2]);
  }
  std::fprintf(stderr, "usage: %s write <folder> | read <file>\n", argv[0]);
  return 2;
}
