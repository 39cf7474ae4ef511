// The C++ program the Python module's tests talk to, one mode per run:
//   publish <packet|sample> <port> <stream> <size>...
//       publishes on wsn.ps://*:<port>/<stream>, prints "ready", waits for a line, then publishes one sample
//       per size (blobs of that many bytes), printing each sample's description as it goes, then "done";
//       waits for end of input.
//   subscribe <packet|sample> <port> <stream> <count>
//       subscribes to wsn.ps://127.0.0.1:<port>/<stream>, prints "joined" once the publisher routes to it,
//       prints the description of each sample received and ends after <count> samples.
//   call <sync|async> <uri>
//       calls the 25 broker operations in interface order with fixed arguments and prints "<operation>
//       <result>" for each (an error as "<operation> !<what>").
// A sample's description lists every field; a blob appears as "<MIME type>:<size>:<CRC-32 in hex>".

#include "ResultText.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/PubSubFactory.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <boost/crc.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

namespace dt = zan::vyx::datatransfer;
using namespace std::chrono_literals;

namespace {

// Hashes the blob's bytes with Boost's CRC-32 and prints the checksum as eight lowercase hex
// digits, so "<type>:<size>:<crc>" changes whenever any byte changes; an empty blob gives
// "<type>:0:00000000".
std::string describe(const zan::qor::types::Blob& blob) {
    const auto bytes = blob.getBlob();
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", crc.checksum());
    return blob.getMimeType() + ":" + std::to_string(bytes.size()) + ":" + hex;
}

// Fields are joined with '|' in the order topic id, metadata length, metadata blob, sample id,
// data length, data blob; both blob pointers are dereferenced, so they must be set.
std::string describe(const dt::Sample& sample) {
    std::ostringstream text;
    text << sample.getTopic_id() << "|" << sample.getMeta_data_length() << "|" << describe(*sample.getMeta_data())
         << "|" << sample.getSample_id() << "|" << sample.getData_length() << "|" << describe(*sample.getData());
    return text.str();
}

std::string describe(const dt::DataPacket& packet) {
    std::ostringstream text;
    // The notification type is cast to int so the enum prints as a number, including the value 4
    // that fill produces.
    text << packet.getData_stream_identifier() << "|" << static_cast<int>(packet.getNotification_type()) << "|"
         << packet.getSample_length() << "|" << packet.getWriter_index() << "|" << packet.getTimestamp() << "|"
         << describe(*packet.getSample());
    return text.str();
}

// Each byte keeps the low eight bits of one generator output, so the bytes depend only on the seed
// and on how many bytes were drawn before; the same sizes in the same order always yield the same
// blobs and CRCs.
zan::qor::shared_vector<const unsigned char> randomBytes(std::mt19937& random, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    return zan::qor::shared_vector<const unsigned char>(std::move(bytes));
}

// Derives every field from the index i; for example i=4 with size 100 gives topic 1, metadata
// length 5, sample id -2147483644 and data length 100. The metadata is drawn before the data, so
// swapping these calls changes every later byte.
void fill(dt::Sample& sample, int i, std::size_t size, std::mt19937& random) {
    // Topic ids cycle 0, 1, 2.
    sample.setTopic_id(i % 3);
    sample.setMeta_data_length(i + 1);
    sample.getMeta_data()->setMimeType("application/x-meta");
    // The metadata blob has exactly i+1 bytes, which matches the length field set just above.
    sample.getMeta_data()->setBlob(randomBytes(random, static_cast<std::size_t>(i + 1)));
    // Counting up from the smallest int32 puts the extreme value into the first sample.
    sample.setSample_id(std::numeric_limits<std::int32_t>::min() + i);
    sample.setData_length(static_cast<std::int32_t>(size));
    sample.getData()->setMimeType("application/octet-stream");
    sample.getData()->setBlob(randomBytes(random, size));
}

// The stream identifier is not set here; publish sets it before calling fill. For i=2 this gives
// type 2, writer index -2 and timestamp 18446744073709551613.
void fill(dt::DataPacket& packet, int i, std::size_t size, std::mt19937& random) {
    packet.setNotification_type(static_cast<dt::NotificationType>(i % 5));  // 4: a value receivers do not know
    packet.setSample_length(static_cast<std::int32_t>(size));
    packet.setWriter_index(-i);
    // Counting down from the largest uint64 puts the extreme timestamp into the first packet.
    packet.setTimestamp(std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i));
    fill(*packet.getSample(), i, size, random);
}

