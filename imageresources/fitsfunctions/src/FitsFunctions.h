#pragma once

// FITS helpers of the image-display libraries: thin calls into the pipeline library with fixed argument
// values, the pixel-type mapping of CreateGvtImage and its ownership rules. No state, no logging, no
// threads; failures show only in the results (null, false, -1) and the pipeline's error state.

#include "gvt/gvt.h"

#include <cstdint>
#include <vector>

/// The pipeline's vector load of extension ext (0: the primary unit).
gvt_vector* LoadGvtVector(const char* file_name, gvt_size ext);
/// One plane of extension ext, in the pixel type stored in the file. Release it with gvt_image_delete.
gvt_image* LoadGvtImage(const char* file_name, gvt_size plane, gvt_size ext);

/// An image of w x h pixels in row order, or null when w or h is below 1, w x h exceeds INT32_MAX, the
/// data pointer is null or (wrapping overloads) the vector holds fewer than w x h values.
///
/// Copies (release with DeleteGvtImage): uint8 and int16 into 32-bit integers (GVT_TYPE_INT), uint16
/// into floats (GVT_TYPE_FLOAT), uint32 into doubles (GVT_TYPE_DOUBLE). A pointer overload reads exactly
/// w x h values; a vector overload copies at most w x h of them and leaves the rest of the image 0.
///
/// Wraps (release with UnwrapGvtImage or DeleteGvtImage): int32, float and double data are not copied;
/// the caller's buffer or vector must hold w x h values, outlive the image and, for a vector, not be
/// resized while the image exists.
gvt_image* CreateGvtImage(int w, int h, const uint8_t* data);
gvt_image* CreateGvtImage(int w, int h, const std::vector<uint8_t>* data);
gvt_image* CreateGvtImage(int w, int h, const int16_t* data);
gvt_image* CreateGvtImage(int w, int h, const std::vector<int16_t>* data);
gvt_image* CreateGvtImage(int w, int h, int32_t* data);
gvt_image* CreateGvtImage(int w, int h, std::vector<int32_t>* data);
gvt_image* CreateGvtImage(int w, int h, float* data);
gvt_image* CreateGvtImage(int w, int h, std::vector<float>* data);
gvt_image* CreateGvtImage(int w, int h, double* data);
gvt_image* CreateGvtImage(int w, int h, std::vector<double>* data);
gvt_image* CreateGvtImage(int w, int h, const uint16_t* data);
gvt_image* CreateGvtImage(int w, int h, const std::vector<uint16_t>* data);
gvt_image* CreateGvtImage(int w, int h, const uint32_t* data);
gvt_image* CreateGvtImage(int w, int h, const std::vector<uint32_t>* data);

/// Writes the image in its own pixel type with the property list as its header, replacing any file of
/// that name; true when the pipeline reports no error.
bool SaveGvtImage(const gvt_image* image, const char* file_name, const gvt_propertylist* header);
/// Releases an image made by CreateGvtImage: its buffer too when the image owns it (a copy), otherwise
/// only the image object (a wrap), so a caller's buffer is never freed here. Images of other pixel types
/// are left alone.
void DeleteGvtImage(gvt_image* image);
/// Frees the image object and returns its pixel buffer, which stays with its owner.
void* UnwrapGvtImage(gvt_image* image);
void DeleteGvtPropertyList(gvt_propertylist* header);
gvt_type GetGvtImageType(const gvt_image* image);
/// Number of extensions after the primary unit; -1 when the file cannot be read.
gvt_size GetGvtImageExtensions(const char* file_name);
/// The header of extension ext as stored, structural cards included.
gvt_propertylist* GetGvtImagePropertyList(const char* file_name, int ext);
/// NAXIS 2 gives 1, NAXIS 3 gives NAXIS3, NAXIS 1 gives 0, anything else (a missing NAXIS too) -1.
int GetGvtImagePlanCount(const gvt_propertylist* header);
gvt_wcs* GetGvtWcs(const gvt_propertylist* header);
/// ZBITPIX when it is set and not 0 (a tile-compressed image), else BITPIX.
int GetGvtImageBitPix(const gvt_propertylist* header);
