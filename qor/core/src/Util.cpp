/*
 * Helpers shared by the flavours: random UUIDs, the wall clock, timestamp conversion, whole-number
 * properties and the reply-time QoS lookup.
 */
#include <zan/qor/QorException.h>
#include <zan/qor/util/Util.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

namespace zan::qor::util {

std::string newUUID() {
  // Each thread seeds its own engine once, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<unsigned char, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    auto value = engine();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
  }
  // Sets the version nibble to 4 and the variant bits to 10, which shows up as character 14 being
  // '4' and character 19 being one of 8, 9, a or b.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::int64_t currentTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double timestampToDouble(std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

// Rounds to the nearest millisecond: 1.9996 s gives 2000, where truncation would give 1999.
std::int64_t timestampFromDouble(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

long getLongProperty(const Qor::Properties& properties, const std::string& key, long dflt) {
  auto it = properties.find(key);
  if (it == properties.end()) return dflt;
  const std::string& text = it->second;
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a leading '-' but no '+' or space, so "-7" parses, while " 3", "3s" and
  // out-of-range values throw.
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw QorException("invalid value for QOR property \"" + key + "\": \"" + text + "\"");
  return value;
}

std::int64_t getReplyTimeQoS(const rr::qos::QosList& qos) {
  for (const auto& entry : qos)
    if (auto replyTime = std::dynamic_pointer_cast<rr::qos::ReplyTime>(entry)) return replyTime->getMillis();
  return NO_REPLY_TIME;
}

}  // namespace zan::qor::util
