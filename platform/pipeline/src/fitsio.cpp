#include "gvt_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

using gvt::internal::checked_buffer_bytes;
using gvt::internal::set_error;
using gvt::internal::set_fits_error;

namespace {

// cfitsio reads a file name with its extended syntax (filters, "!" to overwrite, pipes); the disk-file
// calls take the name literally, so a caller's file name only ever names a file.
struct FitsFile {
  fitsfile* fptr = nullptr;
  ~FitsFile() {
    if (fptr != nullptr) {
      int status = 0;
      fits_close_file(fptr, &status);
    }
  }
};

struct FitsType {
  int datatype;  // cfitsio's datatype of the pixels in memory
  int bitpix;    // cfitsio's image type when written with no conversion
};

bool fits_type(gvt_type type, FitsType* out) {
  switch (type) {
    case GVT_TYPE_UCHAR: *out = {TBYTE, BYTE_IMG}; return true;
    case GVT_TYPE_SHORT: *out = {TSHORT, SHORT_IMG}; return true;
    case GVT_TYPE_USHORT: *out = {TUSHORT, USHORT_IMG}; return true;
    case GVT_TYPE_INT: *out = {TINT, LONG_IMG}; return true;
    case GVT_TYPE_LONG_LONG: *out = {TLONGLONG, LONGLONG_IMG}; return true;
    case GVT_TYPE_ULONG_LONG: *out = {TULONGLONG, ULONGLONG_IMG}; return true;
    case GVT_TYPE_FLOAT: *out = {TFLOAT, FLOAT_IMG}; return true;
    case GVT_TYPE_DOUBLE: *out = {TDOUBLE, DOUBLE_IMG}; return true;
    default: return false;
  }
}

// The pixel type that holds the values of a stored image type (scaling included) without loss.
gvt_type type_of_stored(int equivalent) {
  switch (equivalent) {
    case BYTE_IMG: return GVT_TYPE_UCHAR;
    case SBYTE_IMG:
    case SHORT_IMG: return GVT_TYPE_SHORT;
    case USHORT_IMG: return GVT_TYPE_USHORT;
    case LONG_IMG: return GVT_TYPE_INT;
    case ULONG_IMG:
    case LONGLONG_IMG: return GVT_TYPE_LONG_LONG;
    case ULONGLONG_IMG: return GVT_TYPE_ULONG_LONG;
    case FLOAT_IMG: return GVT_TYPE_FLOAT;
    default: return GVT_TYPE_DOUBLE;
  }
}

// Opens the file read-only at extension ext (0: primary); false with the error state set. Only the units
// up to ext are read: a file of thousands of units is not walked to its end to reach one near its start.
bool open_at(FitsFile& file, const char* filename, gvt_size ext) {
  if (filename == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null file name");
    return false;
  }
  int status = 0;
  if (fits_open_diskfile(&file.fptr, filename, READONLY, &status) != 0) {
    file.fptr = nullptr;
    struct stat info {};
    const bool exists = ::stat(filename, &info) == 0;
    set_fits_error(exists ? GVT_ERROR_BAD_FILE_FORMAT : GVT_ERROR_FILE_IO, std::string("cannot open ") + filename,
                   status);
    return false;
  }
  if (ext < 0 || ext >= INT_MAX || fits_movabs_hdu(file.fptr, static_cast<int>(ext) + 1, nullptr, &status) != 0) {
    if (ext >= 0 && ext < INT_MAX && status != END_OF_FILE) {
      set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("cannot read ") + filename, status);
      return false;
    }
    // Past the last unit: cfitsio has read them all by now, so counting them costs nothing more.
    status = 0;
    fits_clear_errmsg();
    int units = 0;
    fits_get_num_hdus(file.fptr, &units, &status);
    set_error(GVT_ERROR_ACCESS_OUT_OF_RANGE,
              "extension " + std::to_string(ext) + " of " + filename + ", which has " + std::to_string(units - 1));
    return false;
  }
  return true;
}

struct Shape {
  gvt_size nx = 0;
  gvt_size ny = 0;
  gvt_size planes = 0;
  int equivalent = 0;
  int bitpix = 0;              // as stored (of the uncompressed image for a compressed one)
  bool blanks = false;         // integers with a BLANK value that marks pixels of no value
};

