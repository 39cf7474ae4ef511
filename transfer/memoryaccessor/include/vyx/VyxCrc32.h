#pragma once

#include <cstddef>
#include <cstdint>

/// CRC-32 (reflected polynomial 0xEDB88320) with the register starting at 0 and the result complemented:
/// the common CRC-32 continued from a previous value of 0xFFFFFFFF, so "123456789" gives 0xD202D277.
/// Pure; any thread. A null data with length 0 gives 0xFFFFFFFF.
std::uint32_t crc32_16bytes_prefetch(const void* data, std::size_t length);
