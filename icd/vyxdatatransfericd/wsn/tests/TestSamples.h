/*
 * Shared by the test and its peer process so that both sides build the same sample from the same
 * index: the peer publishes what these helpers fill, and the test refills an entity with that
 * index and compares.
 */
#pragma once
// Samples both processes of the topic tests make and check: their values follow from their index.

#include <zan/vyx/datatransfer/TopicTypes.h>

#include <zan/qor/rr/WsnServer.h>

#include <chrono>
#include <string>
#include <vector>

namespace test {

namespace dt = zan::vyx::datatransfer;

inline const std::string stream = "camera1";

inline double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The dynamic_cast on a reference throws std::bad_cast if the server is not a WsnServer.
inline int serverPort(zan::qor::rr::Server& server) { return dynamic_cast<zan::qor::rr::WsnServer&>(server).port(); }

inline void fillNotification(dt::NotificationSample& sample, int i) {
    sample.setNotification_type(static_cast<dt::NotificationType>(i % 5));  // 4: a value receivers do not know
}

inline zan::qor::shared_vector<const unsigned char> pattern(int i, std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    // Each byte wraps to 8 bits, and the k >> 12 term shifts every 4096-byte block, so i = 1 gives
    // 7 at k = 0 and 8 at k = 4096.
    for (std::size_t k = 0; k < bytes; ++k) data[k] = static_cast<unsigned char>(i * 7 + k * 31 + (k >> 12));
    return zan::qor::shared_vector<const unsigned char>(std::move(data));
}

inline void fillPacket(dt::DataPacket& packet, int i, std::size_t bytes) {
    packet.setNotification_type(dt::NEW_DATA);
    packet.setSample_length(static_cast<std::int32_t>(bytes));
    packet.setWriter_index(i - 3);
    packet.setTimestamp(1734150000000ull + static_cast<std::uint64_t>(i));
    auto sample = packet.getSample();
    sample->setSample_id(i);
    sample->setTopic_id(i % 3);
    sample->setMeta_data_length(i + 1);
    sample->getMeta_data()->setBlob(pattern(i + 100, static_cast<std::size_t>(i + 1)));
    sample->getData()->setBlob(pattern(i, bytes));
}

}  // namespace test
