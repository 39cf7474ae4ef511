#include <zan/qor/QorException.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

#include <boost/exception_ptr.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zan::qor::util {

namespace {

using Clock = OpcUaClient::Clock;

thread_local bool onAClientThread = false;

log4cplus::Logger& logger() {
  static log4cplus::Logger log = log4cplus::Logger::getInstance("jex.qor.opcua.internal");
  return log;
}

std::string statusName(UA_StatusCode status) { return UA_StatusCode_name(status); }

// A client thread receives each large value in fresh buffers (its chunks, the whole message, the decoded
// value: about three times the value's size) and frees them again. With the allocator's default thresholds a
// buffer of a megabyte or more is mapped anew on every message, or the freed top of the thread's arena is
// handed back to the system once it exceeds twice the largest block freed so far, so every message pays a
// page fault per 4 KiB (on a virtual machine a megabyte then costs milliseconds). Fixed thresholds keep
// blocks up to 32 MiB in the arenas and freed memory there up to 64 MiB: the values the allocator's own
// rule reaches once a 32 MiB block was freed. Thresholds chosen by the user in the environment stand.
void keepLargeBuffersInArenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool chosen = (tunables && std::string(tunables).find("glibc.malloc.") != std::string::npos) ||
                        std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
                        std::getenv("MALLOC_TOP_PAD_");
    if (chosen) return;
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

// Status codes of a request refused because there is no usable session (yet): such a request waits.
bool isNotConnected(UA_StatusCode status) {
  return status == UA_STATUSCODE_BADSERVERNOTCONNECTED || status == UA_STATUSCODE_BADCONNECTIONCLOSED ||
         status == UA_STATUSCODE_BADSESSIONCLOSED || status == UA_STATUSCODE_BADSESSIONIDINVALID ||
         status == UA_STATUSCODE_BADSECURECHANNELCLOSED || status == UA_STATUSCODE_BADNOTCONNECTED;
}

// A request is sent on the thread that submits it, inside open62541, which writes each chunk of the message
// until the socket has taken all of it, with the client's lock held. A server that stops reading fills the
// socket's buffers, and a large value (a 16 MiB Write) then held its sender, and every other user of the
// client, until the server read again. So a request's own time-out bounds its sending too: a chunk the socket
// has not taken by then ends the connection (the server never gets the rest of that message and never acts
// on it) and the request fails with TimeoutException. The client thread's own sends (session upkeep) are
// written as open62541 writes them.
//
// While the socket takes nothing the sending thread's wait check runs (WaitCheck: a Python program's signal
// handlers, Ctrl-C). What it throws ends the sending as the time-out does, and leaves the submitting call
// once open62541 has returned: nothing may unwind through its frames. A request the check makes of the same
// client (a signal handler's) is refused at once: it could only be written into the middle of the message
// under way, with open62541's lock already held by this thread.
struct SendBound {
  Clock::time_point end;
  const void* client;  // the Core whose request is being sent
  bool ranOut = false;
  std::exception_ptr interrupted{};  // what the wait check threw
};
thread_local SendBound* sendBound = nullptr;

// Until `fd` takes data or `until` has come (false then).
bool writableBy(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, static_cast<int>(std::min<long long>(left, 100))) > 0) return true;
  }
}
// open62541's TCP send, the same function for every client of the process.
std::atomic<UA_StatusCode (*)(UA_ConnectionManager*, uintptr_t, const UA_KeyValueMap*, UA_ByteString*)> tcpSend{nullptr};

