// Writes the FITS file of the viewer tests through the FITS helpers:
//   vyx-viewer-test-fits <path> <width> <height>
// 32-bit integers in four quadrants: pixel (x, y), counted from 0 with y upwards, is 1000 when x is in the
// right half plus 500 when y is in the upper half, so that a picture of the image shows its orientation.
#include "FitsFunctions.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATH WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (width < 2 || height < 2 || width > 4096 || height > 4096) {
    std::fprintf(stderr, "width and height from 2 to 4096\n");
    return 2;
  }
  std::vector<int32_t> pixels;
  pixels.reserve(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.push_back((x >= width / 2 ? 1000 : 0) + (y >= height / 2 ? 500 : 0));
    }
  }
  gvt_image* image = CreateGvtImage(width, height, &pixels);
  const bool ok = image != nullptr && SaveGvtImage(image, argv[1], nullptr);
  if (!ok) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], gvt_error_get_message());
  }
  DeleteGvtImage(image);
  return ok ? 0 : 1;
}
