#pragma once
// Inner object of the asynchronous request/reply client of the ZeroMQ/protobuf flavour, generic over the
// interface, its request message and its reply message. It owns one DEALER socket registered with the
// flavour's event loop, sends each request as three frames, keeps the table of pending calls, matches replies
// by request id, fails pending calls on time-out, disconnection and close, answers heartbeat requests and
// tells connection listeners when the connection comes and goes. Only the front (zan/qor/rr/ClientAsyncImpl.h)
// uses it.
//
// Thread safety: sendRequest, asyncConnect, registerConnectionListener and close may be called from any
// thread; events() runs on the flavour's event thread.
//   pendingMutex_:      pending_, pendingClosed_, connectPromise_ (and changes of connected_)
//   socketLock_:        every use of socket_ (the flavour's lock of it: its event thread reads the replies
//                       from the same socket under it)
//   registrationMutex_: registrationState_, readingSocket_
//   timeoutMutex_:      the change of lifeState_ to closed, for the time-out thread's sleep

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <opentelemetry/trace/provider.h>
#include <opentelemetry/trace/span.h>
#include <zmq.hpp>

#include <zan/qor/QorException.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/ListenerRegistration.h>
#include <zan/qor/rr/WsnTypeHash.h>
#include <zan/qor/rr/details/NotificationQueue.h>
#include <zan/qor/util/TestHooks.h>
#include <zan/qor/util/Util.h>
#include <zan/qor/util/tracing.h>
#include <zan/qor/WsnQor.h>
#include <zan/qor/util/WsnUtil.h>

#include "wsn.pb.h"

namespace zan::qor::rr::detail {

// Call time-out in milliseconds: a ReplyTime QoS wins over the property "wsn.rr.callTimeoutSec"; with
// neither, kNoCallTimeout (no call ever times out).
inline constexpr std::int64_t kNoCallTimeout = util::NO_REPLY_TIME;

inline std::int64_t callTimeoutMs(const qos::QosList& qos,
                                  const Qor::Properties& properties) {
  const std::int64_t fromProperty =
      static_cast<std::int64_t>(util::getLongProperty(properties, "wsn.rr.callTimeoutSec", 0)) * 1000;
  const std::int64_t fromQos = util::getReplyTimeQoS(qos);
  if (fromQos == kNoCallTimeout && fromProperty > 0) return fromProperty;
  return fromQos;
}

template <typename Intf, typename TReq, typename TRep>
class ClientAsyncImpl : public EventsHandler,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>>,
                        public virtual ClientRrEntity {
public:
  using QoSList = qos::QosList;

  ClientAsyncImpl(const network::uri& uri, const QoSList& qos, const Qor::Properties& properties,
                  const std::shared_ptr<WsnQor>& qor)
      : uri_(uri),
        qos_(qos),
        properties_(properties),
        qor_(qor),
        logger_(log4cplus::Logger::getInstance("jex.qor.wsn.client")) {
    util::checkWsnUri(uri_, true, false);
    socket_ = qor_->createDealer();
    socketLock_ = WsnQor::dealerLock(*socket_);
    identity_ = util::getSocketIdentity(*socket_);
    const std::string path(uri_.path());
    const std::uint32_t topicId = util::topicNameHash(path);
    topicIdFrame_ = util::createFrame0(topicId);
    callTimeout_ = callTimeoutMs(qos_, properties_);
    wsn::rr::WsnHeader empty;
    heartbeatHeaderFrame_ = empty.SerializeAsString();
    LOG4CPLUS_TRACE(logger_, "ClientAsyncImpl topicName:" << path << " topicIdHash:" << topicId
                                 << " topicIdFrame:" << util::hexStr(topicIdFrame_)
                                 << "Call timeout in milliseconds:" << callTimeout_);
  }

  ClientAsyncImpl(const ClientAsyncImpl&) = delete;
  ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;

  ~ClientAsyncImpl() override {
    if (lifeState_ != kClosed) {
      try {
        closeWithoutWaiting();
      } catch (...) {
      }
    }
  }

  // Registers with the flavour and waits for its REGISTERED event; starts the time-out thread when calls
  // have a time-out.
  void init() {
    LOG4CPLUS_TRACE(logger_, "Register ClientAsyncImpl with QOR ");
    qor_->registerClient(identity_, uri_, this->weak_from_this(), properties_);
    {
      std::unique_lock lock(registrationMutex_);
      registrationCv_.wait_for(lock, std::chrono::milliseconds(kRegistrationWaitMs),
                               [this] { return registrationState_ == kRegistered; });
      if (registrationState_ != kRegistered) {
        LOG4CPLUS_ERROR(logger_, "ClientAsyncImpl did not receive registered event");
        throw_exception(QorException("ClientAsyncImpl did not receive registered event"));
      }
    }
    lifeState_ = kInitialized;
    if (callTimeout_ != kNoCallTimeout) {
      timeoutTask_ = std::async(std::launch::async, [this] {
        std::unique_lock lock(timeoutMutex_);
        while (lifeState_ == kInitialized) {
          lock.unlock();
          checkForPendingRequestsTimeout();
          lock.lock();
          timeoutCv_.wait_for(lock, std::chrono::milliseconds(kTimeoutCheckPeriodMs),
                              [this] { return lifeState_ == kClosed; });
        }
      });
    }
  }

  // Sends one request; the future completes with the reply, or fails with TimeoutException "timeout" or
  // QorException "Client disconnected". A request the socket refuses throws here, not through the future.
  boost::future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span) {
    checkState();
    const std::int32_t id = requestCounter_.fetch_add(1);
    boost::promise<TRep> promise;
    boost::future<TRep> future = promise.get_future();
    {
      std::lock_guard lock(pendingMutex_);
      // A close() that has already failed the pending calls must not leave this one behind.
      if (pendingClosed_) failClosed();
      pending_.emplace(id, std::make_pair(std::chrono::steady_clock::now(), std::move(promise)));
    }
    wsn::rr::WsnHeader header;
    header.set_request_id(id);
    header.set_type_hash(WsnTypeHash<Intf>::value);
    if (span) {
      auto tracer =
          opentelemetry::trace::Provider::GetTracerProvider()->GetTracer(util::tracing::TRACER_NAME, "", "");
      if (tracer) header.set_trace_context(util::tracing::serializeSpan(span));
    }
    request.mutable_header()->Clear();
    if (!sendRequestInternal(header.SerializeAsString(), request)) {
      {
        std::lock_guard lock(pendingMutex_);
        pending_.erase(id);
      }
      LOG4CPLUS_ERROR(logger_, kSendFailed);
      throw_exception(QorException(kSendFailed));
    }
    return future;
  }

