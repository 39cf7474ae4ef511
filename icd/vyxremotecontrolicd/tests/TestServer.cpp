// A remote-control server in a process of its own, for the tests that let the server die and come back.
// Usage: rcmapTestServer PORT (0: any free port). Writes "PORT <n>" once it serves, then serves until killed.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "TestServices.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: rcmapTestServer PORT\n";
    return 2;
  }
  rctest::ServedServer server(std::atoi(argv[1]));
  std::cout << "PORT " << server.port() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