// Whether the unit's scaling (BSCALE 1, BZERO 2^(bitpix - 1), or -128 for 8 bits) only moves signed stored
// integers to unsigned ones, or unsigned bytes to signed ones.
bool moves_sign(fitsfile* fptr, int bitpix) {
  double scale = 1.0;
  double zero = 0.0;
  int status = 0;
  fits_read_key(fptr, TDOUBLE, "BSCALE", &scale, nullptr, &status);
  status = 0;
  fits_read_key(fptr, TDOUBLE, "BZERO", &zero, nullptr, &status);
  fits_clear_errmsg();
  return scale == 1.0 && (bitpix == 8 ? zero == -128.0 : zero == std::ldexp(1.0, bitpix - 1));
}

// Whether the unit's integers have a BLANK value. Such pixels are read as floating point with the blank
// ones not a number, as independent readers give them, unless the unit only moves signed integers to
// unsigned ones (or back for 8 bits), whose values are read as integers as they are.
bool has_blanks(fitsfile* fptr, int bitpix) {
  if (bitpix < 0) {
    return false;
  }
  int status = 0;
  LONGLONG blank = 0;
  if (fits_read_key(fptr, TLONGLONG, "BLANK", &blank, nullptr, &status) != 0) {
    status = 0;
    if (fits_read_key(fptr, TLONGLONG, "ZBLANK", &blank, nullptr, &status) != 0) {
      fits_clear_errmsg();
      return false;
    }
  }
  return !moves_sign(fptr, bitpix);
}

// The shape of the current image unit, checked against the file before anything is allocated: every
// axis positive and, for data stored as such, all of it present in the file.
bool image_shape(fitsfile* fptr, const char* filename, Shape* shape) {
  int status = 0;
  int hdutype = 0;
  if (fits_get_hdu_type(fptr, &hdutype, &status) != 0 || hdutype != IMAGE_HDU) {
    set_error(GVT_ERROR_DATA_NOT_FOUND, std::string("no image in this unit of ") + filename);
    return false;
  }
  constexpr int max_axes = 9;
  int bitpix = 0;
  int naxis = 0;
  LONGLONG naxes[max_axes] = {0};
  if (fits_get_img_paramll(fptr, max_axes, &bitpix, &naxis, naxes, &status) != 0 ||
      fits_get_img_equivtype(fptr, &shape->equivalent, &status) != 0) {
    set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("bad image header in ") + filename, status);
    return false;
  }
  if (naxis < 1 || naxis > max_axes) {
    set_error(GVT_ERROR_DATA_NOT_FOUND, std::string("no image data in this unit of ") + filename);
    return false;
  }
  shape->bitpix = bitpix;
  if (bitpix == LONGLONG_IMG && moves_sign(fptr, bitpix)) {
    shape->equivalent = ULONGLONG_IMG;  // cfitsio reads these values but names the type signed
  }
  shape->blanks = has_blanks(fptr, bitpix);
  shape->nx = naxes[0];
  shape->ny = naxis >= 2 ? naxes[1] : 1;
  shape->planes = 1;
  for (int axis = 2; axis < naxis; ++axis) {
    if (naxes[axis] < 1 || shape->planes > INT64_MAX / naxes[axis]) {
      set_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("bad axis length in ") + filename);
      return false;
    }
    shape->planes *= naxes[axis];
  }
  // Only one plane is ever allocated (and limited then); here the whole data unit must not overflow.
  gvt_size stored_bytes = (bitpix < 0 ? -bitpix : bitpix) / 8;
  for (gvt_size factor : {shape->nx, shape->ny, shape->planes}) {
    if (factor < 1 || stored_bytes > INT64_MAX / factor) {
      set_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("bad axis length in ") + filename);
      return false;
    }
    stored_bytes *= factor;
  }
  int compressed = fits_is_compressed_image(fptr, &status);
  if (!compressed) {
    LONGLONG headstart = 0;
    LONGLONG datastart = 0;
    LONGLONG dataend = 0;
    struct stat info {};
    if (fits_get_hduaddrll(fptr, &headstart, &datastart, &dataend, &status) != 0 || ::stat(filename, &info) != 0) {
      set_fits_error(GVT_ERROR_FILE_IO, std::string("cannot read ") + filename, status);
      return false;
    }
    if (datastart + stored_bytes > info.st_size) {
      set_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("the header of ") + filename + " names more data than the file holds");
      return false;
    }
  }
  return true;
}