// Wall-clock seconds since the epoch, with a fraction; publish passes this as the sample's time.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <class T>
int publish(const std::string& port, const std::string& stream, const std::vector<std::size_t>& sizes) {
    // The publisher binds on every interface with '*', while subscribe connects to 127.0.0.1.
    const network::uri uri("wsn.ps://*:" + port + "/" + stream);
    auto publisher = zan::qor::JexFactory::getPublisher<T>(uri, zan::qor::ps::qos::QoS::DEFAULT, {});
    // "ready" goes out only after the publisher exists, and the blocking getline below holds back
    // the first sample until the test sends a line, giving subscribers time to connect first.
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    // A fixed seed makes every run publish the same bytes.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto sample = publisher->createDataEntity();
        // Only DataPacket has a stream identifier; the compile-time branch keeps this line out of
        // the Sample build.
        if constexpr (std::is_same_v<T, dt::DataPacket>) sample->setData_stream_identifier(stream);
        fill(*sample, static_cast<int>(i), sizes[i], random);
        publisher->publish(nowSeconds(), *sample, 10000ms);
        // The description is printed after publish returns, and it reads the same entity that was
        // sent.
        std::cout << describe(*sample) << std::endl;
    }
    std::cout << "done" << std::endl;
    // Reads input until end of file so the publisher stays alive until the test closes stdin.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

template <class T>
int subscribe(const std::string& port, const std::string& stream, int count) {
    const network::uri uri("wsn.ps://127.0.0.1:" + port + "/" + stream);
    // The subscriber connects to loopback on the publisher's port and stream.
    auto subscriber = zan::qor::JexFactory::getSubscriber<T>(uri, zan::qor::ps::qos::QoS::DEFAULT, {});
    std::mutex mutex;
    std::condition_variable changed;
    int received = 0;
    auto subscription = subscriber->subscribeAsync(
        zan::qor::ps::DataEventFilter<T>(), [&](zan::qor::ps::Subscriber<T>&, const zan::qor::ps::DataEvent<T>& event) {
            // The description is built before the lock is taken, which keeps the critical section
            // to the output and the count.
            const std::string text = describe(*event.getData());
            // The lock keeps callback output lines whole and guards received, which the main
            // thread reads under the same mutex.
            std::lock_guard lock(mutex);
            std::cout << text << std::endl;
            ++received;
            changed.notify_all();
        });
    std::cout << "joined" << std::endl;
    std::unique_lock lock(mutex);
    // Waits until at least count samples have arrived or 120 s have passed; a count of 0 is
    // satisfied at once, and extra samples still count as success.
    const bool all = changed.wait_for(lock, 120s, [&] { return received >= count; });
    std::cout << (all ? "done" : "incomplete") << std::endl;
    // Exits with 1 when fewer than count samples arrived in time.
    return all ? 0 : 1;
}

