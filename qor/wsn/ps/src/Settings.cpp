/*
 * Reads endpoint tuning from properties and QoS lists, falling back to fixed defaults, and gives
 * the current wall-clock time in seconds.
 */
#include "zan/qor/ps/wsn/WsnPubSub.h"

namespace zan::qor::ps::wsn {

EndpointSettings endpointSettings(const Qor::Properties& properties) {
    EndpointSettings settings;
    // Falls back to EndpointSettings' own default and is narrowed to int.
    settings.highWaterMark =
        static_cast<int>(util::getLongProperty(properties, "wsn.ps.highWaterMark", settings.highWaterMark));
    return settings;
}

long joinWaitMs(const Qor::Properties& properties) { return util::getLongProperty(properties, "wsn.ps.joinWaitMs", 5000); }

long queueLimit(const Qor::Properties& properties) { return util::getLongProperty(properties, "wsn.ps.queueLimit", 1000); }

// The first Latency entry wins; 0 means none was given.
std::int64_t latencyOf(const qos::QosList& qos) {
    for (const auto& entry : qos) {
        if (auto latency = std::dynamic_pointer_cast<qos::Latency>(entry)) return latency->getMillis();
    }
    return 0;
}

// The first Deadline entry wins; 0 means none was given.
std::int64_t deadlineOf(const qos::QosList& qos) {
    for (const auto& entry : qos) {
        if (auto deadline = std::dynamic_pointer_cast<qos::Deadline>(entry)) return deadline->getMillis();
    }
    return 0;
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zan::qor::ps::wsn
