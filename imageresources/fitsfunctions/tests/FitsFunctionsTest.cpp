/*
 * Google Test suite for the FITS helpers. Each test runs in a fixture that makes a fresh temporary
 * folder and clears the pipeline's error state. On tear-down it removes the folder and checks that
 * the pipeline's count of memory blocks in use is back where it started, so a test must release
 * every image, list and WCS it makes. element_case builds one ElementCase per CreateGvtImage
 * source type, and the creation tests loop over all seven through both the pointer and the vector
 * overloads. Compressed test files are written directly through CFITSIO, and WCS conversions are
 * compared against wcslib reading the same cards.
 */
#include "FitsFunctions.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <wcslib/wcs.h>
#include <wcslib/wcshdr.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FitsFunctionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vyxfits-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own writable buffer.
    // A failed assert here stops the test before its body runs.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    gvt_error_reset();
    // This baseline is compared in TearDown, so a test that leaves any pipeline object alive fails
    // even when all its own checks pass.
    blocks_before = gvt_memory_blocks_in_use();
  }
  void TearDown() override {
    fs::remove_all(dir);
    EXPECT_EQ(gvt_memory_blocks_in_use(), blocks_before) << "pipeline objects left behind";
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
  gvt_size blocks_before = 0;
};

// One element type of CreateGvtImage: its overloads, the pixel type and whether the image wraps the data.
struct ElementCase {
  const char* name;
  gvt_type type;
  // True for int32, float and double: those images must point at the source data and not own it.
  bool wraps;
  // Makes an image through the pointer (false) or the vector (true) overload from values 0, 1, ..., with
  // the largest value of the element type last; returns it and the address of the source data.
  std::function<gvt_image*(bool from_vector, int w, int h, size_t values, const void** source)> create;
  // The maximum of T as a double, the value expected in the last pixel. Both 65535 in a float and
  // 4294967295 in a double are held exactly.
  double largest;
};

template <typename T>
ElementCase element_case(const char* name, gvt_type type, bool wraps) {
  // The source values live as long as the test: wrapped images refer to them.
  static std::vector<T> storage;
  return ElementCase{
      name, type, wraps,
      [](bool from_vector, int w, int h, size_t values, const void** source) {
        // Each call reassigns the one vector for its T, which may move it. Every test releases an
        // image before the next create of the same case, so no wrapped image sees a moved buffer.
        storage.assign(values, T{});
        for (size_t i = 0; i < values; ++i) {
          storage[i] = static_cast<T>(i);
        }
        if (values > 0) {
          // Example: six values give 0, 1, 2, 3, 4 and then the maximum, and zero values leave the
          // vector empty.
          storage[values - 1] = std::numeric_limits<T>::max();
        }
        *source = storage.data();
        if (from_vector) {
          // Only int32, float and double have overloads for a non-const vector (they wrap it). The
          // other element types have only const-vector overloads.
          if constexpr (std::is_same_v<T, int32_t> || std::is_floating_point_v<T>) {
            return CreateGvtImage(w, h, &storage);
          } else {
            return CreateGvtImage(w, h, static_cast<const std::vector<T>*>(&storage));
          }
        }
        // The T* picks the wrapping non-const overload for int32, float and double, and converts
        // to the const copying overload for the others.
        return CreateGvtImage(w, h, storage.data());
      },
      static_cast<double>(std::numeric_limits<T>::max())};
}

std::vector<ElementCase> element_cases() {
  return {
      element_case<uint8_t>("uint8", GVT_TYPE_INT, false),
      element_case<int16_t>("int16", GVT_TYPE_INT, false),
      element_case<int32_t>("int32", GVT_TYPE_INT, true),
      element_case<float>("float", GVT_TYPE_FLOAT, true),
      element_case<double>("double", GVT_TYPE_DOUBLE, true),
      element_case<uint16_t>("uint16", GVT_TYPE_FLOAT, false),
      element_case<uint32_t>("uint32", GVT_TYPE_DOUBLE, false),
  };
}

