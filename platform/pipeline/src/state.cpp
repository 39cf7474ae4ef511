/*
 * Keeps a per-thread error state (a code and a message) that the library's setters fill and the C
 * entry points read or clear, and two process-wide counters of live and ever-allocated objects.
 * The setters return the code they store, so a caller can set and return in one statement.
 * gvt_init and gvt_end only clear the calling thread's error state.
 */
#include "gvt_internal.h"

#include <atomic>
#include <string>

namespace {

struct ErrorState {
  gvt_error_code code = GVT_ERROR_NONE;
  std::string message;
};

// Each thread sees only the errors its own calls set. A message pointer from gvt_error_get_message
// stays valid until the same thread sets or resets the state.
thread_local ErrorState error_state;

// Relaxed order is enough because these are tallies only. blocks_allocated never decreases, so the
// difference between two reads counts the allocations made in between.
std::atomic<gvt_size> blocks_in_use{0};
std::atomic<gvt_size> blocks_allocated{0};

}  // namespace

namespace gvt::internal {

gvt_error_code set_error(gvt_error_code code, const std::string& message) {
  error_state.code = code;
  error_state.message = message;
  return code;
}

gvt_error_code set_fits_error(gvt_error_code code, const std::string& what, int status) {
  // fits_get_errstatus writes at most FLEN_STATUS characters, so this zeroed buffer always ends up
  // terminated.
  char text[FLEN_STATUS] = {0};
  fits_get_errstatus(status, text);
  // cfitsio keeps a message stack of its own per process; the error state here replaces it.
  fits_clear_errmsg();
  return set_error(code, what + ": " + text);
}

void count_allocation() {
  blocks_in_use.fetch_add(1, std::memory_order_relaxed);
  blocks_allocated.fetch_add(1, std::memory_order_relaxed);
}

void count_release() { blocks_in_use.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace gvt::internal

extern "C" {

void gvt_init(void) { gvt_error_reset(); }

void gvt_end(void) { gvt_error_reset(); }

gvt_error_code gvt_error_get_code(void) { return error_state.code; }

const char* gvt_error_get_message(void) { return error_state.message.c_str(); }

void gvt_error_reset(void) {
  error_state.code = GVT_ERROR_NONE;
  error_state.message.clear();
}

gvt_size gvt_memory_blocks_in_use(void) { return blocks_in_use.load(std::memory_order_relaxed); }

gvt_size gvt_memory_blocks_allocated(void) { return blocks_allocated.load(std::memory_order_relaxed); }

}  // extern "C"
