#include "vyx/ImageHandling.h"

#include "LongFiles.h"

#include <fitsio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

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

}  // namespace
