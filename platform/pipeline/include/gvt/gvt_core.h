#ifndef GVT_CORE_H
#define GVT_CORE_H

/* libgvtcore: images, image lists, vectors and property lists, read from and written to FITS files
 * through cfitsio, with a per-thread error state. Plain C interface.
 *
 * Ownership: every object a function returns belongs to the caller, who releases it with the matching
 * _delete. An image records whether it owns its pixel buffer: images made by gvt_image_new or loaded from a
 * file own it (gvt_image_delete frees it); images made by a wrap refer to the caller's buffer and are
 * released with gvt_image_unwrap (gvt_image_delete on them frees only the image object).
 *
 * Failure: a failing call returns null, 0, -1 or an error code and sets the calling thread's error state
 * (gvt_error_get_code, gvt_error_get_message); a successful call leaves the error state as it was. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t gvt_size;

/* Pixel and property type codes. */
typedef enum {
  GVT_TYPE_INVALID = 0,
  GVT_TYPE_STRING = 0x4,
  GVT_TYPE_BOOL = 0x80,
  GVT_TYPE_UCHAR = 0x100,     /* unsigned 8-bit */
  GVT_TYPE_SHORT = 0x200,     /* signed 16-bit */
  GVT_TYPE_INT = 0x400,       /* signed 32-bit */
  GVT_TYPE_USHORT = 0x800,    /* unsigned 16-bit (BITPIX 16, BZERO 32768) */
  GVT_TYPE_LONG_LONG = 0x1000, /* signed 64-bit */
  GVT_TYPE_ULONG_LONG = 0x2000, /* unsigned 64-bit (BITPIX 64, BZERO 2^63) */
  GVT_TYPE_FLOAT = 0x10000,   /* 32-bit float */
  GVT_TYPE_DOUBLE = 0x20000,  /* 64-bit float */
  GVT_TYPE_UNSPECIFIED = 0x100000 /* no conversion: the file's type on load, the image's own on save */
} gvt_type;

typedef enum {
  GVT_ERROR_NONE = 0,
  GVT_ERROR_NULL_INPUT,
  GVT_ERROR_ILLEGAL_INPUT,
  GVT_ERROR_INCOMPATIBLE_INPUT,
  GVT_ERROR_ACCESS_OUT_OF_RANGE,
  GVT_ERROR_DATA_NOT_FOUND,
  GVT_ERROR_TYPE_MISMATCH,
  GVT_ERROR_INVALID_TYPE,
  GVT_ERROR_FILE_IO,
  GVT_ERROR_BAD_FILE_FORMAT,
  GVT_ERROR_UNSUPPORTED_MODE,
  GVT_ERROR_ALLOCATION
} gvt_error_code;

/* Save modes. */
#define GVT_IO_CREATE 2u /* write the file anew; an existing file of that name is replaced */

typedef struct gvt_image gvt_image;
typedef struct gvt_imagelist gvt_imagelist;
typedef struct gvt_vector gvt_vector;
typedef struct gvt_property gvt_property;
typedef struct gvt_propertylist gvt_propertylist;

/* Start and end of use; both reset the calling thread's error state. */
void gvt_init(void);
void gvt_end(void);

/* Error state of the calling thread. */
gvt_error_code gvt_error_get_code(void);
const char* gvt_error_get_message(void);
void gvt_error_reset(void);

/* Blocks (objects and pixel buffers) the library has allocated: still in use, and ever. */
gvt_size gvt_memory_blocks_in_use(void);
gvt_size gvt_memory_blocks_allocated(void);

/* Images: nx pixels per row, ny rows, row order. */
gvt_image* gvt_image_new(gvt_size nx, gvt_size ny, gvt_type type); /* zero-filled, owns its buffer */
gvt_image* gvt_image_wrap_int(gvt_size nx, gvt_size ny, int* pixels);
gvt_image* gvt_image_wrap_float(gvt_size nx, gvt_size ny, float* pixels);
gvt_image* gvt_image_wrap_double(gvt_size nx, gvt_size ny, double* pixels);
void* gvt_image_unwrap(gvt_image* image); /* frees the image object only; returns its buffer */
void gvt_image_delete(gvt_image* image);  /* frees the buffer too when the image owns it */
gvt_type gvt_image_get_type(const gvt_image* image);
gvt_size gvt_image_get_size_x(const gvt_image* image);
gvt_size gvt_image_get_size_y(const gvt_image* image);
int gvt_image_owns_data(const gvt_image* image);
void* gvt_image_get_data(gvt_image* image);
int* gvt_image_get_data_int(gvt_image* image);       /* null unless GVT_TYPE_INT */
float* gvt_image_get_data_float(gvt_image* image);   /* null unless GVT_TYPE_FLOAT */
double* gvt_image_get_data_double(gvt_image* image); /* null unless GVT_TYPE_DOUBLE */

/* Loads one plane (0-based, counted over all axes above the second) of extension ext (0: primary) in
 * pixel type `type`, or in the file's own type for GVT_TYPE_UNSPECIFIED. */
