// The native side of the viewer rows (bench/viewer/viewer_rows.py runs it):
//   vyx-widget-bench [rounds]
// An image widget of 640 x 480 on the offscreen Qt platform, shown; per image size (4096 x 4096, 4096 x 2048
// and 1024 x 1024 UINT16) and round, another image each time, it prints a line of JSON with the seconds of
//   "attach": AttachImageFromPointer (the copy, extremes, cut levels and rendering, the picture for the view);
//   "paint":  the view's repaint that follows it, on the GUI thread;
//   "memcpy": one copy of the same pixels between warm buffers (the reference).

#include "VyxImageWidget.h"

#include <QApplication>
#include <QGraphicsView>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A sky of 12-bit noise with a gradient, different in every round.
void Fill(std::vector<uint16_t>& pixels, int nx, int round) {
  uint32_t state = 2463534242u + uint32_t(round);
  for (size_t i = 0; i < pixels.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    pixels[i] = uint16_t(1000 + (state & 0x3FF) + (i % size_t(nx)) / 4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  VyxImageWidget widget;
  widget.resize(640, 480);
  widget.show();
  QCoreApplication::processEvents();
  QWidget* viewport = widget.findChild<QGraphicsView*>()->viewport();

  const std::pair<int, int> sizes[] = {{4096, 4096}, {4096, 2048}, {1024, 1024}};
  for (const auto& [nx, ny] : sizes) {
    std::vector<uint16_t> pixels(size_t(nx) * size_t(ny));
    std::vector<uint16_t> copy(pixels.size());
    for (int round = 0; round < rounds; ++round) {
      Fill(pixels, nx, round);
      auto start = std::chrono::steady_clock::now();
      widget.AttachImageFromPointer(pixels.data(), nx, ny);
      const double attach = Since(start);
      start = std::chrono::steady_clock::now();
      viewport->repaint();
      const double paint = Since(start);
      start = std::chrono::steady_clock::now();
      std::memcpy(copy.data(), pixels.data(), pixels.size() * sizeof(uint16_t));
      const double copied = Since(start);
      std::printf("{\"size\": \"%dx%d\", \"attach\": %.6f, \"paint\": %.6f, \"memcpy\": %.6f}\n", nx, ny, attach,
                  paint, copied);
      std::fflush(stdout);
      QCoreApplication::processEvents();
    }
  }
  return 0;
}
