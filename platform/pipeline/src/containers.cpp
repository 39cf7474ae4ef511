/*
 * Keeps the library's in-memory containers: pixel images, lists of same-sized images, double
 * vectors and lists of named, typed header properties, behind a C interface. Every struct and
 * buffer comes from the paired helpers new_object/delete_object and
 * allocate_zeroed/release_buffer, which report each allocation and release to count_allocation and
 * count_release. Any failure leaves a null or sentinel result (-1, 0, "" or GVT_TYPE_INVALID) and
 * records a code and message through set_error. An image either owns its zeroed pixel buffer or
 * wraps a caller's buffer, and only owned buffers are freed with the image.
 */
#include "gvt_internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

using gvt::internal::count_allocation;
using gvt::internal::count_release;
using gvt::internal::set_error;

namespace {

// No single buffer beyond 64 GiB: sizes come from file headers, and a header must not be able to make the
// library ask for any amount it names.
constexpr gvt_size max_buffer_bytes = gvt_size{1} << 36;

// Value-initialises the object with a non-throwing new, so a failed allocation becomes an error
// state and a null result rather than an exception crossing the C interface.
template <typename T>
T* new_object() {
  T* object = new (std::nothrow) T{};
  if (object == nullptr) {
    set_error(GVT_ERROR_ALLOCATION, "out of memory");
    return nullptr;
  }
  count_allocation();
  return object;
}

template <typename T>
void delete_object(T* object) {
  // Null is a no-op and is not counted, so cleanup paths may pass an object that was never
  // allocated.
  if (object != nullptr) {
    delete object;
    count_release();
  }
}

void* allocate_zeroed(gvt_size bytes) {
  // The buffer is zero-filled, so a new image or vector starts with every value 0.
  void* buffer = std::calloc(static_cast<size_t>(bytes), 1);
  if (buffer == nullptr) {
    set_error(GVT_ERROR_ALLOCATION, "cannot allocate " + std::to_string(bytes) + " bytes");
    return nullptr;
  }
  count_allocation();
  return buffer;
}

void release_buffer(void* buffer) {
  if (buffer != nullptr) {
    std::free(buffer);
    count_release();
  }
}

// Wrapped images never own their pixels: gvt_image_delete leaves the caller's buffer alone. The
// caller must keep that buffer alive and at least nx * ny pixels long for the image's whole life.
gvt_image* wrap(gvt_size nx, gvt_size ny, gvt_type type, void* pixels) {
  if (pixels == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null pixel buffer");
    return nullptr;
  }
  // Rejects sizes below 1 and any nx * ny that would overflow the signed 64-bit size, e.g. nx =
  // 2^32 with ny = 2^32.
  if (nx < 1 || ny < 1 || nx > INT64_MAX / ny) {
    set_error(GVT_ERROR_ILLEGAL_INPUT, "image size " + std::to_string(nx) + " x " + std::to_string(ny));
    return nullptr;
  }
  gvt_image* image = new_object<gvt_image>();
  if (image != nullptr) {
    *image = gvt_image{nx, ny, type, pixels, false};
  }
  return image;
}

// Linear scan in list order, so with duplicate names (as COMMENT cards allow) the first match
// wins. A miss sets GVT_ERROR_DATA_NOT_FOUND, unlike gvt_propertylist_has, which sets no error.
gvt_property* find(const gvt_propertylist* list, const char* name) {
  if (list == nullptr || name == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property list or name");
    return nullptr;
  }
  for (const auto& property : list->properties) {
    if (property->name == name) {
      return property.get();
    }
  }
  set_error(GVT_ERROR_DATA_NOT_FOUND, std::string("no property ") + name);
  return nullptr;
}

// Both integer types count, because update_long_long stores small values as INT and larger ones as
// LONG_LONG.
bool is_integer(const gvt_property* property) {
  return property->type == GVT_TYPE_INT || property->type == GVT_TYPE_LONG_LONG;
}

void type_mismatch(const gvt_property* property, const char* wanted) {
  set_error(GVT_ERROR_TYPE_MISMATCH, "property " + property->name + " is not " + wanted);
}

// Replaces the first property of that name, or appends a new one at the end, then resets its value
// fields and sets its type. The caller stores the value afterwards. A null comment keeps the
// existing comment, or leaves a new property's comment empty.
gvt_property* update(gvt_propertylist* list, const char* name, gvt_type type, const char* comment) {
  if (list == nullptr || name == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property list or name");
    return nullptr;
  }
  gvt_property* property = nullptr;
  for (const auto& existing : list->properties) {
    if (existing->name == name) {
      property = existing.get();
      break;
    }
  }
  if (property == nullptr) {
    list->properties.push_back(std::make_unique<gvt_property>());
    property = list->properties.back().get();
    property->name = name;
  }
  *property = gvt_property{property->name, comment != nullptr ? comment : property->comment, type, 0, 0.0, {}};
  return property;
}

}  // namespace