gvt_image* gvt_image_load(const char* filename, gvt_type type, gvt_size plane, gvt_size ext);
/* Writes the image as the primary data unit, the property list's cards (other than the structural ones)
 * as its header; only GVT_IO_CREATE is supported. */
gvt_error_code gvt_image_save(const gvt_image* image, const char* filename, gvt_type type,
                              const gvt_propertylist* header, unsigned mode);

/* Image lists: images of one size, saved as a cube (one plane per image). */
gvt_imagelist* gvt_imagelist_new(void);
void gvt_imagelist_delete(gvt_imagelist* list); /* deletes the images it holds */
gvt_size gvt_imagelist_get_size(const gvt_imagelist* list);
/* Takes the image over; position may be the list's size (append) or an existing position (replaces and
 * deletes the image there). */
gvt_error_code gvt_imagelist_set(gvt_imagelist* list, gvt_image* image, gvt_size position);
gvt_image* gvt_imagelist_get(gvt_imagelist* list, gvt_size position);
gvt_error_code gvt_imagelist_save(const gvt_imagelist* list, const char* filename, gvt_type type,
                                  const gvt_propertylist* header, unsigned mode);

/* Vectors of doubles. */
gvt_vector* gvt_vector_new(gvt_size size); /* zero-filled */
void gvt_vector_delete(gvt_vector* vector);
gvt_size gvt_vector_get_size(const gvt_vector* vector);
double* gvt_vector_get_data(gvt_vector* vector);
/* Loads every pixel of extension ext (a one-dimensional image, or any image read in row order). */
gvt_vector* gvt_vector_load(const char* filename, gvt_size ext);

/* Property lists: ordered header cards. COMMENT and HISTORY cards are string properties of that name. */
gvt_propertylist* gvt_propertylist_new(void);
void gvt_propertylist_delete(gvt_propertylist* list);
gvt_size gvt_propertylist_get_size(const gvt_propertylist* list);
int gvt_propertylist_has(const gvt_propertylist* list, const char* name);
const gvt_property* gvt_propertylist_get(const gvt_propertylist* list, gvt_size position);
const gvt_property* gvt_propertylist_get_property(const gvt_propertylist* list, const char* name);
/* By name (first of that name); a missing name or a value of another kind reads as 0, "" or false and
 * sets the error state. */
int gvt_propertylist_get_int(const gvt_propertylist* list, const char* name);
long long gvt_propertylist_get_long_long(const gvt_propertylist* list, const char* name);
double gvt_propertylist_get_double(const gvt_propertylist* list, const char* name);
int gvt_propertylist_get_bool(const gvt_propertylist* list, const char* name);
const char* gvt_propertylist_get_string(const gvt_propertylist* list, const char* name);
/* Set the first property of that name, or append one; the comment is kept when `comment` is null. */
gvt_error_code gvt_propertylist_update_int(gvt_propertylist* list, const char* name, int value, const char* comment);
gvt_error_code gvt_propertylist_update_long_long(gvt_propertylist* list, const char* name, long long value,
                                                 const char* comment);
gvt_error_code gvt_propertylist_update_double(gvt_propertylist* list, const char* name, double value,
                                              const char* comment);
gvt_error_code gvt_propertylist_update_bool(gvt_propertylist* list, const char* name, int value, const char* comment);
gvt_error_code gvt_propertylist_update_string(gvt_propertylist* list, const char* name, const char* value,
                                              const char* comment);
/* Appends a COMMENT or HISTORY card. */
gvt_error_code gvt_propertylist_append_text(gvt_propertylist* list, const char* name, const char* text);
/* Header of extension ext (0: primary), every card as stored (structural ones included, a keyword that
 * appears twice twice, a string continued over CONTINUE cards as one value). Only the units up to ext are
 * read. */
gvt_propertylist* gvt_propertylist_load(const char* filename, gvt_size ext);
/* The headers of every unit of the file, in one pass over it: an array of *count lists (extensions + 1),
 * released with gvt_propertylist_array_delete; null with *count 0 on failure. */
gvt_propertylist** gvt_propertylist_load_all(const char* filename, gvt_size* count);
void gvt_propertylist_array_delete(gvt_propertylist** lists, gvt_size count);

const char* gvt_property_get_name(const gvt_property* property);
gvt_type gvt_property_get_type(const gvt_property* property);
const char* gvt_property_get_comment(const gvt_property* property);
int gvt_property_get_int(const gvt_property* property);
long long gvt_property_get_long_long(const gvt_property* property);
double gvt_property_get_double(const gvt_property* property);
int gvt_property_get_bool(const gvt_property* property);
const char* gvt_property_get_string(const gvt_property* property);

/* Number of extensions after the primary unit, or -1 when the file cannot be read. */
gvt_size gvt_fits_count_extensions(const char* filename);

#ifdef __cplusplus
}
#endif

#endif