// Creates the image unit; cfitsio adds COMMENT cards of its own to a new unit, which are removed so that
// the header holds exactly the caller's cards (a loaded and saved header would otherwise grow by them).
void create_unit(fitsfile* fptr, int bitpix, int naxis, LONGLONG* naxes, int* status) {
  fits_create_imgll(fptr, bitpix, naxis, naxes, status);
  while (*status == 0 && fits_delete_key(fptr, "COMMENT", status) == 0) {
  }
  if (*status == KEY_NO_EXIST) {
    *status = 0;
    fits_clear_errmsg();
  }
}

void write_image_planes(fitsfile* fptr, const gvt_image* const* images, gvt_size count, gvt_type out_type,
                        int* status) {
  FitsType out{};
  fits_type(out_type, &out);
  const gvt_size pixels = images[0]->nx * images[0]->ny;
  LONGLONG naxes[3] = {images[0]->nx, images[0]->ny, count};
  create_unit(fptr, out.bitpix, 3, naxes, status);
  for (gvt_size plane = 0; plane < count && *status == 0; ++plane) {
    FitsType in{};
    fits_type(images[plane]->type, &in);
    fits_write_img(fptr, in.datatype, plane * pixels + 1, pixels, images[plane]->pixels, status);
  }
}

std::atomic<unsigned> save_counter{0};

// Writes the images as the primary unit of a new file, then renames it over `filename`: a failed save
// leaves an existing file as it was.
gvt_error_code save_planes(const gvt_image* const* images, gvt_size count, bool cube, const char* filename,
                           gvt_type type, const gvt_propertylist* header, unsigned mode) {
  if (filename == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null file name");
  }
  if (mode != GVT_IO_CREATE) {
    return set_error(GVT_ERROR_UNSUPPORTED_MODE, "save mode " + std::to_string(mode));
  }
  if (count < 1) {
    return set_error(GVT_ERROR_ILLEGAL_INPUT, "nothing to save");
  }
  const gvt_type out_type = type == GVT_TYPE_UNSPECIFIED ? images[0]->type : type;
  FitsType out{};
  if (!fits_type(out_type, &out)) {
    return set_error(GVT_ERROR_INVALID_TYPE, "not a pixel type: " + std::to_string(type));
  }
  for (gvt_size plane = 0; plane < count; ++plane) {
    FitsType in{};
    if (images[plane] == nullptr || !fits_type(images[plane]->type, &in) || images[plane]->pixels == nullptr) {
      return set_error(GVT_ERROR_ILLEGAL_INPUT, "an image to save is null or of no pixel type");
    }
  }
  const std::string target = filename;
  if (target.empty()) {
    return set_error(GVT_ERROR_ILLEGAL_INPUT, "empty file name");
  }
  // The new file is written in the target's folder, so that the rename cannot cross file systems; a
  // relative folder is made to start with "./" so that nothing in it can read as a cfitsio prefix.
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string temporary = (folder.empty() ? "" : folder[0] == '/' ? folder : "./" + folder) + "/.gvt-save-" +
                                std::to_string(::getpid()) + "-" + std::to_string(save_counter.fetch_add(1)) + ".tmp";
  ::unlink(temporary.c_str());
  int status = 0;
  fitsfile* fptr = nullptr;
  if (fits_create_diskfile(&fptr, temporary.c_str(), &status) != 0) {
    return set_fits_error(GVT_ERROR_FILE_IO, std::string("cannot create a file beside ") + filename, status);
  }
  if (cube) {
    write_image_planes(fptr, images, count, out_type, &status);
  } else {
    FitsType in{};
    fits_type(images[0]->type, &in);
    LONGLONG naxes[2] = {images[0]->nx, images[0]->ny};
    create_unit(fptr, out.bitpix, 2, naxes, &status);
    fits_write_img(fptr, in.datatype, 1, images[0]->nx * images[0]->ny, images[0]->pixels, &status);
  }
  gvt::internal::write_header_cards(fptr, header, &status);
  const int write_status = status;
  status = 0;
  fits_close_file(fptr, &status);
  if (write_status != 0 || status != 0) {
    ::unlink(temporary.c_str());
    return set_fits_error(GVT_ERROR_FILE_IO, std::string("cannot write ") + filename,
                          write_status != 0 ? write_status : status);
  }
  if (::rename(temporary.c_str(), filename) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return set_error(GVT_ERROR_FILE_IO, std::string("cannot replace ") + filename + ": " + std::strerror(error));
  }
  return GVT_ERROR_NONE;
}

