/*
 * Tests the pipeline library's C interface through files in a fresh temporary folder for each
 * test: image and header round trips, refusal of damaged or impossible files, ownership of wrapped
 * and owned buffers, save naming and failure, image-list cubes, and how much of a long file a load
 * reads. The allocation counters back several checks. TearDown fails any test that leaves a
 * counted object in use, so every test deletes or unwraps what it creates. The error state is per
 * thread and is cleared in SetUp, so a code read after a call reflects that test's calls.
 */
#include "gvt/gvt.h"

#include "LongFiles.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PipelineTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "gvt-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the name of the folder it
    // created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    gvt_error_reset();
  }
  void TearDown() override {
    fs::remove_all(dir);
    // Runs after the folder is removed; a nonzero count means some image, list, vector or object
    // was never deleted.
    EXPECT_EQ(gvt_memory_blocks_in_use(), 0) << "pipeline objects left behind";
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

// Writes a 4 x 3 image of 16-bit pixels with cfitsio directly, optionally cut short after the header.
void write_short_image(const std::string& file, bool truncate) {
  fitsfile* fptr = nullptr;
  int status = 0;
  fits_create_diskfile(&fptr, file.c_str(), &status);
  long naxes[2] = {4, 3};
  fits_create_img(fptr, SHORT_IMG, 2, naxes, &status);
  // Twelve values fill the 4 x 3 image. The last, 32767, is the largest short and is read back at
  // index 11 by the conversion test.
  std::vector<short> pixels = {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 32767};
  fits_write_img(fptr, TSHORT, 1, 12, pixels.data(), &status);
  fits_close_file(fptr, &status);
  ASSERT_EQ(status, 0);
  if (truncate) {
    // 2880 bytes is the header block alone, so the header still names 4 x 3 pixels while the data
    // block is gone.
    fs::resize_file(file, 2880);
  }
}

TEST_F(PipelineTest, SavedImagesLoadWithTheirPixelsTypeAndCards) {
  std::vector<int> ints = {INT32_MIN, -1, 0, 1, 2, INT32_MAX};
  // denorm_min and -0.0f are values whose bits a conversion could change; the memcmp below
  // compares bits, not values.
  std::vector<float> floats = {-1.5f, 0.0f, std::numeric_limits<float>::denorm_min(), 3.25f, 1e30f, -0.0f};
  std::vector<double> doubles = {M_PI, -1e-300, 0.1, 2.0, 1e300, -7.0};
  gvt_propertylist* header = gvt_propertylist_new();
  gvt_propertylist_update_string(header, "OBJECT", "it's a test", "with a quote");
  gvt_propertylist_update_bool(header, "FLAG", 1, nullptr);
  gvt_propertylist_update_long_long(header, "BIGNUM", 1LL << 40, nullptr);
  gvt_propertylist_update_double(header, "EXPTIME", 0.1, "seconds");
  // 150 characters cannot fit on one 80-character card, so the save must spread the value over
  // cards and the load must join them.
  gvt_propertylist_update_string(header, "LONGTEXT", std::string(150, 'x').c_str(), nullptr);
  gvt_propertylist_update_int(header, "NAXIS", 7, nullptr);  // structural: the image decides
  gvt_propertylist_append_text(header, "HISTORY", "made by a test");

  struct Case {
    gvt_image* image;
    gvt_type type;
  } cases[] = {
      {gvt_image_wrap_int(3, 2, ints.data()), GVT_TYPE_INT},
      {gvt_image_wrap_float(2, 3, floats.data()), GVT_TYPE_FLOAT},
      {gvt_image_wrap_double(6, 1, doubles.data()), GVT_TYPE_DOUBLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string file = path("round.fits");
    // GVT_TYPE_UNSPECIFIED keeps the image's own type, which is why the loaded type is compared
    // with c.type.
    ASSERT_EQ(gvt_image_save(c.image, file.c_str(), GVT_TYPE_UNSPECIFIED, header, GVT_IO_CREATE), GVT_ERROR_NONE)
        << gvt_error_get_message();
    gvt_image* loaded = gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, 0);
    ASSERT_NE(loaded, nullptr) << gvt_error_get_message();
    EXPECT_EQ(gvt_image_get_type(loaded), c.type);
    EXPECT_TRUE(gvt_image_owns_data(loaded));
    EXPECT_EQ(gvt_image_get_size_x(loaded), gvt_image_get_size_x(c.image));
    EXPECT_EQ(gvt_image_get_size_y(loaded), gvt_image_get_size_y(c.image));
    // Each case has 6 pixels: 8 bytes each for double, 4 for int and float.
    EXPECT_EQ(std::memcmp(gvt_image_get_data(loaded), gvt_image_get_data(c.image), 6 * (c.type == GVT_TYPE_DOUBLE ? 8 : 4)),
              0);
    gvt_image_delete(loaded);

    gvt_propertylist* read = gvt_propertylist_load(file.c_str(), 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(gvt_propertylist_get_int(read, "NAXIS"), 2);
    EXPECT_STREQ(gvt_propertylist_get_string(read, "OBJECT"), "it's a test");
    EXPECT_STREQ(gvt_property_get_comment(gvt_propertylist_get_property(read, "OBJECT")), "with a quote");
    EXPECT_EQ(gvt_propertylist_get_bool(read, "FLAG"), 1);
    EXPECT_EQ(gvt_propertylist_get_long_long(read, "BIGNUM"), 1LL << 40);
    EXPECT_EQ(gvt_propertylist_get_double(read, "EXPTIME"), 0.1);
    EXPECT_EQ(gvt_propertylist_get_string(read, "LONGTEXT"), std::string(150, 'x'));
    EXPECT_STREQ(gvt_propertylist_get_string(read, "HISTORY"), "made by a test");
    gvt_propertylist_delete(read);
    // The buffer belongs to the local vector; unwrapping ends the wrapper, keeping TearDown's
    // in-use count at zero.
    gvt_image_unwrap(c.image);
  }
  gvt_propertylist_delete(header);
  // Nothing resets the state inside the loop, so a code set by any call above would show here.
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_NONE) << gvt_error_get_message();
}

TEST_F(PipelineTest, MissingKeyReadsZeroAndSetsTheErrorState) {
  gvt_propertylist* header = gvt_propertylist_new();
  // A missing key reads as 0, the same as a stored 0, so only the error code tells the two apart.
  EXPECT_EQ(gvt_propertylist_get_int(header, "NAXIS"), 0);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_DATA_NOT_FOUND);
  gvt_propertylist_delete(header);
}