template <class Client>
void callAll(Client& c) {
    using test::run;
    const std::string odd = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac";  // "été €": UTF-8 both ways
    // The int32 extremes go in as RegisterPublisher's latency and deadline.
    const auto i32min = std::numeric_limits<std::int32_t>::min();
    const auto i32max = std::numeric_limits<std::int32_t>::max();
    // The table follows the order of the interface description, and each entry's text comes from
    // test::run wrapped around a single client call.
    const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
        {"UpdateHeartbeat", [&] { return run([&] { return c.UpdateHeartbeat("uuid-1"); }); }},
        {"RegisterPublisher", [&] { return run([&] { return c.RegisterPublisher("cam", i32max, i32min, 1048576, 4, true, "wsn.rr://h:1"); }); }},
        {"UnregisterPublisher", [&] { return run([&] { return c.UnregisterPublisher("cam"); }); }},
        {"PublishData", [&] { return run([&] { return c.PublishData("cam"); }); }},
        {"RegisterSubscriber", [&] { return run([&] { return c.RegisterSubscriber("u1", "cam", "", 10000, 10); }); }},
        {"RegisterRemoteSubscriber", [&] { return run([&] { return c.RegisterRemoteSubscriber("wsn.rr://127.0.0.1:1", "u2", "cam", 1, 2); }); }},
        {"UnregisterSubscriber", [&] { return run([&] { return c.UnregisterSubscriber("cam", "u1"); }); }},
        {"get_max_data_sample_size", [&] { return run([&] { return c.get_max_data_sample_size("cam"); }); }},
        {"get_number_of_samples", [&] { return run([&] { return c.get_number_of_samples(odd); }); }},
        {"get_publishing_uri", [&] { return run([&] { return c.get_publishing_uri("cam"); }); }},
        {"get_notification_port", [&] { return run([&] { return c.get_notification_port("cam"); }); }},
        {"get_statistics", [&] { return run([&] { return c.get_statistics("cam"); }); }},
        {"get_heartbeat_interval", [&] { return run([&] { return c.get_heartbeat_interval(); }); }},
        {"get_heartbeat_timeout", [&] { return run([&] { return c.get_heartbeat_timeout(); }); }},
        {"get_compute_checksum", [&] { return run([&] { return c.get_compute_checksum("cam"); }); }},
        {"get_shm_id", [&] { return run([&] { return c.get_shm_id("cam"); }); }},
        {"get_shm_full_path", [&] { return run([&] { return c.get_shm_full_path("cam"); }); }},
        {"get_broker_uri", [&] { return run([&] { return c.get_broker_uri(); }); }},
        {"CheckPubRegistrationPermitted", [&] { return run([&] { return c.CheckPubRegistrationPermitted("cam"); }); }},
        {"CheckPublisherExists", [&] { return run([&] { return c.CheckPublisherExists("cam"); }); }},
        {"CheckRemotePublisherExists", [&] { return run([&] { return c.CheckRemotePublisherExists("wsn.rr://127.0.0.1:1", "cam"); }); }},
        {"UpdateStatistics", [&] { return run([&] { return c.UpdateStatistics("cam", -5, std::numeric_limits<std::uint64_t>::max()); }); }},
        {"GetMaxPossibleBufferSize", [&] { return run([&] { return c.GetMaxPossibleBufferSize(1048576); }); }},
        {"GetRegisteredStreams", [&] { return run([&] { return c.GetRegisteredStreams(); }); }},
        {"GetConnectedBrokers", [&] { return run([&] { return c.GetConnectedBrokers(); }); }},
    };
    // An exception from one call is caught and printed as "!<what>", and the loop goes on, so
    // every operation still gets a line.
    for (const auto& [name, call] : calls) {
        std::string result;
        try {
            result = call();
        } catch (const std::exception& e) {
            result = std::string("!") + e.what();
        }
        std::cout << name << " " << result << std::endl;
    }
}

template <class Client>
int call(const std::string& uri) {
    // Builds a QoS list with a single reply-time entry of 20000 for the client.
    zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(20000)};
    auto client = zan::qor::JexFactory::getClient<Client>(uri, qos, {});
    // Returns 0 even when calls fail, because failures are reported in the printed results.
    callAll(*client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        // Five or more arguments are needed: mode, kind, port, stream and at least one size; every
        // argument from the fifth on is read as a size.
        if (args.size() >= 5 && args[0] == "publish") {
            std::vector<std::size_t> sizes;
            for (std::size_t i = 4; i < args.size(); ++i) sizes.push_back(std::stoul(args[i]));
            // Any kind other than "packet" selects Sample.
            return args[1] == "packet" ? publish<dt::DataPacket>(args[2], args[3], sizes)
                                       : publish<dt::Sample>(args[2], args[3], sizes);
        }
        // Subscribe needs exactly five arguments, the last being the sample count.
        if (args.size() == 5 && args[0] == "subscribe") {
            return args[1] == "packet" ? subscribe<dt::DataPacket>(args[2], args[3], std::stoi(args[4]))
                                       : subscribe<dt::Sample>(args[2], args[3], std::stoi(args[4]));
        }
        if (args.size() == 3 && args[0] == "call") {
            // Any mode other than "sync" selects the async client.
            return args[1] == "sync" ? call<dt::DataBrokerRegistrationSync>(args[2])
                                     : call<dt::DataBrokerRegistrationAsync>(args[2]);
        }
        // Unmatched arguments fall through to exit code 1.
        std::cerr << "usage: see the head of PyPeer.cpp\n";
    } catch (const std::exception& e) {
        // Errors such as a non-numeric size or count from stoul or stoi end up here and also exit
        // with 1.
        std::cerr << "peer: " << e.what() << std::endl;
    }
    return 1;
}
