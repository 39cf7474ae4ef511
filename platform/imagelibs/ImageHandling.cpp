/*
 * Shows images read from files through the gvt pipeline library, or copied from memory buffers, as
 * a 32-bit ARGB buffer for a display widget, and measures them. Each loader reads and checks
 * everything first and only then replaces the image held in ImageHandling::State, so a failed load
 * leaves the image shown as it was. After a new image it calls UpdatePixels, UpdateCutLevels and
 * Render in that order, so the extremes, the cut levels and the rendered buffer all follow it.
 * Whenever BiasApplied holds, the pixels shown are the raw plane less the selected bias plane.
 * Statistics, histograms, cut levels and object measures all read through Shown or ForEachShown,
 * so they see the same values. Positions move between image, canvas and world coordinates, and the
 * public methods that read files or compute wrap their bodies in Guarded, which logs anything
 * thrown and returns a fallback.
 */
#include "vyx/ImageHandling.h"
#include "vyx/ImageHandlingPixels.h"

#include "FitsFunctions.h"
#include "vyx/ConfigurationMaps.h"
#include "vyx/InformationMaps.h"
#include "vyx/ResourceFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

// InitGvt and EndGvt only forward to gvt_init and gvt_end; nothing here calls them, so the caller
// decides when they run relative to any load.
void InitGvt() { gvt_init(); }

void EndGvt() { gvt_end(); }

namespace vyx {

namespace {

// Levels handed to VyxLogger::WriteToLogger; ERROR is also the level Guarded uses for anything
// thrown out of a method body.
constexpr int DEBUG = 1;
constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

// Number of bias slots; the bias array, ValidSlot and the free-slot searches all take their bounds
// from it, so slot numbers run from 0 to 7.
constexpr int kBiasSlots = 8;
// AUTO cut levels keep this share of the finite pixels between them: PercentileRanks turns it into
// 0.25 per cent of the ranks below the low cut and 0.25 per cent above the high one.
constexpr double kAutoCutPercentage = 99.5;
// One bin per integer value: a range wider than this would only exhaust memory.
constexpr int64_t kMaxHistogramValues = int64_t{1} << 24;
// Upper bound on the number of bins GetHistogramBinsFromImage accepts, taken from the size of the
// caller's list.
constexpr int kMaxHistogramBins = 1 << 24;
// NaN marks unknown extremes and positions outside the image; it compares unequal to everything,
// so callers must test it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;
// Multiplying by kDegree turns degrees into radians, and dividing by it turns radians back into
// degrees.
constexpr double kDegree = kPi / 180.0;

// Every log line here passes through this function; being noexcept, it can be called from
// Guarded's catch blocks without a second exception escaping.
void Log(VyxLogger* logger, int level, const std::string& text) noexcept {
  try {
    VyxLogger::WriteToLogger(logger, level, text);
  } catch (...) {
    // A logger that fails must not take the caller down with it.
  }
}

// Runs a method's body; whatever it throws is logged and the fallback returned, so nothing leaves the
// library.
template <typename Result, typename Body>
Result Guarded(VyxLogger* logger, const char* method, Result fallback, Body&& body) noexcept {
  // The body runs once and its result is returned as it is. On any exception, the method name and
  // message are logged at ERROR and the fallback is returned, so callers only ever see values such
  // as false, -1, NaN or an empty container.
  try {
    return body();
  } catch (const std::exception& error) {
    Log(logger, ERROR, std::string(method) + ": " + error.what());
  } catch (...) {
    Log(logger, ERROR, std::string(method) + ": unknown error");
  }
  return fallback;
}

template <typename Body>
void GuardedVoid(VyxLogger* logger, const char* method, Body&& body) noexcept {
  // Reuses Guarded with a dummy int result, so a void body gets the same logging; the 0 that comes
  // back is discarded.
  Guarded(logger, method, 0, [&] {
    body();
    return 0;
  });
}

// Reads the pipeline's pending error message and then resets it, so a later check does not report
// the same error again; an absent or empty message becomes a generic text.
std::string PipelineError() {
  const char* message = gvt_error_get_message();
  std::string text = message != nullptr && *message != '\0' ? message : "unknown pipeline error";
  gvt_error_reset();
  return text;
}

// These deleters let unique_ptr and shared_ptr own pipeline objects, so each header list,
// world-coordinate object and image is released on every return path, thrown exceptions included.
struct PropertyListDeleter {
  void operator()(gvt_propertylist* list) const { DeleteGvtPropertyList(list); }
};
using PropertyList = std::unique_ptr<gvt_propertylist, PropertyListDeleter>;

struct WcsDeleter {
  void operator()(gvt_wcs* wcs) const { gvt_wcs_delete(wcs); }
};
using Wcs = std::unique_ptr<gvt_wcs, WcsDeleter>;

struct ImageDeleter {
  void operator()(gvt_image* image) const { gvt_image_delete(image); }
};

/// Calls f with the image's pixels as a pointer to their own type.
template <typename F>
decltype(auto) WithPixels(gvt_image* image, F&& f) {
  // Dispatches on the runtime pixel type, so f is instantiated once for each C++ pixel type and
  // every branch must return the same type. An unknown type throws, and Guarded turns that into a
  // logged failure of the public method.
  const void* data = gvt_image_get_data(image);
  switch (gvt_image_get_type(image)) {
    case GVT_TYPE_UCHAR: return f(static_cast<const uint8_t*>(data));
    case GVT_TYPE_SHORT: return f(static_cast<const int16_t*>(data));
    case GVT_TYPE_USHORT: return f(static_cast<const uint16_t*>(data));
    case GVT_TYPE_INT: return f(static_cast<const int32_t*>(data));
    case GVT_TYPE_LONG_LONG: return f(static_cast<const int64_t*>(data));
    case GVT_TYPE_ULONG_LONG: return f(static_cast<const uint64_t*>(data));
    case GVT_TYPE_FLOAT: return f(static_cast<const float*>(data));
    case GVT_TYPE_DOUBLE: return f(static_cast<const double*>(data));
    default: throw std::runtime_error("unsupported pixel type");
  }
}

// Strips the pointer and const from what WithPixels passes, giving the pixel type itself: const
// uint16_t* gives uint16_t.
template <typename P>
using PixelOf = std::remove_cv_t<std::remove_pointer_t<P>>;

/// Integer pixel types with few enough values to hold one entry per value in a table.
template <typename T>
constexpr bool kFewValues = std::is_integral_v<T> && sizeof(T) <= 2;

/// Pixels start, start + step, ... (count of them) of an image in any of the pipeline's pixel types, as
/// doubles.
void ToDoubles(gvt_image* image, size_t start, size_t count, double* out, std::ptrdiff_t step = 1) {
  // step may be negative: Render passes -1 or -width to walk a canvas row backwards through the
  // image, so indices are formed in signed arithmetic from start. The caller must keep every index
  // start + i * step inside the image.
  WithPixels(image, [&](const auto* pixels) {
    const auto first = static_cast<std::ptrdiff_t>(start);
    for (size_t i = 0; i < count; ++i) {
      out[i] = static_cast<double>(pixels[first + static_cast<std::ptrdiff_t>(i) * step]);
    }
  });
}

// Bytes per pixel, used to advance the write pointer when units are stacked; the default of 8
// covers the 64-bit integer types and double.
size_t PixelBytes(gvt_type type) {
  switch (type) {
    case GVT_TYPE_UCHAR: return 1;
    case GVT_TYPE_SHORT:
    case GVT_TYPE_USHORT: return 2;
    case GVT_TYPE_INT:
    case GVT_TYPE_FLOAT: return 4;
    default: return 8;
  }
}

/// Calls f with every pixel of an integer image as the integer it is; false (nothing called) for an image
/// of floating-point pixels.
template <typename F>
bool ForEachInteger(gvt_image* image, size_t count, F&& f) {
  // The constexpr branch keeps the loop out of the floating-point instantiations, so f only ever
  // sees integer types and can test their signedness at compile time.
  return WithPixels(image, [&](const auto* pixels) {
    if constexpr (std::is_integral_v<PixelOf<decltype(pixels)>>) {
      for (size_t i = 0; i < count; ++i) {
        f(pixels[i]);
      }
      return true;
    } else {
      return false;
    }
  });
}

/// The least and greatest finite pixel of the first `count` of an image, in one pass over them in their
/// own type (a conversion to double keeps their order); false when there is none.
bool PixelExtremes(gvt_image* image, size_t count, double& low, double& high) {
  // For floating types, the first finite pixel seeds least and greatest, so NaN never reaches
  // std::min or std::max; integer pixels are always finite and start at index 0. Example: pixels
  // NaN, 3, -1, inf give low -1 and high 3.
  return WithPixels(image, [&](const auto* pixels) {
    using T = PixelOf<decltype(pixels)>;
    size_t i = 0;
    if constexpr (!std::is_integral_v<T>) {
      while (i < count && !std::isfinite(pixels[i])) {
        ++i;
      }
    }
    // Reached when count is 0, or when every floating-point pixel is NaN or infinite.
    if (i == count) {
      return false;
    }
    T least = pixels[i];
    T greatest = pixels[i];
    for (; i < count; ++i) {
      const T v = pixels[i];
      if constexpr (!std::is_integral_v<T>) {
        if (!std::isfinite(v)) {
          continue;
        }
      }
      least = std::min(least, v);
      greatest = std::max(greatest, v);
    }
    low = static_cast<double>(least);
    high = static_cast<double>(greatest);
    return true;
  });
}

/// How often each value occurs among the pixels of an image of 8- or 16-bit integers: one pass over them
/// gives the extremes and every rank exactly.
class ValueCounts {
public:
  /// False (nothing counted) for other pixel types.
  bool Count(gvt_image* image, size_t count) {
    // offset moves the type's least value to index 0: for int16_t it is -32768, so pixel -32768
    // lands in counts[0] and 32767 in counts[65535]. For uint8_t there are 256 counts and the
    // offset is 0.
    return WithPixels(image, [&](const auto* pixels) {
      using T = PixelOf<decltype(pixels)>;
      if constexpr (kFewValues<T>) {
        offset = std::numeric_limits<T>::min();
        counts.assign(size_t{1} << (8 * sizeof(T)), 0);
        for (size_t i = 0; i < count; ++i) {
          ++counts[static_cast<size_t>(pixels[i] - offset)];
        }
        total = count;
        return true;
      } else {
        return false;
      }
    });
  }
  uint64_t Total() const { return total; }
  /// The k-th smallest value (from 0), k below Total().
  double Kth(uint64_t k) const {
    size_t value = 0;
    while (k >= counts[value]) {
      k -= counts[value];
      ++value;
    }
    return static_cast<double>(static_cast<int64_t>(value) + offset);
  }

private:
  std::vector<uint64_t> counts;
  int64_t offset = 0;
  uint64_t total = 0;
};

// %.15G gives up to 15 significant digits. A text holding '.', 'E' or 'N' (NAN and INF both hold
// N) is left as it is, so 3 becomes 3.0 while 1E+20 and INF stay unchanged.
std::string FormatDouble(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15G", value);
  std::string out = text;
  if (out.find_first_of(".EN") == std::string::npos) {
    out += ".0";  // a real stays recognisable as one
  }
  return out;
}

/// One header card as text: "NAME    = value / comment", or "COMMENT text".
std::string CardText(const gvt_property* property) {
  const std::string name = gvt_property_get_name(property);
  // COMMENT and HISTORY cards have no '=' and no quotes: their text follows the name directly.
  if (name == "COMMENT" || name == "HISTORY") {
    return name + " " + gvt_property_get_string(property);
  }
  std::string value;
  switch (gvt_property_get_type(property)) {
    case GVT_TYPE_BOOL: value = gvt_property_get_bool(property) ? "T" : "F"; break;
    case GVT_TYPE_INT:
    case GVT_TYPE_LONG_LONG: value = std::to_string(gvt_property_get_long_long(property)); break;
    case GVT_TYPE_DOUBLE: value = FormatDouble(gvt_property_get_double(property)); break;
    // Every other property type is written as a quoted string, with each quote inside doubled, so
    // it's becomes 'it''s'.
    default: {
      value = "'";
      for (const char c : std::string(gvt_property_get_string(property))) {
        value += c;
        if (c == '\'') {
          value += '\'';
        }
      }
      value += "'";
    }
  }
  std::string card = name;
  // Names shorter than 8 characters are padded, so "= " begins in column 9; longer names are kept
  // whole and push the value right.
  if (card.size() < 8) {
    card.resize(8, ' ');
  }
  card += "= " + value;
  const char* comment = gvt_property_get_comment(property);
  if (comment != nullptr && *comment != '\0') {
    card += std::string(" / ") + comment;
  }
  return card;
}

// One card text for each property, in the header's own order.
std::vector<std::string> HeaderText(const gvt_propertylist* header) {
  std::vector<std::string> lines;
  for (gvt_size i = 0; i < gvt_propertylist_get_size(header); ++i) {
    lines.push_back(CardText(gvt_propertylist_get(header, i)));
  }
  return lines;
}

/// The number of finite values `forEach` gives (it calls its argument with each value) and the least and
/// greatest of them; false when there is none.
template <typename ForEach>
bool Extremes(const ForEach& forEach, uint64_t& count, double& low, double& high) {
  // Only finite values are counted; the first one seeds low and high, so what they held before
  // does not matter. Select's range test also drops non-finite values, so the ranks derived from
  // count match what Select can find.
  count = 0;
  forEach([&](double v) {
    if (!std::isfinite(v)) {
      return;
    }
    if (count++ == 0) {
      low = high = v;
    } else {
      low = std::min(low, v);
      high = std::max(high, v);
    }
  });
  return count > 0;
}

// Extremes without the count, for callers that only need the range.
template <typename ForEach>
bool MinMax(const ForEach& forEach, double& low, double& high) {
  uint64_t count = 0;
  return Extremes(forEach, count, low, high);
}

/// The k-th smallest (from 0) of the finite values `forEach` gives, whose least is `low` and greatest
/// `high`. Histograms of the values narrow the range that holds it until few enough values are left to
/// sort, so that no copy of all the pixels is ever made.
template <typename ForEach>
double Select(const ForEach& forEach, uint64_t k, double low, double high) {
  // Each pass reads every value once. With 4096 bins, evenly spread values shrink about 4096-fold
  // on each pass until a bin holds at most 65536 of them.
  constexpr size_t kBins = 4096;
  constexpr uint64_t kFewEnough = uint64_t{1} << 16;
  std::vector<uint64_t> counts(kBins);
  std::vector<double> least(kBins);
  std::vector<double> greatest(kBins);
  // Once low equals high, the remaining values are all equal, and low is the answer whatever k is.
  while (low < high) {
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(least.begin(), least.end(), std::numeric_limits<double>::infinity());
    std::fill(greatest.begin(), greatest.end(), -std::numeric_limits<double>::infinity());
    // The position of a value in [low, high] as a fraction, without overflow when the span exceeds the
    // largest double; bins grow with the value, so each holds a range of values of its own.
    const bool halve = std::isinf(high - low);
    // Example: low -1e308 and high 1e308 make high - low infinite, so values and bounds are halved
    // first; span becomes 1e308 and t stays between 0 and 1.
    const double base = halve ? low / 2.0 : low;
    const double span = halve ? high / 2.0 - low / 2.0 : high - low;
    auto binOf = [&](double v) {
      const double t = ((halve ? v / 2.0 : v) - base) / span;
      // t lies in [0, 1]. A value equal to high gives t 1 and bin 4096, so the min puts it into
      // the last bin.
      return std::min(kBins - 1, static_cast<size_t>(t * static_cast<double>(kBins)));
    };
    forEach([&](double v) {
      // Values outside [low, high] were ranked out on earlier passes, and k already excludes them.
      if (v >= low && v <= high) {
        const size_t bin = binOf(v);
        ++counts[bin];
        least[bin] = std::min(least[bin], v);
        greatest[bin] = std::max(greatest[bin], v);
      }
    });
    // Finds the bin that holds rank k and turns k into a rank within that bin: counts {5, 3, ...}
    // with k 6 pass bin 0 (k becomes 1) and stop at bin 1.
    size_t bin = 0;
    while (k >= counts[bin]) {
      k -= counts[bin];
      ++bin;
    }
    // The bin's own least and greatest values, not its edges, bound the next pass, so a bin
    // holding one distinct value ends the loop at the next test.
    low = least[bin];
    high = greatest[bin];
    // At most 65536 values are copied, so few has exactly counts[bin] elements and k is below
    // that. Equal values always share a bin, so no value of another bin lies in [low, high].
    if (counts[bin] <= kFewEnough) {
      std::vector<double> few;
      few.reserve(counts[bin]);
      forEach([&](double v) {
        if (v >= low && v <= high) {
          few.push_back(v);
        }
      });
      std::nth_element(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(k), few.end());
      return few[k];
    }
  }
  return low;
}

/// The ranks (from 0) of the values at the lower and upper percentile that keep `percentage` per cent of
/// `count` values between them; false for a percentage outside (0, 100].
bool PercentileRanks(uint64_t count, double percentage, uint64_t& lower, uint64_t& upper) {
  // An empty set is refused with the bad percentages, since count - 1 would wrap around for 0
  // values.
  if (!(percentage > 0.0 && percentage <= 100.0) || count == 0) {
    return false;
  }
  const double outside = (100.0 - percentage) / 200.0;
  const double last = static_cast<double>(count - 1);
  lower = static_cast<uint64_t>(std::floor(outside * last));
  upper = static_cast<uint64_t>(std::ceil((1.0 - outside) * last));
  return true;
}

/// The values at the lower and upper percentile that keep `percentage` per cent of the finite values
/// `forEach` gives between them.
template <typename ForEach>
bool PercentileCuts(const ForEach& forEach, double percentage, double& low, double& high) {
  uint64_t count = 0;
  double least = 0.0;
  double greatest = 0.0;
  uint64_t lower = 0;
  uint64_t upper = 0;
  // The percentage is tested before the counting pass, so a bad one fails without reading any
  // pixel. After that come one pass for the count and extremes, then one Select for each cut, each
  // of one or more passes.
  if (!(percentage > 0.0 && percentage <= 100.0) || !Extremes(forEach, count, least, greatest) ||
      !PercentileRanks(count, percentage, lower, upper)) {
    return false;
  }
  low = Select(forEach, lower, least, greatest);
  high = Select(forEach, upper, least, greatest);
  return true;
}

// Entry i is the grey of level i / 255, black at 0 and white at 255. It is the map used before any
// map is chosen, and the one restored when a reload drops the current map.
colorMap_t GreyMap() {
  colorMap_t map{};
  for (size_t i = 0; i < map.size(); ++i) {
    const float level = static_cast<float>(i) / 255.0F;
    map[i] = {level, level, level};
  }
  return map;
}

/// A colour-map file: 256 lines of three values from 0 to 1; blank lines and '#' lines are skipped.
bool ReadColorMap(const std::string& path, colorMap_t& map, std::string& error) {
  // map may be partly written when false is returned; LoadColorMaps keeps a map only on success.
  std::ifstream file(path);
  if (!file) {
    error = "cannot be opened";
    return false;
  }
  size_t entries = 0;
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    // Lines are counted before skipped ones are dropped, so an error names the line as it stands
    // in the file.
    ++number;
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::array<float, 3> rgb{};
    std::string rest;
    // A line must hold exactly three numbers: if reading a fourth field succeeds, as in "0.1 0.2
    // 0.3 x", the line is refused.
    if (!(fields >> rgb[0] >> rgb[1] >> rgb[2]) || (fields >> rest)) {
      error = "line " + std::to_string(number) + " does not hold three values";
      return false;
    }
    for (const float v : rgb) {
      // Written as a negated range test so that NaN, which fails every comparison, is refused too.
      if (!(v >= 0.0F && v <= 1.0F)) {
        error = "line " + std::to_string(number) + " holds a value outside 0 to 1";
        return false;
      }
    }
    // Tested before the write, so a 257th entry never indexes past the array.
    if (entries == map.size()) {
      error = "more than 256 entries";
      return false;
    }
    map[entries++] = rgb;
  }
  if (entries != map.size()) {
    error = "holds " + std::to_string(entries) + " entries instead of 256";
    return false;
  }
  return true;
}

/// An image's pixels in the type they were read in (one byte a pixel for an 8-bit image), rows from the
/// bottom; never changed once made, so the image shown and the bias slots that stored it share them.
struct Plane {
  int width = 0;
  int height = 0;
  std::shared_ptr<gvt_image> data;