namespace gvt::internal {

// Bytes per pixel. Zero marks a non-pixel type such as a logical or string, which
// checked_buffer_bytes reports as GVT_ERROR_INVALID_TYPE.
gvt_size pixel_size(gvt_type type) {
  switch (type) {
    case GVT_TYPE_UCHAR: return 1;
    case GVT_TYPE_SHORT:
    case GVT_TYPE_USHORT: return 2;
    case GVT_TYPE_INT:
    case GVT_TYPE_FLOAT: return 4;
    case GVT_TYPE_LONG_LONG:
    case GVT_TYPE_ULONG_LONG:
    case GVT_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

// Multiplies the element size by each dimension in turn, checking before each step that the
// product stays within max_buffer_bytes. For example, FLOAT 100 x 200 x 1 gives 4, then 400, then
// 80000, then 80000. Returns -1 with the error set when the type is not a pixel type, a dimension
// is below 1, or the limit would be exceeded.
gvt_size checked_buffer_bytes(gvt_size nx, gvt_size ny, gvt_size planes, gvt_type type) {
  const gvt_size element = pixel_size(type);
  if (element == 0) {
    set_error(GVT_ERROR_INVALID_TYPE, "not a pixel type: " + std::to_string(type));
    return -1;
  }
  gvt_size bytes = element;
  for (gvt_size factor : {nx, ny, planes}) {
    // Comparing against max_buffer_bytes / bytes instead of multiplying first keeps the check
    // itself from overflowing.
    if (factor < 1 || factor > max_buffer_bytes / bytes) {
      set_error(GVT_ERROR_ILLEGAL_INPUT, "image of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
                                             std::to_string(planes) + " pixels refused");
      return -1;
    }
    bytes *= factor;
  }
  return bytes;
}

// The size is checked before anything is allocated. If the pixel buffer then fails, the struct
// already made is released, so no partial image remains and the counts stay paired.
gvt_image* new_owned_image(gvt_size nx, gvt_size ny, gvt_type type) {
  const gvt_size bytes = checked_buffer_bytes(nx, ny, 1, type);
  if (bytes < 0) {
    return nullptr;
  }
  gvt_image* image = new_object<gvt_image>();
  if (image == nullptr) {
    return nullptr;
  }
  void* pixels = allocate_zeroed(bytes);
  if (pixels == nullptr) {
    delete_object(image);
    return nullptr;
  }
  *image = gvt_image{nx, ny, type, pixels, true};
  return image;
}

}  // namespace gvt::internal

extern "C" {

gvt_image* gvt_image_new(gvt_size nx, gvt_size ny, gvt_type type) {
  return gvt::internal::new_owned_image(nx, ny, type);
}

gvt_image* gvt_image_wrap_int(gvt_size nx, gvt_size ny, int* pixels) { return wrap(nx, ny, GVT_TYPE_INT, pixels); }

gvt_image* gvt_image_wrap_float(gvt_size nx, gvt_size ny, float* pixels) {
  return wrap(nx, ny, GVT_TYPE_FLOAT, pixels);
}

gvt_image* gvt_image_wrap_double(gvt_size nx, gvt_size ny, double* pixels) {
  return wrap(nx, ny, GVT_TYPE_DOUBLE, pixels);
}

// Frees only the image struct and hands its pixel pointer back to the caller, whether or not the
// image owned the buffer.
void* gvt_image_unwrap(gvt_image* image) {
  if (image == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image");
    return nullptr;
  }
  void* pixels = image->pixels;
  delete_object(image);
  return pixels;
}

// Null is accepted and ignored. A wrapped buffer survives; an owned one is released first.
void gvt_image_delete(gvt_image* image) {
  if (image == nullptr) {
    return;
  }
  if (image->owns) {
    release_buffer(image->pixels);
  }
  delete_object(image);
}

gvt_type gvt_image_get_type(const gvt_image* image) {
  if (image == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image");
    return GVT_TYPE_INVALID;
  }
  return image->type;
}

gvt_size gvt_image_get_size_x(const gvt_image* image) {
  if (image == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image");
    return -1;
  }
  return image->nx;
}

gvt_size gvt_image_get_size_y(const gvt_image* image) {
  if (image == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image");
    return -1;
  }
  return image->ny;
}

// Null yields 0 without setting an error.
int gvt_image_owns_data(const gvt_image* image) { return image != nullptr && image->owns ? 1 : 0; }

void* gvt_image_get_data(gvt_image* image) {
  if (image == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image");
    return nullptr;
  }
  return image->pixels;
}

// Requires the exact stored type: an INT image asked for float data returns null with
// GVT_ERROR_TYPE_MISMATCH, and nothing is converted.
static void* typed_data(gvt_image* image, gvt_type type) {
  if (image == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image");
    return nullptr;
  }
  if (image->type != type) {
    set_error(GVT_ERROR_TYPE_MISMATCH, "image pixels are of another type");
    return nullptr;
  }
  return image->pixels;
}

int* gvt_image_get_data_int(gvt_image* image) { return static_cast<int*>(typed_data(image, GVT_TYPE_INT)); }

float* gvt_image_get_data_float(gvt_image* image) {
  return static_cast<float*>(typed_data(image, GVT_TYPE_FLOAT));
}

double* gvt_image_get_data_double(gvt_image* image) {
  return static_cast<double*>(typed_data(image, GVT_TYPE_DOUBLE));
}

gvt_imagelist* gvt_imagelist_new(void) { return new_object<gvt_imagelist>(); }

// The list owns its images: each is deleted with gvt_image_delete, which follows each image's own
// ownership of its pixels.
void gvt_imagelist_delete(gvt_imagelist* list) {
  if (list == nullptr) {
    return;
  }
  for (gvt_image* image : list->images) {
    gvt_image_delete(image);
  }
  delete_object(list);
}

gvt_size gvt_imagelist_get_size(const gvt_imagelist* list) {
  if (list == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image list");
    return -1;
  }
  return static_cast<gvt_size>(list->images.size());
}

// Position may equal the size (append) or name an existing slot (replace). On success the list
// takes ownership of the image.
gvt_error_code gvt_imagelist_set(gvt_imagelist* list, gvt_image* image, gvt_size position) {
  if (list == nullptr || image == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null image list or image");
  }
  const auto size = static_cast<gvt_size>(list->images.size());
  if (position < 0 || position > size) {
    return set_error(GVT_ERROR_ACCESS_OUT_OF_RANGE, "position " + std::to_string(position));
  }
  // All images must share the first image's nx and ny. The one exception is replacing the only
  // image, which may change the list's size.
  if (!list->images.empty() && (list->images[0]->nx != image->nx || list->images[0]->ny != image->ny) &&
      !(size == 1 && position == 0)) {
    return set_error(GVT_ERROR_INCOMPATIBLE_INPUT, "image size differs from the list's");
  }
  if (position == size) {
    list->images.push_back(image);
  } else if (list->images[position] != image) {
    gvt_image_delete(list->images[position]);
    list->images[position] = image;
  }
  return GVT_ERROR_NONE;
}

gvt_image* gvt_imagelist_get(gvt_imagelist* list, gvt_size position) {
  if (list == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null image list");
    return nullptr;
  }
  if (position < 0 || position >= static_cast<gvt_size>(list->images.size())) {
    set_error(GVT_ERROR_ACCESS_OUT_OF_RANGE, "position " + std::to_string(position));
    return nullptr;
  }
  return list->images[position];
}

gvt_vector* gvt_vector_new(gvt_size size) {
  // At most max_buffer_bytes / 8 elements (2^33), so the byte count computed below cannot
  // overflow.
  if (size < 1 || size > max_buffer_bytes / static_cast<gvt_size>(sizeof(double))) {
    set_error(GVT_ERROR_ILLEGAL_INPUT, "vector size " + std::to_string(size));
    return nullptr;
  }
  gvt_vector* vector = new_object<gvt_vector>();
  if (vector == nullptr) {
    return nullptr;
  }
  vector->data = static_cast<double*>(allocate_zeroed(size * static_cast<gvt_size>(sizeof(double))));
  if (vector->data == nullptr) {
    delete_object(vector);
    return nullptr;
  }
  vector->size = size;
  return vector;
}

void gvt_vector_delete(gvt_vector* vector) {
  if (vector != nullptr) {
    release_buffer(vector->data);
    delete_object(vector);
  }
}

gvt_size gvt_vector_get_size(const gvt_vector* vector) {
  if (vector == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null vector");
    return -1;
  }
  return vector->size;
}

double* gvt_vector_get_data(gvt_vector* vector) {
  if (vector == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null vector");
    return nullptr;
  }
  return vector->data;
}

// Properties are held by unique_ptr inside the list, so deleting the list frees them all. Pointers
// returned by the getters become invalid with it.
gvt_propertylist* gvt_propertylist_new(void) { return new_object<gvt_propertylist>(); }

void gvt_propertylist_delete(gvt_propertylist* list) { delete_object(list); }

gvt_size gvt_propertylist_get_size(const gvt_propertylist* list) {
  if (list == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property list");
    return -1;
  }
  return static_cast<gvt_size>(list->properties.size());
}

int gvt_propertylist_has(const gvt_propertylist* list, const char* name) {
  if (list == nullptr || name == nullptr) {
    return 0;
  }
  for (const auto& property : list->properties) {
    if (property->name == name) {
      return 1;
    }
  }
  return 0;
}

// Positional access includes every COMMENT and HISTORY entry and any duplicate names.
const gvt_property* gvt_propertylist_get(const gvt_propertylist* list, gvt_size position) {
  if (list == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property list");
    return nullptr;
  }
  if (position < 0 || position >= static_cast<gvt_size>(list->properties.size())) {
    set_error(GVT_ERROR_ACCESS_OUT_OF_RANGE, "position " + std::to_string(position));
    return nullptr;
  }
  return list->properties[position].get();
}

const gvt_property* gvt_propertylist_get_property(const gvt_propertylist* list, const char* name) {
  return find(list, name);
}

// The value getters return 0, 0.0 or "" both for a stored zero or empty value and on failure. Only
// the error state tells the two apart.
int gvt_propertylist_get_int(const gvt_propertylist* list, const char* name) {
  const gvt_property* property = find(list, name);
  return property != nullptr ? gvt_property_get_int(property) : 0;
}

long long gvt_propertylist_get_long_long(const gvt_propertylist* list, const char* name) {
  const gvt_property* property = find(list, name);
  return property != nullptr ? gvt_property_get_long_long(property) : 0;
}

double gvt_propertylist_get_double(const gvt_propertylist* list, const char* name) {
  const gvt_property* property = find(list, name);
  return property != nullptr ? gvt_property_get_double(property) : 0.0;
}

int gvt_propertylist_get_bool(const gvt_propertylist* list, const char* name) {
  const gvt_property* property = find(list, name);
  return property != nullptr ? gvt_property_get_bool(property) : 0;
}

const char* gvt_propertylist_get_string(const gvt_propertylist* list, const char* name) {
  const gvt_property* property = find(list, name);
  return property != nullptr ? gvt_property_get_string(property) : "";
}

// Widens to long long, so an int always lands in the GVT_TYPE_INT branch below.
gvt_error_code gvt_propertylist_update_int(gvt_propertylist* list, const char* name, int value, const char* comment) {
  return gvt_propertylist_update_long_long(list, name, value, comment);
}

gvt_error_code gvt_propertylist_update_long_long(gvt_propertylist* list, const char* name, long long value,
                                                 const char* comment) {
  // The smallest integer type that holds the value is chosen: 5 becomes INT, 3000000000 becomes
  // LONG_LONG. Both types keep the number in the same integer field.
  const bool fits_int = value >= INT_MIN && value <= INT_MAX;
  gvt_property* property = update(list, name, fits_int ? GVT_TYPE_INT : GVT_TYPE_LONG_LONG, comment);
  if (property == nullptr) {
    return gvt_error_get_code();
  }
  property->integer = value;
  return GVT_ERROR_NONE;
}

gvt_error_code gvt_propertylist_update_double(gvt_propertylist* list, const char* name, double value,
                                              const char* comment) {
  gvt_property* property = update(list, name, GVT_TYPE_DOUBLE, comment);
  if (property == nullptr) {
    return gvt_error_get_code();
  }
  property->real = value;
  return GVT_ERROR_NONE;
}

gvt_error_code gvt_propertylist_update_bool(gvt_propertylist* list, const char* name, int value, const char* comment) {
  gvt_property* property = update(list, name, GVT_TYPE_BOOL, comment);
  if (property == nullptr) {
    return gvt_error_get_code();
  }
  // Any nonzero input is stored as exactly 1, so gvt_property_get_bool only returns 0 or 1.
  property->integer = value != 0 ? 1 : 0;
  return GVT_ERROR_NONE;
}

gvt_error_code gvt_propertylist_update_string(gvt_propertylist* list, const char* name, const char* value,
                                              const char* comment) {
  // Checked before update so that a null value leaves an existing property untouched.
  if (value == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null string value");
  }
  gvt_property* property = update(list, name, GVT_TYPE_STRING, comment);
  if (property == nullptr) {
    return gvt_error_get_code();
  }
  property->text = value;
  return GVT_ERROR_NONE;
}

// Unlike the update functions, this always appends, so repeated COMMENT or HISTORY text keeps
// every entry in order. It is limited to those two names.
gvt_error_code gvt_propertylist_append_text(gvt_propertylist* list, const char* name, const char* text) {
  if (list == nullptr || name == nullptr || text == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null property list, name or text");
  }
  if (std::strcmp(name, "COMMENT") != 0 && std::strcmp(name, "HISTORY") != 0) {
    return set_error(GVT_ERROR_ILLEGAL_INPUT, std::string("not a commentary card: ") + name);
  }
  auto property = std::make_unique<gvt_property>();
  *property = gvt_property{name, {}, GVT_TYPE_STRING, 0, 0.0, text};
  list->properties.push_back(std::move(property));
  return GVT_ERROR_NONE;
}

// The name and comment getters treat null as empty and set no error.
const char* gvt_property_get_name(const gvt_property* property) {
  return property != nullptr ? property->name.c_str() : "";
}

gvt_type gvt_property_get_type(const gvt_property* property) {
  return property != nullptr ? property->type : GVT_TYPE_INVALID;
}

const char* gvt_property_get_comment(const gvt_property* property) {
  return property != nullptr ? property->comment.c_str() : "";
}

int gvt_property_get_int(const gvt_property* property) {
  if (property == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property");
    return 0;
  }
  // A LONG_LONG property is accepted as long as its value fits in an int. Otherwise it is a type
  // mismatch rather than a truncated value.
  if (!is_integer(property) || property->integer < INT_MIN || property->integer > INT_MAX) {
    type_mismatch(property, "an int");
    return 0;
  }
  return static_cast<int>(property->integer);
}

long long gvt_property_get_long_long(const gvt_property* property) {
  if (property == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property");
    return 0;
  }
  if (!is_integer(property)) {
    type_mismatch(property, "an integer");
    return 0;
  }
  return property->integer;
}

double gvt_property_get_double(const gvt_property* property) {
  if (property == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property");
    return 0.0;
  }
  // Integers convert to double, so a numeric header value can be read as double whatever integer
  // type it was stored with. Logicals and strings are refused.
  if (is_integer(property)) {
    return static_cast<double>(property->integer);
  }
  if (property->type != GVT_TYPE_DOUBLE) {
    type_mismatch(property, "a number");
    return 0.0;
  }
  return property->real;
}

int gvt_property_get_bool(const gvt_property* property) {
  if (property == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property");
    return 0;
  }
  // Only logical properties qualify: an integer 1 is a type mismatch here.
  if (property->type != GVT_TYPE_BOOL) {
    type_mismatch(property, "a logical");
    return 0;
  }
  return static_cast<int>(property->integer);
}

const char* gvt_property_get_string(const gvt_property* property) {
  if (property == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property");
    return "";
  }
  if (property->type != GVT_TYPE_STRING) {
    type_mismatch(property, "a string");
    return "";
  }
  // The pointer stays valid only until this property is updated or its list is deleted.
  return property->text.c_str();
}

}  // extern "C"
