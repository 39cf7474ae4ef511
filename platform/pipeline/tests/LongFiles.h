#pragma once

// Test support shared by the tests of the pipeline library and of its users: a FITS file of many units and
// the count of bytes the process has read, which shows how much of such a file an operation reads.

#include <fitsio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace gvt::testing {

// Bytes this process has read from files so far (the kernel's count of read() and its kin).
inline long long BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  return -1;
}

// An empty primary unit and `units` extensions, each a 2 x 2 image of 16-bit pixels all equal to the
// extension's number, named "U<number>".
inline void WriteManyUnits(const std::string& file, int units) {
  fitsfile* fptr = nullptr;
  int status = 0;
  fits_create_diskfile(&fptr, file.c_str(), &status);
  fits_create_img(fptr, SHORT_IMG, 0, nullptr, &status);
  long naxes[2] = {2, 2};
  for (int unit = 1; unit <= units && status == 0; ++unit) {
    fits_create_img(fptr, SHORT_IMG, 2, naxes, &status);
    std::vector<short> pixels(4, static_cast<short>(unit));
    fits_write_img(fptr, TSHORT, 1, 4, pixels.data(), &status);
    fits_write_key_str(fptr, "EXTNAME", ("U" + std::to_string(unit)).c_str(), nullptr, &status);
  }
  fits_close_file(fptr, &status);
  ASSERT_EQ(status, 0) << "cfitsio status " << status;
}

}  // namespace gvt::testing
