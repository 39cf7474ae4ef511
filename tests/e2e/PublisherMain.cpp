// Test publisher: registers a stream and writes samples with a checkable pattern.
//   --broker URI --stream S --sizes 1024,65536 [--count N (0: until SIGTERM)] [--slots K] [--checksum]
//   [--interval-ms M] [--go-file F (writes once F exists)] [--linger (stays registered until SIGTERM)]
#include "Args.h"
#include "SamplePattern.h"

#include "vyx/VyxDataPublisher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  const vyx::e2e::Args args(argc, argv);
  // The library's log lines go to standard output too: each at once, as the tests follow them there.
  std::cout.setf(std::ios::unitbuf);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  const std::string broker = args.Get("broker");
  const std::string stream = args.Get("stream");
  const std::vector<int> sizes = args.GetInts("sizes");
  const int count = args.GetInt("count", 0);
  const int interval_ms = args.GetInt("interval-ms", 20);
  if (sizes.empty()) {
    Say("usage: --broker URI --stream S --sizes a,b,...");
    return 2;
  }

  vyx::VyxLogger logger("e2e-publisher");
  logger.SetLogLevel(args.Has("debug") ? 1 : 3);
  vyx::VyxDataPublisher publisher(&logger);
  publisher.SetBufferSize(*std::max_element(sizes.begin(), sizes.end()), args.GetInt("slots", 4));
  publisher.set_topic_id(2);
  const int rc = publisher.RegisterPublisher(broker, stream, args.Has("checksum"));
  if (rc != 1) {
    Say("register failed " + std::to_string(rc));
    return 3;
  }
  Say("registered");

  // The driver makes the file once its subscribers are registered, so that none misses the first sample.
  const std::string go_file = args.Get("go-file");
  while (!stop && !go_file.empty() && !std::filesystem::exists(go_file)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int id = 0;
  for (; !stop && (count == 0 || id < count); ++id) {
    const int length = sizes[static_cast<std::size_t>(id) % sizes.size()];
    try {
      publisher.WriteData(id, vyx::e2e::SampleData(id, length), vyx::e2e::SampleMeta(id, length));
    } catch (const std::exception& e) {
      // The broker went away between the write and its statistics call; the library registers again.
      Say(std::string("write failed: ") + e.what());
    }
    publisher.PublishData();
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  Say("done " + std::to_string(id));
  if (args.Has("linger")) {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  publisher.UnregisterPublisher();
  return 0;
}
