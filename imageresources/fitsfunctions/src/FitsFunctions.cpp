/*
 * Maps each CreateGvtImage source element type to one of two paths. uint8, int16, uint16 and
 * uint32 data go through copy_image, which allocates a new image and converts each value. int32,
 * float and double data go through wrap_checked, which hands the caller's buffer to the pipeline
 * without copying it. Both paths call pixel_count first, so a bad size is refused before anything
 * is allocated, and DeleteGvtImage later tells the two apart by whether the image owns its buffer.
 */
#include "FitsFunctions.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace {

// Pixel count of a w x h image, or -1 when a side is below 1 or the count does not fit the int the
// callers count pixels in (computed in 64 bits, so it cannot overflow on the way).
int64_t pixel_count(int w, int h) {
  if (w < 1 || h < 1) {
    return -1;
  }
  const int64_t count = static_cast<int64_t>(w) * static_cast<int64_t>(h);
  // Example: 3 x 2 gives 6, while 50000 x 50000 gives 2,500,000,000 in 64 bits, above INT32_MAX
  // (2,147,483,647), so the result is -1.
  return count > std::numeric_limits<int32_t>::max() ? -1 : count;
}

// Marks a source of unknown length. With it, min(available, count) in copy_image is always count
// and the length test in wrap_checked never refuses, so pointer overloads read exactly w x h
// values.
constexpr size_t read_all = std::numeric_limits<size_t>::max();

// A new image of `type` whose pixels are the first min(available, w x h) values converted to Target,
// the rest 0.
template <typename Target, typename Source>
gvt_image* copy_image(int w, int h, const Source* data, size_t available, gvt_type type) {
  const int64_t count = pixel_count(w, h);
  // Null data is refused only when values are expected. An empty vector (available 0) passes even
  // if its data() is null, since nothing is read, while pointer overloads pass read_all, so a null
  // pointer there is always refused.
  if (count < 0 || (data == nullptr && available > 0)) {
    return nullptr;
  }
  // The new image owns its pixel buffer. Pixels past the copied ones are not written here and keep
  // what gvt_image_new gives them, which the tests expect to be 0.
  gvt_image* image = gvt_image_new(w, h, type);
  if (image == nullptr) {
    return nullptr;
  }
  auto* pixels = static_cast<Target*>(gvt_image_get_data(image));
  // Example: a 6-value vector for 2 x 2 copies 4 values, and a 4-value vector for 3 x 3 copies 4
  // and leaves 5.
  const size_t copied = std::min(available, static_cast<size_t>(count));
  for (size_t i = 0; i < copied; ++i) {
    pixels[i] = static_cast<Target>(data[i]);
  }
  return image;
}

template <typename Source>
gvt_image* copy_vector(int w, int h, const std::vector<Source>* data, gvt_type type) {
  if (data == nullptr) {
    return nullptr;
  }
  // The gvt_type decides the C type written into the buffer: FLOAT writes float, DOUBLE writes
  // double and any other type writes int32_t.
  switch (type) {
    case GVT_TYPE_FLOAT: return copy_image<float>(w, h, data->data(), data->size(), type);
    case GVT_TYPE_DOUBLE: return copy_image<double>(w, h, data->data(), data->size(), type);
    default: return copy_image<int32_t>(w, h, data->data(), data->size(), type);
  }
}

gvt_image* wrap(gvt_size w, gvt_size h, int32_t* data) { return gvt_image_wrap_int(w, h, data); }
gvt_image* wrap(gvt_size w, gvt_size h, float* data) { return gvt_image_wrap_float(w, h, data); }
gvt_image* wrap(gvt_size w, gvt_size h, double* data) { return gvt_image_wrap_double(w, h, data); }

// The pipeline would read w x h values from the buffer: one that holds fewer is refused.
template <typename Value>
gvt_image* wrap_checked(int w, int h, Value* data, size_t available) {
  const int64_t count = pixel_count(w, h);
  // Example: a 4-value vector for 3 x 3 is refused (4 < 9), while a 6-value vector for 2 x 2 is
  // wrapped and its last two values are never read.
  if (count < 0 || data == nullptr || available < static_cast<size_t>(count)) {
    return nullptr;
  }
  return wrap(w, h, data);
}

template <typename Value>
gvt_image* wrap_vector(int w, int h, std::vector<Value>* data) {
  return data == nullptr ? nullptr : wrap_checked(w, h, data->data(), data->size());
}

}  // namespace

gvt_vector* LoadGvtVector(const char* file_name, gvt_size ext) { return gvt_vector_load(file_name, ext); }

gvt_image* LoadGvtImage(const char* file_name, gvt_size plane, gvt_size ext) {
  return gvt_image_load(file_name, GVT_TYPE_UNSPECIFIED, plane, ext);
}

