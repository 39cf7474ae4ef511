// Hands out ports as the C++ tests take them and prints them, one line "<first> <count>" each, then "held";
// keeps them until its standard input ends (a test process holds its ports for its life).
//   vyx-test-ports-probe SINGLES RANGES     (RANGES: broker notification ranges of 41 ports)
#include "../../transfer/broker/tests/FreePort.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vyx-test-ports-probe SINGLES RANGES\n";
    return 2;
  }
  for (int i = 0; i < std::stoi(argv[1]); ++i) {
    std::cout << vyx::test::FreePort() << " 1\n";
    if (i < std::stoi(argv[2])) {
      std::cout << vyx::test::FreePorts(41) << " 41\n";
    }
  }
  std::cout << "held" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
