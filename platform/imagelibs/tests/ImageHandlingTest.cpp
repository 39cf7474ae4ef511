#include "vyx/ImageHandling.h"
#include "vyx/ImageHandlingPixels.h"

#include "LongFiles.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ImageHandlingTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { InitGvt(); }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "imagelibs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

using gvt::testing::BytesRead;
using gvt::testing::WriteManyUnits;

void Check(int status) { ASSERT_EQ(status, 0) << "cfitsio status " << status; }

// Units of RICE-compressed 8-bit images of the given sizes, all pixels `value`: a few megabytes on disk
// however many pixels they hold.
void WriteCompressedBytes(const std::string& file, const std::vector<std::pair<long, long>>& sizes,
                          unsigned char value = 0) {
  fitsfile* fptr = nullptr;
  int status = 0;
  fits_create_diskfile(&fptr, file.c_str(), &status);
  fits_create_img(fptr, BYTE_IMG, 0, nullptr, &status);
  for (const auto& [nx, ny] : sizes) {
    fits_set_compression_type(fptr, RICE_1, &status);
    long naxes[2] = {nx, ny};
    fits_create_img(fptr, BYTE_IMG, 2, naxes, &status);
    std::vector<unsigned char> row(static_cast<size_t>(nx), value);
    for (long y = 0; y < ny && status == 0; ++y) {
      fits_write_img(fptr, TBYTE, y * nx + 1, nx, row.data(), &status);
    }
  }
  fits_close_file(fptr, &status);
  Check(status);
}

