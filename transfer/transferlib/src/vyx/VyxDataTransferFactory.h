#pragma once

#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxDataTransferLib.h"

#include <memory>

namespace vyx {

/// Creates the library's objects without naming their constructors; the caller owns what it gets. A
/// logger passed by pointer is borrowed and must outlive the object.
class VyxDataTransferFactory {
public:
  static std::unique_ptr<VyxDataTransferLib> CreateTransferLib(VyxLogger* logger);
  static std::unique_ptr<VyxDataTransferLib> CreateTransferLib(const log4cplus::Logger& logger);
  static std::unique_ptr<VyxDataPublisher> CreatePublisher(VyxLogger* logger);
  static std::unique_ptr<VyxDataPublisher> CreatePublisher(const log4cplus::Logger& logger);
  static std::unique_ptr<VyxDataSubscriber> CreateSubscriber(VyxLogger* logger);
  static std::unique_ptr<VyxDataSubscriber> CreateSubscriber(const log4cplus::Logger& logger);
};

}  // namespace vyx