UA_StatusCode sendWithinBound(UA_ConnectionManager* cm, uintptr_t connectionId, const UA_KeyValueMap* params,
                              UA_ByteString* buf) {
  SendBound* bound = sendBound;
  // The TCP connection manager's connection id is the socket itself.
  const int fd = static_cast<int>(connectionId);
  int type = 0;
  socklen_t length = sizeof type;
  if (bound == nullptr || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return tcpSend.load()(cm, connectionId, params, buf);
  UA_StatusCode status = UA_STATUSCODE_GOOD;
  std::size_t sent = 0;
  while (sent < buf->length) {
    const ssize_t n = ::send(fd, buf->data + sent, buf->length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      status = UA_STATUSCODE_BADCONNECTIONCLOSED;
      break;
    }
    bool writable = false;
    try {
      writable = waitUntil(bound->end, [fd](Clock::time_point until) { return writableBy(fd, until); });
    } catch (...) {
      bound->interrupted = std::current_exception();
    }
    if (!writable) {
      bound->ranOut = !bound->interrupted;
      status = UA_STATUSCODE_BADTIMEOUT;  // open62541 takes both ends as a send that ran out of time
      break;
    }
  }
  // Without a lock of open62541: its event loop sees the connection end and closes it on the client thread.
  if (status != UA_STATUSCODE_GOOD) ::shutdown(fd, SHUT_RDWR);
  cm->freeNetworkBuffer(cm, connectionId, buf);
  return status;
}

// Puts sendWithinBound in place of the TCP send of the client's event loop.
void boundSends(UA_Client* client) {
  UA_EventLoop* loop = UA_Client_getConfig(client)->eventLoop;
  const UA_String tcp = UA_STRING_STATIC("tcp");
  for (UA_EventSource* source = loop ? loop->eventSources : nullptr; source; source = source->next) {
    if (source->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER) continue;
    auto* manager = reinterpret_cast<UA_ConnectionManager*>(source);
    if (!UA_String_equal(&manager->protocol, &tcp) || manager->sendWithConnection == &sendWithinBound) continue;
    tcpSend.store(manager->sendWithConnection);
    manager->sendWithConnection = &sendWithinBound;
  }
}

struct Core;

// One service request, owned by the client until it is completed.
struct Request {
  virtual ~Request() = default;
  Clock::time_point submitDeadline;
  bool sendRanOut = false;  // its last dispatch ran out of its time while sending
  // Sends it; with Good the callback owns it from then on. `interrupted` gets what the sending thread's wait
  // check threw while the request was being sent (see SendBound).
  virtual UA_StatusCode dispatch(UA_Client* client, std::exception_ptr& interrupted) = 0;
  // Copies what the request borrows from its submitter, before it is kept to be sent later.
  virtual void own() = 0;
  virtual void fail(boost::exception_ptr error) noexcept = 0;
  // Completes the future with the response kept by the callback (client thread, no open62541 lock held).
  virtual void complete() noexcept = 0;
};

// One monitored value waiting to be handed to its callback.
struct Change {
  std::uint64_t key;
  UaCpp<UA_DataValue> value;
};

struct Core {
  std::string endpoint;
  UA_Client* ua = nullptr;
  int reconnectIntervalMs;
  int requestTimeoutMs;

  std::atomic<bool> stop{false};
  std::atomic<bool> wantConnect{false};
  std::atomic<bool> session{false};

  std::mutex mutex;  // guards the four below
  std::condition_variable wake;
  std::deque<std::unique_ptr<Request>> queued;
  std::vector<std::unique_ptr<Request>> completed;
  std::vector<Change> changes;
  std::vector<boost::promise<void>> connectWaiters;

  NotificationQueue<OpcUaClient::ConnectionCallback> connections;
  NotificationQueue<OpcUaClient::MonitoredNode> monitors;
  std::atomic<std::uint64_t> nextMonitorKey{1};

  // Client thread only.
  bool reportedUp = false;
  Clock::time_point nextAttempt{};
  std::uint32_t subscriptionId = 0;
  bool subscriptionFailed = false;  // logged; not again until one was made
  bool monitorsMissing = false;     // a monitored item could not be made: tried again at nextMonitorRetry
  Clock::time_point nextMonitorRetry{};
  double publishingIntervalMs = 0;

  Core(std::string endpoint_, const Qor::Properties& properties)
      : endpoint(std::move(endpoint_)),
        reconnectIntervalMs(std::max(10, getQorProperty<int>(properties, "opc.reconnectIntervalMs", 500))),
        requestTimeoutMs(std::max(1, getQorProperty<int>(properties, "opc.requestTimeoutMs", 5000))) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
      UA_ClientConfig_clear(&config);
      throw QorException("cannot configure an OPC UA client for " + endpoint);
    }
    config.timeout = static_cast<UA_UInt32>(requestTimeoutMs);
    config.clientContext = this;
    ua = UA_Client_newWithConfig(&config);
    if (!ua) throw QorException("cannot create an OPC UA client for " + endpoint);
    boundSends(ua);
  }

  ~Core() {
    // Pending requests are ended by open62541 with BadShutdown; their futures complete here.
    UA_Client_delete(ua);
    completeAll();
    failQueued(boost::copy_exception(IllegalStateException("OPC UA client closed. Endpoint:" + endpoint)));
    std::lock_guard lock(mutex);
    for (auto& waiter : connectWaiters)
      waiter.set_exception(IllegalStateException("OPC UA client closed. Endpoint:" + endpoint));
  }

  void failQueued(boost::exception_ptr error) {
    std::deque<std::unique_ptr<Request>> failed;
    {
      std::lock_guard lock(mutex);
      failed.swap(queued);
    }
    for (auto& request : failed) request->fail(error);
  }

  void notify() {
    std::lock_guard lock(mutex);
    wake.notify_all();
  }

  boost::exception_ptr notSentInTime() const {
    return boost::copy_exception(
        TimeoutException("OPC UA request not sent within its time-out: connection closed. Endpoint:" + endpoint));
  }

  boost::exception_ptr noSessionInTime() const {
    return boost::copy_exception(
        TimeoutException("no OPC UA session before the submit deadline. Endpoint:" + endpoint));
  }

  // Any thread. With a session the request is sent whatever its submit deadline; without one it waits for
  // one until then, and one whose deadline has come fails at once. What the calling thread's wait check
  // throws while the request is sent leaves here (see SendBound).
  void submit(std::unique_ptr<Request> request) {
    if (!wantConnect.exchange(true)) notify();
    if (sendBound != nullptr && sendBound->client == this) {
      request->fail(boost::copy_exception(IllegalStateException(
          "OPC UA request made while this thread sends another of the same client (from a signal handler). "
          "Endpoint:" + endpoint)));
      return;
    }
    if (session.load()) {
      std::exception_ptr interrupted;
      UA_StatusCode status = request->dispatch(ua, interrupted);
      if (status == UA_STATUSCODE_GOOD) request.release();
      // A request not sent goes with its promise: its future has not left writeValuesAsync and the like.
      if (interrupted) std::rethrow_exception(interrupted);
      if (status == UA_STATUSCODE_GOOD) return;
      if (request->sendRanOut) {
        request->fail(notSentInTime());
        return;
      }
      if (!isNotConnected(status)) {
        request->fail(boost::copy_exception(std::runtime_error("OPC UA request refused: " + statusName(status))));
        return;
      }
    } else if (request->submitDeadline <= Clock::now()) {
      request->fail(noSessionInTime());
      return;
    }
    request->own();
    std::lock_guard lock(mutex);
    queued.push_back(std::move(request));
  }

  // Called inside open62541 (its lock held): only keeps what is to be done.
  void finished(std::unique_ptr<Request> request) {
    std::lock_guard lock(mutex);
    completed.push_back(std::move(request));
  }

  void completeAll() {
    std::vector<std::unique_ptr<Request>> done;
    {
      std::lock_guard lock(mutex);
      done.swap(completed);
    }
    for (auto& request : done) request->complete();
  }

  void run() {
    onAClientThread = true;
    while (!stop.load()) {
      if (!wantConnect.load()) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop.load() || wantConnect.load(); });
        lock.unlock();
        dropReleased();
        continue;
      }
      UA_SecureChannelState channel;
      UA_Client_getState(ua, &channel, nullptr, nullptr);
      auto now = Clock::now();
      if (channel == UA_SECURECHANNELSTATE_CLOSED && now >= nextAttempt) {
        nextAttempt = now + std::chrono::milliseconds(reconnectIntervalMs);
        UA_Client_connectAsync(ua, endpoint.c_str());
      }
      // open62541 takes a receive that found the connection ended for one that would block or was
      // interrupted when errno, which that receive leaves as it was, says so. What an earlier failed call of
      // this thread left there (a callback's, say) then hid a server that went away, for good, while this
      // thread spun. A clean errno lets the end be seen.
      errno = 0;
      UA_Client_run_iterate(ua, 20);
      afterIterate();
    }
  }

  void afterIterate() {
    UA_SessionState state;
    UA_Client_getState(ua, nullptr, &state, nullptr);
    bool up = state == UA_SESSIONSTATE_ACTIVATED;
    if (up != reportedUp) {
      reportedUp = up;
      session.store(up);
      LOG4CPLUS_INFO(logger(), (up ? "OPC UA session active. Endpoint:" : "OPC UA session lost. Endpoint:") << endpoint);
      if (up) {
        std::vector<boost::promise<void>> waiters;
        {
          std::lock_guard lock(mutex);
          waiters.swap(connectWaiters);
        }
        for (auto& waiter : waiters) waiter.set_value();
        renewSubscription();
      } else {
        subscriptionId = 0;
        monitors.forEach([](OpcUaClient::MonitoredNode& node) { node.monitoredItemId = 0; });
      }
      connections.forEach([&](OpcUaClient::ConnectionCallback& callback) {
        try {
          callback(up);
        } catch (const std::exception& e) {
          LOG4CPLUS_ERROR(logger(), "connection callback failed: " << e.what());
        } catch (...) {
          LOG4CPLUS_ERROR(logger(), "connection callback failed");
        }
      });
    }
    completeAll();
    deliverChanges();
    if (up) {
      flushQueued();
      updateMonitors();
    }
    dropReleased();
    expireQueued();
  }

  // Released registrations let go of their callbacks, and of what those hold (a subscriber's queue), on the
  // next round, session or not. With a session updateMonitors drops released monitors with their items;
  // without one their items are gone with the session.
  void dropReleased() {
    connections.collect([](OpcUaClient::ConnectionCallback&) {});
    if (!session.load()) monitors.collect([](OpcUaClient::MonitoredNode&) {});
  }

  void flushQueued() {
    std::deque<std::unique_ptr<Request>> waiting;
    {
      std::lock_guard lock(mutex);
      waiting.swap(queued);
    }
    std::deque<std::unique_ptr<Request>> again;
    for (auto& request : waiting) {
      std::exception_ptr interrupted;  // never: the client thread has no wait check
      UA_StatusCode status = request->dispatch(ua, interrupted);
      if (status == UA_STATUSCODE_GOOD) {
        request.release();
      } else if (request->sendRanOut) {
        request->fail(notSentInTime());
      } else if (isNotConnected(status)) {
        again.push_back(std::move(request));
      } else {
        request->fail(boost::copy_exception(std::runtime_error("OPC UA request refused: " + statusName(status))));
      }
    }
    if (!again.empty()) {
      std::lock_guard lock(mutex);
      for (auto& request : again) queued.push_front(std::move(request));
    }
  }

  void expireQueued() {
    auto now = Clock::now();
    std::vector<std::unique_ptr<Request>> expired;
    {
      std::lock_guard lock(mutex);
      for (auto it = queued.begin(); it != queued.end();) {
        if ((*it)->submitDeadline < now) {
          expired.push_back(std::move(*it));
          it = queued.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& request : expired) request->fail(noSessionInTime());
  }

  // ---- monitored items ----

  static void onDataChange(UA_Client* client, UA_UInt32, void*, UA_UInt32, void* monContext, UA_DataValue* value) {
    auto* core = static_cast<Core*>(UA_Client_getConfig(client)->clientContext);
    try {
      // Taken over, not copied: open62541 only clears the notification after this (a megabyte value would
      // otherwise be copied into freshly faulted pages on every change).
      Change change{reinterpret_cast<std::uintptr_t>(monContext), UaCpp<UA_DataValue>::takeOver(*value)};
      std::lock_guard lock(core->mutex);
      core->changes.push_back(std::move(change));
    } catch (...) {
      LOG4CPLUS_ERROR(logger(), "monitored value dropped: out of memory");
    }
  }

  void deliverChanges() {
    std::vector<Change> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(changes);
    }
    for (auto& change : pending) {
      monitors.visitIf([&](OpcUaClient::MonitoredNode& node) { return keyOf(node) == change.key; },
                       [&](OpcUaClient::MonitoredNode& node) {
                         try {
                           node.callback(*change.value);
                         } catch (const std::exception& e) {
                           LOG4CPLUS_ERROR(logger(), "monitor callback failed: " << e.what());
                         } catch (...) {
                           LOG4CPLUS_ERROR(logger(), "monitor callback failed");
                         }
                       });
    }
  }

  static std::uint64_t keyOf(const OpcUaClient::MonitoredNode& node) { return node.key; }

  void renewSubscription() {
    if (subscriptionId != 0) UA_Client_Subscriptions_deleteSingle(ua, subscriptionId);
    subscriptionId = 0;
    monitors.forEach([](OpcUaClient::MonitoredNode& node) { node.monitoredItemId = 0; });
    updateMonitors(true);
  }

  // Makes the monitored items that are missing: after a change of the registrations, on a new session, and
  // every reconnect interval while one could not be made (its node may not exist yet). A failure is logged
  // once, not on every retry.
  void updateMonitors(bool force = false) {
    bool changed = monitors.collect([&](OpcUaClient::MonitoredNode& node) {
      if (node.monitoredItemId != 0 && subscriptionId != 0)
        UA_Client_MonitoredItems_deleteSingle(ua, subscriptionId, node.monitoredItemId);
    });
    if (!changed && !force && !(monitorsMissing && Clock::now() >= nextMonitorRetry)) return;
    bool missing = false;
    monitors.forEach([&](OpcUaClient::MonitoredNode& node) {
      if (node.monitoredItemId != 0) return;
      if (subscriptionId == 0 && !createSubscription(node.samplingIntervalMs)) {
        missing = true;
        return;
      }
      UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(*node.nodeId);
      item.requestedParameters.samplingInterval = node.samplingIntervalMs;
      item.requestedParameters.queueSize = 100;
      UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
          ua, subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, reinterpret_cast<void*>(static_cast<std::uintptr_t>(node.key)), &onDataChange,
          nullptr);
      if (result.statusCode == UA_STATUSCODE_GOOD) {
        node.monitoredItemId = result.monitoredItemId;
        if (node.creationFailed) {
          node.creationFailed = false;
          LOG4CPLUS_INFO(logger(), "monitoring node " << nodeIdToString(*node.nodeId) << " now Endpoint:" << endpoint);
        }
      } else {
        missing = true;
        if (!node.creationFailed) {
          node.creationFailed = true;
          LOG4CPLUS_ERROR(logger(), "cannot monitor node " << nodeIdToString(*node.nodeId) << ": "
                                                           << statusName(result.statusCode) << " Endpoint:" << endpoint);
        }
      }
      UA_MonitoredItemCreateResult_clear(&result);
    });
    monitorsMissing = missing;
    if (missing) nextMonitorRetry = Clock::now() + std::chrono::milliseconds(reconnectIntervalMs);
  }

  bool createSubscription(double samplingIntervalMs) {
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = std::max(10.0, samplingIntervalMs);
    UA_CreateSubscriptionResponse response =
        UA_Client_Subscriptions_create(ua, request, nullptr, nullptr, nullptr);
    bool ok = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
    if (ok) {
      subscriptionId = response.subscriptionId;
      subscriptionFailed = false;
    } else if (!subscriptionFailed) {
      subscriptionFailed = true;
      LOG4CPLUS_ERROR(logger(), "cannot create a subscription: " << statusName(response.responseHeader.serviceResult)
                                                                  << " Endpoint:" << endpoint);
    }
    UA_CreateSubscriptionResponse_clear(&response);
    return ok;
  }
};

