// Test publisher of the viewer tests: 16-bit images with two-dimensional image metadata.
//   --broker URI --stream S --width W --height H [--count N (0: until SIGTERM)] [--interval-ms M]
// Image n is 500 left of column split(n) = 1 + n % (W - 1) and 1000 from it on, so that each sample's
// image can be told from a picture of it. Prints "registered", then "sample n" per sample.
#include "Args.h"

#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxEncDecImage2D.h"
#include "vyx/VyxLogger.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr uint32_t kUint16 = 5;  // vyx::DataType UINT16
}  // namespace

int main(int argc, char** argv) {
  const vyx::e2e::Args args(argc, argv);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  const int width = args.GetInt("width", 0);
  const int height = args.GetInt("height", 0);
  const int count = args.GetInt("count", 0);
  const int interval_ms = args.GetInt("interval-ms", 100);
  if (width < 2 || height < 1 || width > 4096 || height > 4096) {
    Say("usage: --broker URI --stream S --width W --height H [--count N] [--interval-ms M]");
    return 2;
  }

  vyx::VyxLogger logger("viewer-test-publisher");
  logger.SetLogLevel(3);
  vyx::VyxDataPublisher publisher(&logger);
  const int bytes = width * height * 2;
  publisher.SetBufferSize(bytes, 4);
  VyxEncDecImage2D encoder;
  publisher.set_topic_id(encoder.get_topic_id());
  const int rc = publisher.RegisterPublisher(args.Get("broker"), args.Get("stream"), false);
  if (rc != 1) {
    Say("register failed " + std::to_string(rc));
    return 3;
  }
  Say("registered");

  std::vector<uint16_t> pixels(static_cast<size_t>(width) * height);
  std::vector<unsigned char> data(static_cast<size_t>(bytes));
  int id = 0;
  for (; !stop && (count == 0 || id < count); ++id) {
    const int split = 1 + id % (width - 1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        pixels[static_cast<size_t>(y) * width + x] = x < split ? 500 : 1000;
      }
    }
    std::memcpy(data.data(), pixels.data(), data.size());
    MetaDataElementsImage2D meta;
    meta.meta_data_base.bytes_per_pixel = 2;
    meta.meta_data_base.number_dimensions = 2;
    meta.meta_data_base.complete_flag = true;
    meta.meta_data_base.last_segment = true;
    meta.meta_data_base.byte_order_little_endian = true;
    meta.meta_data_base.data_type = kUint16;
    meta.number_pixels_x = static_cast<uint32_t>(width);
    meta.number_pixels_y = static_cast<uint32_t>(height);
    meta.binning_factor_x = 1;
    meta.binning_factor_y = 1;
    meta.number_chunks_x = 1;
    meta.number_chunks_y = 1;
    meta.image_id = static_cast<uint32_t>(id);
    encoder.Encode(meta);
    try {
      publisher.WriteData(id, data, encoder.get_meta_data());
      publisher.PublishData();
      Say("sample " + std::to_string(id));
    } catch (const std::exception& e) {
      Say(std::string("write failed: ") + e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  publisher.UnregisterPublisher();
  Say("done " + std::to_string(id));
  return 0;
}
