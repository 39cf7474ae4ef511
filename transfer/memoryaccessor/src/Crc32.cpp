#include "vyx/VyxCrc32.h"

#include "Crc32Paths.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Advances the register (uncomplemented) over the bytes.
std::uint32_t TableUpdate(std::uint32_t crc, const unsigned char* p, std::size_t length) {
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
  return crc;
}

#if defined(__x86_64__)

// Compiled for these instructions alone and run only where the CPU has them, so the rest of the system
// keeps its baseline flags.
#define VYX_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))
#define VYX_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// Folding keeps four 128-bit lanes, so it needs one 64-byte block to start from; shorter inputs stay on
// the tables.
constexpr std::size_t kFoldMinimum = 64;

// Remainders x^n mod P of the polynomial, bit-reflected and shifted left by one as the reflected products
// need: a lane multiplied by the pair (x^(n+32), x^(n-32)) moves n bits further along the message.
constexpr long long kFold512Low = 0x154442BD4;   // x^544
constexpr long long kFold512High = 0x1C6E41596;  // x^480
constexpr long long kFold128Low = 0x1751997D0;   // x^160
constexpr long long kFold128High = 0x0CCAA009E;  // x^96
constexpr long long kFold64 = 0x163CD6124;       // x^64
// Barrett reduction: the polynomial itself and floor(x^64 / P), both reflected.
constexpr long long kPolynomial = 0x1DB710641;
constexpr long long kMu = 0x1F7011641;

// One lane carried n bits forward (by the constant pair for n) and added to the data found there.
VYX_FOLD_TARGET inline __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

VYX_FOLD_TARGET inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register from four lanes already folded into one: the remaining 16-byte blocks folded in, then
// reduced to 32 bits.
VYX_FOLD_TARGET std::uint32_t Reduce(__m128i x, const unsigned char* p, std::size_t length) {
  const __m128i by128 = _mm_set_epi64x(kFold128High, kFold128Low);
  while (length >= 16) {
    x = Fold(x, by128, Load(p));
    p += 16;
    length -= 16;
  }
  // 128 bits to 64: the low half carried 64 bits forward onto the high half.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x = _mm_xor_si128(_mm_clmulepi64_si128(x, by128, 0x10), _mm_srli_si128(x, 8));
  // 64 bits to 32 (plus a tail that the reduction removes).
  x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_set_epi64x(0, kFold64), 0x00),
                    _mm_srli_si128(x, 4));
  // Barrett: subtract P times the quotient estimated with mu; the remainder is left in bits 32..63.
  const __m128i barrett = _mm_set_epi64x(kMu, kPolynomial);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// The register (uncomplemented, starting at 0) after a whole number of 16-byte blocks, at least four.
// A starting register of 0 adds nothing to the first block, so the fold starts from the data itself.
VYX_FOLD_TARGET std::uint32_t FoldUpdate(const unsigned char* p, std::size_t length) {
  __m128i x0 = Load(p);
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  length -= 64;

  const __m128i by512 = _mm_set_epi64x(kFold512High, kFold512Low);
  while (length >= 64) {
    x0 = Fold(x0, by512, Load(p));
    x1 = Fold(x1, by512, Load(p + 16));
    x2 = Fold(x2, by512, Load(p + 32));
    x3 = Fold(x3, by512, Load(p + 48));
    p += 64;
    length -= 64;
  }

  const __m128i by128 = _mm_set_epi64x(kFold128High, kFold128Low);
  __m128i x = Fold(x0, by128, x1);
  x = Fold(x, by128, x2);
  x = Fold(x, by128, x3);
  return Reduce(x, p, length);
}

// The same with 512-bit registers, four 128-bit lanes each: four registers over 256-byte blocks, so at
// least one such block to start from.
constexpr std::size_t kWideFoldMinimum = 256;
constexpr long long kFold2048Low = 0x11542778A;   // x^2080
constexpr long long kFold2048High = 0x1322D1430;  // x^2016
constexpr long long kFold384Low = 0x03DB1ECDC;    // x^416
constexpr long long kFold384High = 0x174359406;   // x^352
constexpr long long kFold256Low = 0x0F1DA05AA;    // x^288
constexpr long long kFold256High = 0x15A546366;   // x^224