// A request of one service type: the request, the response once it came, the promise.
//
// The request borrows the submitter's arrays, which open62541 encodes while it sends: a request sent at once
// copies nothing (a megabyte value of a Write would otherwise be copied once more only to be encoded).
// Only a request that has to wait for a session gets a copy of its own, before submit returns.
template <class Req, class Resp>
struct ServiceRequest : Request {
  Core* core;
  const char* service;
  bool badServiceFails;  // a Bad service result becomes the future's exception
  Req borrowed;          // shallow: its arrays are the submitter's, valid only while submit runs
  bool owned = false;
  UaCpp<Req> request;  // the deep copy of `borrowed` once owned
  UaCpp<Resp> response;
  boost::promise<UaCpp<Resp>> promise;

  ServiceRequest(Core* c, const char* s, bool fails) : core(c), service(s), badServiceFails(fails) {
    UA_init(&borrowed, uaDataType<Req>());
  }

  UA_StatusCode dispatch(UA_Client* client, std::exception_ptr& interrupted) override {
    Req* sent = owned ? request.get() : &borrowed;
    SendBound bound{Clock::now() + std::chrono::milliseconds(sent->requestHeader.timeoutHint), core};
    // Another client's request made by a wait check of this one's sending has a bound of its own.
    SendBound* const outer = std::exchange(sendBound, &bound);
    const UA_StatusCode status =
        __UA_Client_AsyncService(client, sent, uaDataType<Req>(), &onResponse, uaDataType<Resp>(), this, nullptr);
    sendBound = outer;
    interrupted = bound.interrupted;
    // A request that was sent belongs to the client thread now, which may already have completed it.
    if (status != UA_STATUSCODE_GOOD) sendRanOut = bound.ranOut;
    return status;
  }
  void own() override {
    if (owned) return;
    if (UA_copy(&borrowed, request.get(), uaDataType<Req>()) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    owned = true;
  }
  static void onResponse(UA_Client*, void* userdata, UA_UInt32, void* received) {
    // Nothing may unwind into open62541: out of memory here ends the request with a broken promise.
    std::unique_ptr<ServiceRequest> self(static_cast<ServiceRequest*>(userdata));
    try {
      self->response = UaCpp<Resp>::takeOver(*static_cast<Resp*>(received));
      self->core->finished(std::move(self));
    } catch (...) {
    }
  }
  void fail(boost::exception_ptr error) noexcept override {
    try {
      promise.set_exception(error);
    } catch (...) {
    }
  }
  void complete() noexcept override {
    try {
      UA_StatusCode status = response->responseHeader.serviceResult;
      if (badServiceFails && status != UA_STATUSCODE_GOOD) {
        promise.set_exception(std::runtime_error(std::string("OPC UA ") + service + " returned " + statusName(status)));
      } else {
        promise.set_value(response);
      }
    } catch (...) {
    }
  }
};

// Per-request time-out handed to open62541 (and to the server as its hint).
UA_UInt32 timeoutUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<UA_UInt32>(std::clamp<long long>(left, 1, 0x7fffffff));
}