  // Multiplied in size_t, so width times height cannot overflow int.
  size_t Count() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
  double At(size_t i) const {
    double value = 0.0;
    ToDoubles(data.get(), i, 1, &value);
    return value;
  }
};

/// Whether a unit's header describes an image of two or more axes (a table, also one of two axes, does not;
/// a tile-compressed image is stored as a table marked ZIMAGE).
bool IsCompressed(const gvt_propertylist* header) {
  // ZIMAGE must be present and true. The reset then clears any error a failed lookup left, so no
  // later check sees it.
  const bool compressed = gvt_propertylist_has(header, "ZIMAGE") && gvt_propertylist_get_bool(header, "ZIMAGE");
  gvt_error_reset();
  return compressed;
}

bool HoldsImage(const gvt_propertylist* header) {
  // A primary unit has no XTENSION and goes straight to the plane count.
  if (gvt_propertylist_has(header, "XTENSION")) {
    std::string kind = gvt_propertylist_get_string(header, "XTENSION");
    // Trailing blanks are trimmed, so 'IMAGE   ' matches; an all-blank value becomes empty. Any
    // other extension counts only when it is tile-compressed.
    kind.erase(kind.find_last_not_of(' ') + 1);
    if (kind != "IMAGE" && !IsCompressed(header)) {
      return false;
    }
  }
  return GetGvtImagePlanCount(header) >= 1;
}

/// Pixels of one plane of the image a unit's header describes (of the uncompressed image for a
/// tile-compressed one), or 0 when it names no positive size.
int64_t PlanePixels(const gvt_propertylist* header) {
  // A tile-compressed unit gives the sizes of its uncompressed image through the Z keywords.
  const bool compressed = IsCompressed(header);
  const long long nx = gvt_propertylist_get_long_long(header, compressed ? "ZNAXIS1" : "NAXIS1");
  const long long ny = gvt_propertylist_get_long_long(header, compressed ? "ZNAXIS2" : "NAXIS2");
  gvt_error_reset();
  if (nx < 1 || ny < 1) {
    return 0;
  }
  // The test is made by division before the product is formed: when nx exceeds MAX_IMAGE_PIXELS /
  // ny the result is MAX_IMAGE_PIXELS + 1, which callers catch with >, so nx * ny never overflows.
  return nx > MAX_IMAGE_PIXELS / ny ? MAX_IMAGE_PIXELS + 1 : nx * ny;
}

std::string TooManyPixels(const std::string& what) {
  return what + " holds more than the " + std::to_string(MAX_IMAGE_PIXELS) + " pixels an image may have";
}

/// A name handed to the C libraries names exactly what the caller gave: one with a NUL would name another.
bool UsableName(const std::string& name) { return !name.empty() && name.find('\0') == std::string::npos; }

/// Reads one plane of one unit of a file, and the unit's header when `header` is given; false with the
/// reason in `error`. Images beyond the pixel cap are refused before anything is allocated for them.
bool ReadPlane(const std::string& file_name, int position, int plane, Plane& out, std::string& error,
               PropertyList* header = nullptr) {
  // The name test comes first, before any pipeline call receives the name.
  if (!UsableName(file_name)) {
    error = "not a file name";
    return false;
  }
  if (position < 0) {
    error = file_name + " has no unit " + std::to_string(position);
    return false;
  }
  // The header is read on its own first, so the unit kind, plane index and pixel cap are all
  // checked before LoadGvtImage allocates any pixels.
  PropertyList unit(GetGvtImagePropertyList(file_name.c_str(), position));
  if (!unit) {
    error = "cannot read unit " + std::to_string(position) + " of " + file_name + ": " + PipelineError();
    return false;
  }
  // -1 for a unit without an image, so the single test planes < 1 refuses both that case and an
  // image with no planes.
  const int planes = HoldsImage(unit.get()) ? GetGvtImagePlanCount(unit.get()) : -1;
  gvt_error_reset();
  if (planes < 1) {
    error = "unit " + std::to_string(position) + " of " + file_name + " holds no image";
    return false;
  }
  if (plane < 0 || plane >= planes) {
    error = "unit " + std::to_string(position) + " of " + file_name + " has no plane " + std::to_string(plane);
    return false;
  }
  if (PlanePixels(unit.get()) > MAX_IMAGE_PIXELS) {
    error = TooManyPixels("unit " + std::to_string(position) + " of " + file_name);
    return false;
  }
  // Owned by a shared_ptr from the start, because Plane lets the image shown and the bias slots
  // share the same pixels.
  std::shared_ptr<gvt_image> image(LoadGvtImage(file_name.c_str(), plane, position), ImageDeleter{});
  if (!image) {
    error = "cannot load " + file_name + ": " + PipelineError();
    return false;
  }
  const gvt_size nx = gvt_image_get_size_x(image.get());
  const gvt_size ny = gvt_image_get_size_y(image.get());
  // The loaded image's own sizes are tested as well, ny >= 1 before it divides, so width times
  // height of the Plane stays within the cap for every later Count().
  if (nx < 1 || ny < 1 || nx > MAX_IMAGE_PIXELS / ny) {
    error = TooManyPixels("unit " + std::to_string(position) + " of " + file_name);
    return false;
  }
  // out and header are written only on success; on every false return they keep what they held.
  out.width = static_cast<int>(nx);
  out.height = static_cast<int>(ny);
  out.data = std::move(image);
  if (header != nullptr) {
    *header = std::move(unit);
  }
  return true;
}

/// The header texts of every unit of a file, the units that hold no image, and the pixels of the image
/// of each unit (0 for one without).
struct FileHeaders {
  // pixels holds one entry for each unit, primary included, indexed by unit number; invalid holds
  // the numbers of units without an image.
  std::vector<std::string> primary;
  std::vector<std::vector<std::string>> extensions;
  std::vector<int> invalid;
  std::vector<int64_t> pixels;
};

/// Reads every header of a file in one pass over it.
bool ReadHeaders(const std::string& file_name, FileHeaders& headers, std::string& error) {
  gvt_size count = 0;
  // The array holds count lists. The unique_ptr below, whose deleter captures count, releases the
  // array and every list on each return, including an exception thrown from HeaderText.
  gvt_propertylist** lists = gvt_propertylist_load_all(file_name.c_str(), &count);
  if (lists == nullptr) {
    error = PipelineError();
    return false;
  }
  const std::unique_ptr<gvt_propertylist*, std::function<void(gvt_propertylist**)>> release(
      lists, [count](gvt_propertylist** l) { gvt_propertylist_array_delete(l, count); });
  for (gvt_size unit = 0; unit < count; ++unit) {
    std::vector<std::string> lines = HeaderText(lists[unit]);
    const bool image = HoldsImage(lists[unit]);
    if (!image) {
      headers.invalid.push_back(static_cast<int>(unit));
    }
    headers.pixels.push_back(image ? PlanePixels(lists[unit]) : 0);
    // Unit 0 is the primary; later units are appended in order, so extensions[i] is unit i + 1.
    if (unit == 0) {
      headers.primary = std::move(lines);
    } else {
      headers.extensions.push_back(std::move(lines));
    }
  }
  gvt_error_reset();
  return true;
}

/// What tells one state of a file from another: a file replaced or written since has another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};