// A primary header of the given cards alone, with no data after it.
void write_header_only(const std::string& file, const std::vector<std::string>& cards) {
  std::string block;
  for (const std::string& card : cards) {
    // Each card is padded to 80 characters; the cards given here are shorter than that.
    block += card + std::string(80 - card.size(), ' ');
  }
  block += "END" + std::string(77, ' ');
  // Pads to one 2880-byte block, the FITS block size, after the END card.
  block.resize(2880, ' ');
  std::ofstream(file, std::ios::binary) << block;
}

TEST_F(PipelineTest, HeaderNamingMoreDataThanTheFileHoldsAllocatesNothing) {
  const std::string truncated = path("short.fits");
  write_short_image(truncated, true);
  const std::string huge = path("huge.fits");
  // 2^32 x 2^32 pixels of 2 bytes is 2^65 bytes, and the file holds no data at all.
  write_header_only(huge, {"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
                           "NAXIS1  =           4294967296", "NAXIS2  =           4294967296"});
  const std::string overflowing = path("overflow.fits");
  // 2^32 cubed pixels of 8 bytes is 2^99 bytes, beyond any 64-bit size, so the byte count itself
  // must not wrap.
  write_header_only(overflowing, {"SIMPLE  =                    T", "BITPIX  =                  -64",
                                  "NAXIS   =                    3", "NAXIS1  =           4294967296",
                                  "NAXIS2  =           4294967296", "NAXIS3  =           4294967296"});
  for (const std::string& file : {truncated, huge, overflowing}) {
    SCOPED_TRACE(file);
    // blocks_allocated never drops, so an unchanged value shows no counted allocation happened,
    // not even one freed again.
    const gvt_size before = gvt_memory_blocks_allocated();
    EXPECT_EQ(gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, 0), nullptr);
    EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_BAD_FILE_FORMAT) << gvt_error_get_message();
    EXPECT_EQ(gvt_vector_load(file.c_str(), 0), nullptr);
    EXPECT_EQ(gvt_memory_blocks_allocated(), before);
  }
}