VYX_WIDE_TARGET inline __m512i Fold(__m512i lanes, __m512i constants, __m512i next) {
  const __m512i low = _mm512_clmulepi64_epi128(lanes, constants, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(lanes, constants, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

VYX_WIDE_TARGET inline __m512i LoadWide(const unsigned char* p) { return _mm512_loadu_si512(p); }

VYX_WIDE_TARGET inline __m512i Broadcast(long long high, long long low) {
  return _mm512_broadcast_i32x4(_mm_set_epi64x(high, low));
}

VYX_WIDE_TARGET std::uint32_t WideFoldUpdate(const unsigned char* p, std::size_t length) {
  __m512i z0 = LoadWide(p);
  __m512i z1 = LoadWide(p + 64);
  __m512i z2 = LoadWide(p + 128);
  __m512i z3 = LoadWide(p + 192);
  p += 256;
  length -= 256;

  const __m512i by2048 = Broadcast(kFold2048High, kFold2048Low);
  while (length >= 256) {
    z0 = Fold(z0, by2048, LoadWide(p));
    z1 = Fold(z1, by2048, LoadWide(p + 64));
    z2 = Fold(z2, by2048, LoadWide(p + 128));
    z3 = Fold(z3, by2048, LoadWide(p + 192));
    p += 256;
    length -= 256;
  }

  const __m512i by512 = Broadcast(kFold512High, kFold512Low);
  __m512i z = Fold(z0, by512, z1);
  z = Fold(z, by512, z2);
  z = Fold(z, by512, z3);
  while (length >= 64) {
    z = Fold(z, by512, LoadWide(p));
    p += 64;
    length -= 64;
  }

  // The four lanes onto the last one: 384, 256 and 128 bits forward; the last one itself stays.
  const __m512i onto_last = _mm512_set_epi64(0, 0, kFold128High, kFold128Low, kFold256High, kFold256Low,
                                             kFold384High, kFold384Low);
  const __m512i moved = Fold(z, onto_last, _mm512_maskz_mov_epi64(0xC0, z));
  const __m256i halves = _mm256_xor_si256(_mm512_castsi512_si256(moved), _mm512_extracti64x4_epi64(moved, 1));
  const __m128i x = _mm_xor_si128(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
  return Reduce(x, p, length);
}

#undef VYX_FOLD_TARGET
#undef VYX_WIDE_TARGET

// The folded register over the whole 16-byte blocks, then the tables over the rest.
std::uint32_t FoldThenTable(std::uint32_t (*fold)(const unsigned char*, std::size_t), const void* data,
                            std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t folded = length & ~std::size_t{15};
  return ~TableUpdate(fold(p, folded), p + folded, length - folded);
}

#endif

}  // namespace

namespace vyx::crc32_paths {

std::uint32_t Table(const void* data, std::size_t length) {
  return ~TableUpdate(0, static_cast<const unsigned char*>(data), length);
}

bool FoldingAvailable() {
#if defined(__x86_64__)
  static const bool available = [] {
    __builtin_cpu_init();  // the first call may come from another library's static constructor
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return available;
#else
  return false;
#endif
}

bool WideFoldingAvailable() {
#if defined(__x86_64__)
  static const bool available = FoldingAvailable() && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("vpclmulqdq");
  return available;
#else
  return false;
#endif
}

std::uint32_t Folded(const void* data, std::size_t length) {
#if defined(__x86_64__)
  return length < kFoldMinimum ? Table(data, length) : FoldThenTable(FoldUpdate, data, length);
#else
  return Table(data, length);
#endif
}

std::uint32_t WideFolded(const void* data, std::size_t length) {
#if defined(__x86_64__)
  return length < kWideFoldMinimum ? Folded(data, length) : FoldThenTable(WideFoldUpdate, data, length);
#else
  return Table(data, length);
#endif
}

}  // namespace vyx::crc32_paths

std::uint32_t crc32_16bytes_prefetch(const void* data, std::size_t length) {
  using namespace vyx::crc32_paths;
  static const auto best = WideFoldingAvailable() ? WideFolded : FoldingAvailable() ? Folded : Table;
  return best(data, length);
}