  // A failed stat leaves the defaults (size -1), so two missing files compare equal, while a
  // missing file differs from any file that is found.
  static FileIdentity Of(const std::string& file_name) {
    struct stat info {};
    FileIdentity identity;
    if (::stat(file_name.c_str(), &info) == 0) {
      identity = {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    }
    return identity;
  }
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// An inverted map reads its entries from the end, so entry 0 takes the colour of entry 255. Each
// channel is clamped to 0 to 1, rounded to 0 to 255 and shifted by 16, 8 or 0 under an opaque
// alpha byte: {1, 0.5, 0} gives 0xFFFF8000.
colorMapARGB_t ToARGB(const colorMap_t& map, bool invert) {
  colorMapARGB_t argb{};
  for (size_t i = 0; i < map.size(); ++i) {
    const auto& rgb = map[invert ? map.size() - 1 - i : i];
    uint32_t value = 0xFF000000U;
    for (int c = 0; c < 3; ++c) {
      value |= static_cast<uint32_t>(std::lround(std::clamp(rgb[c], 0.0F, 1.0F) * 255.0F)) << (16 - 8 * c);
    }
    argb[i] = value;
  }
  return argb;
}

// The part after the last '/': "a/b/bias.fits" gives "bias.fits", and a path without '/' comes
// back whole.
std::string FileComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Angular separation of two points on the sphere, degrees.
double Separation(double alpha1, double delta1, double alpha2, double delta2) {
  // Haversine form, which keeps precision for small separations; the min keeps asin defined when
  // rounding lifts sqrt(h) slightly above 1.
  const double sd = std::sin((delta2 - delta1) * kDegree / 2.0);
  const double sa = std::sin((alpha2 - alpha1) * kDegree / 2.0);
  const double h = sd * sd + std::cos(delta1 * kDegree) * std::cos(delta2 * kDegree) * sa * sa;
  return 2.0 * std::asin(std::min(1.0, std::sqrt(h))) / kDegree;
}

// Brings an angle into (-180, 180]. fmod keeps the sign, so 350 gives -10, -190 gives 170 and -180
// gives 180.
double WrapDegrees(double angle) {
  angle = std::fmod(angle, 360.0);
  if (angle > 180.0) {
    angle -= 360.0;
  } else if (angle <= -180.0) {
    angle += 360.0;
  }
  return angle;
}

/// Moments of the pixels above the background in a box: the basis of the Gaussian and object measures.
struct Moments {
  // background is the median of the box border; volume and peak measure only the pixels above it.
  // cx and cy are the weighted centroid in 1-based image coordinates, and sxx, syy and sxy are the
  // weighted second central moments.
  double background = 0.0;
  double volume = 0.0;
  double peak = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
};

}  // namespace

// Held by ImageHandling through a unique_ptr. ClearImage resets everything a load replaces, while
// cut settings, scaling, colour maps, orientation, bias slots and the stream survive every load.
struct ImageHandling::State {
  // The file and unit shown.
  std::string fileName;
  // Unit index in the file and plane index within it, both from 0; LoadFilePlane sets them, and
  // set_CurrentPlane reloads the file with the same unit.
  int position = 0;
  int plane = 0;
  int numberAxis = 0;
  int numberPlanes = 0;
  int bitsPerPixel = 0;
  std::vector<std::string> primaryHeader;
  // The headers of the other units, read from the file when first asked for: a file may have thousands
  // of units, and showing one of them should not wait for the rest.
  bool headersRead = true;
  FileIdentity identity;  // of the file as loaded
  int numberExtensions = 0;
  std::vector<int> invalidHdus;
  std::vector<std::vector<std::string>> extensionHeaders;
  std::string equinox;
  std::string timestamp;
  Wcs wcs;

  // The image as loaded; shown less the bias image while that applies.
  Plane raw;
  // NaN while unknown: before any image, with retrieveStats off, or when no pixel is finite.
  double pixelMin = kNaN;
  double pixelMax = kNaN;
  bool retrieveStats = true;

  CutLevelType cutType = AUTO;
  // Bounds of the colour range used by Render; AUTO and MINMAX recompute them on load, while
  // USERDEFINED levels stay until they are set again.
  double cutMin = 0.0;
  double cutMax = 0.0;
  ColorScalingType scaling = LINEAR_SCALE;

  std::map<std::string, colorMap_t> colorMaps;
  colorMap_t actualMap = GreyMap();
  std::string actualMapName = "grey";
  std::string lastSelectedMapName;
  bool invertMap = false;
  std::vector<uint32_t> rendered;  // four bytes a pixel: the only copy of the image in another form

  bool flipX = false;
  bool flipY = false;
  bool rotate = false;

  // Owned here; set_logger passes the logger on to both when they exist.
  std::unique_ptr<ConfigurationMaps> configurationMaps;
  std::string actualConfigurationMapName;
  std::unique_ptr<InformationMaps> informationMaps;

  struct BiasSlot {
    bool used = false;
    std::string name;
    Plane image;
  };
  std::array<BiasSlot, kBiasSlots> bias;
  // -1 while no slot is selected; a valid slot number alone does not subtract anything,
  // biasEnabled must be set too.
  int selectedBias = -1;
  bool biasEnabled = false;

  // Non-empty while attached; get_AttachedToStream tests only that.
  std::string stream;
  bool lastSegment = false;

  bool HasImage() const { return raw.width > 0 && raw.height > 0 && raw.data; }

  /// Reads the headers of the file's other units the first time they are asked for; a file that has
  /// changed since it was loaded is not read (its headers would not be those of the image shown).
  void EnsureHeaders(VyxLogger* logger) {
    // headersRead is set before the checks, so a changed file or a failed read is reported once
    // and never retried. The counts then keep ClearImage's 0 and empty lists.
    if (headersRead) {
      return;
    }
    headersRead = true;
    if (!(FileIdentity::Of(fileName) == identity)) {
      Log(logger, WARN, fileName + " has changed since it was loaded; the headers of its units are not read");
      return;
    }
    FileHeaders headers;
    std::string error;
    if (!ReadHeaders(fileName, headers, error)) {
      Log(logger, ERROR, "Cannot read the headers of " + fileName + ": " + error);
      return;
    }
    numberExtensions = static_cast<int>(headers.extensions.size());
    invalidHdus = std::move(headers.invalid);
    extensionHeaders = std::move(headers.extensions);
  }
  // A rotation swaps the canvas sides: a 4 x 3 image gives a canvas 3 wide and 4 high.
  int CanvasWidth() const { return rotate ? raw.height : raw.width; }
  int CanvasHeight() const { return rotate ? raw.width : raw.height; }

  /// Index of the pixel nearest to image coordinates, or -1 outside the image.
  long Index(double x_image, double y_image) const {
    // Image coordinates are 1-based, with pixel centres on whole numbers, so x from 0.5 up to just
    // below width + 0.5 rounds into the image. Indices are row-major from the bottom row: (1, 2)
    // in a 10-wide image gives 10.
    if (!std::isfinite(x_image) || !std::isfinite(y_image)) {
      return -1;
    }
    const double ix = std::round(x_image);
    const double iy = std::round(y_image);
    if (ix < 1.0 || iy < 1.0 || ix > raw.width || iy > raw.height) {
      return -1;
    }
    return (static_cast<long>(iy) - 1) * raw.width + (static_cast<long>(ix) - 1);
  }

  // Canvas coordinates are 0-based with row 0 at the top, the reverse of image rows. Flips apply
  // in image space first, then the rotation. Example: a 4 x 3 image rotated, without flips, maps
  // image (1, 1) to column 0, row 2, and so to canvas (2, 3).
  void ImageToCanvas(double x_image, double y_image, double& x_canvas, double& y_canvas) const {
    double u = x_image - 1.0;
    double v = y_image - 1.0;
    if (flipX) {
      u = (raw.width - 1) - u;
    }
    if (flipY) {
      v = (raw.height - 1) - v;
    }
    const double column = u;
    const double row = (raw.height - 1) - v;
    if (rotate) {
      x_canvas = row;
      y_canvas = (raw.width - 1) - column;
    } else {
      x_canvas = column;
      y_canvas = row;
    }
  }

  // The exact inverse of ImageToCanvas, undoing its steps in reverse order: canvas (2, 3) of that
  // example gives back image (1, 1).
  void CanvasToImage(double x_canvas, double y_canvas, double& x_image, double& y_image) const {
    const double column = rotate ? (raw.width - 1) - y_canvas : x_canvas;
    const double row = rotate ? x_canvas : y_canvas;
    double u = column;
    double v = (raw.height - 1) - row;
    if (flipX) {
      u = (raw.width - 1) - u;
    }
    if (flipY) {
      v = (raw.height - 1) - v;
    }
    x_image = u + 1.0;
    y_image = v + 1.0;
  }

  /// Whether the selected bias image is subtracted from the image shown.
  bool BiasApplied() const {
    // A bias of another size is never subtracted; UpdatePixels warns of that case. Every statistic
    // asks this, so selecting, enabling or clearing a slot changes them all at once, while the
    // rendered buffer follows only at the next Render.
    return biasEnabled && selectedBias >= 0 && bias[selectedBias].used && bias[selectedBias].image.data &&
           bias[selectedBias].image.width == raw.width && bias[selectedBias].image.height == raw.height;
  }

  /// Pixel i of the image shown.
  double Shown(size_t i) const {
    // Two conversions, each with its own type dispatch; fine for single pixels, but whole-image
    // passes use ForEachShown.
    double value = raw.At(i);
    if (BiasApplied()) {
      value -= bias[selectedBias].image.At(i);
    }
    return value;
  }

  /// Calls f with every pixel of the image shown, converted a block at a time.
  template <typename F>
  void ForEachShown(F&& f) const {
    // With no image, f is never called, and callers such as Extremes then report nothing found.
    if (!HasImage()) {
      return;
    }
    // Pixels are converted 4096 at a time into local arrays, so the per-pixel cost is one call of
    // f rather than a type dispatch; f sees pixels in index order, bottom row first.
    constexpr size_t kBlock = 4096;
    std::array<double, kBlock> values{};
    std::array<double, kBlock> offsets{};
    const bool applied = BiasApplied();
    const size_t count = raw.Count();
    for (size_t start = 0; start < count; start += kBlock) {
      const size_t n = std::min(kBlock, count - start);
      ToDoubles(raw.data.get(), start, n, values.data());
      if (applied) {
        ToDoubles(bias[selectedBias].image.data.get(), start, n, offsets.data());
        for (size_t i = 0; i < n; ++i) {
          values[i] -= offsets[i];
        }
      }
      for (size_t i = 0; i < n; ++i) {
        f(values[i]);
      }
    }
  }

  // Wraps ForEachShown as the forEach argument that Extremes, Select and PercentileCuts take. It
  // captures this, so it must not outlive the State.
  auto AllShown() const {
    return [this](auto&& f) { ForEachShown(f); };
  }

  /// The pixels shown in a region given by two corners in image coordinates, clipped to the image.
  auto RegionShown(double x1, double y1, double x2, double y2) const {
    // Captured by value, so Select can run the same region pass several times. Corners may come in
    // either order and are rounded and clipped: x1 12.6 and x2 -3 give columns 1 to 13. A region
    // wholly outside yields nothing, since left then lies past right.
    return [=, this](auto&& f) {
      if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) {
        return;
      }
      const double left = std::max(1.0, std::round(std::min(x1, x2)));
      const double right = std::min(static_cast<double>(raw.width), std::round(std::max(x1, x2)));
      const double bottom = std::max(1.0, std::round(std::min(y1, y2)));
      const double top = std::min(static_cast<double>(raw.height), std::round(std::max(y1, y2)));
      for (double y = bottom; y <= top; y += 1.0) {
        for (double x = left; x <= right; x += 1.0) {
          // The clipped bounds keep x and y inside the image, so Index never returns -1 here.
          f(Shown(static_cast<size_t>(Index(x, y))));
        }
      }
    };
  }

  /// The extremes of the image shown, after a change of the image or of its bias.
  void UpdatePixels(VyxLogger* logger) {
    // The warning appears only when a bias is enabled and selected but its size differs from the
    // image's.
    if (biasEnabled && selectedBias >= 0 && bias[selectedBias].used && HasImage() && !BiasApplied()) {
      Log(logger, WARN,
          "Bias image of slot " + std::to_string(selectedBias) + " does not match the image size; not applied");
    }
    pixelMin = pixelMax = kNaN;
    // With retrieveStats off, the extremes stay NaN until set_RetrieveStatsFlag turns it on.
    if (retrieveStats) {
      AllExtremes(pixelMin, pixelMax);
    }
  }

