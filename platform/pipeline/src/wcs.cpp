/*
 * Builds a world-coordinate object from a property list and converts points between pixel and
 * world coordinates with wcslib. The list is written as FITS cards into an in-memory unit by the
 * same header writer that saved files use, then read back as text and parsed by wcspih. wcsset
 * then prepares the first description, which is the only one the conversions use. The object owns
 * the wcsprm array that wcspih allocated and returns it with wcsvfree on deletion, and creation
 * and deletion move the library's allocation counters.
 */
#include "gvt/gvt_wcs.h"
#include "gvt_internal.h"

#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using gvt::internal::set_error;

struct gvt_wcs {
  // This must stay exactly as wcspih reported it, because wcsvfree needs it to release every
  // description in the array.
  int count = 0;
  wcsprm* all = nullptr;  // every description wcspih found; the first is the primary one
};

namespace {

// The header as wcslib reads it: the list's cards written into a scratch in-memory FITS unit by the same
// code that writes saved files, then taken back as 80-character cards.
bool header_text(const gvt_propertylist* header, std::string* text, int* cards) {
  void* memory = nullptr;
  size_t memory_size = 0;
  fitsfile* fptr = nullptr;
  int status = 0;
  // The buffer starts at 2880 bytes, one FITS block. Because realloc lets cfitsio grow it,
  // std::free is the matching release below.
  if (fits_create_memfile(&fptr, &memory, &memory_size, 2880, realloc, &status) != 0) {
    gvt::internal::set_fits_error(GVT_ERROR_ALLOCATION, "cannot make a scratch header", status);
    return false;
  }
  // An image unit with no axes gives a header the cards can be written into. cfitsio calls do
  // nothing once status is nonzero, so one failure carries through to the check below.
  fits_create_img(fptr, BYTE_IMG, 0, nullptr, &status);
  gvt::internal::write_header_cards(fptr, header, &status);
  char* cards_text = nullptr;
  fits_hdr2str(fptr, 1, nullptr, 0, &cards_text, cards, &status);
  if (status == 0) {
    text->assign(cards_text);
  }
  // The write result is kept and status is cleared so the freeing and closing calls still run
  // after a failed write; with a nonzero status they would do nothing and leak.
  const int write_status = status;
  status = 0;
  if (cards_text != nullptr) {
    fits_free_memory(cards_text, &status);
  }
  fits_close_file(fptr, &status);
  std::free(memory);
  if (write_status != 0) {
    gvt::internal::set_fits_error(GVT_ERROR_ILLEGAL_INPUT, "header cannot be written as FITS cards", write_status);
    return false;
  }
  return true;
}

gvt_error_code convert(const gvt_wcs* wcs, gvt_size count, const double* in, double* out, bool to_world) {
  if (wcs == nullptr || in == nullptr || out == nullptr) {
    return set_error(GVT_ERROR_NULL_INPUT, "null world-coordinate object or coordinates");
  }
  // wcslib takes the point count as an int, so larger counts are refused instead of being
  // truncated.
  if (count < 1 || count > INT32_MAX) {
    return set_error(GVT_ERROR_ILLEGAL_INPUT, "number of points " + std::to_string(count));
  }
  wcsprm* prm = wcs->all;
  // Points are laid out naxis values each. For example, 10 points on 2 axes need 20 intermediate
  // values, and in and out use the same stride.
  const size_t values = static_cast<size_t>(count) * static_cast<size_t>(prm->naxis);
  std::vector<double> intermediate(values);
  // wcslib requires phi and theta per point; they are filled and then discarded.
  std::vector<double> phi(static_cast<size_t>(count));
  std::vector<double> theta(static_cast<size_t>(count));
  std::vector<int> point_status(static_cast<size_t>(count));
  const int result = to_world ? wcsp2s(prm, static_cast<int>(count), prm->naxis, in, intermediate.data(),
                                       phi.data(), theta.data(), out, point_status.data())
                              : wcss2p(prm, static_cast<int>(count), prm->naxis, in, phi.data(), theta.data(),
                                       intermediate.data(), out, point_status.data());
  if (result != 0) {
    // wcs_errmsg turns wcslib's nonzero result code into its text.
    return set_error(GVT_ERROR_ILLEGAL_INPUT, std::string("coordinates cannot be converted: ") + wcs_errmsg[result]);
  }
  return GVT_ERROR_NONE;
}

}  // namespace

extern "C" {

gvt_wcs* gvt_wcs_new_from_propertylist(const gvt_propertylist* header) {
  if (header == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null property list");
    return nullptr;
  }
  std::string text;
  int cards = 0;
  if (!header_text(header, &text, &cards)) {
    return nullptr;
  }
  int rejected = 0;
  int count = 0;
  wcsprm* all = nullptr;
  // rejected receives the number of cards wcspih refused. It is not checked, so a header with some
  // unreadable cards can still yield a description.
  const int result = wcspih(text.data(), cards, WCSHDR_all, 0, &rejected, &count, &all);
  // A parse failure and a header with no description are reported alike, after anything wcspih
  // allocated is freed.
  if (result != 0 || count < 1) {
    if (all != nullptr) {
      wcsvfree(&count, &all);
    }
    set_error(GVT_ERROR_DATA_NOT_FOUND, "the header holds no world-coordinate description");
    return nullptr;
  }
  // Given the array's start, wcsset prepares only its first description, the same element that
  // convert reads through wcs->all.
  const int set_result = wcsset(all);
  if (set_result != 0) {
    set_error(GVT_ERROR_ILLEGAL_INPUT, std::string("world-coordinate description refused: ") + wcs_errmsg[set_result]);
    wcsvfree(&count, &all);
    return nullptr;
  }
  // The nothrow form reports failure through the error state, so no exception crosses the C
  // boundary.
  gvt_wcs* wcs = new (std::nothrow) gvt_wcs{count, all};
  if (wcs == nullptr) {
    wcsvfree(&count, &all);
    set_error(GVT_ERROR_ALLOCATION, "out of memory");
    return nullptr;
  }
  // Counted only on success, matching the count_release in gvt_wcs_delete.
  gvt::internal::count_allocation();
  return wcs;
}

void gvt_wcs_delete(gvt_wcs* wcs) {
  if (wcs == nullptr) {
    return;
  }
  wcsvfree(&wcs->count, &wcs->all);
  delete wcs;
  gvt::internal::count_release();
}

int gvt_wcs_get_axes(const gvt_wcs* wcs) {
  if (wcs == nullptr) {
    set_error(GVT_ERROR_NULL_INPUT, "null world-coordinate object");
    // 0 doubles as the failure value, since a valid description has at least one axis.
    return 0;
  }
  return wcs->all->naxis;
}

gvt_error_code gvt_wcs_pixel_to_world(const gvt_wcs* wcs, gvt_size count, const double* pixel, double* world) {
  return convert(wcs, count, pixel, world, true);
}

gvt_error_code gvt_wcs_world_to_pixel(const gvt_wcs* wcs, gvt_size count, const double* world, double* pixel) {
  return convert(wcs, count, world, pixel, false);
}

}  // extern "C"
