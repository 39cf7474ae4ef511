#pragma once

// The two implementations behind crc32_16bytes_prefetch, reachable on their own so that the tests can
// hold them against each other. Not installed; the library's users see only vyx/VyxCrc32.h.

#include <cstddef>
#include <cstdint>

namespace vyx::crc32_paths {

/// Slicing-by-16 tables; any CPU.
std::uint32_t Table(const void* data, std::size_t length);

/// Whether this CPU has the carry-less multiply (and SSE4.1) that Folded needs.
bool FoldingAvailable();

/// Carry-less multiply folding; only where FoldingAvailable(). Same value as Table for every input.
std::uint32_t Folded(const void* data, std::size_t length);

/// Whether this CPU also has the 512-bit carry-less multiply (AVX-512) that WideFolded needs.
bool WideFoldingAvailable();

/// Folded with 512-bit registers; only where WideFoldingAvailable(). Same value as Table for every input.
std::uint32_t WideFolded(const void* data, std::size_t length);

}  // namespace vyx::crc32_paths
