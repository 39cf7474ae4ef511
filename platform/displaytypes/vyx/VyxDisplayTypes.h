#pragma once

// Value types and constants that the display libraries, the image-handling library and the system's
// helpers share (connection state of a stream widget, colour maps, common limits and pauses).

#include <array>
#include <cstdint>

/// State of a widget's link to its data stream.
enum ConnectionStatus {
  CONNECTION_DETACHED = 0,
  CONNECTION_ATTACHED = 1,
  CONNECTION_RECEIVING = 2,
};

namespace vyx {

/// A colour map: 256 RGB triples.
using colorMap_t = std::array<std::array<float, 3>, 256>;
/// A colour map of 256 packed ARGB values.
using colorMapARGB_t = std::array<std::uint32_t, 256>;

constexpr std::int32_t NUMERICAL_BASE = 10;
constexpr std::int32_t HEARTBEAT_PAUSE_MS = 10;
constexpr std::int32_t THREAD_PAUSE_MS = 100;
constexpr std::int32_t THREAD_PAUSE_SEC = 1;
constexpr std::int32_t WAIT_FOR_CONNECT = 3;
constexpr std::int32_t PUBLISH_TIMEOUT = 3;
constexpr std::int32_t REGISTRATION_TIMEOUT = 3;
constexpr std::int32_t WAIT_FOR_CONNECTION = 10;
constexpr std::int32_t META_DATA_LENGTH = 1024;
constexpr std::int32_t REPLY_TIME_INFINITE = 86400;
constexpr std::int32_t ADDITIONAL_SPACE = 1500;
constexpr std::int32_t GUI_DISPLAY_RESULTS_HIGH_PRECISION = 5;
constexpr std::int32_t GUI_DISPLAY_RESULTS_LOW_PRECISION = 3;
constexpr std::int32_t PUBLISHER_LATENCY_MS = 10000;
constexpr std::int32_t PUBLISHER_DEADLINE_SEC = 10;
constexpr std::int32_t SUBSCRIBER_LATENCY_MS = 10000;
constexpr std::int32_t SUBSCRIBER_DEADLINE_SEC = 10;
constexpr std::uint64_t MAX_SCALING_LUT_ENTRIES = 65536;
constexpr std::uint64_t MAX_COLOR_MAP_ENTRIES = 256;
constexpr std::uint64_t MAX_COLOR_MAP_VALUE = 255;
constexpr std::uint64_t COLOR_MAP_ENTRY_SIZE = 3;
constexpr std::uint32_t MAX_SCALING_LUT_VALUE = 65535;

}  // namespace vyx
