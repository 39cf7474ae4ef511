/*
 * Carries samples of one topic over ZeroMQ between a PubEndpoint, which binds an XPUB socket, and
 * SubEndpoints, which connect SUB sockets to it. Every message is a topic frame (the path plus a
 * NUL), then a FrameHeader, then the payload frames. The publisher answers each subscription for
 * its topic with a header-only join message carrying the next sequence number. That tells a
 * subscriber that samples now reach it and gives it a starting point for counting gaps. Publishing
 * threads and the publisher's watcher thread share one socket under socketMutex_, while each
 * subscriber reads its own socket on its receiver thread and calls its sink there. Each endpoint
 * stops its thread on destruction by setting stopping_ and writing to an eventfd.
 */
#include "zan/qor/ps/wsn/Endpoints.h"

#include <zan/qor/QorException.h>
#include <zan/qor/util/Waiting.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace zan::qor::ps::wsn {
namespace {

log4cplus::Logger publisherLog() { return log4cplus::Logger::getInstance("jex.qor.wsn.publisher"); }
log4cplus::Logger subscriberLog() { return log4cplus::Logger::getInstance("jex.qor.wsn.subscriber"); }

// Non-blocking, close-on-exec eventfd used only to interrupt a poll; this code never reads its
// counter, so once written it stays readable.
int makeWakeFd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
    return fd;
}

void wake(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Copies the header's bytes into a new frame, so the local header may go out of scope right after
// the send.
zmq::message_t headerFrame(const FrameHeader& header) { return zmq::message_t(&header, sizeof header); }

// The trailing NUL makes ZeroMQ's prefix matching of subscriptions exact: the filter "/notes\0"
// does not match a message for "/notes2", and a valid path holds no NUL of its own.
std::string topicFrameOf(const TopicAddress& address) { return address.path + std::string(1, '\0'); }

// How long the publisher's constructor keeps retrying a bind refused with EADDRINUSE, at 10 ms a
// try.
constexpr long bindRetryMs = 500;

// Safety net for a wake-up of the socket's file descriptor that another thread's use consumed.
constexpr long watchPeriodMs = 50;

}  // namespace

// Created on first call with one ZeroMQ I/O thread and shared by every endpoint.
zmq::context_t& psContext() {
    // Never destroyed: terminating a context waits for every socket, which static destruction cannot order.
    static auto* context = new zmq::context_t(1);
    return *context;
}