bool is_structural(const std::string& name) {
  static const char* const names[] = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS", "EXTEND", "PCOUNT",
                                      "GCOUNT", "BSCALE", "BZERO", "END", "CHECKSUM", "DATASUM"};
  for (const char* structural : names) {
    if (name == structural) {
      return true;
    }
  }
  return name.size() > 5 && name.compare(0, 5, "NAXIS") == 0 &&
         name.find_first_not_of("0123456789", 5) == std::string::npos;
}

// The text between the quotes of a string value: '' stands for one quote, trailing blanks are not part of
// the value.
std::string unquote(const std::string& text) {
  std::string unquoted;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        unquoted += '\'';
        ++i;
        continue;
      }
      break;
    }
    unquoted += text[i];
  }
  unquoted.erase(unquoted.find_last_not_of(' ') + 1);
  return unquoted;
}

// Appends a card to the list: a header may hold a keyword more than once, and every card is kept in the
// order of the file (look-ups by name find the first).
void append_card(gvt_propertylist* list, const std::string& name, const char* comment, gvt_type type,
                 long long integer, double real, std::string text) {
  auto property = std::make_unique<gvt_property>();
  *property = gvt_property{name, comment, type, integer, real, std::move(text)};
  list->properties.push_back(std::move(property));
}

// Appends the card with its value as the property list keeps it.
void add_card(gvt_propertylist* list, const std::string& name, const char* value, const char* comment) {
  char kind = 0;
  int status = 0;
  if (fits_get_keytype(const_cast<char*>(value), &kind, &status) != 0) {
    fits_clear_errmsg();
    return;  // a keyword with no value carries nothing to keep
  }
  const std::string text = value;
  switch (kind) {
    case 'C':
      append_card(list, name, comment, GVT_TYPE_STRING, 0, 0.0, unquote(text));
      break;
    case 'L':
      append_card(list, name, comment, GVT_TYPE_BOOL, text.find('T') != std::string::npos ? 1 : 0, 0.0, {});
      break;
    case 'I': {
      errno = 0;
      const long long number = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) {
        append_card(list, name, comment, GVT_TYPE_LONG_LONG, number, 0.0, {});
      } else {
        append_card(list, name, comment, GVT_TYPE_DOUBLE, 0, std::strtod(text.c_str(), nullptr), {});
      }
      break;
    }
    case 'F': {
      std::string number = text;
      for (char& c : number) {
        if (c == 'D' || c == 'd') {
          c = 'E';
        }
      }
      append_card(list, name, comment, GVT_TYPE_DOUBLE, 0, std::strtod(number.c_str(), nullptr), {});
      break;
    }
    default:
      append_card(list, name, comment, GVT_TYPE_STRING, 0, 0.0, text);
      break;
  }
}

// Whether a string value (unquoted) goes on in the next CONTINUE card: it ends with '&' once the blanks
// after it are dropped. The '&' is then not part of the value.
bool continues(std::string& text) {
  if (text.empty() || text.back() != '&') {
    return false;
  }
  text.pop_back();
  return true;
}

