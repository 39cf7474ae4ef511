#ifndef GVT_H
#define GVT_H
#include "gvt/gvt_core.h"
#include "gvt/gvt_wcs.h"
#endif
