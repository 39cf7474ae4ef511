/*
 * Each method builds a new transfer object and hands sole ownership to the caller; every type has
 * two overloads, one sharing a VyxLogger the caller keeps alive and one taking a log4cplus logger.
 */
#include "vyx/VyxDataTransferFactory.h"

namespace vyx {

std::unique_ptr<VyxDataTransferLib> VyxDataTransferFactory::CreateTransferLib(VyxLogger* logger) {
  return std::make_unique<VyxDataTransferLib>(logger);
}

// VyxDataTransferLib wraps this logger in a VyxLogger of its own, which its destructor deletes.
std::unique_ptr<VyxDataTransferLib> VyxDataTransferFactory::CreateTransferLib(const log4cplus::Logger& logger) {
  return std::make_unique<VyxDataTransferLib>(logger);
}

std::unique_ptr<VyxDataPublisher> VyxDataTransferFactory::CreatePublisher(VyxLogger* logger) {
  return std::make_unique<VyxDataPublisher>(logger);
}

std::unique_ptr<VyxDataPublisher> VyxDataTransferFactory::CreatePublisher(const log4cplus::Logger& logger) {
  return std::make_unique<VyxDataPublisher>(logger);
}

std::unique_ptr<VyxDataSubscriber> VyxDataTransferFactory::CreateSubscriber(VyxLogger* logger) {
  return std::make_unique<VyxDataSubscriber>(logger);
}

std::unique_ptr<VyxDataSubscriber> VyxDataTransferFactory::CreateSubscriber(const log4cplus::Logger& logger) {
  return std::make_unique<VyxDataSubscriber>(logger);
}

}  // namespace vyx