// Reads the cards of the current unit into a new list; null with the error state set.
gvt_propertylist* read_header(fitsfile* fptr, const char* filename) {
  int status = 0;
  int cards = 0;
  if (fits_get_hdrspace(fptr, &cards, nullptr, &status) != 0) {
    set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("cannot read the header of ") + filename, status);
    return nullptr;
  }
  gvt_propertylist* list = gvt_propertylist_new();
  if (list == nullptr) {
    return nullptr;
  }
  auto fail = [&] {
    gvt_propertylist_delete(list);
    set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("cannot read the header of ") + filename, status);
    return nullptr;
  };
  char card[FLEN_CARD] = {0};
  char name[FLEN_KEYWORD] = {0};
  int length = 0;
  auto read_card = [&](int index) {
    card[0] = name[0] = '\0';
    return fits_read_record(fptr, index, card, &status) == 0 && fits_get_keyname(card, name, &length, &status) == 0;
  };
  for (int index = 1; index <= cards; ++index) {
    char value[FLEN_VALUE] = {0};
    char comment[FLEN_COMMENT] = {0};
    if (!read_card(index)) {
      return fail();
    }
    const std::string key = name;
    if (key == "COMMENT" || key == "HISTORY") {
      std::string text = std::strlen(card) > 8 ? card + 8 : "";
      text.erase(text.find_last_not_of(' ') + 1);
      gvt_propertylist_append_text(list, key.c_str(), text.c_str());
      continue;
    }
    if (key.empty() || key == "END" || key == "CONTINUE") {
      continue;
    }
    if (fits_parse_value(card, value, comment, &status) != 0) {
      status = 0;
      fits_clear_errmsg();
      continue;
    }
    if (value[0] != '\'') {
      add_card(list, key, value, comment);
      continue;
    }
    // A string value goes on over the CONTINUE cards that follow it, for as long as each part ends with
    // '&' (blanks after the '&' inside the quotes do not count).
    std::string text = unquote(value);
    while (continues(text)) {
      if (index == cards || !read_card(index + 1)) {
        if (status != 0) {
          return fail();
        }
        text += '&';
        break;
      }
      if (std::string(name) != "CONTINUE") {
        text += '&';
        break;
      }
      ++index;
      const char* quote = std::strchr(card + 8, '\'');
      text += quote != nullptr ? unquote(quote) : std::string();
    }
    append_card(list, key, comment, GVT_TYPE_STRING, 0, 0.0, std::move(text));
  }
  return list;
}

}  // namespace

namespace gvt::internal {

void write_header_cards(fitsfile* fptr, const gvt_propertylist* header, int* status) {
  if (header == nullptr) {
    return;
  }
  for (const auto& property : header->properties) {
    if (*status != 0) {
      return;
    }
    const std::string& name = property->name;
    if (is_structural(name)) {
      continue;
    }
    const char* comment = property->comment.empty() ? nullptr : property->comment.c_str();
    if (name == "COMMENT") {
      fits_write_comment(fptr, property->text.c_str(), status);
    } else if (name == "HISTORY") {
      fits_write_history(fptr, property->text.c_str(), status);
    } else {
      switch (property->type) {
        case GVT_TYPE_STRING:
          if (property->text.size() > 68) {
            fits_write_key_longstr(fptr, name.c_str(), property->text.c_str(), comment, status);
          } else {
            fits_write_key_str(fptr, name.c_str(), property->text.c_str(), comment, status);
          }
          break;
        case GVT_TYPE_BOOL:
          fits_write_key_log(fptr, name.c_str(), static_cast<int>(property->integer), comment, status);
          break;
        case GVT_TYPE_INT:
        case GVT_TYPE_LONG_LONG:
          fits_write_key_lng(fptr, name.c_str(), property->integer, comment, status);
          break;
        default:
          // 17 significant digits read back as the same double.
          fits_write_key_dbl(fptr, name.c_str(), property->real, -17, comment, status);
          break;
      }
    }
  }
}

}  // namespace gvt::internal

extern "C" {

gvt_image* gvt_image_load(const char* filename, gvt_type type, gvt_size plane, gvt_size ext) {
  FitsFile file;
  Shape shape;
  if (!open_at(file, filename, ext) || !image_shape(file.fptr, filename, &shape)) {
    return nullptr;
  }
  if (plane < 0 || plane >= shape.planes) {
    set_error(GVT_ERROR_ACCESS_OUT_OF_RANGE,
              "plane " + std::to_string(plane) + " of " + std::to_string(shape.planes) + " in " + filename);
    return nullptr;
  }
  gvt_type pixel_type = type;
  if (type == GVT_TYPE_UNSPECIFIED) {
    pixel_type = type_of_stored(shape.equivalent);
    if (shape.blanks && pixel_type != GVT_TYPE_FLOAT && pixel_type != GVT_TYPE_DOUBLE) {
      pixel_type = shape.bitpix <= 16 ? GVT_TYPE_FLOAT : GVT_TYPE_DOUBLE;
    }
  }
  FitsType in{};
  if (!fits_type(pixel_type, &in)) {
    set_error(GVT_ERROR_INVALID_TYPE, "not a pixel type: " + std::to_string(type));
    return nullptr;
  }
  gvt_image* image = gvt::internal::new_owned_image(shape.nx, shape.ny, pixel_type);
  if (image == nullptr) {
    return nullptr;
  }
  const gvt_size pixels = shape.nx * shape.ny;
  // Stored integers that are BLANK read as not a number into floating point; integers keep their stored
  // value. Stored floating point is read as it is (a check for blanks there would also flush denormals).
  const float float_null = std::numeric_limits<float>::quiet_NaN();
  const double double_null = std::numeric_limits<double>::quiet_NaN();
  const void* null_value = shape.bitpix < 0        ? nullptr
                           : in.datatype == TFLOAT  ? static_cast<const void*>(&float_null)
                           : in.datatype == TDOUBLE ? static_cast<const void*>(&double_null)
                                                    : nullptr;
  int status = 0;
  int anynull = 0;
  if (fits_read_img(file.fptr, in.datatype, plane * pixels + 1, pixels, const_cast<void*>(null_value), image->pixels,
                    &anynull, &status) != 0) {
    gvt_image_delete(image);
    set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("cannot read the pixels of ") + filename, status);
    return nullptr;
  }
  return image;
}

