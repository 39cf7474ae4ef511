/*
 * QueueFixture is a gtest typed fixture parameterised by a topic struct. make builds a Front from
 * QoS and properties. feed pushes samples through the exposed implementation so a test chooses
 * both source and reception time, while lose, key, filter and drainEvents wrap the public reading
 * calls. Front only re-exports its base's constructors and the impl member, so tests reach queue
 * internals such as registrationCount without a separate accessor. TopicNames labels each typed
 * instantiation after its topic.
 */
#pragma once
// Fixture pieces shared by the queue tests: a front that shows its queue, and sample makers per topic type.

#include "TestTopics.h"

#include <zan/qor/ps/queue/QueuedSubscriber.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qpstest {

namespace ps = zan::qor::ps;
namespace queue = zan::qor::ps::queue;
using namespace std::chrono_literals;

template <class Topic>
class Front : public queue::QueuedSubscriber<typename Topic::T, typename Topic::ST> {
public:
    using Base = queue::QueuedSubscriber<typename Topic::T, typename Topic::ST>;
    using Base::Base;
    using Base::impl;
};

template <class Topic>
class QueueFixture : public ::testing::Test {
protected:
    using T = typename Topic::T;
    using ST = typename Topic::ST;
    using Filter = ps::DataEventFilter<T>;
    using Events = std::vector<std::shared_ptr<ps::DataEvent<T>>>;

    static std::int64_t nowMs() { return zan::qor::util::currentTimeMillis(); }
    static double seconds(std::int64_t ms) { return zan::qor::util::timestampToDouble(ms); }

    // A sample of `key` with serial number `serial`, sourced `age` ms before `now` (the reception time).
    static void feed(Front<Topic>& front, int key, int serial, std::int64_t age = 0, std::int64_t now = 0) {
        // A zero `now` means the current time, so a reception time of 0 cannot be given; e.g.
        // feed(front, 1, 10, 500) sources the sample 500 ms before the present reception time.
        if (now == 0) now = nowMs();
        front.impl->newData(Topic::make(key, serial), seconds(now - age), 1, now);
    }
    static void lose(Front<Topic>& front) { front.newData(nullptr, 0.0, 0); }

    // Serial 0 does not matter here: the sample serves only as a key, and keyEquals compares just
    // the key field.
    static std::shared_ptr<T> key(int k) { return std::shared_ptr<T>(Topic::make(k, 0)); }
    // A negative `k` leaves the instance unset, so the filter matches any key; the empty default
    // event set is passed on as is.
    static Filter filter(int k = -1, ps::InstanceState state = ps::ANY, std::set<ps::InstanceEvent> events = {}) {
        Filter f;
        if (k >= 0) f.setInstance(key(k));
        f.setInstanceState(state);
        f.setInstanceEvents(std::move(events));
        return f;
    }
    static Filter catchAll() { return filter(-1, ps::ANY, {ps::CREATED, ps::UPDATED, ps::REMOVED}); }

    static std::vector<int> serials(const std::vector<std::shared_ptr<T>>& samples) {
        std::vector<int> out;
        for (const auto& s : samples) out.push_back(Topic::serial(*s));
        return out;
    }
    // Every queued event, taken from the queue.
    static Events drainEvents(Front<Topic>& front) {
        Events events;
        front.readDataEvents(Filter(), events, 0, 0ms);
        return events;
    }

    std::unique_ptr<Front<Topic>> make(const ps::qos::QosList& qos = {}, const zan::qor::Qor::Properties& props = {}) {
        return std::make_unique<Front<Topic>>(qos, props);
    }
};

using Topics = ::testing::Types<NotificationTopic, SampleTopic, PacketTopic>;

// gtest calls GetName for each typed instantiation; the index is ignored, and any topic other than
// the first two is named DataPacket.
class TopicNames {
public:
    template <class Topic>
    static std::string GetName(int) {
        if (std::is_same_v<Topic, NotificationTopic>) return "NotificationSample";
        if (std::is_same_v<Topic, SampleTopic>) return "Sample";
        return "DataPacket";
    }
};

}  // namespace qpstest