class ClientImpl : public OpcUaClient {
 public:
  ClientImpl(const std::string& endpoint, const Qor::Properties& properties)
      : OpcUaClient(endpoint), core_(std::make_shared<Core>(endpoint, properties)) {
    thread_ = std::thread([core = core_] { core->run(); });
  }

  ~ClientImpl() override {
    core_->stop.store(true);
    core_->notify();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last holder let go on the client thread: it ends by itself after this
    } else {
      thread_.join();
    }
  }

  boost::future<UaCpp<UA_CallResponse>> callMethodsAsync(const UA_CallMethodRequest* requests, std::size_t count,
                                                          Clock::time_point submitDeadline,
                                                          std::int64_t replyTimeMs) override {
    auto call = std::make_unique<ServiceRequest<UA_CallRequest, UA_CallResponse>>(core_.get(), "Call", true);
    call->submitDeadline = submitDeadline;
    borrowArray(requests, count, call->borrowed.methodsToCall, call->borrowed.methodsToCallSize);
    // A reply time bounds the caller's wait; the request itself may take a grace second longer, so that a
    // waiting caller reports its own time-out rather than the client's.
    call->borrowed.requestHeader.timeoutHint =
        replyTimeMs > 0 ? static_cast<UA_UInt32>(std::min<std::int64_t>(replyTimeMs + 1000, 0x7fffffff))
                        : static_cast<UA_UInt32>(core_->requestTimeoutMs);
    auto future = call->promise.get_future();
    core_->submit(std::move(call));
    return future;
  }

  boost::future<UaCpp<UA_ReadResponse>> readValuesAsync(const UA_ReadValueId* ids, std::size_t count,
                                                         Clock::time_point deadline) override {
    auto read = std::make_unique<ServiceRequest<UA_ReadRequest, UA_ReadResponse>>(core_.get(), "Read", false);
    read->submitDeadline = deadline;
    borrowArray(ids, count, read->borrowed.nodesToRead, read->borrowed.nodesToReadSize);
    read->borrowed.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    read->borrowed.requestHeader.timeoutHint = timeoutUntil(deadline);
    auto future = read->promise.get_future();
    core_->submit(std::move(read));
    return future;
  }

  boost::future<UaCpp<UA_WriteResponse>> writeValuesAsync(const UA_WriteValue* values, std::size_t count,
                                                           Clock::time_point submitDeadline,
                                                           std::int64_t requestTimeoutMs) override {
    auto write = std::make_unique<ServiceRequest<UA_WriteRequest, UA_WriteResponse>>(core_.get(), "Write", false);
    write->submitDeadline = submitDeadline;
    borrowArray(values, count, write->borrowed.nodesToWrite, write->borrowed.nodesToWriteSize);
    // Not the submit deadline: a write sent just after it (time-out 0) would otherwise be cancelled by
    // open62541 a millisecond later.
    write->borrowed.requestHeader.timeoutHint =
        requestTimeoutMs > 0 ? static_cast<UA_UInt32>(std::min<std::int64_t>(requestTimeoutMs, 0x7fffffff))
                             : static_cast<UA_UInt32>(core_->requestTimeoutMs);
    auto future = write->promise.get_future();
    core_->submit(std::move(write));
    return future;
  }

  boost::future<void> asyncConnect() override {
    std::lock_guard lock(core_->mutex);
    core_->wantConnect.store(true);
    core_->wake.notify_all();
    if (core_->session.load()) return boost::make_ready_future();
    core_->connectWaiters.emplace_back();
    return core_->connectWaiters.back().get_future();
  }

  ConnectionHandle addConnectionCallback(ConnectionCallback callback) override {
    return core_->connections.add(std::move(callback));
  }

  MonitorHandle monitor(const UA_NodeId& nodeId, double samplingIntervalMs,
                        std::function<void(const UA_DataValue&)> callback) override {
    MonitoredNode node{UaCpp<UA_NodeId>::copyOf(nodeId), samplingIntervalMs, std::move(callback), 0,
                       core_->nextMonitorKey++};
    auto handle = core_->monitors.add(std::move(node));
    if (!core_->wantConnect.exchange(true)) core_->notify();
    return handle;
  }

 private:
  template <class T>
  static void borrowArray(const T* source, std::size_t count, T*& target, std::size_t& size) {
    target = count == 0 ? nullptr : const_cast<T*>(source);
    size = count;
  }

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace

