#include "vyx/VyxCrc32.h"

#include "../src/Crc32Paths.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using CrcFunction = std::uint32_t (*)(const void*, std::size_t);

struct Path {
  const char* name;
  CrcFunction crc;
};

// The carry-less multiply implementations this CPU can run.
std::vector<Path> FoldingPaths() {
  std::vector<Path> paths;
  if (vyx::crc32_paths::FoldingAvailable()) {
    paths.push_back({"folded", vyx::crc32_paths::Folded});
  }
  if (vyx::crc32_paths::WideFoldingAvailable()) {
    paths.push_back({"wide folded", vyx::crc32_paths::WideFolded});
  }
  return paths;
}

}  // namespace

TEST(Crc32, CheckValues) {
  const std::vector<unsigned char> zeros(1000, 0);
  struct Case {
    const void* data;
    std::size_t length;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"123456789", 9, 0xD202D277u},
      {"abc", 3, 0x359A672Fu},
      {"", 0, 0xFFFFFFFFu},
      {nullptr, 0, 0xFFFFFFFFu},
      {zeros.data(), 1, 0xFFFFFFFFu},
      {zeros.data(), 64, 0xFFFFFFFFu},
      {zeros.data(), zeros.size(), 0xFFFFFFFFu},
  };
  auto paths = FoldingPaths();
  paths.push_back({"crc32_16bytes_prefetch", crc32_16bytes_prefetch});
  paths.push_back({"table", vyx::crc32_paths::Table});
  for (const auto& path : paths) {
    for (const auto& c : cases) {
      EXPECT_EQ(path.crc(c.data, c.length), c.crc) << path.name << " length " << c.length;
    }
  }
}

// The common CRC-32 continued from 0xFFFFFFFF is the same function; every length around the 64-byte
// rounds and every alignment goes through both the sliced and the bytewise path.
TEST(Crc32, MatchesCommonCrcContinuedFromAllOnes) {
  const auto buffer = ringtest::Pattern(4096 + 16, 3);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 1000u, 4096u}) {
      const unsigned char* p = buffer.data() + offset;
      const auto expected = static_cast<std::uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(length)));
      EXPECT_EQ(crc32_16bytes_prefetch(p, length), expected) << "offset " << offset << " length " << length;
    }
  }
}

// Every length up to 600 crosses the fallbacks, the first 64- or 256-byte block, the 256-, 64- and 16-byte
// folds and the bytewise tail in every combination; the large ones run the four-lane loops over whole
// samples. Zeros and all-ones catch a lost or doubled block differently from random bytes.
TEST(Crc32, FoldingMatchesTables) {
  const auto paths = FoldingPaths();
  if (paths.empty()) {
    GTEST_SKIP() << "this CPU has no carry-less multiply";
  }
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 600; ++length) {
    lengths.push_back(length);
  }
  for (std::size_t length : {std::size_t{4} << 10, (std::size_t{1} << 20) + 13, std::size_t{4} << 20}) {
    lengths.push_back(length);
  }
  const std::size_t size = lengths.back() + 16;
  std::mt19937 random(12345);
  struct Fill {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  const Fill fills[] = {
      {"zeros", std::vector<unsigned char>(size, 0x00)},
      {"ones", std::vector<unsigned char>(size, 0xFF)},
      {"random", [&] {
         std::vector<unsigned char> bytes(size);
         for (auto& b : bytes) {
           b = static_cast<unsigned char>(random());
         }
         return bytes;
       }()},
  };
  for (const auto& fill : fills) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (std::size_t length : lengths) {
        const unsigned char* p = fill.bytes.data() + offset;
        const std::uint32_t expected = vyx::crc32_paths::Table(p, length);
        for (const auto& path : paths) {
          ASSERT_EQ(path.crc(p, length), expected)
              << path.name << " " << fill.name << " offset " << offset << " length " << length;
        }
      }
    }
  }
}
