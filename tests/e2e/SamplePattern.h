#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyx::e2e {

/// Bytes of sample `id`: a pattern that differs between samples and positions.
inline std::vector<unsigned char> SampleData(int id, int length) {
  std::vector<unsigned char> data(static_cast<std::size_t>(length));
  uint32_t x = 2654435761u * static_cast<uint32_t>(id + 1);
  for (auto& byte : data) {
    x = x * 1664525u + 1013904223u;
    byte = static_cast<unsigned char>(x >> 24);
  }
  return data;
}

/// The metadata carries what a reader needs to check a sample: its id and its length.
inline std::vector<unsigned char> SampleMeta(int id, int length) {
  const std::string text = "id=" + std::to_string(id) + ";len=" + std::to_string(length) + ";";
  return {text.begin(), text.end()};
}

struct SampleHeader {
  int id;
  int length;
};

inline std::optional<SampleHeader> ParseMeta(const std::vector<unsigned char>& meta, int meta_length) {
  if (meta_length < 0 || static_cast<std::size_t>(meta_length) > meta.size()) {
    return std::nullopt;
  }
  const std::string text(meta.begin(), meta.begin() + meta_length);
  SampleHeader header{};
  if (std::sscanf(text.c_str(), "id=%d;len=%d;", &header.id, &header.length) != 2) {
    return std::nullopt;
  }
  return header;
}

}  // namespace vyx::e2e
