/*
 * Names the logger's numeric levels, TRACE 0 up to ERROR 4, and gives broker code a Log call that
 * hands level and text to VyxLogger::WriteToLogger.
 */
#pragma once

#include "vyx/VyxLogger.h"

#include <string>

namespace vyx::brokerlog {

// The system's log levels (VyxLogger::WriteToLogger).
constexpr int TRACE = 0;
constexpr int DEBUG = 1;
constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

inline void Log(VyxLogger* logger, int level, const std::string& text) {
  VyxLogger::WriteToLogger(logger, level, text);
}

}  // namespace vyx::brokerlog
