#pragma once

#include <zan/qor/Qor.h>
#include <zan/qor/rr/qos/QoS.h>

#include <cstdint>
#include <string>

namespace zan::qor::util {

// A new random (version 4) UUID in its 36-character text form.
std::string newUUID();

// Wall-clock milliseconds since the Unix epoch.
std::int64_t currentTimeMillis();
// Milliseconds since the epoch to the middleware's time scale (seconds since the epoch, a double) and back.
double timestampToDouble(std::int64_t milliseconds);
std::int64_t timestampFromDouble(double seconds);

// The property as a whole decimal number; `dflt` when it is absent. A value that is not a whole number
// in range raises QorException "invalid value for QOR property" with the quoted name and value.
long getLongProperty(const Qor::Properties& properties, const std::string& key, long dflt);

// The reply time of the first ReplyTime entry, in milliseconds; NO_REPLY_TIME when there is none.
constexpr std::int64_t NO_REPLY_TIME = 2147483647;
std::int64_t getReplyTimeQoS(const rr::qos::QosList& qos);

}  // namespace zan::qor::util
