// The native side of the FITS benchmark (bench/fits/fits_bench.py runs it beside astropy):
//   vyx-fits-bench <file> <unit> <rounds>
// prints, as JSON, the seconds of every round of each operation on a many-unit file:
//   "headers": a new image-handling object loads the unit and lists the header of every unit;
//   "load":    a new image-handling object loads the unit;
//   "bulk":    the pipeline reads every header of the file in one pass.

#include "vyx/ImageHandling.h"

#include "gvt/gvt.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

double Seconds(const std::function<bool()>& operation, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = operation() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string List(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.6f", i > 0 ? ", " : "", values[i]);
    out += text;
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <file> <unit> <rounds>\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const int unit = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  InitGvt();
  bool ok = true;
  std::vector<double> headers;
  std::vector<double> load;
  std::vector<double> bulk;
  for (int round = 0; round < rounds; ++round) {
    headers.push_back(Seconds(
        [&] {
          vyx::ImageHandling ih;
          return ih.LoadFile(file, unit) && !ih.GetExtensionsFITSHeader().empty();
        },
        ok));
    load.push_back(Seconds(
        [&] {
          vyx::ImageHandling ih;
          return ih.LoadFile(file, unit);
        },
        ok));
    bulk.push_back(Seconds(
        [&] {
          gvt_size count = 0;
          gvt_propertylist** lists = gvt_propertylist_load_all(file.c_str(), &count);
          gvt_propertylist_array_delete(lists, count);
          return lists != nullptr;
        },
        ok));
  }
  EndGvt();
  if (!ok) {
    std::fprintf(stderr, "an operation failed on %s\n", file.c_str());
    return 1;
  }
  std::printf("{\"headers\": %s, \"load\": %s, \"bulk\": %s}\n", List(headers).c_str(), List(load).c_str(),
              List(bulk).c_str());
  return 0;
}