gvt_image* CreateGvtImage(int w, int h, const uint8_t* data) {
  return copy_image<int32_t>(w, h, data, read_all, GVT_TYPE_INT);
}
gvt_image* CreateGvtImage(int w, int h, const std::vector<uint8_t>* data) {
  return copy_vector(w, h, data, GVT_TYPE_INT);
}
gvt_image* CreateGvtImage(int w, int h, const int16_t* data) {
  return copy_image<int32_t>(w, h, data, read_all, GVT_TYPE_INT);
}
gvt_image* CreateGvtImage(int w, int h, const std::vector<int16_t>* data) {
  return copy_vector(w, h, data, GVT_TYPE_INT);
}
// A bare pointer has no length, so read_all lets the length check pass and only the size and null
// checks apply.
gvt_image* CreateGvtImage(int w, int h, int32_t* data) { return wrap_checked(w, h, data, read_all); }
gvt_image* CreateGvtImage(int w, int h, std::vector<int32_t>* data) { return wrap_vector(w, h, data); }
gvt_image* CreateGvtImage(int w, int h, float* data) { return wrap_checked(w, h, data, read_all); }
gvt_image* CreateGvtImage(int w, int h, std::vector<float>* data) { return wrap_vector(w, h, data); }
gvt_image* CreateGvtImage(int w, int h, double* data) { return wrap_checked(w, h, data, read_all); }
gvt_image* CreateGvtImage(int w, int h, std::vector<double>* data) { return wrap_vector(w, h, data); }
gvt_image* CreateGvtImage(int w, int h, const uint16_t* data) {
  // Every uint16 value fits exactly in a float's 24-bit significand, just as every uint32 value
  // fits in a double's 53 bits below.
  return copy_image<float>(w, h, data, read_all, GVT_TYPE_FLOAT);
}
gvt_image* CreateGvtImage(int w, int h, const std::vector<uint16_t>* data) {
  return copy_vector(w, h, data, GVT_TYPE_FLOAT);
}
gvt_image* CreateGvtImage(int w, int h, const uint32_t* data) {
  return copy_image<double>(w, h, data, read_all, GVT_TYPE_DOUBLE);
}
gvt_image* CreateGvtImage(int w, int h, const std::vector<uint32_t>* data) {
  return copy_vector(w, h, data, GVT_TYPE_DOUBLE);
}

bool SaveGvtImage(const gvt_image* image, const char* file_name, const gvt_propertylist* header) {
  return gvt_image_save(image, file_name, GVT_TYPE_UNSPECIFIED, header, GVT_IO_CREATE) == GVT_ERROR_NONE;
}

void DeleteGvtImage(gvt_image* image) {
  if (image == nullptr) {
    return;
  }
  // Only the three pixel types CreateGvtImage makes are released. An image of another type, such
  // as an int16 one from LoadGvtImage, is left untouched.
  switch (gvt_image_get_type(image)) {
    case GVT_TYPE_INT:
    case GVT_TYPE_FLOAT:
    case GVT_TYPE_DOUBLE:
      // Copies own their buffer and go with it; a wrap of the caller's data (same pixel types) only lets
      // go of the data.
      if (gvt_image_owns_data(image)) {
        gvt_image_delete(image);
      } else {
        gvt_image_unwrap(image);
      }
      break;
    default:
      break;
  }
}

void* UnwrapGvtImage(gvt_image* image) { return gvt_image_unwrap(image); }

void DeleteGvtPropertyList(gvt_propertylist* header) { gvt_propertylist_delete(header); }

gvt_type GetGvtImageType(const gvt_image* image) { return gvt_image_get_type(image); }

gvt_size GetGvtImageExtensions(const char* file_name) { return gvt_fits_count_extensions(file_name); }

gvt_propertylist* GetGvtImagePropertyList(const char* file_name, int ext) {
  return gvt_propertylist_load(file_name, static_cast<gvt_size>(ext));
}

int GetGvtImagePlanCount(const gvt_propertylist* header) {
  // A missing NAXIS card reads as 0 (the tests expect bitpix 0 from an empty header), which falls
  // to the default and gives -1.
  switch (gvt_propertylist_get_int(header, "NAXIS")) {
    case 2: return 1;
    case 3: return gvt_propertylist_get_int(header, "NAXIS3");
    case 1: return 0;
    default: return -1;
  }
}

gvt_wcs* GetGvtWcs(const gvt_propertylist* header) { return gvt_wcs_new_from_propertylist(header); }

int GetGvtImageBitPix(const gvt_propertylist* header) {
  const int bitpix = gvt_propertylist_get_int(header, "BITPIX");
  const int zbitpix = gvt_propertylist_get_int(header, "ZBITPIX");
  // Example: the tile-compressed unit in the tests has BITPIX 8 for its table and ZBITPIX 16, so
  // the result is 16. A ZBITPIX of 0 gives BITPIX.
  return zbitpix != 0 ? zbitpix : bitpix;
}
