// Events per second through the subscriber queue of the publish/subscribe mappings: from newData to an
// asynchronous listener, and from newData on one thread to read() on another; with 1 and 10,000 instances;
// and the cost of one event's intake and read with the queue holding many events.
//
//   qor-ps-bench [--events N]      (default 1000000)

#include "TestTopics.h"

#include <zan/qor/ps/queue/QueuedSubscriber.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Packet = qpstest::Packet<0>;
using Queue = zan::qor::ps::queue::QueuedSubscriber<zan::vyx::datatransfer::DataPacket, Packet>;
using Clock = std::chrono::steady_clock;

// Samples are made before the clock starts, so that only the queue is measured.
std::vector<std::unique_ptr<zan::vyx::datatransfer::DataPacket>> samples(long n, int instances) {
    std::vector<std::string> keys;
    for (int k = 0; k < instances; ++k) keys.push_back("stream-" + std::to_string(k));
    std::vector<std::unique_ptr<zan::vyx::datatransfer::DataPacket>> out;
    out.reserve(n);
    for (long i = 0; i < n; ++i) {
        auto p = std::make_unique<Packet>();
        p->id = keys[i % instances];
        p->writerIndex = static_cast<std::int32_t>(i);
        out.push_back(std::move(p));
    }
    return out;
}

zan::qor::Qor::Properties unbounded() {
    return {{zan::qor::ps::queue::QUEUE_CAPACITY_PROPERTY, "1000000000"},
            {zan::qor::ps::queue::INSTANCE_LIMIT_PROPERTY, "1000000000"}};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double toListener(long n, int instances) {
    auto batch = samples(n, instances);
    Queue queue({}, unbounded());
    long received = 0;
    auto sub = queue.subscribeAsync({}, Queue::Listener([&](auto&, const auto&) { ++received; }));
    const auto start = Clock::now();
    for (auto& s : batch) queue.newData(std::move(s), 0.0, 1);
    const double rate = n / seconds(Clock::now() - start);
    if (received != n) std::printf("  (listener received %ld of %ld)\n", received, n);
    return rate;
}

double toRead(long n, int instances) {
    auto batch = samples(n, instances);
    Queue queue({}, unbounded());
    std::atomic<long> got{0};
    const auto start = Clock::now();
    std::thread reader([&] {
        while (got < n) got += static_cast<long>(queue.read(0).size());
    });
    for (auto& s : batch) queue.newData(std::move(s), 0.0, 1);
    reader.join();
    return n / seconds(Clock::now() - start);
}

// Nanoseconds per event with `length` events queued and kept at that length: each newData is followed by a
// read(1) (the oldest event) or by a readInstance of the new sample's key (an event in the queue's middle).
void withLength(long length, long n) {
    constexpr int instances = 10000;
    auto keys = samples(instances, instances);
    for (const bool byKey : {false, true}) {
        auto fill = samples(length, instances);
        auto batch = samples(n, instances);
        Queue queue({}, unbounded());
        for (auto& s : fill) queue.newData(std::move(s), 0.0, 1);
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i) {
            queue.newData(std::move(batch[i]), 0.0, 1);
            if (byKey) {
                queue.readInstance(*keys[i % instances]);
            } else {
                queue.read(1);
            }
        }
        const double ns = seconds(Clock::now() - start) * 1e9 / n;
        std::printf("  %9ld queued: newData + %-12s %7.0f ns per event\n", length, byKey ? "readInstance" : "read(1)", ns);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long n = 1000000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--events") == 0) n = std::atol(argv[i + 1]);
    }
    std::printf("subscriber queue, %ld events of a DataPacket\n", n);
    for (int instances : {1, 10000}) {
        std::printf("  %5d instances: newData -> async listener %10.0f events/s, newData -> read (2 threads) "
                    "%10.0f events/s\n",
                    instances, toListener(n, instances), toRead(n, instances));
    }
    for (long length : {1L, 10000L, 100000L, 1000000L}) withLength(length, std::min(n, 200000L));
    return 0;
}
