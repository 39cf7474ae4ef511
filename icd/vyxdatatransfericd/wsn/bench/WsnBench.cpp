// Throughput of the data-transfer mapping over loopback, each beside raw ZeroMQ doing the same work in the
// same run:
//   round trips per second of a small operation (GetMaxPossibleBufferSize) against DEALER/ROUTER echoes;
//   MB/s of DataPacket samples against PUB/SUB messages of the same size, both without copying the bytes.
// Usage: dt-wsn-bench [calls=20000] [packets=64] [packet MiB=16]

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace dt = zan::vyx::datatransfer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Elapsed seconds on the steady clock, which wall-clock changes do not affect.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Only the operation the benchmark calls does anything.
class SmallBroker : public dt::DataBrokerRegistration {
public:
    using S = const std::string&;
    void UpdateHeartbeat(S) override {}
    std::int32_t RegisterPublisher(S, std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool, S) override {
        return 1;
    }
    std::int32_t UnregisterPublisher(S) override { return 1; }
    void PublishData(S) override {}
    std::int32_t RegisterSubscriber(S, S, S, std::int32_t, std::int32_t) override { return 1; }
    std::int32_t RegisterRemoteSubscriber(S, S, S, std::int32_t, std::int32_t) override { return 1; }
    std::int32_t UnregisterSubscriber(S, S) override { return 1; }
    std::int32_t get_max_data_sample_size(S) override { return 0; }
    std::int32_t get_number_of_samples(S) override { return 0; }
    std::string get_publishing_uri(S) override { return {}; }
    std::int32_t get_notification_port(S) override { return 0; }
    std::vector<std::string> get_statistics(S) override { return {}; }
    std::int32_t get_heartbeat_interval() override { return 1; }
    std::int32_t get_heartbeat_timeout() override { return 10; }
    bool get_compute_checksum(S) override { return false; }
    std::string get_shm_id(S) override { return {}; }
    std::string get_shm_full_path(S) override { return {}; }
    std::string get_broker_uri() override { return {}; }
    bool CheckPubRegistrationPermitted(S) override { return true; }
    bool CheckPublisherExists(S) override { return true; }
    bool CheckRemotePublisherExists(S, S) override { return true; }
    void UpdateStatistics(S, std::int32_t, std::uint64_t) override {}
    // The one operation the benchmark calls; for example 1048576 returns 524288.
    std::int32_t GetMaxPossibleBufferSize(std::int32_t size) override { return size / 2; }
    std::vector<std::string> GetRegisteredStreams() override { return {}; }
    std::vector<std::string> GetConnectedBrokers() override { return {}; }
};

double mappingRoundTrips(int calls) {
    const network::uri uri("wsn.rr://*:0/broker");
    // Port 0 in the URI lets the server choose a free port, which is read back below.
    auto server = zan::qor::JexFactory::getQor(uri)->createServer(uri, zan::qor::rr::qos::QoS::DEFAULT, {});
    server->registerService<dt::DataBrokerRegistration>("Broker1", std::make_shared<SmallBroker>());
    // The server runs on its own thread, which is joined after stop.
    std::thread serving([&] { server->run(); });
    // A reference dynamic_cast throws std::bad_cast if the server is not a WsnServer.
    const int port = dynamic_cast<zan::qor::rr::WsnServer&>(*server).port();
    double rate = 0;
    {
        // The client path joins the server's "/broker" path and the service name registered above.
        auto client = zan::qor::JexFactory::getClient<dt::DataBrokerRegistrationSync>(
            "wsn.rr://127.0.0.1:" + std::to_string(port) + "/broker/Broker1",
            {std::make_shared<zan::qor::rr::qos::ReplyTime>(5000)}, {});
        client->asyncConnect().wait_for(boost::chrono::seconds(10));
        // One hundred warm-up calls are kept out of the timing.
        for (int i = 0; i < 100; ++i) client->GetMaxPossibleBufferSize(i);
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) client->GetMaxPossibleBufferSize(i);
        // For example, 20000 calls in 2 s give 10000 round trips per second.
        rate = calls / seconds(start);
        // The client is closed and destroyed in this block, before the server stops.
        client->close();
    }
    server->stop();
    serving.join();
    return rate;
}

double rawRoundTrips(int calls) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    // Binds to a wildcard port; last_endpoint gives the address actually used.
    router.bind("tcp://127.0.0.1:*");
    const std::string endpoint = router.get(zmq::sockopt::last_endpoint);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        // A 100 ms receive timeout lets the echo loop check the stop flag at least that often; a
        // timed-out recv is skipped by the continue.
        router.set(zmq::sockopt::rcvtimeo, 100);
        while (!stop) {
            zmq::message_t identity, body;
            if (!router.recv(identity)) continue;
            (void)router.recv(body);
            // ROUTER needs the identity frame first to route the reply back to the dealer that
            // sent the request.
            router.send(identity, zmq::send_flags::sndmore);
            router.send(body, zmq::send_flags::none);
        }
    });
    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.connect(endpoint);
    const std::string request(40, 'r');
    // Sends one 40-byte request and blocks for its echo, so exactly one request is in flight at a
    // time, as with the synchronous client.
    auto once = [&] {
        dealer.send(zmq::buffer(request));
        zmq::message_t reply;
        (void)dealer.recv(reply);
    };
    for (int i = 0; i < 100; ++i) once();
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) once();
    const double rate = calls / seconds(start);
    stop = true;
    echo.join();
    return rate;
}