OpcUaClient::~OpcUaClient() = default;

std::shared_ptr<OpcUaClient> OpcUaClient::create(const std::string& endpoint, const Qor::Properties& properties) {
  keepLargeBuffersInArenas();
  return std::make_shared<ClientImpl>(endpoint, properties);
}

bool OpcUaClient::onClientThread() { return onAClientThread; }

std::vector<UaCpp<UA_ReadValueId>> OpcUaClient::makeReadValueIds(const std::vector<UaCpp<UA_NodeId>>& nodeIds) {
  std::vector<UaCpp<UA_ReadValueId>> ids;
  ids.reserve(nodeIds.size());
  for (const auto& nodeId : nodeIds) {
    UaCpp<UA_ReadValueId> id;
    if (UA_NodeId_copy(nodeId.get(), &id->nodeId) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    id->attributeId = UA_ATTRIBUTEID_VALUE;
    ids.push_back(std::move(id));
  }
  return ids;
}

#define ZAN_QOR_UNSUPPORTED(what) throw QorException(std::string("this OPC UA client does not ") + what)
boost::future<UaCpp<UA_CallResponse>> OpcUaClient::callMethodsAsync(const UA_CallMethodRequest*, std::size_t,
                                                                    Clock::time_point, std::int64_t) {
  ZAN_QOR_UNSUPPORTED("call methods");
}
boost::future<UaCpp<UA_ReadResponse>> OpcUaClient::readValuesAsync(const UA_ReadValueId*, std::size_t,
                                                                   Clock::time_point) {
  ZAN_QOR_UNSUPPORTED("read");
}
boost::future<UaCpp<UA_WriteResponse>> OpcUaClient::writeValuesAsync(const UA_WriteValue*, std::size_t,
                                                                     Clock::time_point, std::int64_t) {
  ZAN_QOR_UNSUPPORTED("write");
}
boost::future<void> OpcUaClient::asyncConnect() { ZAN_QOR_UNSUPPORTED("connect"); }
OpcUaClient::ConnectionHandle OpcUaClient::addConnectionCallback(ConnectionCallback) {
  ZAN_QOR_UNSUPPORTED("report connections");
}
OpcUaClient::MonitorHandle OpcUaClient::monitor(const UA_NodeId&, double, std::function<void(const UA_DataValue&)>) {
  ZAN_QOR_UNSUPPORTED("monitor");
}
#undef ZAN_QOR_UNSUPPORTED

}  // namespace zan::qor::util
