#pragma once

#include "vyx/VyxLogger.h"

#include <chrono>
#include <string>

namespace vyx::brokersupport {

// The system's log levels (VyxLogger::WriteToLogger).
constexpr int TRACE = 0;
constexpr int DEBUG = 1;
constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

inline void Log(VyxLogger* logger, int level, const std::string& text) {
  VyxLogger::WriteToLogger(logger, level, text);
}

// Now as the middleware's time stamps count: seconds since the Unix epoch, with fractions.
inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vyx::brokersupport