// The pixel at index i of an image of one of the three pixel types CreateGvtImage makes, as a double.
double pixel(gvt_image* image, gvt_size i) {
  // Any type other than INT and FLOAT is read as double, so this fits only images of the three
  // types CreateGvtImage makes.
  switch (gvt_image_get_type(image)) {
    case GVT_TYPE_INT: return gvt_image_get_data_int(image)[i];
    case GVT_TYPE_FLOAT: return gvt_image_get_data_float(image)[i];
    default: return gvt_image_get_data_double(image)[i];
  }
}

TEST_F(FitsFunctionsTest, CreateGvtImageMapsEveryElementTypeExactly) {
  for (const ElementCase& c : element_cases()) {
    for (bool from_vector : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (from_vector ? " vector" : " pointer"));
      const void* source = nullptr;
      // A 3 x 2 image from six values: pixels 0 to 4 hold their index and pixel 5 holds the
      // largest value.
      gvt_image* image = c.create(from_vector, 3, 2, 6, &source);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(GetGvtImageType(image), c.type);
      EXPECT_EQ(gvt_image_get_size_x(image), 3);
      EXPECT_EQ(gvt_image_get_size_y(image), 2);
      // A wrap shares the source address and does not own it, while a copy has a buffer of its
      // own.
      EXPECT_EQ(gvt_image_get_data(image) == source, c.wraps);
      EXPECT_EQ(gvt_image_owns_data(image) != 0, !c.wraps);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pixel(image, i), i);
      }
      // uint16 in floats and uint32 in doubles hold even the largest value exactly.
      EXPECT_EQ(pixel(image, 5), c.largest);
      // An unwrap must hand back the very address the image was made from.
      if (c.wraps) {
        EXPECT_EQ(UnwrapGvtImage(image), source);
      } else {
        DeleteGvtImage(image);
      }
    }
  }
}

TEST_F(FitsFunctionsTest, CreateGvtImageRefusesBadSizesWithoutAllocating) {
  // 65536 x 65537 wraps to 65536 in 32 bits: a count taken that way would pass and under-allocate.
  const std::pair<int, int> sizes[] = {{0, 2}, {2, 0}, {-1, 2}, {2, -5}, {50000, 50000}, {INT32_MAX, 2}, {65536, 65537}};
  for (const ElementCase& c : element_cases()) {
    for (bool from_vector : {false, true}) {
      for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::string(c.name) + (from_vector ? " vector " : " pointer ") + std::to_string(w) + "x" +
                     std::to_string(h));
        const void* source = nullptr;
        // The count is read right before each call. An unchanged count after a refused call shows
        // the size check runs before any allocation.
        const gvt_size allocated = gvt_memory_blocks_allocated();
        EXPECT_EQ(c.create(from_vector, w, h, 4, &source), nullptr);
        EXPECT_EQ(gvt_memory_blocks_allocated(), allocated);
      }
    }
  }
  // The pointer types are spelled out because a bare nullptr converts equally well to all fourteen
  // overloads and would be ambiguous. A copying pointer, a wrapping pointer and a vector pointer
  // must each give null.
  EXPECT_EQ(CreateGvtImage(2, 2, static_cast<const uint8_t*>(nullptr)), nullptr);
  EXPECT_EQ(CreateGvtImage(2, 2, static_cast<float*>(nullptr)), nullptr);
  EXPECT_EQ(CreateGvtImage(2, 2, static_cast<std::vector<double>*>(nullptr)), nullptr);
}