void WriteInt64(const std::string& file, std::vector<long long> pixels) {
  fitsfile* fptr = nullptr;
  int status = 0;
  fits_create_diskfile(&fptr, file.c_str(), &status);
  long naxes[2] = {static_cast<long>(pixels.size()), 1};
  fits_create_img(fptr, LONGLONG_IMG, 2, naxes, &status);
  fits_write_img(fptr, TLONGLONG, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
  fits_close_file(fptr, &status);
  Check(status);
}

// What a histogram method gives for a one-row int64 image of `pixels` (written to `file`), handed `histogram`.
QList<int> Int64Histogram(const std::string& file, const std::vector<long long>& pixels,
                          void (vyx::ImageHandling::*method)(int64_t, int64_t, QList<int>&), int64_t min,
                          int64_t max, QList<int> histogram = {}) {
  WriteInt64(file, pixels);
  vyx::ImageHandling ih;
  EXPECT_TRUE(ih.LoadFile(file));
  (ih.*method)(min, max, histogram);
  fs::remove(file);
  return histogram;
}

TEST_F(ImageHandlingTest, AUnitOfALongFileLoadsAndListsEveryHeaderReadingTheFileAtMostTwice) {
  const std::string file = path("many.fits");
  const int units = 400;
  WriteManyUnits(file, units);
  const auto size = static_cast<long long>(fs::file_size(file));

  vyx::ImageHandling ih;
  const long long before = BytesRead();
  ASSERT_TRUE(ih.LoadFile(file, 5));
  EXPECT_EQ(ih.get_ImageWidth(), 2);
  EXPECT_EQ(ih.ImagePixelFromImage(1.0, 1.0), 5.0);
  EXPECT_LT(BytesRead() - before, size / 10) << "loading unit 5 of a file of " << size << " bytes";

  EXPECT_EQ(ih.get_NumberExtensions(), units);
  EXPECT_EQ(ih.get_invalid_image_hdus(), std::vector<int>{0});
  const std::vector<std::vector<std::string>> headers = ih.GetExtensionsFITSHeader();
  ASSERT_EQ(headers.size(), static_cast<size_t>(units));
  for (int unit = 1; unit <= units; ++unit) {
    const std::vector<std::string>& lines = headers[unit - 1];
    ASSERT_NE(std::find(lines.begin(), lines.end(), "EXTNAME = 'U" + std::to_string(unit) + "'"), lines.end())
        << "unit " << unit;
  }
  EXPECT_FALSE(ih.GetPrimaryFITSHeader().empty());
  EXPECT_LE(BytesRead() - before, 2 * size) << "of a file of " << size << " bytes";
}

TEST_F(ImageHandlingTest, ImagesOfMorePixelsThanTheCapAreRefusedAndTheImageShownStays) {
  const std::string small = path("small.fits");
  WriteCompressedBytes(small, {{3, 2}}, 7);
  // Just over the cap in one unit, and in two units that are each within it when stacked.
  const long side = 11586;  // 11586 x 11586 = 2^27 + 17988: the cap is 2^27, as for attached images
  const std::string big = path("big.fits");
  WriteCompressedBytes(big, {{side, side}});
  const std::string halves = path("halves.fits");
  WriteCompressedBytes(halves, {{8192, 8193}, {8192, 8193}});

  vyx::ImageHandling ih;
  ASSERT_TRUE(ih.LoadFile(small, 1));
  EXPECT_FALSE(ih.LoadFile(big, 1));
  EXPECT_FALSE(ih.LoadImageExtensionsAsOne(halves));
  EXPECT_EQ(ih.get_ImageWidth(), 3);
  EXPECT_EQ(ih.get_ImageHeight(), 2);
  EXPECT_EQ(ih.ImagePixelFromImage(1.0, 1.0), 7.0);
}

// Runs the footprint probe on a file: resident bytes per pixel the load kept, and at its peak, beyond the
// resident size before the load.
struct Footprint {
  double kept = 0.0;
  double peak = 0.0;
};

Footprint MeasureFootprint(const std::string& file) {
  const char* binary_dir = std::getenv("VYX_TEST_BINARY_DIR");
  const std::string probe = std::string(binary_dir != nullptr ? binary_dir : ".") + "/bin/vyx-imagelibs-footprint";
  // Under AddressSanitizer freed blocks would stay resident in its quarantine and count as kept.
  const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" '" + probe +
                              "' '" + file + "' 1";
  FILE* out = ::popen(command.c_str(), "r");
  Footprint footprint;
  if (out == nullptr) {
    ADD_FAILURE() << "cannot run " << probe;
    return footprint;
  }
  const int fields = std::fscanf(out, "kept %lf peak %lf", &footprint.kept, &footprint.peak);
  const int status = ::pclose(out);
  EXPECT_EQ(fields, 2);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return footprint;
}

TEST_F(ImageHandlingTest, AnEightBitImageKeepsAtMostFiveBytesAPixel) {
  // One byte a pixel is the image itself, four its rendering; the allowance is for the page granularity of
  // the resident size and the allocator. AddressSanitizer adds a shadow byte for every eight it watches.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory, several bytes for every byte used, swamps the figure";
  constexpr double kShadow = 1.0;
#elif defined(VYX_SANITIZE_ADDRESS)
  constexpr double kShadow = 9.0 / 8.0;
#else
  constexpr double kShadow = 1.0;
#endif
  const std::string file = path("bytes.fits");
  WriteCompressedBytes(file, {{4096, 4096}}, 3);
  const Footprint footprint = MeasureFootprint(file);
  RecordProperty("kept_bytes_per_pixel", std::to_string(footprint.kept));
  RecordProperty("peak_bytes_per_pixel", std::to_string(footprint.peak));
  EXPECT_LE(footprint.kept, 5.0 * kShadow + 0.6);
  EXPECT_LE(footprint.peak, 5.0 * kShadow + 1.5);
}

TEST_F(ImageHandlingTest, HistogramsCountExtremeSixtyFourBitValuesInTheirBins) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    std::vector<long long> pixels;
    int64_t min;
    int64_t max;
    QList<int> expected;
  } cases[] = {
      {{kMax, kMax, 0, kMax}, kMax - 3, kMax, {0, 0, 0, 3}},
      {{kMax - 1, kMax - 3, kMax}, kMax - 3, kMax, {1, 0, 1, 1}},
      {{kMin, 5, kMin + 2}, kMin, kMin + 3, {1, 0, 1, 0}},
      {{kMax, kMin}, -2, 2, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " to " << c.max);
    EXPECT_EQ(Int64Histogram(path("int64.fits"), c.pixels, &vyx::ImageHandling::GetHistogramFromImage, c.min, c.max),
              c.expected);
  }
}

