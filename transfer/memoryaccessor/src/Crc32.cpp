#include "vyx/VyxCrc32.h"

#include <array>
#include <cstring>

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

// Slicing-by-16: table k advances the register over a byte followed by k zero bytes.
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
    }
    t[0][i] = crc;
  }
  for (int k = 1; k < 16; ++k) {
    for (int i = 0; i < 256; ++i) {
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline std::uint32_t LoadLittleEndian(const unsigned char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);  // x86-64 is little-endian; memcpy keeps unaligned reads defined
  return word;
}

constexpr std::size_t kRound = 64;
constexpr std::size_t kPrefetchAhead = 256;

}  // namespace

std::uint32_t crc32_16bytes_prefetch(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = 0;
  const auto& t = kTables;
  while (length >= kRound) {
    if (length >= kPrefetchAhead + kRound) {  // stay inside the buffer
      __builtin_prefetch(p + kPrefetchAhead);
    }
    for (int group = 0; group < 4; ++group) {
      const std::uint32_t w0 = LoadLittleEndian(p) ^ crc;
      const std::uint32_t w1 = LoadLittleEndian(p + 4);
      const std::uint32_t w2 = LoadLittleEndian(p + 8);
      const std::uint32_t w3 = LoadLittleEndian(p + 12);
      crc = t[0][w3 >> 24] ^ t[1][(w3 >> 16) & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[3][w3 & 0xFF] ^
            t[4][w2 >> 24] ^ t[5][(w2 >> 16) & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[7][w2 & 0xFF] ^
            t[8][w1 >> 24] ^ t[9][(w1 >> 16) & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[11][w1 & 0xFF] ^
            t[12][w0 >> 24] ^ t[13][(w0 >> 16) & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[15][w0 & 0xFF];
      p += 16;
    }
    length -= kRound;
  }
  while (length-- != 0) {
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  }
  return ~crc;
}
