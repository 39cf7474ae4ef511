#pragma once

#include <chrono>
#include <cstdlib>

#ifndef VYX_TEST_TIME_SCALE
#define VYX_TEST_TIME_SCALE 1
#endif

namespace vyx::e2e {

/// Sanitizer builds run several times slower: the waits of the tests that start real processes are
/// multiplied by this factor (the build's own, or a positive VYX_TEST_TIME_SCALE from the environment).
inline int TimeScale() {
  static const int scale = [] {
    const char* text = std::getenv("VYX_TEST_TIME_SCALE");
    const int given = text != nullptr ? std::atoi(text) : 0;
    return given > 0 ? given : VYX_TEST_TIME_SCALE;
  }();
  return scale;
}

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) { return limit * TimeScale(); }

}  // namespace vyx::e2e