TEST_F(ImageHandlingTest, BinnedHistogramsOfRangesTooNarrowForDoublesCountInTheFirstBin) {
  // Bounds one apart above 2^53 are one and the same double: the bin width must not come from them.
  constexpr int64_t k53 = int64_t{1} << 53;
  constexpr int64_t k62 = int64_t{1} << 62;
  const struct {
    std::vector<long long> pixels;
    int64_t min;
    int64_t max;
    QList<int> expected;  // its size is the number of bins asked for
  } cases[] = {
      {{k62, 0}, k62, k62 + 1, {1, 0}},
      {{-k62, 0}, -k62, -k62 + 1, {1, 0, 0}},
      {{k53, 7}, k53, k53 + 1, {1, 0}},
      {{k53, k53 + 2}, k53, k53 + 2, {1, 1}},
      {{3, 4, 5}, 3, 4, {1, 1}},
      {{-4, -3, -1, 0, 1}, -4, 0, {1, 1, 0, 2}},
      {{5}, 5, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " to " << c.max);
    const QList<int> bins(c.expected.isEmpty() ? 1 : c.expected.size(), 0);
    EXPECT_EQ(Int64Histogram(path("int64.fits"), c.pixels, &vyx::ImageHandling::GetHistogramBinsFromImage, c.min,
                             c.max, bins),
              c.expected);
  }
}

// What the library shows of its image: extremes, and per cut type the levels (and those for 90 per cent) and
// the rendering under every scaling and orientation.
struct Shown {
  std::vector<double> levels;
  std::vector<std::vector<uint32_t>> renderings;
};

Shown Show(vyx::ImageHandling& ih) {
  Shown shown{{ih.get_ImagePixelMin(), ih.get_ImagePixelMax()}, {}};
  const double low = ih.get_ImagePixelMin();
  const double high = ih.get_ImagePixelMax();
  for (int cuts = 0; cuts < 3; ++cuts) {
    EXPECT_TRUE(cuts == 0   ? ih.ApplyCutLevelsAuto()
                : cuts == 1 ? ih.ApplyCutLevelsMinMax()
                            : ih.ApplyCutLevelsManual(low + (high - low) / 3, high - (high - low) / 4));
    double low90 = 0.0;
    double high90 = 0.0;
    ih.GetCutValuesPercentageFromImage(90.0, &low90, &high90);
    shown.levels.insert(shown.levels.end(), {ih.get_CutLevelMin(), ih.get_CutLevelMax(), low90, high90});
    for (const auto scaling : {vyx::ImageHandling::LINEAR_SCALE, vyx::ImageHandling::LOG_SCALE,
                               vyx::ImageHandling::SQRT_SCALE}) {
      ih.set_ColorScalingType(scaling);
      for (int orientation = 0; orientation < 8; ++orientation) {
        ih.set_FlipXFlag(orientation & 1);
        ih.set_FlipYFlag(orientation & 2);
        ih.set_RotateFlag(orientation & 4);
        EXPECT_TRUE(ih.ReprocessImage());
        const auto* argb = static_cast<const uint32_t*>(ih.get_ImageData());
        shown.renderings.emplace_back(argb, argb + ih.get_ImageWidth() * ih.get_ImageHeight());
      }
    }
  }
  ih.set_ColorScalingType(vyx::ImageHandling::LINEAR_SCALE);
  ih.set_FlipXFlag(false);
  ih.set_FlipYFlag(false);
  ih.set_RotateFlag(false);
  return shown;
}

template <typename T>
void WritePixels(const std::string& file, int bitpix, int datatype, int nx, int ny, std::vector<T> pixels) {
  fs::remove(file);
  fitsfile* fptr = nullptr;
  int status = 0;
  fits_create_diskfile(&fptr, file.c_str(), &status);
  long naxes[2] = {nx, ny};
  fits_create_img(fptr, bitpix, 2, naxes, &status);
  fits_write_img(fptr, datatype, 1, static_cast<LONGLONG>(pixels.size()), pixels.data(), &status);
  fits_close_file(fptr, &status);
  Check(status);
}

