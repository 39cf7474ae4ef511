/*
 * Shared support for the wsn tests. fastProperties shortens heartbeat and reconnect times. Client
 * is an EventsHandler that owns a dealer socket made by WsnQor and registers with the flavour
 * under that socket's routing id. It records state events, counts heartbeat requests, and decodes
 * replies when the event thread reports its socket readable. Every waitFor call blocks on one
 * condition variable. A Client must be owned by a shared_ptr before registerAt, because
 * registration passes weak_from_this. drain posts a task to the event thread and waits for it to
 * run.
 */
#pragma once

#include <zan/qor/WsnQor.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/qor/util/WsnUtil.h>

#include "wsn.pb.h"

#include "../../../transfer/broker/tests/FreePort.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace wsntest {

using namespace std::chrono_literals;
using zan::qor::WsnQorEvent;

// Small properties so that connection changes show quickly.
inline zan::qor::Qor::Properties fastProperties() {
  // Times are in milliseconds; four server threads let slow and fast requests overlap.
  return {{"wsn.rr.heartbeatIntervalMs", "100"}, {"wsn.rr.heartbeatTimeoutMs", "400"},
          {"wsn.rr.reconnectIntervalMs", "50"}, {"wsn.rr.serverThreads", "4"}};
}

struct Reply {
  std::uint32_t requestId;
  std::uint32_t code;  // of a bare ReplyHeader; 0 for a plain payload
  std::string message;
  std::string payload;
};

// A client of the flavour as the request/reply client core uses it: records events, reads replies.
class Client : public zan::qor::EventsHandler, public std::enable_shared_from_this<Client> {
 public:
  // dealerLock_ is taken by sendFrames so that frames of requests from several threads do not
  // interleave.
  Client(std::shared_ptr<zan::qor::WsnQor> qor, std::string path) : qor_(std::move(qor)), path_(std::move(path)) {
    dealer_ = qor_->createDealer();
    dealerLock_ = zan::qor::WsnQor::dealerLock(*dealer_);
  }

  void registerAt(const std::string& uri) {
    // weak_from_this is empty unless the Client is held by a shared_ptr; the routing id is the
    // key, and a second registration with it is refused.
    qor_->registerClient(zan::qor::util::getSocketIdentity(*dealer_), network::uri(uri), weak_from_this(),
                         fastProperties());
  }
  void unregister() {
    // reading_ is the socket handed over with REGISTERED; unregistering before that event passes
    // null.
    qor_->unregisterClient(zan::qor::util::getSocketIdentity(*dealer_), weak_from_this(), reading_);
  }

  // Runs on the event thread. Readable events go to readReply, which takes the lock itself;
  // heartbeat requests are only counted.
  bool events(std::shared_ptr<zmq::socket_t>& socket, WsnQorEvent event) override {
    if (event == zan::qor::REGISTERED) reading_ = socket;
    if (event == zan::qor::POLLER_READABLE) {
      readReply(*socket);
      return true;
    }
    std::lock_guard lock(mutex_);
    if (event != zan::qor::HEARTBEAT_REQUEST) events_.push_back(event);
    else ++heartbeats_;
    changed_.notify_all();
    return true;
  }

  // Sends frames as given (the first is usually the topic-id frame).
  void sendFrames(const std::vector<std::string>& frames) {
    // One lock covers every frame, so a multipart message goes out whole; all frames but the last
    // carry sndmore.
    std::lock_guard lock(*dealerLock_);
    for (std::size_t i = 0; i < frames.size(); ++i)
      dealer_->send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  void request(std::uint32_t id, const std::string& payload) {
    zan::qor::wsn::rr::WsnHeader header;
    header.set_request_id(id);
    sendFrames({zan::qor::util::createFrame0(zan::qor::util::topicNameHash(path_)), header.SerializeAsString(), payload});
  }

  // Returns false if the limit passes first; the condition runs with mutex_ held, so it may read
  // the recorded vectors directly.
  bool waitFor(std::function<bool()> condition, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }
  bool waitForEvents(std::size_t count) { return waitFor([&] { return events_.size() >= count; }); }
  bool waitForReplies(std::size_t count) { return waitFor([&] { return replies_.size() >= count; }); }
  bool waitForHeartbeats(int count) { return waitFor([&] { return heartbeats_ >= count; }); }

  std::vector<WsnQorEvent> eventsSeen() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Reply> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  // Expects frame0, header and body; a message with fewer than three frames is dropped without a
  // reply being recorded.
  void readReply(zmq::socket_t& socket) {
    using namespace zan::qor;
    auto frame0 = util::readFrame(socket);
    if (!util::getSocketHasRcvMore(socket)) return;
    auto headerFrame = util::readFrame(socket);
    if (!util::getSocketHasRcvMore(socket)) return;
    auto body = util::readFrame(socket);
    wsn::rr::WsnHeader header;
    header.ParseFromArray(headerFrame.data(), static_cast<int>(headerFrame.size()));
    // code stays 0 unless the body parses as a ReplyHeader.
    Reply reply{header.request_id(), 0, {}, body.to_string()};
    wsn::rr::ReplyHeader replyHeader;
    // Test payloads are plain text, which never parses as a ReplyHeader (its code is required).
    if (replyHeader.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      reply.code = replyHeader.completion_code();
      reply.message = replyHeader.exception_message();
    }
    std::lock_guard lock(mutex_);
    replies_.push_back(reply);
    changed_.notify_all();
  }

  std::shared_ptr<zan::qor::WsnQor> qor_;
  std::string path_;
  std::shared_ptr<zmq::socket_t> dealer_;
  std::shared_ptr<zmq::socket_t> reading_;
  std::shared_ptr<zan::qor::DealerLock> dealerLock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WsnQorEvent> events_;
  std::vector<Reply> replies_;
  // Kept apart from events_, so the event list shows only state changes.
  int heartbeats_ = 0;
};

// Returns once the event thread has finished what it was doing when this was called.
inline void drain(zan::qor::WsnQor& qor) {
  // The promise lives on this stack until the posted task has set it, and the wait keeps it alive
  // that long.
  std::promise<void> done;
  qor.post([&] { done.set_value(); });
  done.get_future().wait();
}

// A port of the test process alone (transfer/broker/tests/FreePort.h).
inline int freePort() { return vyx::test::FreePort(); }

}  // namespace wsntest