  /// The extremes of the image shown; in the pixels' own type while no bias applies.
  bool AllExtremes(double& low, double& high) const {
    // Without a bias, the extremes come from one pass in the pixels' own type; with one, every
    // pixel is converted and has the bias subtracted first.
    if (HasImage() && !BiasApplied()) {
      return PixelExtremes(raw.data.get(), raw.Count(), low, high);
    }
    return MinMax(AllShown(), low, high);
  }

  /// The percentile cuts of the image shown; from the counts of its values when it holds 8- or 16-bit
  /// integers and no bias applies (the same values, found in one pass).
  bool AllPercentileCuts(double percentage, double& low, double& high) const {
    ValueCounts counts;
    // For 8- and 16-bit integer images, Kth gives the same ranks Select would find, from up to
    // 65536 counts filled in one pass instead of several histogram passes.
    if (HasImage() && !BiasApplied() && counts.Count(raw.data.get(), raw.Count())) {
      uint64_t lower = 0;
      uint64_t upper = 0;
      if (!PercentileRanks(counts.Total(), percentage, lower, upper)) {
        return false;
      }
      low = counts.Kth(lower);
      high = counts.Kth(upper);
      return true;
    }
    return PercentileCuts(AllShown(), percentage, low, high);
  }

  /// Sets cut levels of a type found (or not) from some pixels. False (logged when there is a logger) when
  /// there were no finite pixels; the levels then stay.
  bool SetCuts(VyxLogger* logger, CutLevelType type, bool found, double low, double high) {
    // On failure cutType is kept as well, so an AUTO request over an empty region leaves a
    // USERDEFINED setting in place.
    if (!found) {
      Log(logger, WARN, "No pixels to set cut levels from");
      return false;
    }
    cutType = type;
    cutMin = low;
    cutMax = high;
    return true;
  }

  /// Cut levels of a type from some pixels: a percentile range for AUTO, the extremes for MINMAX.
  template <typename ForEach>
  bool CutsFrom(VyxLogger* logger, CutLevelType type, const ForEach& values) {
    double low = 0.0;
    double high = 0.0;
    // AUTO keeps kAutoCutPercentage of the values, and any other type takes the full range.
    const bool found = type == AUTO ? PercentileCuts(values, kAutoCutPercentage, low, high) : MinMax(values, low, high);
    return SetCuts(logger, type, found, low, high);
  }

  /// The same for the whole image.
  bool CutsFromAll(VyxLogger* logger, CutLevelType type) {
    double low = 0.0;
    double high = 0.0;
    // Uses the typed fast paths of AllPercentileCuts and AllExtremes, which CutsFrom cannot use
    // for a region.
    const bool found = type == AUTO ? AllPercentileCuts(kAutoCutPercentage, low, high) : AllExtremes(low, high);
    return SetCuts(logger, type, found, low, high);
  }

  /// Cut levels of the current type for the whole image (user-defined ones stay).
  void UpdateCutLevels() {
    // The result is ignored: without finite pixels, the previous levels stay.
    if (cutType != USERDEFINED && HasImage()) {
      CutsFromAll(nullptr, cutType);
    }
  }

  /// The colour of a value shown under the cut levels, scaling and colour map.
  struct Colouring {
    colorMapARGB_t argb;
    double cutMin;
    double span;
    ColorScalingType scaling;

    // The value becomes a fraction t of the cut range, clamped to 0 to 1, shaped by the scaling
    // and mapped to one of 256 entries. Example: cuts 100 to 200 and value 150 give t 0.5 and
    // entry lround(127.5) = 128 when linear; LOG_SCALE lifts 0.5 to about 0.90. With a zero or
    // negative span, values above cutMin get the top entry and all others entry 0; non-finite
    // values always get entry 0.
    uint32_t operator()(double value) const {
      double t = 0.0;
      if (std::isfinite(value)) {
        t = span > 0.0 ? std::clamp((value - cutMin) / span, 0.0, 1.0) : (value > cutMin ? 1.0 : 0.0);
        if (scaling == LOG_SCALE) {
          t = std::log10(1.0 + 1000.0 * t) / 3.0004340774793188;  // log10(1001)
        } else if (scaling == SQRT_SCALE) {
          t = std::sqrt(t);
        }
      }
      return argb[static_cast<size_t>(std::lround(t * 255.0))];
    }
  };

  /// The image pixel of the first canvas pixel of canvas row yc and the index step to the next canvas
  /// pixel of that row (CanvasToImage in whole pixels).
  void CanvasRow(int yc, std::ptrdiff_t& start, std::ptrdiff_t& step) const {
    // Inverts CanvasToImage for whole pixels. Without rotation, canvas row yc is image row height
    // - 1 - yc (yc itself under flipY), walked right to left under flipX. With rotation, it is
    // image column width - 1 - yc (yc under flipX), walked down from the top row in steps of
    // -width, or up under flipY. Example: a 4 x 3 image rotated, yc 3: u 0, start 8, step -4,
    // visiting pixels 8, 4 and 0.
    const std::ptrdiff_t width = raw.width;
    const std::ptrdiff_t height = raw.height;
    if (rotate) {
      const std::ptrdiff_t u = flipX ? yc : width - 1 - yc;
      start = (flipY ? 0 : height - 1) * width + u;
      step = flipY ? width : -width;
    } else {
      const std::ptrdiff_t v = flipY ? yc : height - 1 - yc;
      start = v * width + (flipX ? width - 1 : 0);
      step = flipX ? -1 : 1;
    }
  }

  void Render() {
    // Cut levels, scaling, map and orientation are all read now, so a later change to any of them
    // shows only after the next Render.
    const int width = CanvasWidth();
    const int height = CanvasHeight();
    // Resized to the canvas, which changes shape when the rotation is toggled; pointers from
    // get_ImageData may not survive this.
    rendered.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    const Colouring colour{ToARGB(actualMap, invertMap), cutMin, cutMax - cutMin, scaling};
    const bool applied = BiasApplied();
    WithPixels(raw.data.get(), [&](const auto* pixels) {
      using T = PixelOf<decltype(pixels)>;
      // 8- and 16-bit pixels without a bias colour every value of their type once: a 1000 x 1000
      // 16-bit image then needs 65536 colourings instead of a million.
      if constexpr (kFewValues<T>) {
        if (!applied) {
          // Every value the type can hold coloured once, then looked up.
          constexpr int64_t least = std::numeric_limits<T>::min();
          std::vector<uint32_t> table(size_t{1} << (8 * sizeof(T)));
          for (size_t i = 0; i < table.size(); ++i) {
            table[i] = colour(static_cast<double>(static_cast<int64_t>(i) + least));
          }
          for (int yc = 0; yc < height; ++yc) {
            std::ptrdiff_t start = 0;
            std::ptrdiff_t step = 0;
            CanvasRow(yc, start, step);
            uint32_t* out = rendered.data() + static_cast<size_t>(yc) * static_cast<size_t>(width);
            for (int xc = 0; xc < width; ++xc) {
              out[xc] = table[static_cast<size_t>(pixels[start + xc * step] - least)];
            }
          }
          return;
        }
      }
      // Other types, or any image with a bias, convert one canvas row at a time and colour each
      // pixel.
      std::vector<double> values(static_cast<size_t>(width));
      std::vector<double> offsets(applied ? static_cast<size_t>(width) : 0);
      for (int yc = 0; yc < height; ++yc) {
        std::ptrdiff_t start = 0;
        std::ptrdiff_t step = 0;
        CanvasRow(yc, start, step);
        for (int xc = 0; xc < width; ++xc) {
          values[static_cast<size_t>(xc)] = static_cast<double>(pixels[start + xc * step]);
        }
        if (applied) {
          // The bias plane has the image's size, so the same start and step walk it pixel for
          // pixel alongside values.
          ToDoubles(bias[selectedBias].image.data.get(), static_cast<size_t>(start), values.size(), offsets.data(),
                    step);
          for (size_t i = 0; i < values.size(); ++i) {
            values[i] -= offsets[i];
          }
        }
        uint32_t* out = rendered.data() + static_cast<size_t>(yc) * static_cast<size_t>(width);
        for (int xc = 0; xc < width; ++xc) {
          out[xc] = colour(values[static_cast<size_t>(xc)]);
        }
      }
    });
  }

  // Resets everything tied to the image shown. Bias slots hold their own shared pixels, so a slot
  // stored from this image still has them after raw is reset.
  void ClearImage() {
    fileName.clear();
    position = plane = numberExtensions = numberAxis = numberPlanes = bitsPerPixel = 0;
    headersRead = true;
    identity = FileIdentity{};
    invalidHdus.clear();
    primaryHeader.clear();
    extensionHeaders.clear();
    equinox.clear();
    timestamp.clear();
    wcs.reset();
    raw = Plane{};
    rendered.clear();
    pixelMin = pixelMax = kNaN;
  }

  /// Pixel to world through the image's world coordinates (a cube's third axis at the plane shown).
  bool PixelToWorld(double x_image, double y_image, double& alpha, double& delta) const {
    if (!wcs) {
      return false;
    }
    // Pixel axes not given are 1, and a cube's third axis takes the plane counted from 1: plane 2
    // gives 3. Fewer than two axes, a failed transform or a non-finite result gives false.
    const int axes = gvt_wcs_get_axes(wcs.get());
    std::vector<double> pixel(static_cast<size_t>(axes), 1.0);
    std::vector<double> world(static_cast<size_t>(axes), 0.0);
    pixel[0] = x_image;
    if (axes > 1) {
      pixel[1] = y_image;
    }
    if (axes > 2) {
      pixel[2] = plane + 1.0;
    }
    if (axes < 2 || gvt_wcs_pixel_to_world(wcs.get(), 1, pixel.data(), world.data()) != GVT_ERROR_NONE) {
      gvt_error_reset();
      return false;
    }
    alpha = world[0];
    delta = world[1];
    return std::isfinite(alpha) && std::isfinite(delta);
  }

  bool WorldToPixel(double alpha, double delta, double& x_image, double& y_image) const {
    if (!wcs) {
      return false;
    }
    const int axes = gvt_wcs_get_axes(wcs.get());
    if (axes < 2) {
      return false;
    }
    std::vector<double> world(static_cast<size_t>(axes), 0.0);
    std::vector<double> pixel(static_cast<size_t>(axes), 1.0);
    // With three or more axes, a forward transform at pixel (1, 1, plane + 1) fills the further
    // world axes; alpha and delta then overwrite the first two, so the inverse works at the plane
    // shown.
    if (axes > 2) {
      // The further world axes at the plane shown.
      pixel[2] = plane + 1.0;
      if (gvt_wcs_pixel_to_world(wcs.get(), 1, pixel.data(), world.data()) != GVT_ERROR_NONE) {
        gvt_error_reset();
        return false;
      }
    }
    world[0] = alpha;
    world[1] = delta;
    if (gvt_wcs_world_to_pixel(wcs.get(), 1, world.data(), pixel.data()) != GVT_ERROR_NONE) {
      gvt_error_reset();
      return false;
    }
    x_image = pixel[0];
    y_image = pixel[1];
    return std::isfinite(x_image) && std::isfinite(y_image);
  }

  bool ComputeMoments(double x_image, double y_image, int size, Moments& m) const {
    // Size below 3 or a position outside the image gives false before any pixel is read.
    if (!HasImage() || size < 3 || Index(x_image, y_image) < 0) {
      return false;
    }
    // The box runs from the rounded position minus half to plus half, so it is 2 * half + 1 pixels
    // wide: sizes 4 and 5 both give 5. It is clipped to the image and must keep at least 3 x 3
    // pixels.
    const long half = size / 2;
    const long x0 = std::max(1L, std::lround(x_image) - half);
    const long x1 = std::min(static_cast<long>(raw.width), std::lround(x_image) + half);
    const long y0 = std::max(1L, std::lround(y_image) - half);
    const long y1 = std::min(static_cast<long>(raw.height), std::lround(y_image) + half);
    if (x1 - x0 < 2 || y1 - y0 < 2) {
      return false;
    }
    auto at = [this](long x, long y) { return Shown(static_cast<size_t>((y - 1) * raw.width + (x - 1))); };
    std::vector<double> border;
    // Top and bottom rows in full, then the side columns without their corners, so each border
    // pixel is taken once.
    for (long x = x0; x <= x1; ++x) {
      border.push_back(at(x, y0));
      border.push_back(at(x, y1));
    }
    for (long y = y0 + 1; y < y1; ++y) {
      border.push_back(at(x0, y));
      border.push_back(at(x1, y));
    }
    border.erase(std::remove_if(border.begin(), border.end(), [](double v) { return !std::isfinite(v); }),
                 border.end());
    if (border.empty()) {
      return false;
    }
    // Median of the finite border pixels, the upper one of the two middle values for an even
    // count, taken as the background.
    std::nth_element(border.begin(), border.begin() + static_cast<std::ptrdiff_t>(border.size() / 2), border.end());
    m = Moments{};
    m.background = border[border.size() / 2];
    double sx = 0.0;
    double sy = 0.0;
    for (long y = y0; y <= y1; ++y) {
      for (long x = x0; x <= x1; ++x) {
        const double v = at(x, y) - m.background;
        // Only pixels above the background contribute, so the centroid and widths describe the
        // bright part of the box.
        if (std::isfinite(v) && v > 0.0) {
          m.volume += v;
          sx += v * static_cast<double>(x);
          sy += v * static_cast<double>(y);
          m.peak = std::max(m.peak, v);
        }
      }
    }
    // False when nothing in the box lies above the background.
    if (!(m.volume > 0.0)) {
      return false;
    }
    m.cx = sx / m.volume;
    m.cy = sy / m.volume;
    for (long y = y0; y <= y1; ++y) {
      for (long x = x0; x <= x1; ++x) {
        const double v = at(x, y) - m.background;
        if (std::isfinite(v) && v > 0.0) {
          const double dx = static_cast<double>(x) - m.cx;
          const double dy = static_cast<double>(y) - m.cy;
          m.sxx += v * dx * dx;
          m.syy += v * dy * dy;
          m.sxy += v * dx * dy;
        }
      }
    }
    m.sxx /= m.volume;
    m.syy /= m.volume;
    m.sxy /= m.volume;
    // A single bright pixel gives sxx or syy of 0 and is refused, as are objects one pixel wide in
    // either direction.
    return m.sxx > 0.0 && m.syy > 0.0;
  }
};

