#ifndef GVT_WCS_H
#define GVT_WCS_H

/* libgvtdrs: world-coordinate objects made from a header property list, over wcslib. Pixel coordinates
 * count from 1 (the centre of the first pixel is 1.0), world coordinates are in the header's units
 * (degrees for celestial axes). */

#include "gvt/gvt_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gvt_wcs gvt_wcs;

/* The primary world-coordinate description of the header; null (error set) when it has none or wcslib
 * refuses it. */
gvt_wcs* gvt_wcs_new_from_propertylist(const gvt_propertylist* header);
void gvt_wcs_delete(gvt_wcs* wcs);
int gvt_wcs_get_axes(const gvt_wcs* wcs);
/* Convert `count` points of gvt_wcs_get_axes coordinates each, stored one point after another. */
gvt_error_code gvt_wcs_pixel_to_world(const gvt_wcs* wcs, gvt_size count, const double* pixel, double* world);
gvt_error_code gvt_wcs_world_to_pixel(const gvt_wcs* wcs, gvt_size count, const double* world, double* pixel);

#ifdef __cplusplus
}
#endif

#endif
