// Measures what loading a FITS image costs in resident memory:
//   vyx-imagelibs-footprint <file> [unit]
// prints "kept K peak P": the resident bytes per pixel the image-handling object holds after LoadFile,
// and at the peak during it, beyond the resident size before the load.

#include "vyx/ImageHandling.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1)) * 1024.0;
    }
  }
  return -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <file> [unit]\n", argv[0]);
    return 2;
  }
  InitGvt();
  vyx::ImageHandling ih;
  const double before = StatusBytes("VmRSS");
  // Restart the peak count from the present size (writing 5 to clear_refs resets it).
  std::ofstream("/proc/self/clear_refs") << "5";
  if (!ih.LoadFile(argv[1], argc > 2 ? std::atoi(argv[2]) : 0)) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  const double pixels = static_cast<double>(ih.get_ImageWidth()) * ih.get_ImageHeight();
  std::printf("kept %.3f peak %.3f\n", (StatusBytes("VmRSS") - before) / pixels,
              (StatusBytes("VmHWM") - before) / pixels);
  EndGvt();
  return 0;
}