TEST_F(FitsFunctionsTest, VectorsOfTheWrongLengthAreCutZeroFilledOrRefused) {
  for (const ElementCase& c : element_cases()) {
    SCOPED_TRACE(c.name);
    const void* source = nullptr;
    // Longer than w x h: a copy takes the first w x h values (the largest value, last, is left out).
    gvt_image* longer = c.create(true, 2, 2, 6, &source);
    ASSERT_NE(longer, nullptr);
    // Pixel 3 is 3 either way: a copy takes values 0 to 3, and a wrap of the six-value vector,
    // which is long enough for 2 x 2, reads the same first four.
    EXPECT_EQ(pixel(longer, 3), 3.0);
    // static_cast<void> gives both branches of the conditional the type void, because
    // UnwrapGvtImage returns a pointer.
    c.wraps ? static_cast<void>(UnwrapGvtImage(longer)) : DeleteGvtImage(longer);

    // Shorter: a copy fills the rest with 0; a wrap, which would read past the vector, is refused.
    gvt_image* shorter = c.create(true, 3, 3, 4, &source);
    if (c.wraps) {
      EXPECT_EQ(shorter, nullptr);
      continue;
    }
    ASSERT_NE(shorter, nullptr);
    // With four values (0, 1, 2 and the maximum), pixel 3 of the 3 x 3 copy holds the largest
    // value and pixels 4 to 8 are 0.
    EXPECT_EQ(pixel(shorter, 3), c.largest);
    for (int i = 4; i < 9; ++i) {
      EXPECT_EQ(pixel(shorter, i), 0.0);
    }
    DeleteGvtImage(shorter);
  }
  std::vector<uint8_t> empty;
  // An empty vector gives available 0, which is accepted even when its data() is null, so both
  // pixels of the 2 x 1 image are 0.
  gvt_image* zeros = CreateGvtImage(2, 1, static_cast<const std::vector<uint8_t>*>(&empty));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(pixel(zeros, 1), 0.0);
  DeleteGvtImage(zeros);
}

TEST_F(FitsFunctionsTest, DeleteGvtImageFreesOnlyBuffersTheImageOwns) {
  // A wrapped int32 buffer has the same pixel type as a copy; deleting it must leave the vector's storage
  // alone (freeing it would be caught as a bad free).
  std::vector<int32_t> ints = {1, 2, 3, 4};
  std::vector<float> floats = {1, 2, 3, 4};
  std::vector<double> doubles = {1, 2, 3, 4};
  // Each wrapped image goes through DeleteGvtImage, which must drop only the image object and
  // leave the vector's storage in place.
  for (gvt_image* wrapped : {CreateGvtImage(2, 2, &ints), CreateGvtImage(2, 2, &floats), CreateGvtImage(2, 2, &doubles)}) {
    ASSERT_NE(wrapped, nullptr);
    DeleteGvtImage(wrapped);
  }
  ints.assign(100, 7);
  EXPECT_EQ(ints[0], 7);

  const uint8_t bytes[4] = {1, 2, 3, 4};
  gvt_image* copied = CreateGvtImage(2, 2, bytes);
  const gvt_size in_use = gvt_memory_blocks_in_use();
  DeleteGvtImage(copied);
  EXPECT_EQ(gvt_memory_blocks_in_use(), in_use - 2) << "image and buffer both released";

  // A null image must be ignored without effect.
  DeleteGvtImage(nullptr);
}

// Builds a header of integer cards only, in the order given.
gvt_propertylist* header_of(std::initializer_list<std::pair<const char*, int>> cards) {
  gvt_propertylist* header = gvt_propertylist_new();
  for (const auto& [name, value] : cards) {
    gvt_propertylist_update_int(header, name, value, nullptr);
  }
  return header;
}