gvt_error_code gvt_image_save(const gvt_image* image, const char* filename, gvt_type type,
                              const gvt_propertylist* header, unsigned mode) {
  if (image == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null image");
  }
  return save_planes(&image, 1, false, filename, type, header, mode);
}

gvt_error_code gvt_imagelist_save(const gvt_imagelist* list, const char* filename, gvt_type type,
                                  const gvt_propertylist* header, unsigned mode) {
  if (list == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null image list");
  }
  return save_planes(list->images.data(), static_cast<gvt_size>(list->images.size()), true, filename, type,
                     header, mode);
}

gvt_vector* gvt_vector_load(const char* filename, gvt_size ext) {
  FitsFile file;
  Shape shape;
  if (!open_at(file, filename, ext) || !image_shape(file.fptr, filename, &shape)) {
    return nullptr;
  }
  if (checked_buffer_bytes(shape.nx, shape.ny, shape.planes, GVT_TYPE_DOUBLE) < 0) {
    return nullptr;
  }
  const gvt_size size = shape.nx * shape.ny * shape.planes;
  gvt_vector* vector = gvt_vector_new(size);
  if (vector == nullptr) {
    return nullptr;
  }
  int status = 0;
  int anynull = 0;
  if (fits_read_img(file.fptr, TDOUBLE, 1, size, nullptr, vector->data, &anynull, &status) != 0) {
    gvt_vector_delete(vector);
    set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("cannot read the values of ") + filename, status);
    return nullptr;
  }
  return vector;
}

gvt_propertylist* gvt_propertylist_load(const char* filename, gvt_size ext) {
  FitsFile file;
  if (!open_at(file, filename, ext)) {
    return nullptr;
  }
  return read_header(file.fptr, filename);
}

gvt_propertylist** gvt_propertylist_load_all(const char* filename, gvt_size* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (count == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null count");
    return nullptr;
  }
  FitsFile file;
  if (!open_at(file, filename, 0)) {
    return nullptr;
  }
  std::vector<gvt_propertylist*> lists;
  auto release = [&] {
    for (gvt_propertylist* list : lists) {
      gvt_propertylist_delete(list);
    }
  };
  for (;;) {
    gvt_propertylist* list = read_header(file.fptr, filename);
    if (list == nullptr) {
      release();
      return nullptr;
    }
    lists.push_back(list);
    int status = 0;
    if (fits_movrel_hdu(file.fptr, 1, nullptr, &status) != 0) {
      if (status == END_OF_FILE) {
        fits_clear_errmsg();
        break;
      }
      release();
      set_fits_error(GVT_ERROR_BAD_FILE_FORMAT, std::string("cannot read ") + filename, status);
      return nullptr;
    }
  }
  auto* array = new gvt_propertylist*[lists.size()];
  gvt::internal::count_allocation();
  std::copy(lists.begin(), lists.end(), array);
  *count = static_cast<gvt_size>(lists.size());
  return array;
}

void gvt_propertylist_array_delete(gvt_propertylist** lists, gvt_size count) {
  if (lists == nullptr) {
    return;
  }
  for (gvt_size i = 0; i < count; ++i) {
    gvt_propertylist_delete(lists[i]);
  }
  delete[] lists;
  gvt::internal::count_release();
}

gvt_size gvt_fits_count_extensions(const char* filename) {
  FitsFile file;
  if (!open_at(file, filename, 0)) {
    return -1;
  }
  int status = 0;
  int units = 0;
  fits_get_num_hdus(file.fptr, &units, &status);
  return units - 1;
}

}  // extern "C"
