// user-publisher URI STREAM COUNT GO_FILE: registers STREAM at the broker URI, waits until GO_FILE exists
// (its subscribers are registered then) and publishes COUNT samples.
#include "Pattern.h"

#include <vyx/VyxDataPublisher.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URI STREAM COUNT GO_FILE\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  vyx::VyxLogger logger("user-publisher");
  logger.SetLogLevel(3);
  vyx::VyxDataPublisher publisher(&logger);
  publisher.SetBufferSize(user::kMaxLength, 8);
  if (publisher.RegisterPublisher(argv[1], argv[2], true) != 1) {
    std::printf("register failed\n");
    return 3;
  }
  std::printf("registered\n");
  std::fflush(stdout);
  for (int waited = 0; !std::filesystem::exists(argv[4]); ++waited) {
    if (waited == 6000) {
      std::printf("no go file\n");
      return 4;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int n = 0; n < count; ++n) {
    publisher.WriteData(n, user::Bytes(n), user::Meta(n));
    publisher.PublishData();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  publisher.UnregisterPublisher();
  std::printf("published %d\n", count);
  return 0;
}