TEST_F(FitsFunctionsTest, PlanCountAndBitPixFollowTheHeader) {
  // NAXIS 4 and NAXIS 0 fall outside 1 to 3 and give -1 planes, and a ZBITPIX of 0 falls back to
  // BITPIX. An empty header gives -1 planes and bitpix 0, the value a missing card reads as.
  const struct {
    std::initializer_list<std::pair<const char*, int>> cards;
    int planes;
    int bitpix;
  } cases[] = {
      {{{"NAXIS", 2}, {"BITPIX", 16}}, 1, 16},
      {{{"NAXIS", 3}, {"NAXIS3", 5}, {"BITPIX", -64}}, 5, -64},
      {{{"NAXIS", 1}, {"BITPIX", 32}}, 0, 32},
      {{{"NAXIS", 4}, {"BITPIX", 8}, {"ZBITPIX", -32}}, -1, -32},
      {{{"NAXIS", 0}, {"BITPIX", 8}, {"ZBITPIX", 0}}, -1, 8},
      {{}, -1, 0},
  };
  for (const auto& c : cases) {
    gvt_propertylist* header = header_of(c.cards);
    EXPECT_EQ(GetGvtImagePlanCount(header), c.planes);
    EXPECT_EQ(GetGvtImageBitPix(header), c.bitpix);
    DeleteGvtPropertyList(header);
  }
}

// A file with an empty primary unit, an int16 image compressed in tiles and a float image named "SCI".
void write_compressed_file(const std::string& file) {
  fitsfile* fptr = nullptr;
  int status = 0;
  fits_create_diskfile(&fptr, file.c_str(), &status);
  // The primary unit has no axes, so the two images go into extensions 1 and 2.
  fits_create_img(fptr, BYTE_IMG, 0, nullptr, &status);
  // The compression type applies to the images created after it, so the int16 image is written
  // tile-compressed. Its stored header then has the BITPIX 8 checked in the test.
  fits_set_compression_type(fptr, RICE_1, &status);
  long naxes[2] = {5, 4};
  fits_create_img(fptr, SHORT_IMG, 2, naxes, &status);
  std::vector<short> shorts(20);
  for (int i = 0; i < 20; ++i) {
    // Values run -9000, -8000, and so on up to 10000, and the last one is checked after
    // decompression.
    shorts[i] = static_cast<short>(i * 1000 - 9000);
  }
  fits_write_img(fptr, TSHORT, 1, 20, shorts.data(), &status);
  // Compression is turned off again, so the float image is stored as a plain image extension.
  fits_set_compression_type(fptr, 0, &status);
  fits_create_img(fptr, FLOAT_IMG, 2, naxes, &status);
  std::vector<float> floats(20, 2.5f);
  fits_write_img(fptr, TFLOAT, 1, 20, floats.data(), &status);
  fits_write_key_str(fptr, "EXTNAME", "SCI", "science data", &status);
  fits_close_file(fptr, &status);
  // CFITSIO calls do nothing once status is nonzero, so this one check covers every call above.
  ASSERT_EQ(status, 0);
}

TEST_F(FitsFunctionsTest, CompressedFileReportsItsExtensionsHeadersAndPixels) {
  const std::string file = path("tiles.fits");
  write_compressed_file(file);
  // Two extensions follow the empty primary unit, and a file that does not exist gives -1.
  EXPECT_EQ(GetGvtImageExtensions(file.c_str()), 2);
  EXPECT_EQ(GetGvtImageExtensions(path("missing.fits").c_str()), -1);

  gvt_propertylist* compressed = GetGvtImagePropertyList(file.c_str(), 1);
  ASSERT_NE(compressed, nullptr);
  // The stored header describes the compressed table (BITPIX 8), while GetGvtImageBitPix reports
  // the image's ZBITPIX of 16.
  EXPECT_EQ(gvt_propertylist_get_int(compressed, "BITPIX"), 8);
  EXPECT_EQ(GetGvtImageBitPix(compressed), 16);
  DeleteGvtPropertyList(compressed);
  // Plane 0 of extension 1 comes back decompressed in its stored int16 type, which DeleteGvtImage
  // would not release, hence gvt_image_delete.
  gvt_image* tiles = LoadGvtImage(file.c_str(), 0, 1);
  ASSERT_NE(tiles, nullptr);
  EXPECT_EQ(GetGvtImageType(tiles), GVT_TYPE_SHORT);
  EXPECT_EQ(static_cast<short*>(gvt_image_get_data(tiles))[19], 10000);
  gvt_image_delete(tiles);

  gvt_propertylist* science = GetGvtImagePropertyList(file.c_str(), 2);
  ASSERT_NE(science, nullptr);
  EXPECT_STREQ(gvt_propertylist_get_string(science, "EXTNAME"), "SCI");
  EXPECT_EQ(GetGvtImageBitPix(science), -32);
  EXPECT_EQ(GetGvtImagePlanCount(science), 1);
  DeleteGvtPropertyList(science);
  // Extension 3 is past the last one and -1 is negative, so both give null.
  EXPECT_EQ(GetGvtImagePropertyList(file.c_str(), 3), nullptr);
  EXPECT_EQ(GetGvtImagePropertyList(file.c_str(), -1), nullptr);

  // The vector load reads the 20 float pixels of extension 2. 2.5 is exact in both float and
  // double, so plain equality holds.
  gvt_vector* vector = LoadGvtVector(file.c_str(), 2);
  ASSERT_NE(vector, nullptr);
  EXPECT_EQ(gvt_vector_get_size(vector), 20);
  EXPECT_EQ(gvt_vector_get_data(vector)[7], 2.5);
  gvt_vector_delete(vector);
}

