#pragma once

#include "vyx/VyxLogger.h"

#include <string>

// The logger's own levels as the client library writes them, and the one call it writes through.
namespace vyx::detail {

inline constexpr int DEBUG = 1;
inline constexpr int INFO = 2;
inline constexpr int WARN = 3;
inline constexpr int ERROR = 4;

inline void Log(VyxLogger* logger, int level, const std::string& text) {
  VyxLogger::WriteToLogger(logger, level, text);
}

}  // namespace vyx::detail