PubEndpoint::PubEndpoint(const TopicAddress& address, std::uint32_t typeHash, const EndpointSettings& settings)
    : address_(address), typeHash_(typeHash), topicFrame_(topicFrameOf(address)),
      socket_(psContext(), zmq::socket_type::xpub) {
    // Set before bind so the high-water mark and linger hold for every peer connection the socket
    // takes.
    socket_.set(zmq::sockopt::sndhwm, settings.highWaterMark);
    socket_.set(zmq::sockopt::linger, settings.lingerMs);
    socket_.set(zmq::sockopt::xpub_verbose, 1);  // every subscriber's subscription reaches us, to be answered
    // A publisher closed just before on the same port (a stream registered again) lets go of it a moment
    // later, on ZeroMQ's I/O thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bindRetryMs);
    for (;;) {
        try {
            socket_.bind(address.endpoint());
            break;
        } catch (const zmq::error_t& e) {
            // Any other error, or EADDRINUSE still after bindRetryMs, ends the constructor with
            // runtime_error; no thread has been started yet, so none needs stopping.
            if (e.num() != EADDRINUSE || std::chrono::steady_clock::now() >= until) {
                throw std::runtime_error("cannot bind publisher to " + address.endpoint() + ": " + e.what());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string last = socket_.get(zmq::sockopt::last_endpoint);
    port_ = std::stoi(last.substr(last.rfind(':') + 1));
    // The watcher starts last, as watch() reads wakeFd_ and the bound socket.
    wakeFd_ = makeWakeFd();
    watcher_ = std::thread([this] { watch(); });
}

// stopping_ is set before the wake so the watcher sees it when poll returns. The join comes before
// close so the thread never polls a closed descriptor.
PubEndpoint::~PubEndpoint() {
    stopping_ = true;
    wake(wakeFd_);
    watcher_.join();
    ::close(wakeFd_);
}

// Holds socketMutex_ for the whole multipart message, so frames of concurrent publishes and of
// join answers never interleave. A positive timeout bounds the wait for the lock and throws
// TimeoutException when it runs out; zero or negative waits without bound.
void PubEndpoint::send(double userTime, std::vector<zmq::message_t>& payload, std::chrono::milliseconds timeout) {
    std::unique_lock lock(socketMutex_, std::defer_lock);
    if (timeout.count() > 0) {
        // try_lock_for, as the standard library of ThreadSanitizer builds has no try_lock_until on the steady
        // clock; at most an hour at a time, so that the library's own now() + duration stays inside its clock.
        const bool locked = util::waitUntil(util::deadlineAfter(timeout), [&lock](auto until) {
            // Waits in pieces of at most one hour. With 3 h left, it tries for 1 h, fails, and
            // loops with about 2 h left. A failed try ends the wait only when the piece tried
            // covered all that was left.
            for (;;) {
                const std::chrono::steady_clock::duration left = until - std::chrono::steady_clock::now();
                if (lock.try_lock_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::hours(1)))) {
                    return true;
                }
                if (left <= std::chrono::hours(1)) return false;
            }
        });
        if (!locked) throw_exception(TimeoutException("timeout when publishing"));
    } else {
        lock.lock();
    }
    FrameHeader header;
    header.typeHash = typeHash_;
    // Only samples advance the counter: a subscriber expecting 7 that receives 10 knows 3 were
    // lost.
    header.sequence = sequence_++;
    header.userTime = userTime;
    // Sends on XPUB do not block: with a peer's queue full ZeroMQ drops for that peer alone.
    socket_.send(zmq::buffer(topicFrame_), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    auto head = headerFrame(header);
    // The last frame goes without sndmore: the header when the payload is empty, otherwise the
    // final payload frame.
    socket_.send(head, payload.empty() ? zmq::send_flags::dontwait
                                       : zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const bool last = i + 1 == payload.size();
        socket_.send(payload[i], last ? zmq::send_flags::dontwait
                                      : zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    }
    // Subscriptions that arrived meanwhile are answered while the lock is still held, without
    // waiting for the watcher's next round.
    answerJoins();
}

// Must run with socketMutex_ held, as both send and watch do; reads subscription messages for as
// long as the socket reports input pending.
void PubEndpoint::answerJoins() {
    while (socket_.get(zmq::sockopt::events) & ZMQ_POLLIN) {
        zmq::message_t subscription;
        if (!socket_.recv(subscription, zmq::recv_flags::dontwait)) break;
        const auto* bytes = subscription.data<char>();
        // A subscription is 1 followed by the topic; unsubscriptions (0) need no answer.
        if (subscription.size() != topicFrame_.size() + 1 || bytes[0] != 1 ||
            std::memcmp(bytes + 1, topicFrame_.data(), topicFrame_.size()) != 0) {
            continue;
        }
        FrameHeader header;
        header.flags = FrameHeader::joinFlag;
        header.typeHash = typeHash_;
        // The join carries sequence_ without incrementing it, which is the number the next sample
        // will bear. XPUB sends it to every subscriber of the topic, and those already joined
        // simply resynchronise to that same number.
        header.sequence = sequence_;
        socket_.send(zmq::buffer(topicFrame_), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        auto head = headerFrame(header);
        socket_.send(head, zmq::send_flags::dontwait);
        LOG4CPLUS_DEBUG(publisherLog(), "subscriber joined " << address_.path << " on port " << port_);
    }
}

// The socket's descriptor only signals that its state may have changed. So each round, whether
// poll saw it, timed out or was woken, takes the lock and calls answerJoins. Errors are logged and
// the loop goes on until stopping_.
void PubEndpoint::watch() {
    const int socketFd = socket_.get(zmq::sockopt::fd);
    zmq::pollitem_t items[] = {{nullptr, socketFd, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}};
    while (!stopping_) {
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(watchPeriodMs));
            std::lock_guard lock(socketMutex_);
            answerJoins();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(publisherLog(), "publisher " << address_.path << ": " << e.what());
        }
    }
}

SubEndpoint::SubEndpoint(const TopicAddress& address, std::uint32_t typeHash, const EndpointSettings& settings,
                         Sink sink)
    : address_(address), typeHash_(typeHash), topicFrame_(topicFrameOf(address)), sink_(std::move(sink)),
      socket_(psContext(), zmq::socket_type::sub) {
    socket_.set(zmq::sockopt::rcvhwm, settings.highWaterMark);
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::subscribe, topicFrame_);
    try {
        // Connecting does not need the publisher to be up: ZeroMQ keeps retrying, and once a
        // connection exists the subscription reaches the publisher, which answers with a join.
        socket_.connect(address.endpoint());
    } catch (const zmq::error_t& e) {
        throw std::runtime_error("cannot connect subscriber to " + address.endpoint() + ": " + e.what());
    }
    wakeFd_ = makeWakeFd();
    // Started last, as receive() reads wakeFd_ and the connected socket.
    receiver_ = std::thread([this] { receive(); });
}

SubEndpoint::~SubEndpoint() {
    stopping_ = true;
    wake(wakeFd_);
    receiver_.join();
    ::close(wakeFd_);
}

// True as soon as handle() has accepted any message from a publisher, join or sample. A false
// return only logs, since the connection stays open and delivery can begin later.
bool SubEndpoint::waitJoined(std::chrono::milliseconds timeout) {
    std::unique_lock lock(joinMutex_);
    if (joinedCondition_.wait_for(lock, timeout, [this] { return joined_.load(); })) return true;
    LOG4CPLUS_WARN(subscriberLog(), "subscriber " << address_.path << ": no publisher at " << address_.endpoint()
                                                  << " within " << timeout.count()
                                                  << " ms; samples reach it once the publisher is up");
    return false;
}

void SubEndpoint::receive() {
    // Polling the socket handle itself, not its descriptor, reports real readiness. So the endless
    // wait ends only on a message or on the destructor's wake.
    zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}};
    std::vector<zmq::message_t> frames;
    while (!stopping_) {
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(-1));
            while (!stopping_) {
                frames.clear();
                zmq::message_t frame;
                // Drains every queued message before polling again; stopping_ is checked between
                // messages so the destructor need not wait for the queue to empty.
                if (!socket_.recv(frame, zmq::recv_flags::dontwait)) break;
                frames.push_back(std::move(frame));
                // ZeroMQ delivers a multipart message whole, so once the first frame is in, a
                // blocking recv for each following part returns at once.
                while (frames.back().more()) {
                    zmq::message_t next;
                    (void)socket_.recv(next, zmq::recv_flags::none);
                    frames.push_back(std::move(next));
                }
                handle(frames);
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(subscriberLog(), "subscriber " << address_.path << ": " << e.what());
        }
    }
}

