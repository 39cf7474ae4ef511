#pragma once

#include <ctime>
#include <string>

namespace vyx::detail {

/// `seconds` in local time as "YYYY-MM-DD hh:mm:ss" followed by "." and the milliseconds of
/// `microseconds` (truncated) as three digits. Safe to call from several threads at once.
std::string FormatLocalTime(std::time_t seconds, long microseconds);

}  // namespace vyx::detail