// State starts with a grey map, AUTO cuts, linear scaling, no image and no bias slot selected.
ImageHandling::ImageHandling() : state(std::make_unique<State>()) {}

ImageHandling::~ImageHandling() = default;

void ImageHandling::set_logger(VyxLogger* in_logger) {
  // Maps loaded earlier get the new logger here; LoadConfigurationMaps and LoadInformationMaps
  // pass it to maps loaded later.
  logger = in_logger;
  if (state->configurationMaps) {
    state->configurationMaps->set_logger(in_logger);
  }
  if (state->informationMaps) {
    state->informationMaps->set_logger(in_logger);
  }
}

// ---- Files ---------------------------------------------------------------------------------------------

bool ImageHandling::LoadFile(std::string file_name, int position) { return LoadFilePlane(file_name, position, 0); }

bool ImageHandling::LoadFilePlane(std::string file_name, int position, int plane) {
  // Everything is read and checked before ClearImage, so a failed load leaves the image shown, its
  // headers and its world coordinates untouched.
  return Guarded(logger, "LoadFilePlane", false, [&] {
    // Taken before anything is read: a file written while it is read then counts as changed.
    const FileIdentity identity = FileIdentity::Of(file_name);
    Plane image;
    PropertyList shown;
    std::string error;
    if (!ReadPlane(file_name, position, plane, image, error, &shown)) {
      Log(logger, ERROR, "Cannot load image: " + error);
      return false;
    }
    // Only a unit other than 0 needs the primary header read separately; for unit 0 it is the
    // header already read.
    const PropertyList primary(position == 0 ? nullptr : GetGvtImagePropertyList(file_name.c_str(), 0));
    if (position != 0 && !primary) {
      Log(logger, ERROR, "Cannot load image: the primary header of " + file_name + " cannot be read: " +
                             PipelineError());
      return false;
    }
    State& s = *state;
    s.ClearImage();
    s.fileName = file_name;
    s.position = position;
    s.plane = plane;
    s.numberAxis = gvt_propertylist_get_int(shown.get(), "NAXIS");
    s.numberPlanes = GetGvtImagePlanCount(shown.get());
    s.bitsPerPixel = GetGvtImageBitPix(shown.get());
    s.primaryHeader = HeaderText(position == 0 ? shown.get() : primary.get());
    s.identity = identity;
    // The headers of the other units are left to EnsureHeaders, and identity lets it refuse a file
    // that has changed since.
    s.headersRead = false;
    if (gvt_propertylist_has(shown.get(), "EQUINOX")) {
      const gvt_property* equinox = gvt_propertylist_get_property(shown.get(), "EQUINOX");
      // EQUINOX may be written as a string or as a number; a number is formatted through
      // FormatDouble, so 2000 becomes 2000.0.
      s.equinox = gvt_property_get_type(equinox) == GVT_TYPE_STRING ? gvt_property_get_string(equinox)
                                                                       : FormatDouble(gvt_property_get_double(equinox));
    }
    if (gvt_propertylist_has(shown.get(), "DATE-OBS")) {
      s.timestamp = gvt_propertylist_get_string(shown.get(), "DATE-OBS");
    }
    // A unit without world coordinates is no error, only a DEBUG line; the world-coordinate
    // methods then return false or NaN.
    s.wcs.reset(GetGvtWcs(shown.get()));
    if (!s.wcs) {
      Log(logger, DEBUG, "No world coordinates in unit " + std::to_string(position) + ": " + PipelineError());
    }
    gvt_error_reset();
    // Render comes last, so the first frame already uses cut levels found from this image
    // (user-defined levels are kept).
    s.raw = std::move(image);
    s.UpdatePixels(logger);
    s.UpdateCutLevels();
    s.Render();
    Log(logger, INFO,
        "Loaded " + file_name + " unit " + std::to_string(position) + " plane " + std::to_string(plane) + " (" +
            std::to_string(s.raw.width) + " x " + std::to_string(s.raw.height) + ")");
    return true;
  });
}

bool ImageHandling::LoadImageExtensionsAsOne(std::string file_name) {
  // Stacks the first plane of every image unit in unit order, the first at the bottom rows, into
  // one image of the shared width.
  return Guarded(logger, "LoadImageExtensionsAsOne", false, [&] {
    if (!UsableName(file_name)) {
      Log(logger, ERROR, "Cannot load image: not a file name");
      return false;
    }
    FileHeaders headers;
    std::string error;
    if (!ReadHeaders(file_name, headers, error)) {
      Log(logger, ERROR, "Cannot read " + file_name + ": " + error);
      return false;
    }
    // The stacked image obeys the pixel cap as one: refused from the headers, before any unit is read.
    int64_t total = 0;
    for (const int64_t pixels : headers.pixels) {
      // Each unit's count is capped at MAX_IMAGE_PIXELS + 1 before it is added, so the total
      // cannot overflow, and the loop stops as soon as it passes the cap.
      total += std::min(pixels, MAX_IMAGE_PIXELS + 1);
      if (total > MAX_IMAGE_PIXELS) {
        Log(logger, ERROR, "Cannot join the images of " + file_name + ": " + TooManyPixels("the stack of its units"));
        return false;
      }
    }
    std::vector<Plane> parts;
    int width = 0;
    int height = 0;
    for (size_t unit = 0; unit < headers.pixels.size(); ++unit) {
      // Units without an image have 0 pixels and are skipped rather than treated as failures.
      if (headers.pixels[unit] == 0) {
        continue;
      }
      Plane part;
      if (!ReadPlane(file_name, static_cast<int>(unit), 0, part, error)) {
        Log(logger, ERROR, "Cannot load image: " + error);
        return false;
      }
      // Every unit must have the width of the first one read; heights add up.
      if (width != 0 && part.width != width) {
        Log(logger, ERROR, "Cannot join the images of " + file_name + ": unit " + std::to_string(unit) + " is " +
                               std::to_string(part.width) + " pixels wide, the ones before " + std::to_string(width));
        return false;
      }
      // Repeats the header test with the sizes actually loaded.
      if (static_cast<int64_t>(height + part.height) * part.width > MAX_IMAGE_PIXELS) {
        Log(logger, ERROR, "Cannot join the images of " + file_name + ": " + TooManyPixels("the stack of its units"));
        return false;
      }
      width = part.width;
      height += part.height;
      parts.push_back(std::move(part));
    }
    if (parts.empty()) {
      Log(logger, ERROR, "Cannot load image: " + file_name + " holds no image");
      return false;
    }
    // One pixel type for all: the units' own when they share it, else doubles.
    gvt_type type = gvt_image_get_type(parts.front().data.get());
    for (const Plane& part : parts) {
      if (gvt_image_get_type(part.data.get()) != type) {
        type = GVT_TYPE_DOUBLE;
      }
    }
    Plane combined;
    combined.data.reset(gvt_image_new(width, height, type), ImageDeleter{});
    if (!combined.data) {
      Log(logger, ERROR, "Cannot join the images of " + file_name + ": " + PipelineError());
      return false;
    }
    combined.width = width;
    combined.height = height;
    auto* target = static_cast<unsigned char*>(gvt_image_get_data(combined.data.get()));
    const size_t pixelBytes = PixelBytes(type);
    for (Plane& part : parts) {
      if (gvt_image_get_type(part.data.get()) == type) {
        // A part of the joined type is copied byte for byte; any other part is converted to
        // double, the joined type, so each part advances target by its pixel count times 8 bytes
        // either way.
        std::memcpy(target, gvt_image_get_data(part.data.get()), part.Count() * pixelBytes);
      } else {
        ToDoubles(part.data.get(), 0, part.Count(), reinterpret_cast<double*>(target));
      }
      target += part.Count() * pixelBytes;
      part = Plane{};  // what is joined need not stay twice
    }
    State& s = *state;
    s.ClearImage();
    s.fileName = file_name;
    s.numberExtensions = static_cast<int>(headers.extensions.size());
    s.numberAxis = 2;
    s.numberPlanes = 1;
    // BITPIX from the primary header, which need not match the joined pixel type; 0 when it cannot
    // be read.
    const PropertyList first(GetGvtImagePropertyList(file_name.c_str(), 0));
    s.bitsPerPixel = first ? GetGvtImageBitPix(first.get()) : 0;
    gvt_error_reset();
    s.invalidHdus = std::move(headers.invalid);
    s.primaryHeader = std::move(headers.primary);
    s.extensionHeaders = std::move(headers.extensions);
    s.raw = std::move(combined);
    s.UpdatePixels(logger);
    s.UpdateCutLevels();
    s.Render();
    Log(logger, INFO, "Loaded the images of " + file_name + " as one (" + std::to_string(s.raw.width) + " x " +
                          std::to_string(s.raw.height) + ")");
    return true;
  });
}

// ---- Pixels from memory ----------------------------------------------------------------------------------

namespace {

/// The pipeline's pixel type that holds every value of T: its own, or 64-bit integers for unsigned 32-bit.
template <typename T>
constexpr gvt_type kHeldAs = std::is_same_v<T, uint8_t>    ? GVT_TYPE_UCHAR
                             : std::is_same_v<T, int16_t>  ? GVT_TYPE_SHORT
                             : std::is_same_v<T, uint16_t> ? GVT_TYPE_USHORT
                             : std::is_same_v<T, int32_t>  ? GVT_TYPE_INT
                             : std::is_same_v<T, uint32_t> ? GVT_TYPE_LONG_LONG
                             : std::is_same_v<T, float>    ? GVT_TYPE_FLOAT
                                                           : GVT_TYPE_DOUBLE;

}  // namespace

// Shared body of the seven LoadPixels overloads, one for each element type.
struct PixelLoader {
  template <typename T>
  static bool Load(ImageHandling& handling, const T* pixels, int nx, int ny) {
    VyxLogger* logger = handling.logger;
    return Guarded(logger, "LoadPixels", false, [&] {
      // ny >= 1 is tested before the division, so it is defined, and passing it means nx * ny lies
      // within the cap.
      if (pixels == nullptr || nx < 1 || ny < 1 || nx > MAX_IMAGE_PIXELS / ny) {
        Log(logger, ERROR, "Cannot show pixels from memory: " + std::to_string(nx) + " x " + std::to_string(ny) +
                               (pixels == nullptr ? " pixels without a buffer" : " pixels"));
        return false;
      }
      ImageHandling::State& s = *handling.state;
      Plane image;
      // The image shown, when nothing else (a bias slot) holds it and it has this size and type, takes the
      // pixels in place: a fresh buffer costs a page fault every few kilobytes, on each sample of a stream.
      if (s.raw.data && s.raw.data.use_count() == 1 && s.raw.width == nx && s.raw.height == ny &&
          gvt_image_get_type(s.raw.data.get()) == kHeldAs<T>) {
        image = std::move(s.raw);
      } else {
        image.data.reset(gvt_image_new(nx, ny, kHeldAs<T>), ImageDeleter{});
        if (!image.data) {
          Log(logger, ERROR, "Cannot show pixels from memory: " + PipelineError());
          return false;
        }
        image.width = nx;
        image.height = ny;
      }
      using Held = std::conditional_t<std::is_same_v<T, uint32_t>, int64_t, T>;
      std::copy(pixels, pixels + image.Count(), static_cast<Held*>(gvt_image_get_data(image.data.get())));
      // raw was moved out above, so ClearImage cannot free the buffer just filled.
      s.ClearImage();
      s.numberAxis = 2;
      s.numberPlanes = 1;
      // FITS-style sign: 16 for uint16_t, 32 for uint32_t though it is held in 64 bits, -32 for
      // float and -64 for double.
      s.bitsPerPixel = std::is_integral_v<T> ? int(8 * sizeof(T)) : -int(8 * sizeof(T));
      s.raw = std::move(image);
      s.UpdatePixels(logger);
      s.UpdateCutLevels();
      s.Render();
      Log(logger, DEBUG, "Loaded " + std::to_string(nx) + " x " + std::to_string(ny) + " pixels from memory");
      return true;
    });
  }
};

// The overloads differ only in element type, each choosing its held pixel type through kHeldAs.
bool LoadPixels(ImageHandling& handling, const uint8_t* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}
bool LoadPixels(ImageHandling& handling, const int16_t* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}
bool LoadPixels(ImageHandling& handling, const uint16_t* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}
bool LoadPixels(ImageHandling& handling, const int32_t* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}
bool LoadPixels(ImageHandling& handling, const uint32_t* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}
bool LoadPixels(ImageHandling& handling, const float* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}
bool LoadPixels(ImageHandling& handling, const double* pixels, int nx, int ny) {
  return PixelLoader::Load(handling, pixels, nx, ny);
}