TEST_F(ImageHandlingTest, SmallIntegerImagesShowAsTheSameValuesHeldAsDoublesFromAFileOrFromMemory) {
  // 8- and 16-bit images are cut and rendered through tables of their values: they must show exactly what
  // the values held as doubles show, under every cut type, scaling and orientation.
  constexpr int kWidth = 37;
  constexpr int kHeight = 23;
  auto check = [&](auto type_value, int bitpix, int datatype) {
    using T = decltype(type_value);
    std::vector<T> pixels(kWidth * kHeight);
    uint32_t state = 12345;
    for (size_t i = 0; i < pixels.size(); ++i) {
      state = state * 1103515245u + 12345u;
      pixels[i] = i % 5 == 0 ? pixels[i / 2] : static_cast<T>(state >> 8);  // values repeat, too
    }
    pixels[3] = std::numeric_limits<T>::min();
    pixels[4] = std::numeric_limits<T>::max();
    const std::vector<double> doubles(pixels.begin(), pixels.end());
    SCOPED_TRACE(::testing::Message() << "BITPIX " << bitpix << (datatype == TUSHORT ? " unsigned" : ""));
    WritePixels(path("doubles.fits"), DOUBLE_IMG, TDOUBLE, kWidth, kHeight, doubles);
    WritePixels(path("integers.fits"), bitpix, datatype, kWidth, kHeight, pixels);
    vyx::ImageHandling reference;
    ASSERT_TRUE(reference.LoadFile(path("doubles.fits")));
    const Shown expected = Show(reference);

    // The orientation of the reference: with its extremes as cut levels, linear scaling and the grey map,
    // each canvas pixel is the grey of the value the library gives for that canvas position.
    for (size_t r = 0; r < 8; ++r) {
      const std::vector<uint32_t>& rendering = expected.renderings[3 * 8 + r];  // MINMAX, linear
      const int width = r & 4 ? kHeight : kWidth;
      reference.set_FlipXFlag(r & 1);
      reference.set_FlipYFlag(r & 2);
      reference.set_RotateFlag(r & 4);
      int wrong = 0;
      for (int i = 0; i < kWidth * kHeight; ++i) {
        const double value = reference.ImagePixelFromCanvas(i % width, i / width, nullptr, nullptr);
        const auto grey = static_cast<uint32_t>(
            std::lround((value - expected.levels[0]) / (expected.levels[1] - expected.levels[0]) * 255.0));
        wrong += rendering[i] != (0xFF000000u | grey * 0x010101u);
      }
      EXPECT_EQ(wrong, 0) << "orientation " << r;
    }

    vyx::ImageHandling from_file;
    ASSERT_TRUE(from_file.LoadFile(path("integers.fits")));
    vyx::ImageHandling from_memory;
    ASSERT_TRUE(vyx::LoadPixels(from_memory, pixels.data(), kWidth, kHeight));
    vyx::ImageHandling doubles_from_memory;
    ASSERT_TRUE(vyx::LoadPixels(doubles_from_memory, doubles.data(), kWidth, kHeight));
    for (vyx::ImageHandling* ih : {&from_file, &from_memory, &doubles_from_memory}) {
      const Shown shown = Show(*ih);
      EXPECT_EQ(shown.levels, expected.levels);
      ASSERT_EQ(shown.renderings.size(), expected.renderings.size());
      for (size_t r = 0; r < shown.renderings.size(); ++r) {
        EXPECT_TRUE(shown.renderings[r] == expected.renderings[r]) << "rendering " << r;
      }
    }
  };
  check(uint8_t{}, BYTE_IMG, TBYTE);
  check(int16_t{}, SHORT_IMG, TSHORT);
  check(uint16_t{}, USHORT_IMG, TUSHORT);
}

}  // namespace
