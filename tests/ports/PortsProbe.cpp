// Hands out ports as the C++ tests take them and prints them, one line "<first> <count>" each, then "held";
// keeps them until its standard input ends (a test process holds its ports for its life).
//   vyx-test-ports-probe SINGLES
#include "../../transfer/broker/tests/FreePort.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vyx-test-ports-probe SINGLES\n";
    return 2;
  }
  for (int i = 0; i < std::stoi(argv[1]); ++i) {
    std::cout << vyx::test::FreePort() << " 1\n";
  }
  std::cout << "held" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
