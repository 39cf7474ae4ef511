// The most-recent-value store, for all three topic types.

#include "TestTopics.h"

#include <zan/qor/QorException.h>
#include <zan/qor/ps/queue/MapMrvSubscriber.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qpstest {
namespace {

using namespace std::chrono_literals;

// Typed fixture run once for each topic in MrvTopics; Store is the map-backed most-recent-value
// subscriber built from the topic's T and ST types.
template <class Topic>
class PsMrvTest : public ::testing::Test {
protected:
    using Store = zan::qor::ps::queue::MapMrvSubscriber<typename Topic::T, typename Topic::ST>;
    // Maps each sample to its serial through the topic's serial helper and keeps the order the
    // read gave, so the tests can compare plain numbers.
    static std::vector<int> serials(const std::vector<std::shared_ptr<typename Topic::T>>& samples) {
        std::vector<int> out;
        for (const auto& s : samples) out.push_back(Topic::serial(*s));
        return out;
    }
};
using MrvTopics = ::testing::Types<NotificationTopic, SampleTopic, PacketTopic>;
TYPED_TEST_SUITE(PsMrvTest, MrvTopics);

TYPED_TEST(PsMrvTest, KeepsTheLatestSampleOfEveryInstance) {
    typename TestFixture::Store store;
    // A new store holds no instances, so a zero time-out read returns an empty vector instead of
    // throwing.
    EXPECT_THAT(store.readMostRecent(0ms), ::testing::IsEmpty());
    store.newData(TypeParam::make(1, 10));
    auto first = store.readMostRecent(0ms);
    // Serial 11 replaces 10 under key 1, and keys 2 and 3 add entries, so the next read holds one
    // sample per key: 11, 20 and 30, in any order.
    store.newData(TypeParam::make(1, 11));
    store.newData(TypeParam::make(2, 20));
    store.newData(TypeParam::make(3, 30));
    EXPECT_THAT(this->serials(store.readMostRecent(0ms)), ::testing::UnorderedElementsAre(11, 20, 30));
    EXPECT_THAT(this->serials(first), ::testing::ElementsAre(10));  // a reader's sample stays as it was
}

TYPED_TEST(PsMrvTest, TimeOutsAndClosedState) {
    typename TestFixture::Store store;
    // Runs one read with time-out t and returns its outcome as text. An IllegalStateException gets
    // a "closed: " prefix so it stays apart from other QorExceptions, and a read that does not
    // throw gives an empty string.
    auto error = [&](std::chrono::milliseconds t) {
        try {
            store.readMostRecent(t);
        } catch (const zan::qor::IllegalStateException& e) {
            return std::string("closed: ") + e.what();
        } catch (const zan::qor::QorException& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Before close, a negative time-out is refused with a QorException that is not an
    // IllegalStateException.
    EXPECT_EQ(error(-1ms), "negative timeout given to Mrv subscriber readMostRecent");
    store.close();
    store.close();
    EXPECT_EQ(error(0ms), "closed: WsnMrvSubscriber already closed");
    // After close, the closed check comes before the time-out check, so -1 ms reports the closed
    // state rather than the negative time-out.
    EXPECT_EQ(error(-1ms), "closed: WsnMrvSubscriber already closed");
    store.newData(TypeParam::make(1, 10));  // still taken in
}

TYPED_TEST(PsMrvTest, APositiveTimeOutIsSleptThroughBeforeReading) {
    typename TestFixture::Store store;
    const auto start = std::chrono::steady_clock::now();
    // The sample arrives from another thread while readMostRecent waits; the join after the read
    // makes sure the feed has finished.
    std::thread source([&] { store.newData(TypeParam::make(1, 10)); });
    auto samples = store.readMostRecent(200ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    source.join();
    // The read returns no earlier than its 200 ms time-out, even though the sample can arrive well
    // before then.
    EXPECT_GE(waited, 200ms);
    EXPECT_THAT(this->serials(samples), ::testing::ElementsAre(10));  // arrived during the sleep
}

}  // namespace
}  // namespace qpstest