TEST_F(PipelineTest, LoadConvertsChecksPlaneAndExtensionAndReadsVectors) {
  const std::string file = path("s.fits");
  write_short_image(file, false);
  gvt_image* as_float = gvt_image_load(file.c_str(), GVT_TYPE_FLOAT, 0, 0);
  ASSERT_NE(as_float, nullptr);
  EXPECT_EQ(gvt_image_get_data_float(as_float)[11], 32767.0f);
  // Asking a float image for int pixels gives null, not a reinterpretation.
  EXPECT_EQ(gvt_image_get_data_int(as_float), nullptr);
  gvt_image_delete(as_float);
  gvt_image* native = gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, 0);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(gvt_image_get_type(native), GVT_TYPE_SHORT);
  gvt_image_delete(native);

  // A 2-dimensional image has one plane, so plane 1 is out of range; the file has no extensions,
  // so extension 1 is out of range too.
  EXPECT_EQ(gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 1, 0), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_ACCESS_OUT_OF_RANGE);
  EXPECT_EQ(gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, 1), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_ACCESS_OUT_OF_RANGE);
  EXPECT_EQ(gvt_image_load(path("none.fits").c_str(), GVT_TYPE_UNSPECIFIED, 0, 0), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_FILE_IO);
  EXPECT_EQ(gvt_fits_count_extensions(path("none.fits").c_str()), -1);
  // -1 marks a file that cannot be opened; a file with only a primary unit has 0 extensions.
  EXPECT_EQ(gvt_fits_count_extensions(file.c_str()), 0);

  gvt_vector* vector = gvt_vector_load(file.c_str(), 0);
  ASSERT_NE(vector, nullptr);
  // The 4 x 3 image is read as one vector of 12 values in file order, from -3 to 32767.
  ASSERT_EQ(gvt_vector_get_size(vector), 12);
  EXPECT_EQ(gvt_vector_get_data(vector)[0], -3.0);
  EXPECT_EQ(gvt_vector_get_data(vector)[11], 32767.0);
  gvt_vector_delete(vector);
}

TEST_F(PipelineTest, WrappedBuffersStayTheCallersAndOwnedOnesAreFreed) {
  std::vector<double> pixels(6, 1.0);
  gvt_image* wrapped = gvt_image_wrap_double(3, 2, pixels.data());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_FALSE(gvt_image_owns_data(wrapped));
  gvt_image_delete(wrapped);  // frees the image object only; a free of the vector's storage would abort
  // Writing after the delete shows the vector's storage is still usable.
  pixels[5] = 2.0;

  gvt_image* owned = gvt_image_new(3, 2, GVT_TYPE_INT);
  ASSERT_NE(owned, nullptr);
  EXPECT_TRUE(gvt_image_owns_data(owned));
  EXPECT_EQ(gvt_image_get_data_int(owned)[5], 0);
  gvt_image_delete(owned);

  // A zero width is refused; the code is not checked here, since the next call sets it again.
  EXPECT_EQ(gvt_image_wrap_int(0, 2, reinterpret_cast<int*>(pixels.data())), nullptr);
  // (2^63 - 1) / 2 x 4 pixels of 8 bytes exceeds the 64-bit range, so the size check must refuse
  // it with ILLEGAL_INPUT.
  EXPECT_EQ(gvt_image_new(INT64_MAX / 2, 4, GVT_TYPE_DOUBLE), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_ILLEGAL_INPUT);
}