void ImageHandling::FreeResources() {
  // Clears the image and all bias slots; colour maps, configuration maps and settings stay.
  GuardedVoid(logger, "FreeResources", [&] {
    state->ClearImage();
    ClearAllBiasImages();
  });
}

int ImageHandling::get_NumberExtensions() {
  // The first call after a file load may read every header of the file.
  return Guarded(logger, "get_NumberExtensions", 0, [&] {
    state->EnsureHeaders(logger);
    return state->numberExtensions;
  });
}
// The planes of the unit shown, which may be more than 1 only after a file load.
int ImageHandling::get_NumberPlanes() { return state->numberPlanes; }
int ImageHandling::get_NumberAxis() { return state->numberAxis; }
int ImageHandling::get_CurrentPlane() { return state->plane; }

// Reloads the file at the same unit; LoadFilePlane checks the plane index, and a failed reload
// keeps the plane shown.
void ImageHandling::set_CurrentPlane(int plane) {
  GuardedVoid(logger, "set_CurrentPlane", [&] {
    if (state->fileName.empty() || state->numberPlanes < 1) {
      Log(logger, WARN, "No file to choose a plane of");
      return;
    }
    LoadFilePlane(state->fileName, state->position, plane);
  });
}

int ImageHandling::get_ImageWidth() { return state->raw.width; }
int ImageHandling::get_ImageHeight() { return state->raw.height; }
int ImageHandling::get_ImageBitsPerPixel() { return state->bitsPerPixel; }

// Unit numbers from 0, the primary included, of units that hold no image.
std::vector<int> ImageHandling::get_invalid_image_hdus() {
  return Guarded(logger, "get_invalid_image_hdus", std::vector<int>{}, [&] {
    state->EnsureHeaders(logger);
    return state->invalidHdus;
  });
}

std::vector<std::string> ImageHandling::GetPrimaryFITSHeader() {
  return Guarded(logger, "GetPrimaryFITSHeader", std::vector<std::string>{}, [&] { return state->primaryHeader; });
}

std::vector<std::vector<std::string>> ImageHandling::GetExtensionsFITSHeader() {
  return Guarded(logger, "GetExtensionsFITSHeader", std::vector<std::vector<std::string>>{},
                 [&] {
                   state->EnsureHeaders(logger);
                   return state->extensionHeaders;
                 });
}

std::string ImageHandling::GetEquinox() {
  return Guarded(logger, "GetEquinox", std::string{}, [&] { return state->equinox; });
}

std::string ImageHandling::get_Timestamp() {
  return Guarded(logger, "get_Timestamp", std::string{}, [&] { return state->timestamp; });
}

// Points into rendered, canvas-sized at four bytes a pixel; it may change at the next Render and
// is null before any image.
void* ImageHandling::get_ImageData() { return state->rendered.empty() ? nullptr : state->rendered.data(); }

// ---- Pixel values and statistics -------------------------------------------------------------------------

double ImageHandling::ImagePixelFromImage(double x_image, double y_image) {
  // NaN for a position outside the image or a non-finite one.
  const long index = state->Index(x_image, y_image);
  return index < 0 ? kNaN : state->Shown(static_cast<size_t>(index));
}

double ImageHandling::ImagePixelFromCanvas(double x_canvas, double y_canvas, double* x_image, double* y_image) {
  // Without an image, the outputs are set to NaN and NaN is returned.
  double xi = kNaN;
  double yi = kNaN;
  if (state->HasImage()) {
    state->CanvasToImage(x_canvas, y_canvas, xi, yi);
  }
  if (x_image != nullptr) {
    *x_image = xi;
  }
  if (y_image != nullptr) {
    *y_image = yi;
  }
  return ImagePixelFromImage(xi, yi);
}

double ImageHandling::get_ImagePixelMin() { return state->pixelMin; }
double ImageHandling::get_ImagePixelMax() { return state->pixelMax; }

void ImageHandling::set_RetrieveStatsFlag(bool value) {
  // Turning the flag on computes the extremes at once; turning it off makes them NaN.
  GuardedVoid(logger, "set_RetrieveStatsFlag", [&] {
    state->retrieveStats = value;
    state->pixelMin = state->pixelMax = kNaN;
    if (value) {
      state->AllExtremes(state->pixelMin, state->pixelMax);
    }
  });
}

void ImageHandling::GetHistogramFromImage(int64_t min_value, int64_t max_value, QList<int>& distribution) {
  // One count for each integer from min to max inclusive: 0 to 255 gives 256 entries.
  GuardedVoid(logger, "GetHistogramFromImage", [&] {
    // The span in unsigned arithmetic: max - min of two int64 values may not fit an int64.
    if (max_value < min_value ||
        static_cast<uint64_t>(max_value) - static_cast<uint64_t>(min_value) >= uint64_t{kMaxHistogramValues}) {
      Log(logger, WARN,
          "Histogram range " + std::to_string(min_value) + " to " + std::to_string(max_value) + " refused");
      distribution.clear();
      return;
    }
    // The range was checked above to be under 2^24 values wide, so the count fits a qsizetype.
    QList<int> counts(static_cast<qsizetype>(max_value - min_value + 1), 0);
    auto count = [&](int64_t value) {
      if (value >= min_value && value <= max_value) {
        // The offset is taken in unsigned arithmetic for the same reason as the span: value - min
        // of two int64 values may overflow.
        ++counts[static_cast<qsizetype>(static_cast<uint64_t>(value) - static_cast<uint64_t>(min_value))];
      }
    };
    // Integer pixels count as the integers they are (a double cannot tell 2^63 - 1 from 2^63); others
    // as their rounded value, which must lie within the 64-bit range before it is converted.
    const bool exact = state->HasImage() && !state->BiasApplied() &&
                       ForEachInteger(state->raw.data.get(), state->raw.Count(), [&](auto v) {
                         if constexpr (std::is_unsigned_v<decltype(v)>) {
                           // Unsigned values above the int64 maximum can never lie in [min, max]
                           // and are skipped before the conversion.
                           if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                             return;
                           }
                         }
                         count(static_cast<int64_t>(v));
                       });
    // Floating-point images and any image with a bias come through here instead.
    if (!exact) {
      state->ForEachShown([&](double v) {
        const double rounded = std::round(v);
        // -2^63 is exactly the int64 minimum, while 2^63 is one past the maximum, hence < there.
        if (rounded >= -0x1p63 && rounded < 0x1p63) {
          count(static_cast<int64_t>(rounded));
        }
      });
    }
    distribution = std::move(counts);
  });
}

void ImageHandling::GetHistogramBinsFromImage(int64_t min_value, int64_t max_value, QList<int>& distribution) {
  GuardedVoid(logger, "GetHistogramBinsFromImage", [&] {
    // The caller's list gives the number of bins by its size (256 when empty), and its contents
    // are replaced.
    const qsizetype bins = distribution.isEmpty() ? 256 : distribution.size();
    if (max_value <= min_value || bins > kMaxHistogramBins) {
      Log(logger, WARN,
          "Histogram of " + std::to_string(bins) + " bins from " + std::to_string(min_value) + " to " +
              std::to_string(max_value) + " refused");
      distribution.clear();
      return;
    }
    QList<int> counts(bins, 0);
    const double low = static_cast<double>(min_value);
    // The span taken exactly (in unsigned arithmetic) before it becomes a double: bounds one apart above
    // 2^53 may be one and the same double, and their difference as doubles would make the bins 0 wide.
    const double span = static_cast<double>(static_cast<uint64_t>(max_value) - static_cast<uint64_t>(min_value));
    // Equal bins across [min, max]: 0 to 100 in 4 bins gives width 25, so 60 falls into bin 2 and
    // 100, which computes to 4, is put in bin 3 by the min.
    const double width = span / static_cast<double>(bins);
    state->ForEachShown([&](double v) {
      // The negated test also refuses NaN.
      if (!(v >= low && v <= static_cast<double>(max_value))) {
        return;
      }
      const auto bin = std::min(bins - 1, static_cast<qsizetype>((v - low) / width));
      ++counts[bin];
    });
    distribution = std::move(counts);
  });
}

bool ImageHandling::GetGaussianParameters(double x_image, double y_image, int size, double* background,
                                          double* gaussian_volume, double* correlation, double* gaussian_coord_x,
                                          double* gaussian_coord_y, double* sigma_x, double* sigma_y) {
  // Null outputs are skipped; on false, no output is written.
  return Guarded(logger, "GetGaussianParameters", false, [&] {
    Moments m;
    if (!state->ComputeMoments(x_image, y_image, size, m)) {
      Log(logger, WARN, "No object to measure at the position");
      return false;
    }
    // correlation is sxy / sqrt(sxx * syy), between -1 and 1, and each sigma is the square root of
    // the matching second moment.
    const std::pair<double*, double> outputs[] = {
        {background, m.background}, {gaussian_volume, m.volume},         {correlation, m.sxy / std::sqrt(m.sxx * m.syy)},
        {gaussian_coord_x, m.cx},   {gaussian_coord_y, m.cy},            {sigma_x, std::sqrt(m.sxx)},
        {sigma_y, std::sqrt(m.syy)}};
    for (const auto& [out, value] : outputs) {
      if (out != nullptr) {
        *out = value;
      }
    }
    return true;
  });
}

bool ImageHandling::GetObjectInformation(double x_image, double y_image, int size, double* x_axis_angle,
                                         double* background, double* peak_above_background, double* fwhm_x,
                                         double* fwhm_y, double* object_coord_x, double* object_coord_y) {
  return Guarded(logger, "GetObjectInformation", false, [&] {
    Moments m;
    if (!state->ComputeMoments(x_image, y_image, size, m)) {
      Log(logger, WARN, "No object to measure at the position");
      return false;
    }
    // Turns a Gaussian sigma into its full width at half maximum, about 2.3548 times sigma.
    const double sigmaToFwhm = 2.0 * std::sqrt(2.0 * std::log(2.0));
    // The angle of the major axis from the image x axis, in degrees within [-90, 90]; peak is the
    // greatest pixel above the background.
    const std::pair<double*, double> outputs[] = {
        {x_axis_angle, 0.5 * std::atan2(2.0 * m.sxy, m.sxx - m.syy) / kDegree},
        {background, m.background},
        {peak_above_background, m.peak},
        {fwhm_x, sigmaToFwhm * std::sqrt(m.sxx)},
        {fwhm_y, sigmaToFwhm * std::sqrt(m.syy)},
        {object_coord_x, m.cx},
        {object_coord_y, m.cy}};
    for (const auto& [out, value] : outputs) {
      if (out != nullptr) {
        *out = value;
      }
    }
    return true;
  });
}

std::vector<std::string> ImageHandling::get_TextInformation(double x, double y) {
  // An empty list for a position outside the image; otherwise the position, the value, the world
  // position when there is one and the configuration-map value when a map is chosen.
  return Guarded(logger, "get_TextInformation", std::vector<std::string>{}, [&] {
    std::vector<std::string> lines;
    const long index = state->Index(x, y);
    if (index < 0) {
      return lines;
    }
    char text[160];
    std::snprintf(text, sizeof text, "x: %.2f y: %.2f", x, y);
    lines.emplace_back(text);
    std::snprintf(text, sizeof text, "value: %.*g", GUI_DISPLAY_RESULTS_HIGH_PRECISION + 1,
                  state->Shown(static_cast<size_t>(index)));
    lines.emplace_back(text);
    double alpha = 0.0;
    double delta = 0.0;
    if (state->PixelToWorld(x, y, alpha, delta)) {
      std::snprintf(text, sizeof text, "alpha: %.6f delta: %.6f", alpha, delta);
      lines.emplace_back(text);
    }
    double value = 0.0;
    if (get_ConfigurationMap_Value(x, y, &value)) {
      std::snprintf(text, sizeof text, "%.*g", GUI_DISPLAY_RESULTS_HIGH_PRECISION + 1, value);
      lines.push_back("configuration map " + state->actualConfigurationMapName + ": " + text);
    }
    return lines;
  });
}

// ---- Cut levels ------------------------------------------------------------------------------------------

bool ImageHandling::ApplyCutLevelsAuto() {
  // The whole-image forms use the typed fast paths; the region forms convert every pixel.
  return Guarded(logger, "ApplyCutLevelsAuto", false, [&] { return state->CutsFromAll(logger, AUTO); });
}

bool ImageHandling::ApplyCutLevelsAuto(double lowerleftx, double lowerlefty, double upperrightx, double upperrighty) {
  return Guarded(logger, "ApplyCutLevelsAuto", false, [&] {
    return state->CutsFrom(logger, AUTO, state->RegionShown(lowerleftx, lowerlefty, upperrightx, upperrighty));
  });
}

bool ImageHandling::ApplyCutLevelsMinMax() {
  return Guarded(logger, "ApplyCutLevelsMinMax", false,
                 [&] { return state->CutsFromAll(logger, MINMAX); });
}

bool ImageHandling::ApplyCutLevelsMinMax(double lowerleftx, double lowerlefty, double upperrightx,
                                         double upperrighty) {
  return Guarded(logger, "ApplyCutLevelsMinMax", false, [&] {
    return state->CutsFrom(logger, MINMAX, state->RegionShown(lowerleftx, lowerlefty, upperrightx, upperrighty));
  });
}

