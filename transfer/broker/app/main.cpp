// The broker program: one data broker per URI (see VyxDataBroker).
#include "VyxDataBroker.h"

#include "vyx/VyxLogger.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  int status = 1;
  VyxDataBroker broker;
  try {
    switch (broker.Init(argc, argv)) {
      case 0:
        status = broker.Run() ? 0 : 1;
        break;
      case 1:
        status = 0;
        break;
      default:
        status = 1;
        break;
    }
  } catch (const std::exception& e) {
    if (broker.get_logger() != nullptr) {
      vyx::VyxLogger::WriteToLogger(broker.get_logger(), 4, std::string("VyxBroker: EXCEPTION: ") + e.what());
    } else {
      std::cerr << "VyxBroker: EXCEPTION: " << e.what() << std::endl;
    }
    status = 1;
  } catch (...) {
    std::cerr << "VyxBroker: EXCEPTION: unknown" << std::endl;
    status = 1;
  }
  return status;
}
