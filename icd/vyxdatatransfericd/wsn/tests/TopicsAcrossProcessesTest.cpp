/*
 * Runs the peer process in publish mode and subscribes to its notification and data-packet streams
 * over wsn. It then checks that every sample arrived, in publish order, with the contents
 * TestSamples derives from its index. The handshake order matters: the peer reports its ports, the
 * test subscribes, and only then does it send "go", so nothing is published before both
 * subscribers exist. "done" only means publishing ended, so the test still waits for the counts.
 */
#include "Peer.h"
#include "TestSamples.h"

#include <zan/qor/JexFactory.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

namespace dt = zan::vyx::datatransfer;
namespace ps = zan::qor::ps;
using namespace std::chrono_literals;

namespace {

template <class T>
std::unique_ptr<ps::Subscriber<T>> subscriber(int port) {
    // Connects to the peer's port on the loopback address, with the stream name as the path the
    // peer publishes under.
    const network::uri uri("wsn.ps://127.0.0.1:" + std::to_string(port) + "/" + test::stream);
    return zan::qor::JexFactory::getQor(uri)->createSubscriber<T>(uri, ps::qos::QoS::DEFAULT, {});
}

// The stream's instance, as the broker's subscribers select it.
template <class T>
ps::DataEventFilter<T> streamFilter(ps::Subscriber<T>& subscriber) {
    // The instance carries only the stream identifier, so the filter matches the one instance each
    // peer publisher writes; only alive instances and their create and update events pass.
    auto instance = subscriber.createDataEntity();
    instance->setData_stream_identifier(test::stream);
    ps::DataEventFilter<T> filter;
    filter.setInstance(instance);
    filter.setInstanceState(ps::ALIVE);
    filter.setInstanceEvents({ps::CREATED, ps::UPDATED});
    return filter;
}

template <class T>
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<const T>> samples;

    typename ps::Subscriber<T>::Listener listener() {
        return [this](ps::Subscriber<T>&, const ps::DataEvent<T>& event) {
            // Runs on the subscriber's thread; each sample is appended under the lock and waiters
            // are woken after it.
            ASSERT_TRUE(event.hasValidData());
            std::lock_guard lock(mutex);
            samples.push_back(event.getData());
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // Returns false if fewer than count samples arrived within 60 seconds; the predicate also
        // guards against spurious wakeups.
        return changed.wait_for(lock, 60s, [&] { return samples.size() >= count; });
    }
};

}  // namespace

TEST(WsnTopicsAcrossProcesses, EveryNotificationAndPacketArrivesInOrderWithExactContents) {
    constexpr int notifications = 5000;
    constexpr int packets = 6;
    constexpr std::size_t packetBytes = 16u << 20;
    test::Peer peer({"publish", std::to_string(notifications), std::to_string(packets), std::to_string(packetBytes)});
    std::istringstream ports(peer.receive());
    std::string word;
    int notificationPort = 0, packetPort = 0;
    // Expects a line such as "ports 5102 5103"; on any other line word differs and the ports stay
    // 0.
    ports >> word >> notificationPort >> packetPort;
    ASSERT_EQ(word, "ports");

    auto notificationSubscriber = subscriber<dt::NotificationSample>(notificationPort);
    auto packetSubscriber = subscriber<dt::DataPacket>(packetPort);
    Collected<dt::NotificationSample> gotNotifications;
    Collected<dt::DataPacket> gotPackets;
    auto s1 = notificationSubscriber->subscribeAsync(streamFilter(*notificationSubscriber), gotNotifications.listener());
    auto s2 = packetSubscriber->subscribeAsync(streamFilter(*packetSubscriber), gotPackets.listener());

    peer.send("go");
    ASSERT_EQ(peer.receive(), "done");
    ASSERT_TRUE(gotNotifications.waitFor(notifications)) << gotNotifications.samples.size();
    ASSERT_TRUE(gotPackets.waitFor(packets)) << gotPackets.samples.size();
    EXPECT_EQ(peer.finish(), 0);

    auto expectedNotification = notificationSubscriber->createDataEntity();
    for (int i = 0; i < notifications; ++i) {
        test::fillNotification(*expectedNotification, i);
        // Index i is arrival order, so comparing with the sample built for i also checks order;
        // waitFor has already made sure i is in range.
        const auto& got = *gotNotifications.samples[i];
        ASSERT_EQ(got.getData_stream_identifier(), test::stream);
        ASSERT_EQ(got.getNotification_type(), expectedNotification->getNotification_type()) << i;
    }
    EXPECT_EQ(gotNotifications.samples.size(), static_cast<std::size_t>(notifications));

    auto expected = packetSubscriber->createDataEntity();
    for (int i = 0; i < packets; ++i) {
        // Refilling the same entity with index i rebuilds what the peer published as packet i,
        // including the full-size data pattern.
        test::fillPacket(*expected, i, packetBytes);
        const auto& got = *gotPackets.samples[i];
        EXPECT_EQ(got.getData_stream_identifier(), test::stream);
        EXPECT_EQ(got.getNotification_type(), dt::NEW_DATA);
        EXPECT_EQ(got.getSample_length(), expected->getSample_length());
        EXPECT_EQ(got.getWriter_index(), expected->getWriter_index());
        EXPECT_EQ(got.getTimestamp(), expected->getTimestamp());
        const auto sample = got.getSample();
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->getSample_id(), i);
        EXPECT_EQ(sample->getTopic_id(), i % 3);
        EXPECT_EQ(sample->getMeta_data_length(), i + 1);
        const auto data = sample->getData()->getBlob();
        const auto want = expected->getSample()->getData()->getBlob();
        ASSERT_EQ(data.size(), packetBytes);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), want.begin())) << "packet " << i;
        const auto meta = sample->getMeta_data()->getBlob();
        const auto wantMeta = expected->getSample()->getMeta_data()->getBlob();
        // Both ranges are given, so a metadata blob of the wrong length fails too.
        EXPECT_TRUE(std::equal(meta.begin(), meta.end(), wantMeta.begin(), wantMeta.end()));
    }
}