TEST_F(PipelineTest, SaveReplacesTheFileAndTakesNamesLiterally) {
  int pixels[4] = {1, 2, 3, 4};
  gvt_image* image = gvt_image_wrap_int(2, 2, pixels);
  // cfitsio's name syntax reads brackets as a unit selector and a leading ! as overwrite. Each
  // file already exists before the save, so the save must replace it under the name as given.
  for (const char* name : {"a.fits", "b.fits[1]", "!c.fits"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    write_short_image(file, false);
    ASSERT_EQ(gvt_image_save(image, file.c_str(), GVT_TYPE_UNSPECIFIED, nullptr, GVT_IO_CREATE), GVT_ERROR_NONE)
        << gvt_error_get_message();
    gvt_image* loaded = gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, 0);
    ASSERT_NE(loaded, nullptr) << gvt_error_get_message();
    EXPECT_EQ(gvt_image_get_type(loaded), GVT_TYPE_INT);
    EXPECT_EQ(gvt_image_get_data_int(loaded)[3], 4);
    gvt_image_delete(loaded);
  }
  // A relative name is relative to the working folder, not a cfitsio instruction.
  const fs::path here = fs::current_path();
  // The working folder is process-wide, so it is restored before any expectation that could stop
  // the test.
  fs::current_path(dir);
  EXPECT_EQ(gvt_image_save(image, "!d.fits", GVT_TYPE_UNSPECIFIED, nullptr, GVT_IO_CREATE), GVT_ERROR_NONE);
  fs::current_path(here);
  EXPECT_TRUE(fs::exists(dir / "!d.fits"));

  EXPECT_EQ(gvt_image_save(image, path("e.fits").c_str(), GVT_TYPE_UNSPECIFIED, nullptr, 1), GVT_ERROR_UNSUPPORTED_MODE);
  // A folder under a file's name cannot be written as a file, so this save fails with FILE_IO.
  fs::create_directory(dir / "folder.fits");
  EXPECT_EQ(gvt_image_save(image, path("folder.fits").c_str(), GVT_TYPE_UNSPECIFIED, nullptr, GVT_IO_CREATE),
            GVT_ERROR_FILE_IO);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
    ++entries;
  }
  // The five are a.fits, b.fits[1], !c.fits, !d.fits and folder.fits; e.fits must not exist after
  // its refused save.
  EXPECT_EQ(entries, 5) << "a failed save leaves no file behind";
  gvt_image_unwrap(image);
}

TEST_F(PipelineTest, ImageListsSaveAsCubesReadPlaneByPlane) {
  gvt_imagelist* list = gvt_imagelist_new();
  for (int plane = 0; plane < 3; ++plane) {
    gvt_image* image = gvt_image_new(2, 2, GVT_TYPE_FLOAT);
    // Index 3 is the last pixel of a 2 x 2 plane, given a distinct value per plane.
    gvt_image_get_data_float(image)[3] = static_cast<float>(plane) + 0.5f;
    ASSERT_EQ(gvt_imagelist_set(list, image, plane), GVT_ERROR_NONE);
  }
  gvt_image* other = gvt_image_new(3, 2, GVT_TYPE_FLOAT);
  // A 3 x 2 image does not match the 2 x 2 planes already set, so the list refuses it and the test
  // deletes it itself.
  EXPECT_EQ(gvt_imagelist_set(list, other, 3), GVT_ERROR_INCOMPATIBLE_INPUT);
  gvt_image_delete(other);
  const std::string file = path("cube.fits");
  ASSERT_EQ(gvt_imagelist_save(list, file.c_str(), GVT_TYPE_UNSPECIFIED, nullptr, GVT_IO_CREATE), GVT_ERROR_NONE);
  // The three planes are never deleted on their own, so deleting the list must release them for
  // TearDown's count to reach zero.
  gvt_imagelist_delete(list);
  for (int plane = 0; plane < 3; ++plane) {
    gvt_image* loaded = gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, plane, 0);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(gvt_image_get_data_float(loaded)[3], static_cast<float>(plane) + 0.5f);
    gvt_image_delete(loaded);
  }
  gvt_propertylist* header = gvt_propertylist_load(file.c_str(), 0);
  EXPECT_EQ(gvt_propertylist_get_int(header, "NAXIS3"), 3);
  gvt_propertylist_delete(header);
}

}  // namespace

