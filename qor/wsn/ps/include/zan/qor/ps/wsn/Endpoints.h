#pragma once
// The two ends of a wsn publish/subscribe topic. A publisher binds an XPUB socket at once (so that a port
// search sees the port taken); a subscriber connects a SUB socket and reconnects by itself when the
// publisher comes (back) later. Every message is: the topic frame (the path and a NUL, so that "/cam" does
// not match "/camera1"), a fixed header frame, and the payload frames the typed layer chose.
//
// No sample is lost silently between a publisher and a subscriber that has joined: the publisher answers
// every new subscription with a join message, so a subscriber knows when the publisher routes to it, high
// water marks are generous, and sequence numbers let a subscriber report a gap.

#include "zan/qor/ps/wsn/TopicAddress.h"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zan::qor::ps::wsn {

/// The header frame of every message (native byte order: the system runs on x86-64 only).
struct FrameHeader {
    static constexpr std::uint16_t currentVersion = 1;
    static constexpr std::uint16_t joinFlag = 1;

    std::uint16_t version = currentVersion;
    std::uint16_t flags = 0;
    std::uint32_t typeHash = 0;   ///< which topic type the payload is
    std::uint64_t sequence = 0;   ///< per publisher; a join carries the number of the next sample
    double userTime = 0.0;        ///< seconds since the Unix epoch, as given to publish
};
static_assert(sizeof(FrameHeader) == 24);

/// Settings of both ends, read from the middleware properties by the typed layer.
struct EndpointSettings {
    int highWaterMark = 100000;  ///< messages queued per peer before ZeroMQ drops
    int lingerMs = 2000;         ///< how long a closed publisher still tries to deliver what it sent
};

/// The process's ZeroMQ context for publish/subscribe; it lives until the process ends.
zmq::context_t& psContext();

/// Publishing end. Thread-safe: every use of the socket goes through `socketMutex`.
class PubEndpoint {
public:
    /// Binds at once; throws std::runtime_error naming the endpoint when the port cannot be bound.
    PubEndpoint(const TopicAddress& address, std::uint32_t typeHash, const EndpointSettings& settings);
    ~PubEndpoint();
    PubEndpoint(const PubEndpoint&) = delete;
    PubEndpoint& operator=(const PubEndpoint&) = delete;

    /// Sends one sample with the given payload frames (moved from). Throws zan::qor::TimeoutException when
    /// the socket is not free within `timeout` (0: wait as long as needed).
    void send(double userTime, std::vector<zmq::message_t>& payload, std::chrono::milliseconds timeout);

    /// The bound port (the one chosen when the address asked for any free port).
    int port() const { return port_; }
    const TopicAddress& address() const { return address_; }

private:
    void answerJoins();  // socketMutex held
    void watch();

    TopicAddress address_;
    std::uint32_t typeHash_;
    std::string topicFrame_;
    int port_ = 0;
    std::timed_mutex socketMutex_;  // guards socket_ and sequence_
    zmq::socket_t socket_;
    std::uint64_t sequence_ = 0;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;  // answers joins while nobody publishes
};

/// Subscribing end. Its receiving thread hands every sample to the sink; the sink must not block for long.
class SubEndpoint {
public:
    /// Called on the receiving thread with the header and the payload frames of one sample.
    using Sink = std::function<void(const FrameHeader& header, std::vector<zmq::message_t>& payload)>;

    /// Connects (lazily: the publisher may come later); throws std::runtime_error for a bad endpoint.
    SubEndpoint(const TopicAddress& address, std::uint32_t typeHash, const EndpointSettings& settings, Sink sink);
    /// Stops the receiving thread; no sink call runs after it returns.
    ~SubEndpoint();
    SubEndpoint(const SubEndpoint&) = delete;
    SubEndpoint& operator=(const SubEndpoint&) = delete;

    /// Waits until the publisher routes samples to this subscriber, at most `timeout`.
    bool waitJoined(std::chrono::milliseconds timeout);
    bool joined() const { return joined_.load(); }
    const TopicAddress& address() const { return address_; }

private:
    void receive();
    bool handle(std::vector<zmq::message_t>& frames);

    TopicAddress address_;
    std::uint32_t typeHash_;
    std::string topicFrame_;
    Sink sink_;
    zmq::socket_t socket_;  // used by the receiving thread only, after construction
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> joined_{false};
    std::mutex joinMutex_;  // with joinedCondition_, for waitJoined
    std::condition_variable joinedCondition_;
    bool haveSequence_ = false;  // receiving thread only
    std::uint64_t expectedSequence_ = 0;
    std::thread receiver_;
};

}  // namespace zan::qor::ps::wsn
