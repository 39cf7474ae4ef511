#pragma once

#include <string>

namespace vyx::detail {

/// Whether a segment name that a broker handed out can name a POSIX shared-memory object of its own:
/// not empty, at most 255 characters, printable, no '/' other than one at the start, not "." or "..".
inline bool IsValidSegmentName(const std::string& name) {
  const std::string bare = !name.empty() && name.front() == '/' ? name.substr(1) : name;
  if (bare.empty() || bare.size() > 255 || bare == "." || bare == "..") {
    return false;
  }
  for (const char c : bare) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      return false;
    }
  }
  return true;
}

}  // namespace vyx::detail
