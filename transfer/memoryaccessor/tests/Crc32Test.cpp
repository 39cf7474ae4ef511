#include "vyx/VyxCrc32.h"

#include "RingTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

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
  for (const auto& c : cases) {
    EXPECT_EQ(crc32_16bytes_prefetch(c.data, c.length), c.crc) << "length " << c.length;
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