bool SubEndpoint::handle(std::vector<zmq::message_t>& frames) {
    FrameHeader header;
    // The SUB filter already made the first frame start with topicFrame_, so an equal size means
    // the topic matches exactly.
    if (frames.size() < 2 || frames[0].size() != topicFrame_.size() || frames[1].size() != sizeof header) {
        LOG4CPLUS_WARN(subscriberLog(), "subscriber " << address_.path << ": malformed message dropped");
        return false;
    }
    // Copied out rather than read in place, as the frame's bytes need not be aligned for
    // FrameHeader.
    std::memcpy(&header, frames[1].data(), sizeof header);
    if (header.version != FrameHeader::currentVersion || header.typeHash != typeHash_) {
        LOG4CPLUS_WARN(subscriberLog(), "subscriber " << address_.path
                                                      << ": message of another version or topic type dropped");
        return false;
    }
    // Example: expecting 7 and receiving 10 reports 3 lost; a number below the expected one is
    // accepted without warning.
    if (haveSequence_ && header.sequence > expectedSequence_) {
        LOG4CPLUS_WARN(subscriberLog(), "subscriber " << address_.path << ": "
                                                      << header.sequence - expectedSequence_ << " samples lost");
    }
    // A lower number means the publisher was restarted.
    haveSequence_ = true;
    const bool join = header.flags & FrameHeader::joinFlag;
    // After a join, the next sample bears the join's own number; after a sample, the number one
    // higher.
    expectedSequence_ = join ? header.sequence : header.sequence + 1;
    if (!joined_) {
        {
            // joined_ is set under joinMutex_, so waitJoined cannot test it, miss the change and
            // then sleep through the notify.
            std::lock_guard lock(joinMutex_);
            joined_ = true;
        }
        joinedCondition_.notify_all();
    }
    if (join) return true;
    // The payload is every frame from index 2 on, moved rather than copied.
    std::vector<zmq::message_t> payload(std::make_move_iterator(frames.begin() + 2),
                                        std::make_move_iterator(frames.end()));
    // A throwing sink loses only this sample; the receiver thread carries on.
    try {
        sink_(header, payload);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(subscriberLog(), "subscriber " << address_.path << ": sample dropped: " << e.what());
    }
    return true;
}

}  // namespace zan::qor::ps::wsn