bool ImageHandling::ApplyCutLevelsManual(double min_value, double max_value) {
  // Refuses NaN, infinity and reversed levels; equal levels are accepted, and Colouring then
  // splits at that level.
  if (!std::isfinite(min_value) || !std::isfinite(max_value) || min_value > max_value) {
    Log(logger, WARN, "Cut levels " + FormatDouble(min_value) + " to " + FormatDouble(max_value) + " refused");
    return false;
  }
  state->cutType = USERDEFINED;
  state->cutMin = min_value;
  state->cutMax = max_value;
  return true;
}

bool ImageHandling::ResetCutLevels() {
  // USERDEFINED becomes AUTO here, since anything but MINMAX takes the AUTO branch.
  return Guarded(logger, "ResetCutLevels", false, [&] {
    if (!state->HasImage()) {
      return false;
    }
    return state->cutType == MINMAX ? ApplyCutLevelsMinMax() : ApplyCutLevelsAuto();
  });
}

void ImageHandling::GetCutValuesPercentageFromImage(double percentage, double* min_value, double* max_value) {
  GuardedVoid(logger, "GetCutValuesPercentageFromImage", [&] {
    double low = 0.0;
    double high = 0.0;
    // On failure the outputs keep what they held.
    if (!state->AllPercentileCuts(percentage, low, high)) {
      Log(logger, WARN, "No cut values for " + FormatDouble(percentage) + " per cent");
      return;
    }
    if (min_value != nullptr) {
      *min_value = low;
    }
    if (max_value != nullptr) {
      *max_value = high;
    }
  });
}

double ImageHandling::get_CutLevelMin() { return state->cutMin; }
double ImageHandling::get_CutLevelMax() { return state->cutMax; }

void ImageHandling::set_CutLevelMin(double min_value) {
  // Marks the levels user-defined, so later loads keep them; the other level stays as it is, and
  // none of these setters renders.
  state->cutType = USERDEFINED;
  state->cutMin = min_value;
}

void ImageHandling::set_CutLevelMax(double max_value) {
  state->cutType = USERDEFINED;
  state->cutMax = max_value;
}

ImageHandling::CutLevelType ImageHandling::get_CutLevelType() { return state->cutType; }

void ImageHandling::set_CutLevelType(CutLevelType in_cut_level_type) {
  // Choosing AUTO or MINMAX recomputes the levels for the whole image at once; USERDEFINED keeps
  // the current ones.
  GuardedVoid(logger, "set_CutLevelType", [&] {
    if (in_cut_level_type != AUTO && in_cut_level_type != MINMAX && in_cut_level_type != USERDEFINED) {
      Log(logger, WARN, "Unknown cut level type " + std::to_string(static_cast<int>(in_cut_level_type)));
      return;
    }
    state->cutType = in_cut_level_type;
    state->UpdateCutLevels();
  });
}

std::string ImageHandling::get_CutLevelTypeStr() {
  switch (state->cutType) {
    case AUTO: return "AUTO";
    case MINMAX: return "MINMAX";
    default: return "USERDEFINED";
  }
}

// ---- Colour scaling and colour maps ----------------------------------------------------------------------

ImageHandling::ColorScalingType ImageHandling::get_ColorScalingType() { return state->scaling; }

void ImageHandling::set_ColorScalingType(ColorScalingType scaling_type) {
  // Like the other scaling setters, this does not render; ReprocessImage does.
  if (scaling_type != LINEAR_SCALE && scaling_type != LOG_SCALE && scaling_type != SQRT_SCALE) {
    Log(logger, WARN, "Unknown colour scaling type " + std::to_string(static_cast<int>(scaling_type)));
    return;
  }
  state->scaling = scaling_type;
}

void ImageHandling::set_ColorScalingTypeLinear() { state->scaling = LINEAR_SCALE; }
void ImageHandling::set_ColorScalingTypeLogarithmic() { state->scaling = LOG_SCALE; }
void ImageHandling::set_ColorScalingTypeSquareRoot() { state->scaling = SQRT_SCALE; }

std::string ImageHandling::get_ColorScalingTypeStr() {
  switch (state->scaling) {
    case LOG_SCALE: return "LOG_SCALE";
    case SQRT_SCALE: return "SQRT_SCALE";
    default: return "LINEAR_SCALE";
  }
}

bool ImageHandling::LoadColorMaps(std::string color_map_folder, std::string color_map_name) {
  // The new set replaces the old only when at least one map loads; files that fail are logged and
  // skipped. If the current map's name is missing from the new set, grey is restored, and then
  // color_map_name is selected: an unknown name makes the call false though the maps stay loaded.
  return Guarded(logger, "LoadColorMaps", false, [&] {
    if (!UsableName(color_map_folder)) {
      Log(logger, WARN, "Colour map folder not found: not a folder name");
      return false;
    }
    const detail::FolderScan scan = detail::ScanFolder(color_map_folder, "cmap");
    if (scan.result == detail::FolderScan::Result::Missing) {
      Log(logger, WARN, "Colour map folder not found: " + color_map_folder);
      return false;
    }
    if (scan.result == detail::FolderScan::Result::NotOpened) {
      Log(logger, ERROR, "Colour map folder cannot be opened: " + color_map_folder);
      return false;
    }
    std::map<std::string, colorMap_t> loaded;
    for (const std::string& path : scan.paths) {
      colorMap_t map{};
      std::string error;
      if (ReadColorMap(path, map, error)) {
        loaded[detail::ResourceName(path)] = map;
      } else {
        Log(logger, WARN, "Colour map " + path + " skipped: " + error);
      }
    }
    if (loaded.empty()) {
      Log(logger, WARN, "No valid colour maps in " + color_map_folder);
      return false;
    }
    Log(logger, INFO, "Loaded " + std::to_string(loaded.size()) + " colour maps from " + color_map_folder);
    state->colorMaps = std::move(loaded);
    if (state->colorMaps.count(state->actualMapName) == 0) {
      state->actualMap = GreyMap();
      state->actualMapName = "grey";
    }
    return LoadActualColorMap(color_map_name);
  });
}

bool ImageHandling::LoadActualColorMap(std::string color_map_name) {
  return Guarded(logger, "LoadActualColorMap", false, [&] {
    // Recorded even for an unknown name, so get_LastSelectedColourmapName can differ from
    // get_ActualColorMapName.
    state->lastSelectedMapName = color_map_name;
    const auto found = state->colorMaps.find(color_map_name);
    if (found == state->colorMaps.end()) {
      Log(logger, WARN, "Unknown colour map: " + color_map_name);
      return false;
    }
    state->actualMap = found->second;
    state->actualMapName = color_map_name;
    return true;
  });
}

std::list<std::string> ImageHandling::get_ColorMaps() {
  return Guarded(logger, "get_ColorMaps", std::list<std::string>{}, [&] {
    std::list<std::string> names;
    for (const auto& entry : state->colorMaps) {
      names.push_back(entry.first);
    }
    return names;
  });
}

std::string ImageHandling::get_ActualColorMapName() {
  return Guarded(logger, "get_ActualColorMapName", std::string{}, [&] { return state->actualMapName; });
}

std::string ImageHandling::get_LastSelectedColourmapName() {
  return Guarded(logger, "get_LastSelectedColourmapName", std::string{}, [&] { return state->lastSelectedMapName; });
}

colorMap_t ImageHandling::get_ActualColorMap() {
  // Reversed when inverted, matching the entry order ToARGB uses for the rendered colours.
  colorMap_t map = state->actualMap;
  if (state->invertMap) {
    std::reverse(map.begin(), map.end());
  }
  return map;
}

colorMapARGB_t ImageHandling::get_ActualColorMapARGB() { return ToARGB(state->actualMap, state->invertMap); }

void ImageHandling::set_InvertColourmap(bool invert) { state->invertMap = invert; }

bool ImageHandling::ReprocessImage() {
  // The call that brings changes of bias, scaling, map, cut levels or orientation into the
  // rendered buffer.
  return Guarded(logger, "ReprocessImage", false, [&] {
    if (!state->HasImage()) {
      Log(logger, WARN, "No image to process");
      return false;
    }
    // The cut levels stay as they are: they may have been set from a region.
    state->UpdatePixels(logger);
    state->Render();
    return true;
  });
}

// ---- Orientation -----------------------------------------------------------------------------------------

bool ImageHandling::get_FlipXFlag() { return state->flipX; }
// Flags take effect at once in coordinate conversions, but reach the rendered buffer only at the
// next Render.
void ImageHandling::set_FlipXFlag(bool flip_flag) { state->flipX = flip_flag; }
bool ImageHandling::get_FlipYFlag() { return state->flipY; }
void ImageHandling::set_FlipYFlag(bool flip_flag) { state->flipY = flip_flag; }
bool ImageHandling::get_RotateFlag() { return state->rotate; }
void ImageHandling::set_RotateFlag(bool rot_flag) { state->rotate = rot_flag; }

void ImageHandling::ConvertCanvasToImage(double x_canvas, double y_canvas, double* x_image, double* y_image) {
  // Without an image, the outputs are left untouched.
  if (!state->HasImage()) {
    Log(logger, WARN, "No image to convert canvas coordinates for");
    return;
  }
  double xi = 0.0;
  double yi = 0.0;
  state->CanvasToImage(x_canvas, y_canvas, xi, yi);
  if (x_image != nullptr) {
    *x_image = xi;
  }
  if (y_image != nullptr) {
    *y_image = yi;
  }
}

void ImageHandling::ConvertImageToCanvas(double x_image, double y_image, double* x_canvas, double* y_canvas) {
  if (!state->HasImage()) {
    Log(logger, WARN, "No image to convert image coordinates for");
    return;
  }
  double xc = 0.0;
  double yc = 0.0;
  state->ImageToCanvas(x_image, y_image, xc, yc);
  if (x_canvas != nullptr) {
    *x_canvas = xc;
  }
  if (y_canvas != nullptr) {
    *y_canvas = yc;
  }
}

// ---- World coordinates -----------------------------------------------------------------------------------

namespace {

// Outputs are written only when ok holds, and then only those that are not null.
bool Store2(bool ok, double a, double b, double* out_a, double* out_b) {
  if (ok) {
    if (out_a != nullptr) {
      *out_a = a;
    }
    if (out_b != nullptr) {
      *out_b = b;
    }
  }
  return ok;
}

}  // namespace

bool ImageHandling::WorldCoordinatesDegreesFromImage(double x_image, double y_image, double* alpha, double* delta) {
  // Works without an image check: PixelToWorld needs only the world coordinates, which ClearImage
  // resets.
  return Guarded(logger, "WorldCoordinatesDegreesFromImage", false, [&] {
    double a = 0.0;
    double d = 0.0;
    const bool ok = state->PixelToWorld(x_image, y_image, a, d);
    if (!ok) {
      Log(logger, DEBUG, "No world coordinates for the position");
    }
    return Store2(ok, a, d, alpha, delta);
  });
}

bool ImageHandling::WorldCoordinatesDegreesFromCanvas(double x_canvas, double y_canvas, double* alpha,
                                                      double* delta) {
  // Goes through the public method, so a position without world coordinates logs at DEBUG from
  // there.
  return Guarded(logger, "WorldCoordinatesDegreesFromCanvas", false, [&] {
    if (!state->HasImage()) {
      return false;
    }
    double xi = 0.0;
    double yi = 0.0;
    state->CanvasToImage(x_canvas, y_canvas, xi, yi);
    return WorldCoordinatesDegreesFromImage(xi, yi, alpha, delta);
  });
}

bool ImageHandling::ImageCoordinatesFromWorldCoordinatesDegrees(double alpha, double delta, double* x_image,
                                                                double* y_image) {
  return Guarded(logger, "ImageCoordinatesFromWorldCoordinatesDegrees", false, [&] {
    double x = 0.0;
    double y = 0.0;
    const bool ok = state->WorldToPixel(alpha, delta, x, y);
    if (!ok) {
      Log(logger, DEBUG, "No image position for the world coordinates");
    }
    return Store2(ok, x, y, x_image, y_image);
  });
}

bool ImageHandling::CanvasCoordinatesFromWorldCoordinatesDegrees(double alpha, double delta, double* x_canvas,
                                                                 double* y_canvas) {
  return Guarded(logger, "CanvasCoordinatesFromWorldCoordinatesDegrees", false, [&] {
    double xi = 0.0;
    double yi = 0.0;
    // The canvas position may lie outside the canvas; no bounds test is made.
    if (!state->HasImage() || !state->WorldToPixel(alpha, delta, xi, yi)) {
      return false;
    }
    double xc = 0.0;
    double yc = 0.0;
    state->ImageToCanvas(xi, yi, xc, yc);
    return Store2(true, xc, yc, x_canvas, y_canvas);
  });
}

double ImageHandling::GetImagePixelDistance(double startx, double starty, double endx, double endy, double* xoffset,
                                            double* yoffset) {
  // Plain Euclidean distance in pixels, with offsets of end minus start; it needs no image.
  Store2(true, endx - startx, endy - starty, xoffset, yoffset);
  return std::hypot(endx - startx, endy - starty);
}