TEST_F(FitsFunctionsTest, SaveGvtImageReplacesAnExistingFile) {
  const std::string file = path("saved.fits");
  // The file starts with two extensions and has none after the save, which shows the save replaced
  // it rather than appending.
  write_compressed_file(file);
  std::vector<float> pixels = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
  // The image wraps pixels, so it is released with UnwrapGvtImage at the end and the vector keeps
  // its storage.
  gvt_image* image = CreateGvtImage(3, 2, &pixels);
  gvt_propertylist* header = gvt_propertylist_new();
  gvt_propertylist_update_string(header, "OBSERVER", "night", nullptr);
  EXPECT_TRUE(SaveGvtImage(image, file.c_str(), header));
  EXPECT_EQ(GetGvtImageExtensions(file.c_str()), 0);
  gvt_image* loaded = LoadGvtImage(file.c_str(), 0, 0);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(GetGvtImageType(loaded), GVT_TYPE_FLOAT);
  // A byte comparison: the float image must be written and read back as float with no conversion.
  EXPECT_EQ(std::memcmp(gvt_image_get_data(loaded), pixels.data(), sizeof(float) * 6), 0);
  gvt_image_delete(loaded);
  gvt_propertylist* read = GetGvtImagePropertyList(file.c_str(), 0);
  EXPECT_STREQ(gvt_propertylist_get_string(read, "OBSERVER"), "night");
  DeleteGvtPropertyList(read);

  // A folder that does not exist must fail with GVT_ERROR_FILE_IO, and a null image must fail too.
  EXPECT_FALSE(SaveGvtImage(image, path("no/such/folder.fits").c_str(), header));
  EXPECT_EQ(gvt_error_get_code(), GVT_ERROR_FILE_IO);
  EXPECT_FALSE(SaveGvtImage(nullptr, file.c_str(), header));
  DeleteGvtPropertyList(header);
  UnwrapGvtImage(image);
}

