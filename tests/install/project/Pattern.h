#pragma once
// What the publisher writes and the subscriber checks: sample n has a length taken from a cycle of sizes
// (from one byte to the largest slot) and bytes that differ with n and with the position.

#include <cstdint>
#include <string>
#include <vector>

namespace user {

constexpr int kLengths[] = {1, 1000, 4096, 65543, 300000};
constexpr int kMaxLength = 300000;

inline int Length(int n) { return kLengths[n % (sizeof kLengths / sizeof kLengths[0])]; }

inline std::vector<unsigned char> Bytes(int n) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(Length(n)));
  std::uint32_t x = 0x9e3779b9u ^ static_cast<std::uint32_t>(n);
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<unsigned char>(x);
  }
  return bytes;
}

inline std::vector<unsigned char> Meta(int n) {
  const std::string text = "sample " + std::to_string(n);
  return {text.begin(), text.end()};
}

}  // namespace user