double ImageHandling::GetImagePixelDistanceDegrees(double startx, double starty, double endx, double endy,
                                                   double* xoffsetdeg, double* yoffsetdeg) {
  return Guarded(logger, "GetImagePixelDistanceDegrees", kNaN, [&] {
    double a1 = 0.0;
    double d1 = 0.0;
    double a2 = 0.0;
    double d2 = 0.0;
    // NaN, with the offsets untouched, when either point lacks world coordinates.
    if (!state->PixelToWorld(startx, starty, a1, d1) || !state->PixelToWorld(endx, endy, a2, d2)) {
      Log(logger, DEBUG, "No world coordinates for the distance");
      return kNaN;
    }
    const double meanDelta = (d1 + d2) / 2.0;
    // The alpha difference is wrapped, then shrunk by the cosine of the mean delta: 359 to 1 gives
    // 2 degrees times that cosine. The result is the great-circle separation.
    Store2(true, WrapDegrees(a2 - a1) * std::cos(meanDelta * kDegree), d2 - d1, xoffsetdeg, yoffsetdeg);
    return Separation(a1, d1, a2, d2);
  });
}

double ImageHandling::GetPixelToDegreesScalingFactor() {
  return Guarded(logger, "GetPixelToDegreesScalingFactor", kNaN, [&] {
    // The centre of the image and its right neighbour: a 100 x 100 image uses (50.5, 50.5) and
    // (51.5, 50.5), so the result is one pixel's size along x in degrees.
    const double cx = (state->raw.width + 1) / 2.0;
    const double cy = (state->raw.height + 1) / 2.0;
    double a1 = 0.0;
    double d1 = 0.0;
    double a2 = 0.0;
    double d2 = 0.0;
    if (!state->HasImage() || !state->PixelToWorld(cx, cy, a1, d1) || !state->PixelToWorld(cx + 1.0, cy, a2, d2)) {
      return kNaN;
    }
    return Separation(a1, d1, a2, d2);
  });
}

bool ImageHandling::get_ImageRotation(double* rotation_angle) {
  return Guarded(logger, "get_ImageRotation", false, [&] {
    const double cx = (state->raw.width + 1) / 2.0;
    const double cy = (state->raw.height + 1) / 2.0;
    double a0 = 0.0;
    double d0 = 0.0;
    double a1 = 0.0;
    double d1 = 0.0;
    if (!state->HasImage() || !state->PixelToWorld(cx, cy, a0, d0) || !state->PixelToWorld(cx, cy + 1.0, a1, d1)) {
      Log(logger, DEBUG, "No world coordinates for the image rotation");
      return false;
    }
    // Position angle of the image's y axis: from north, towards east.
    const double da = (a1 - a0) * kDegree;
    const double angle = std::atan2(std::sin(da) * std::cos(d1 * kDegree),
                                    std::cos(d0 * kDegree) * std::sin(d1 * kDegree) -
                                        std::sin(d0 * kDegree) * std::cos(d1 * kDegree) * std::cos(da)) /
                         kDegree;
    if (rotation_angle != nullptr) {
      *rotation_angle = WrapDegrees(angle);
    }
    return true;
  });
}

// ---- Configuration and information maps ------------------------------------------------------------------

bool ImageHandling::LoadConfigurationMaps(std::string configuration_map_source) {
  // New maps are built apart and replace the old only when some load; the chosen map name is
  // dropped when the new set lacks it.
  return Guarded(logger, "LoadConfigurationMaps", false, [&] {
    if (!UsableName(configuration_map_source)) {
      Log(logger, WARN, "No configuration maps loaded: not a folder name");
      return false;
    }
    auto maps = std::make_unique<ConfigurationMaps>();
    maps->set_logger(logger);
    maps->LoadConfigurationMaps(configuration_map_source);
    if (maps->get_ConfigurationMaps().empty()) {
      Log(logger, WARN, "No configuration maps loaded from " + configuration_map_source);
      return false;
    }
    state->configurationMaps = std::move(maps);
    if (state->configurationMaps->get_ConfigurationMap(state->actualConfigurationMapName) == nullptr) {
      state->actualConfigurationMapName.clear();
    }
    return true;
  });
}

bool ImageHandling::LoadActualConfigurationMap(std::string configuration_map_name) {
  // Without configuration maps loaded, every name is unknown.
  return Guarded(logger, "LoadActualConfigurationMap", false, [&] {
    if (!state->configurationMaps ||
        state->configurationMaps->get_ConfigurationMap(configuration_map_name) == nullptr) {
      Log(logger, WARN, "Unknown configuration map: " + configuration_map_name);
      return false;
    }
    state->actualConfigurationMapName = configuration_map_name;
    return true;
  });
}

bool ImageHandling::get_ConfigurationMap_Value(double x, double y, double* value) {
  // Same rounding and 1-based bounds as Index, but against the map's own size; the map is read at
  // image coordinates, with no orientation. With a null value, it only tests that the position
  // lies in the map.
  return Guarded(logger, "get_ConfigurationMap_Value", false, [&] {
    if (!state->configurationMaps || state->actualConfigurationMapName.empty()) {
      return false;
    }
    gvt_image* map = state->configurationMaps->get_ConfigurationMap(state->actualConfigurationMapName);
    if (map == nullptr || !std::isfinite(x) || !std::isfinite(y)) {
      return false;
    }
    const double ix = std::round(x);
    const double iy = std::round(y);
    const auto width = static_cast<double>(gvt_image_get_size_x(map));
    const auto height = static_cast<double>(gvt_image_get_size_y(map));
    if (ix < 1.0 || iy < 1.0 || ix > width || iy > height) {
      return false;
    }
    if (value != nullptr) {
      ToDoubles(map, static_cast<size_t>((iy - 1.0) * width + (ix - 1.0)), 1, value);
    }
    return true;
  });
}

bool ImageHandling::LoadInformationMaps(std::string information_map_source) {
  return Guarded(logger, "LoadInformationMaps", false, [&] {
    if (!UsableName(information_map_source)) {
      Log(logger, WARN, "No information maps loaded: not a folder name");
      return false;
    }
    // Built apart from the maps in use, so a failure here leaves those unchanged.
    auto maps = std::make_unique<InformationMaps>();
    maps->set_logger(logger);
    try {
      maps->LoadInformationMaps(information_map_source);
    } catch (const std::exception& error) {
      // One unreadable document refuses the folder; the maps loaded before stay in use.
      Log(logger, ERROR, "Information maps of " + information_map_source + " not loaded: " + error.what());
      return false;
    }
    if (maps->get_InformationMaps().empty()) {
      Log(logger, WARN, "No information maps loaded from " + information_map_source);
      return false;
    }
    state->informationMaps = std::move(maps);
    return true;
  });
}

// ---- Bias images -----------------------------------------------------------------------------------------

namespace {

// Slot numbers from 0 to kBiasSlots - 1.
bool ValidSlot(int slot) { return slot >= 0 && slot < kBiasSlots; }

}  // namespace

int ImageHandling::LoadFileAsBias(std::string file_name) {
  // Takes the first unused slot, which is only filled once the load succeeds; -1 when no slot is
  // free or the load fails.
  return Guarded(logger, "LoadFileAsBias", -1, [&] {
    for (int slot = 0; slot < kBiasSlots; ++slot) {
      if (!state->bias[slot].used) {
        return LoadFileAsBiasInSlot(file_name, slot) ? slot : -1;
      }
    }
    Log(logger, WARN, "No free bias slot for " + file_name);
    return -1;
  });
}

bool ImageHandling::LoadFileAsBiasInSlot(std::string file_name, int slot) {
  // Always reads unit 0, plane 0 of the file and replaces whatever the slot held. For the selected
  // slot the extremes are recomputed, but not the cut levels or the rendered buffer.
  return Guarded(logger, "LoadFileAsBiasInSlot", false, [&] {
    if (!ValidSlot(slot)) {
      Log(logger, WARN, "No bias slot " + std::to_string(slot));
      return false;
    }
    Plane image;
    std::string error;
    if (!ReadPlane(file_name, 0, 0, image, error)) {
      Log(logger, ERROR, "Cannot load bias image: " + error);
      return false;
    }
    // The slot name is the last path component of the file.
    state->bias[slot] = State::BiasSlot{true, FileComponent(file_name), std::move(image)};
    if (slot == state->selectedBias) {
      state->UpdatePixels(logger);
    }
    return true;
  });
}

int ImageHandling::StoreActualImageAsBias(std::string slot_name) {
  // Same search as LoadFileAsBias, for the image shown.
  return Guarded(logger, "StoreActualImageAsBias", -1, [&] {
    for (int slot = 0; slot < kBiasSlots; ++slot) {
      if (!state->bias[slot].used) {
        return StoreActualImageAsBiasInSlot(slot_name, slot) ? slot : -1;
      }
    }
    Log(logger, WARN, "No free bias slot");
    return -1;
  });
}

bool ImageHandling::StoreActualImageAsBiasInSlot(std::string slot_name, int slot) {
  return Guarded(logger, "StoreActualImageAsBiasInSlot", false, [&] {
    if (!ValidSlot(slot) || !state->HasImage()) {
      Log(logger, WARN, "Cannot store the image as bias in slot " + std::to_string(slot));
      return false;
    }
    // Shares the raw plane without copying pixels; later memory loads will not overwrite it in
    // place, since the shared plane's use count exceeds 1.
    state->bias[slot] =
        State::BiasSlot{true, slot_name.empty() ? "bias " + std::to_string(slot) : slot_name, state->raw};
    if (slot == state->selectedBias) {
      state->UpdatePixels(logger);
    }
    return true;
  });
}

std::string ImageHandling::GetBiasSlotName(int slot) {
  return Guarded(logger, "GetBiasSlotName", std::string{}, [&] {
    // Empty for an invalid or unused slot.
    return ValidSlot(slot) && state->bias[slot].used ? state->bias[slot].name : std::string{};
  });
}

void ImageHandling::ApplyBias(int slot) {
  // Selects and enables the slot. A slot of another size is warned of and not subtracted;
  // ReprocessImage shows the result.
  GuardedVoid(logger, "ApplyBias", [&] {
    if (!ValidSlot(slot) || !state->bias[slot].used) {
      Log(logger, WARN, "No bias image in slot " + std::to_string(slot));
      return;
    }
    state->selectedBias = slot;
    state->biasEnabled = true;
    state->UpdatePixels(logger);
  });
}

void ImageHandling::EnableBias(bool enable_bias) {
  GuardedVoid(logger, "EnableBias", [&] {
    // Without a selected slot, enabling changes nothing shown.
    state->biasEnabled = enable_bias;
    state->UpdatePixels(logger);
  });
}

bool ImageHandling::GetBiasEnabled() { return state->biasEnabled; }

int ImageHandling::GetCurrentSelectedBiasSlot() { return state->selectedBias; }

void ImageHandling::ClearSelectedBiasImage(int slot) {
  // Clearing a slot other than the selected one keeps the selection.
  GuardedVoid(logger, "ClearSelectedBiasImage", [&] {
    if (!ValidSlot(slot)) {
      Log(logger, WARN, "No bias slot " + std::to_string(slot));
      return;
    }
    state->bias[slot] = State::BiasSlot{};
    if (slot == state->selectedBias) {
      state->selectedBias = -1;
      state->UpdatePixels(logger);
    }
  });
}

void ImageHandling::ClearAllBiasImages() {
  GuardedVoid(logger, "ClearAllBiasImages", [&] {
    // biasEnabled keeps its value, but with no slot selected nothing is subtracted.
    state->bias.fill(State::BiasSlot{});
    state->selectedBias = -1;
    state->UpdatePixels(logger);
  });
}

void ImageHandling::DisplaySelectedBiasImage(int slot) {
  // The plane is copied out before ClearImage, so its pixels survive and the slot keeps sharing
  // them. The file name and headers are cleared, so set_CurrentPlane afterwards finds no file.
  GuardedVoid(logger, "DisplaySelectedBiasImage", [&] {
    if (!ValidSlot(slot) || !state->bias[slot].used) {
      Log(logger, WARN, "No bias image in slot " + std::to_string(slot));
      return;
    }
    Plane image = state->bias[slot].image;
    state->ClearImage();
    state->raw = std::move(image);
    state->numberAxis = 2;
    state->numberPlanes = 1;
    state->biasEnabled = false;  // a bias image less itself would show nothing
    state->UpdatePixels(logger);
    state->UpdateCutLevels();
    state->Render();
  });
}

// ---- Data streams ----------------------------------------------------------------------------------------

void ImageHandling::AttachDataStream(std::string data_stream_id) {
  // Only records the id and clears lastSegment; attaching again replaces the earlier id without a
  // detach.
  GuardedVoid(logger, "AttachDataStream", [&] {
    if (data_stream_id.empty()) {
      Log(logger, WARN, "No data stream to attach to");
      return;
    }
    state->stream = data_stream_id;
    state->lastSegment = false;
    Log(logger, INFO, "Attached to data stream " + data_stream_id);
  });
}

void ImageHandling::DetachDataStream(std::string data_stream_id) {
  // Refused when detached or when the id differs from the one attached.
  GuardedVoid(logger, "DetachDataStream", [&] {
    if (state->stream.empty() || data_stream_id != state->stream) {
      Log(logger, WARN, "Not attached to data stream " + data_stream_id);
      return;
    }
    state->stream.clear();
    Log(logger, INFO, "Detached from data stream " + data_stream_id);
  });
}

bool ImageHandling::get_AttachedToStream() { return !state->stream.empty(); }

bool ImageHandling::get_LastSegment() { return state->lastSegment; }

}  // namespace vyx