TEST_F(FitsFunctionsTest, TanHeaderConvertsLikeWcslibItself) {
  gvt_propertylist* header = gvt_propertylist_new();
  gvt_propertylist_update_int(header, "NAXIS", 2, nullptr);
  gvt_propertylist_update_int(header, "NAXIS1", 2048, nullptr);
  gvt_propertylist_update_int(header, "NAXIS2", 2048, nullptr);
  gvt_propertylist_update_string(header, "CTYPE1", "RA---TAN", nullptr);
  gvt_propertylist_update_string(header, "CTYPE2", "DEC--TAN", nullptr);
  gvt_propertylist_update_double(header, "CRVAL1", 150.11916667, nullptr);
  gvt_propertylist_update_double(header, "CRVAL2", 2.20583333, nullptr);
  gvt_propertylist_update_double(header, "CRPIX1", 1024.5, nullptr);
  gvt_propertylist_update_double(header, "CRPIX2", 1024.5, nullptr);
  gvt_propertylist_update_double(header, "CD1_1", -7.5e-5, nullptr);
  gvt_propertylist_update_double(header, "CD1_2", 1.2e-6, nullptr);
  gvt_propertylist_update_double(header, "CD2_1", 1.1e-6, nullptr);
  gvt_propertylist_update_double(header, "CD2_2", 7.5e-5, nullptr);
  gvt_wcs* wcs = GetGvtWcs(header);
  ASSERT_NE(wcs, nullptr) << gvt_error_get_message();
  ASSERT_EQ(gvt_wcs_get_axes(wcs), 2);

  // wcslib's own reading of the same cards.
  std::string cards;
  // Pads each card to the 80-character FITS card length, and wcspih below takes the card count as
  // size / 80.
  auto card = [&](const std::string& text) { cards += text + std::string(80 - text.size(), ' '); };
  card("NAXIS   = 2");
  card("CTYPE1  = 'RA---TAN'");
  card("CTYPE2  = 'DEC--TAN'");
  card("CRVAL1  = 150.11916667");
  card("CRVAL2  = 2.20583333");
  card("CRPIX1  = 1024.5");
  card("CRPIX2  = 1024.5");
  card("CD1_1   = -7.5E-5");
  card("CD1_2   = 1.2E-6");
  card("CD2_1   = 1.1E-6");
  card("CD2_2   = 7.5E-5");
  int rejected = 0;
  int count = 0;
  wcsprm* reference = nullptr;
  // wcspih parses the cards into count coordinate descriptions starting at reference, and wcsset
  // prepares the first one for conversion.
  ASSERT_EQ(wcspih(cards.data(), static_cast<int>(cards.size() / 80), WCSHDR_all, 0, &rejected, &count, &reference), 0);
  ASSERT_GE(count, 1);
  ASSERT_EQ(wcsset(reference), 0);

  // Four interleaved (x, y) pairs: a corner, the reference pixel, a point on the far edge and a
  // point outside the 2048 x 2048 image.
  const double pixels[] = {1.0, 1.0, 1024.5, 1024.5, 2048.0, 17.25, -300.0, 4000.0};
  double world[8];
  ASSERT_EQ(gvt_wcs_pixel_to_world(wcs, 4, pixels, world), GVT_ERROR_NONE);
  double expected[8];
  double intermediate[8];
  double phi[4];
  double theta[4];
  int stat[4];
  // wcsp2s converts the same four pairs with two elements each. phi, theta, intermediate and stat
  // are filled in but not checked.
  ASSERT_EQ(wcsp2s(reference, 4, 2, pixels, intermediate, phi, theta, expected, stat), 0);
  for (int i = 0; i < 8; ++i) {
    // Exact equality: the helper must give wcslib's results bit for bit, not just close ones.
    EXPECT_EQ(world[i], expected[i]) << i;
  }
  // The second pair is CRPIX, so its right ascension is CRVAL1.
  EXPECT_DOUBLE_EQ(world[2], 150.11916667);
  double back[8];
  ASSERT_EQ(gvt_wcs_world_to_pixel(wcs, 4, world, back), GVT_ERROR_NONE);
  for (int i = 0; i < 8; ++i) {
    // Converting world coordinates back to pixels must land within 1e-8 pixel for all four points,
    // including the one outside the image.
    EXPECT_NEAR(back[i], pixels[i], 1e-8) << i;
  }
  // wcsvfree releases wcslib's descriptions. The pipeline objects go through their own delete
  // calls, which the tear-down block count checks.
  wcsvfree(&count, &reference);
  gvt_wcs_delete(wcs);
  DeleteGvtPropertyList(header);
}

}  // namespace