  boost::future<void> asyncConnect() override {
    checkState();
    std::lock_guard lock(pendingMutex_);
    if (connectPromise_) {
      LOG4CPLUS_WARN(logger_, "Connect called with already set promise");
      throw_exception(QorException("Connect called with already set promise"));
    }
    connectPromise_.emplace();
    boost::future<void> future = connectPromise_->get_future();
    if (connected_) {
      connectPromise_->set_value();
      connectPromise_.reset();
    }
    return future;
  }

  ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
    return listeners_.add(std::move(listener));
  }

  std::shared_ptr<Qor> getQor() const override { return qor_; }

  // Fails every pending call with "Client disconnected" (later requests throw "ClientAsync closed"), then
  // unregisters (waiting at most 5000 ms for UNREGISTERED) and stops the time-out thread.
  void close() override { closeImpl(); }

  // close() without waiting for UNREGISTERED, for a client that is being destroyed.
  void closeWithoutWaiting() {
    destroying_ = true;
    closeImpl();
  }

  bool events(std::shared_ptr<zmq::socket_t>& socket, WsnQorEvent event) override {
    LOG4CPLUS_TRACE(logger_, toString(event) << " event received for ClientAsync ");
    switch (event) {
      case WsnQorEvent::POLLER_READABLE:
        readData();
        break;
      case WsnQorEvent::REGISTERED: {
        std::lock_guard lock(registrationMutex_);
        readingSocket_ = socket;
        registrationState_ = kRegistered;
        registrationCv_.notify_one();
        break;
      }
      case WsnQorEvent::UNREGISTERED: {
        std::lock_guard lock(registrationMutex_);
        registrationState_ = kUnregistered;
        registrationCv_.notify_one();
        break;
      }
      case WsnQorEvent::CONNECTED: {
        {
          std::lock_guard lock(pendingMutex_);
          connected_ = true;
          if (connectPromise_) {
            connectPromise_->set_value();
            connectPromise_.reset();
          }
        }
        if (auto pause = test_hooks::before_connection_listeners.load()) pause();
        listeners_.visit(true);
        break;
      }
      case WsnQorEvent::DISCONNECTED: {
        {
          std::lock_guard lock(pendingMutex_);
          cancelAllPendingRequests();
          connected_ = false;
        }
        listeners_.visit(false);
        break;
      }
      case WsnQorEvent::HEARTBEAT_REQUEST:
        checkForPendingRequestsTimeout();
        if (lifeState_ == kInitialized && connected_) sendHeartbeat();
        break;
      default:
        break;
    }
    return true;
  }

  std::int64_t callTimeout() const { return callTimeout_; }

  // Waits until ready() or the deadline. While no other thread reads this client's socket, the caller
  // reads the replies itself (completing whichever pending calls they belong to), so that its own reply
  // needs no wake-up of the event thread and no hand-over back to the caller; otherwise, or once ready,
  // it returns at once and the caller waits on its future as usual while the event thread reads.
  template <typename Ready>
  void awaitReplies(const Ready& ready, std::chrono::steady_clock::time_point deadline) {
    if (ready() || lifeState_ != kInitialized || !socketLock_->beginReading()) return;
    struct Reading {
      DealerLock& lock;
      ~Reading() { lock.endReading(); }
    } reading{*socketLock_};
    for (;;) {
      {
        std::lock_guard lock(*socketLock_);
        try {
          for (int budget = 0; budget < 256 && socketLock_->inputWaiting(); ++budget) {
            if (!readData()) return;  // closing: the socket is no longer this client's to read
            if (socket_->handle()) util::discardFrames(*socket_);
          }
        } catch (const zmq::error_t& e) {
          LOG4CPLUS_ERROR(logger_, "Failed to read replies. msg:" << e.what());
          return;
        }
        if (!socket_->handle()) return;
      }
      if (ready()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || lifeState_ != kInitialized) return;
      // Bounded, so that a wake-up missed for any reason costs a delay, never the call.
      socketLock_->awaitInput(std::min<std::chrono::milliseconds>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(kReaderPollMs)));
    }
  }