double mappingMegabytesPerSecond(int packets, std::size_t bytes) {
    // The factory instance obtained for this URI creates both the publisher and the subscriber
    // below.
    auto qor = zan::qor::JexFactory::getQor("wsn.ps://*:1/bench");
    std::unique_ptr<zan::qor::ps::Publisher<dt::DataPacket>> publisher;
    int port = 0;
    // Tries ports 20000 through 29999 in turn until creating the publisher no longer throws.
    for (int candidate = 20000; candidate < 30000 && port == 0; ++candidate) {
        try {
            const network::uri uri("wsn.ps://*:" + std::to_string(candidate) + "/bench");
            publisher = qor->createPublisher<dt::DataPacket>(uri, zan::qor::ps::qos::QoS::DEFAULT, {});
            port = candidate;
        } catch (const std::exception&) {
        }
    }
    const network::uri subscriberUri("wsn.ps://127.0.0.1:" + std::to_string(port) + "/bench");
    auto subscriber = qor->createSubscriber<dt::DataPacket>(subscriberUri, zan::qor::ps::qos::QoS::DEFAULT, {});
    std::mutex mutex;
    std::condition_variable done;
    int received = 0;
    auto subscription = subscriber->subscribeAsync(
        zan::qor::ps::DataEventFilter<dt::DataPacket>(),
        [&](zan::qor::ps::Subscriber<dt::DataPacket>&, const zan::qor::ps::DataEvent<dt::DataPacket>&) {
            std::lock_guard lock(mutex);
            ++received;
            done.notify_all();
        });
    // One packet entity is reused for every publish.
    auto packet = publisher->createDataEntity();
    packet->setData_stream_identifier("bench");
    std::vector<unsigned char> data(bytes, 7);
    // The bytes are wrapped once; each iteration sets the same shared_vector instead of building
    // new data.
    const zan::qor::shared_vector<const unsigned char> shared(std::move(data));
    const auto start = Clock::now();
    for (int i = 0; i < packets; ++i) {
        packet->getSample()->getData()->setBlob(shared);
        publisher->publish(*packet, 5000ms);
    }
    std::unique_lock lock(mutex);
    // Waits until every packet has arrived or 120 s have passed. The rate includes delivery time;
    // for example 64 packets of 16777216 bytes (about 1073.7 MB) in 2 s give about 537 MB/s.
    done.wait_for(lock, 120s, [&] { return received == packets; });
    return packets * (bytes / 1e6) / seconds(start);
}

double rawMegabytesPerSecond(int packets, std::size_t bytes) {
    zmq::context_t context;
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.bind("tcp://127.0.0.1:*");
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(pub.get(zmq::sockopt::last_endpoint));
    // Slow joiner: send probes until one arrives.
    sub.set(zmq::sockopt::rcvtimeo, 10);
    // PUB drops messages until the subscription has reached it, so probes are sent until one comes
    // through.
    for (;;) {
        pub.send(zmq::str_buffer("probe"));
        zmq::message_t probe;
        if (sub.recv(probe)) break;
    }
    // A timeout of -1 makes the receiver block again.
    sub.set(zmq::sockopt::rcvtimeo, -1);
    // The buffer lives on the heap because ZeroMQ may still hold messages that point into it after
    // send returns; it is deleted only after all of them are released.
    auto* shared = new std::vector<unsigned char>(bytes, 7);
    std::atomic<int> pending{packets};
    std::thread receiver([&] {
        for (int i = 0; i < packets;) {
            zmq::message_t message;
            (void)sub.recv(message);
            // Only messages of exactly the packet size are counted, so leftover probes are
            // skipped.
            if (message.size() == bytes) ++i;
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < packets; ++i) {
        // The message points at the shared buffer instead of copying it; ZeroMQ calls the free
        // function with &pending once the message is released, which lowers the count by one.
        zmq::message_t message(shared->data(), bytes, [](void*, void* hint) {
            --*static_cast<std::atomic<int>*>(hint);
        }, &pending);
        pub.send(message, zmq::send_flags::none);
    }
    receiver.join();
    // The rate is taken before waiting for releases, so the release wait is left out of the
    // timing.
    const double rate = packets * (bytes / 1e6) / seconds(start);
    while (pending > 0) std::this_thread::sleep_for(1ms);
    delete shared;
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::stoi(argv[1]) : 20000;
    const int packets = argc > 2 ? std::stoi(argv[2]) : 64;
    // Shifting by 20 turns MiB into bytes; for example the default 16 becomes 16777216.
    const std::size_t bytes = (argc > 3 ? std::stoul(argv[3]) : 16) << 20;

    // Each mapping measurement runs just before its raw counterpart, in the same process.
    const double rrMapping = mappingRoundTrips(calls);
    const double rrRaw = rawRoundTrips(calls);
    // A ratio above 1 means the mapping beat raw ZeroMQ.
    std::printf("round trips per second (%d calls): mapping %.0f, raw ZeroMQ %.0f, ratio %.2f\n", calls, rrMapping,
                rrRaw, rrMapping / rrRaw);
    const double psMapping = mappingMegabytesPerSecond(packets, bytes);
    const double psRaw = rawMegabytesPerSecond(packets, bytes);
    std::printf("DataPacket MB/s (%d x %zu bytes): mapping %.0f, raw ZeroMQ %.0f, ratio %.2f\n", packets, bytes,
                psMapping, psRaw, psMapping / psRaw);
    return 0;
}
