#pragma once
// Seeing a topic-type object as the mapping's OPC UA data class, and making new ones.

#include <zan/qor/QorException.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <memory>

namespace zan::qor::ps {

// A new default ST as a shared T (one allocation for object and count).
template <class T, class ST>
std::shared_ptr<T> createDataEntityInternal(log4cplus::Logger&) {
  return std::make_shared<ST>();
}

// A new default ST, for the sources that receive values into it.
template <class ST>
std::unique_ptr<ST> createDataEntityImpl(log4cplus::Logger&) {
  return std::make_unique<ST>();
}

// `data` as the OPC UA data class; an object of another class (another mapping's) is logged at ERROR and
// refused with IllegalStateException.
template <class T, class ST>
const ST& obtainImpl(const T& data, log4cplus::Logger& logger) {
  if (const auto* impl = dynamic_cast<const ST*>(&data)) return *impl;
  static const char* const message = "data type for instance or value is incorrect. Not a OpcUa supported type";
  LOG4CPLUS_ERROR(logger, message);
  throw_exception(IllegalStateException(message));
}

}  // namespace zan::qor::ps