private:
  static constexpr const char* kSendFailed = "Failed to send request, send queue full.";
  static constexpr int kRegistrationWaitMs = 5000;
  static constexpr int kTimeoutCheckPeriodMs = 1000;
  static constexpr int kReaderPollMs = 100;
  static constexpr int kRegistered = 100;
  static constexpr int kUnregistered = 101;
  static constexpr int kNotRegistered = 105;
  static constexpr int kCreated = 0;
  static constexpr int kInitialized = 1;
  static constexpr int kClosed = 2;

  [[noreturn]] void failClosed() const {
    LOG4CPLUS_ERROR(logger_, "ClientAsync closed");
    throw_exception(IllegalStateException("ClientAsync closed"));
  }

  void checkState() const {
    const int state = lifeState_;
    if (state == kClosed) failClosed();
    if (state == kCreated) {
      LOG4CPLUS_ERROR(logger_, "ClientAsync is not INITIALIZED");
      throw_exception(IllegalStateException("ClientAsync is not INITIALIZED"));
    }
  }

  void closeImpl() {
    // Pending calls fail first: a caller that reads its own reply leaves at once, instead of waiting for
    // the event thread to confirm the unregistration (and instead of finding replies on a socket it may no
    // longer read).
    {
      std::lock_guard lock(pendingMutex_);
      pendingClosed_ = true;
      cancelAllPendingRequests();
    }
    std::shared_ptr<zmq::socket_t> reading;
    {
      std::lock_guard lock(registrationMutex_);
      reading = std::move(readingSocket_);
      readingSocket_.reset();
    }
    if (reading) {
      if (destroying_) {
        qor_->unregisterClient(identity_, std::weak_ptr<EventsHandler>(), reading);
      } else {
        qor_->unregisterClient(identity_, this->weak_from_this(), reading);
        std::unique_lock lock(registrationMutex_);
        registrationCv_.wait_for(lock, std::chrono::milliseconds(kRegistrationWaitMs),
                                 [this] { return registrationState_ == kUnregistered; });
      }
      waitForEventLoop();
    }
    {
      std::lock_guard lock(timeoutMutex_);
      lifeState_ = kClosed;
    }
    timeoutCv_.notify_all();
    if (timeoutTask_.valid()) timeoutTask_.get();
  }

  // Returns once the event loop has run what was handed to it before (at most the registration wait): after
  // the unregistration it holds no handle of this object any more, so the memory of the object is never
  // released by the event thread while the thread that releases the client still runs its destructor.
  void waitForEventLoop() {
    auto passed = std::make_shared<std::promise<void>>();
    auto future = passed->get_future();
    qor_->post([passed] { passed->set_value(); });
    future.wait_for(std::chrono::milliseconds(kRegistrationWaitMs));
  }

  // Sends the three frames of a request; false when the socket refused or failed one of them.
  bool sendRequestInternal(const std::string& headerFrame, const TReq& request) {
    zmq::message_t requestFrame(request.ByteSizeLong());
    request.SerializeToArray(requestFrame.data(), static_cast<int>(requestFrame.size()));
    std::lock_guard lock(*socketLock_);
    try {
      if (!socket_->send(zmq::buffer(topicIdFrame_), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
        return false;
    } catch (const zmq::error_t& e) {
      LOG4CPLUS_ERROR(logger_, "ClientAsync sending first fragment (topicIdFrame) failed: code:"
                                   << e.num() << " msg:" << e.what());
      return false;
    }
    try {
      if (!socket_->send(zmq::buffer(headerFrame), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
        return false;
      if (!socket_->send(requestFrame, zmq::send_flags::dontwait)) return false;
    } catch (const zmq::error_t& e) {
      LOG4CPLUS_ERROR(logger_, "ClientAsync sending wsnHeaderFrame and wsnRequest failed: code:"
                                   << e.num() << " msg:" << e.what());
      return false;
    }
    return true;
  }

  void sendHeartbeat() {
    std::lock_guard lock(*socketLock_);
    try {
      if (!socket_->send(zmq::buffer(topicIdFrame_), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
        return;
      if (!socket_->send(zmq::buffer(heartbeatHeaderFrame_), zmq::send_flags::dontwait)) return;
      LOG4CPLUS_TRACE(logger_, "ClientAsync sent heartbeat back to QOR");
    } catch (const zmq::error_t& e) {
      LOG4CPLUS_ERROR(logger_,
                      "AsyncClient heart beat: sending heartbeat (topicIdFrame, wsnHeaderFrameMsg) failed: code:"
                          << e.num() << " msg:" << e.what());
    }
  }

  // Reads one reply message from the reading socket and completes its pending call; false when there is no
  // reading socket (not registered yet, or closing), so that nothing was read.
  bool readData() {
    std::shared_ptr<zmq::socket_t> socket;
    {
      std::lock_guard lock(registrationMutex_);
      socket = readingSocket_;
    }
    if (!socket) return false;
    try {
      zmq::message_t topicFrame = util::readFrame(*socket);
      if (topicFrame.size() < 8) {
        LOG4CPLUS_WARN(logger_, "ClientAsync: expecting topic id frame to be at least 8 bytes ");
        util::discardFrames(*socket);
        return true;
      }
      const auto version = util::getFrame0Version(topicFrame);
      LOG4CPLUS_TRACE(logger_, "Wsn ClientAsync: Got topicId = " << util::getFrame0TopicId(topicFrame)
                                                                 << " version=" << version);
      if (version != WsnQor::WSN_VERSION) {
        LOG4CPLUS_ERROR(logger_, "Wsn ClientAsync: VERSION MISMATCH!!!!!");
        util::discardFrames(*socket);
        std::lock_guard lock(pendingMutex_);
        cancelAllPendingRequests();
        return true;
      }
      if (!util::getSocketHasRcvMore(*socket)) {
        LOG4CPLUS_WARN(logger_, "Malformed message received, missing frames.");
        return true;
      }
      zmq::message_t headerFrame = util::readFrame(*socket);
      wsn::rr::WsnHeader header;
      if (!header.ParseFromArray(headerFrame.data(), static_cast<int>(headerFrame.size()))) {
        LOG4CPLUS_WARN(logger_, "Parsing wsnHeader failed for ASyncClient socket");
        util::discardFrames(*socket);
        return true;
      }
      if (!util::getSocketHasRcvMore(*socket)) {
        LOG4CPLUS_WARN(logger_, "Malformed message received, missing frames.");
        return true;
      }
      if (!header.has_request_id()) {
        LOG4CPLUS_WARN(logger_, "Malformed header received (missing sample seq).");
        util::discardFrames(*socket);
        return true;
      }
      zmq::message_t replyFrame = util::readFrame(*socket);
      // Frames beyond the third would be taken for the start of the next message.
      if (util::getSocketHasRcvMore(*socket)) util::discardFrames(*socket);
      TRep reply;
      if (!reply.ParseFromArray(replyFrame.data(), static_cast<int>(replyFrame.size()))) {
        wsn::rr::ReplyHeader replyHeader;
        if (!replyHeader.ParseFromArray(replyFrame.data(), static_cast<int>(replyFrame.size()))) {
          LOG4CPLUS_WARN(logger_, "Reply not recognized for ASyncClient socket. Ignoring reply!");
          return true;
        }
        reply.Clear();
        *reply.mutable_header() = std::move(replyHeader);
      }
      std::lock_guard lock(pendingMutex_);
      auto it = pending_.find(header.request_id());
      if (it != pending_.end()) {
        auto promise = std::move(it->second.second);
        pending_.erase(it);
        promise.set_value(std::move(reply));
      }
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(logger_, "Failed to process reply. msg:" << e.what());
      try {
        util::discardFrames(*socket);
      } catch (...) {
      }
    }
    return true;
  }

  void checkForPendingRequestsTimeout() {
    const auto now = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(callTimeout_);
    std::lock_guard lock(pendingMutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.first + timeout < now) {
        auto promise = std::move(it->second.second);
        it = pending_.erase(it);
        setException(promise, TimeoutException("timeout"));
      } else {
        ++it;
      }
    }
    socketLock_->wakeReader();
  }

  // Called with pendingMutex_ held.
  void cancelAllPendingRequests() {
    LOG4CPLUS_INFO(logger_, "Cancel " << pending_.size() << " pending requests. ");
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) setException(entry.second, QorException("Client disconnected"));
    // A caller reading its own reply learns that its call is over.
    socketLock_->wakeReader();
  }

  // boost::copy_exception, not a std::exception_ptr: Boost 1.83 reads a dead temporary when it wraps one.
  template <typename E>
  static void setException(boost::promise<TRep>& promise, const E& error) {
    try {
      promise.set_exception(boost::copy_exception(error));
    } catch (const boost::promise_already_satisfied&) {
    }
  }

  const network::uri uri_;
  const QoSList qos_;
  const Qor::Properties properties_;
  const std::shared_ptr<WsnQor> qor_;
  log4cplus::Logger logger_;
  std::atomic<std::int32_t> requestCounter_{0};
  std::shared_ptr<zmq::socket_t> socket_;
  std::shared_ptr<DealerLock> socketLock_;
  std::string identity_;
  std::string topicIdFrame_;
  std::mutex registrationMutex_;
  std::condition_variable registrationCv_;
  int registrationState_ = kNotRegistered;
  std::shared_ptr<zmq::socket_t> readingSocket_;
  std::atomic<int> lifeState_{kCreated};
  std::mutex pendingMutex_;
  std::map<std::int32_t, std::pair<std::chrono::steady_clock::time_point, boost::promise<TRep>>> pending_;
  bool pendingClosed_ = false;
  std::atomic<bool> connected_{false};
  std::optional<boost::promise<void>> connectPromise_;
  std::atomic<bool> destroying_{false};
  std::string heartbeatHeaderFrame_;
  details::NotificationQueue<std::function<void(bool)>> listeners_;
  std::int64_t callTimeout_ = kNoCallTimeout;
  std::mutex timeoutMutex_;
  std::condition_variable timeoutCv_;
  std::future<void> timeoutTask_;
};

}  // namespace zan::qor::rr::detail