using gvt::testing::BytesRead;
using gvt::testing::WriteManyUnits;

TEST_F(PipelineTest, UnitsNearTheStartOfALongFileLoadWithoutReadingTheRest) {
  const std::string file = path("many.fits");
  const int units = 400;
  // With one header block and one data block per extension, the file is 2880 + 400 x 5760 =
  // 2,306,880 bytes.
  WriteManyUnits(file, units);
  const auto size = static_cast<long long>(fs::file_size(file));

  const long long before = BytesRead();
  gvt_image* image = gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, 5);
  ASSERT_NE(image, nullptr) << gvt_error_get_message();
  EXPECT_EQ(static_cast<short*>(gvt_image_get_data(image))[3], 5);
  gvt_image_delete(image);
  gvt_propertylist* header = gvt_propertylist_load(file.c_str(), 5);
  ASSERT_NE(header, nullptr) << gvt_error_get_message();
  EXPECT_STREQ(gvt_propertylist_get_string(header, "EXTNAME"), "U5");
  gvt_propertylist_delete(header);
  // A tenth of the file is about 230,688 bytes, far less than all 400 units. rchar counts every
  // read of the process, so the margin also covers reads besides these two loads.
  EXPECT_LT(BytesRead() - before, size / 10) << "of a file of " << size << " bytes";

  // Beyond the last unit: still refused as out of range.
  EXPECT_EQ(gvt_propertylist_load(file.c_str(), units + 1), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_ACCESS_OUT_OF_RANGE) << gvt_error_get_message();
  // Cleared so the next check sees only the image load's code and not the one left by the header
  // load.
  gvt_error_reset();
  EXPECT_EQ(gvt_image_load(file.c_str(), GVT_TYPE_UNSPECIFIED, 0, units + 1), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_ACCESS_OUT_OF_RANGE) << gvt_error_get_message();
}

TEST_F(PipelineTest, EveryHeaderOfALongFileIsReadInOnePass) {
  const std::string file = path("many.fits");
  const int units = 400;
  WriteManyUnits(file, units);
  const auto size = static_cast<long long>(fs::file_size(file));

  const long long before = BytesRead();
  gvt_size count = 0;
  gvt_propertylist** headers = gvt_propertylist_load_all(file.c_str(), &count);
  // At most twice the file size means the headers are found in one pass, not by reopening the file
  // and walking to each unit again.
  EXPECT_LE(BytesRead() - before, 2 * size) << "of a file of " << size << " bytes";
  ASSERT_NE(headers, nullptr) << gvt_error_get_message();
  // 401 headers: the primary unit plus the 400 extensions.
  ASSERT_EQ(count, units + 1);
  // The primary unit of WriteManyUnits has no axes, so its NAXIS is 0.
  EXPECT_EQ(gvt_propertylist_get_int(headers[0], "NAXIS"), 0);
  for (int unit = 1; unit <= units; ++unit) {
    ASSERT_STREQ(gvt_propertylist_get_string(headers[unit], "EXTNAME"), ("U" + std::to_string(unit)).c_str());
  }
  gvt_propertylist_array_delete(headers, count);

  EXPECT_EQ(gvt_propertylist_load_all(path("none.fits").c_str(), &count), nullptr);
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_FILE_IO);
  // On failure the count is also set to 0, not left at the previous call's 401.
  EXPECT_EQ(count, 0);
}
