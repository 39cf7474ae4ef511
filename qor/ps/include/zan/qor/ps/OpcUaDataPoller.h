#pragma once
// The pollers of the OPC UA subscribers: one Read of all nodes of a topic instance turned into one sample,
// and when that happens: periodically with a fixed pause (poll mode) or 1 ms after the last of a burst of
// monitored changes (triggered mode).
//
// Lifetime: the poller object lives in its subscriber; everything a poll uses lives in a separately shared
// core. Posted calls, timer handlers and Read completions hold only weak handles of the core, so nothing
// queued on the I/O context or on the client thread can reach a poller that is gone. Once the poller's
// destructor returns no sample is handed on. The queued subscriber's poller hands over to the queue, which
// refuses everything once the subscriber has ended its sources (before it destroys the poller): its
// destructor only marks the core, and a hand-over holds no lock of the poller's while it waits for the
// queue's, which a listener that closes or deletes its subscriber holds. The most-recent-value poller's
// destructor marks the core under the mutex that every hand-over to the store holds. Reads are not waited
// for on the I/O threads: a Read completes on the client thread and its result is posted back, so a slow
// endpoint holds up neither the I/O threads nor the close of its subscriber. Each poller runs on a strand of
// its own, its operations one at a time.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/ps/OpcUaImpl.h>
#include <zan/qor/ps/queue/MapMrvSubscriber.h>
#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/OpcUaUtil.h>
#include <zan/qor/util/UaCpp.h>

#include <open62541/types.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/thread/future.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zan::qor::ps {

// Properties of the pollers beside "opc.ps.pollingPeriodMs".
inline constexpr const char* TRIGGERED_READ_TIMEOUT_PROPERTY = "opc.ps.triggeredReadTimeoutMs";
inline constexpr int DEFAULT_TRIGGERED_READ_TIMEOUT_MS = 1000;
inline constexpr const char* SOURCE_TIME_TOLERANCE_PROPERTY = "opc.ps.sourceTimeToleranceMs";
inline constexpr int DEFAULT_SOURCE_TIME_TOLERANCE_MS = 60000;

namespace detail {

// Where the data poller hands its samples: the subscriber queue (shared, so that a listener that deletes
// the subscriber during the hand-over does not pull the queue from under it). The queue itself refuses
// what comes after the subscriber ended its sources.
template <class T, class ST>
struct QueueSink {
  static constexpr const char* ID_PREFIX = "OpcUaSubscriber for nodes";
  static constexpr bool REPORTS_FAILURES = true;
  static constexpr bool REFUSES_AFTER_END = true;
  std::shared_ptr<queue::detail::QueuedSubscriberImpl<T, ST>> queue;

  void deliver(std::unique_ptr<ST> sample, double sourceTime) {
    queue->newData(std::unique_ptr<T>(std::move(sample)), sourceTime, 1, util::currentTimeMillis());
  }
  void lost() { queue->newData(nullptr, 0.0, 0, util::currentTimeMillis()); }
};

// Where the most-recent-value poller hands its samples: the store, a base of its subscriber. The store calls
// nothing of the application, and the subscriber ends the poller before the store goes.
template <class T, class ST>
struct StoreSink {
  static constexpr const char* ID_PREFIX = "OpcUaMrvDataPoller for nodes";
  static constexpr bool REPORTS_FAILURES = false;
  static constexpr bool REFUSES_AFTER_END = false;
  queue::MapMrvSubscriber<T, ST>* store;

  void deliver(std::unique_ptr<ST> sample, double) { store->newData(std::move(sample)); }
  void lost() {}
};

// What one poll needs, shared between the poller and the work it has queued.
template <class ST, class Sink>
class PollCore : public std::enable_shared_from_this<PollCore<ST, Sink>> {
  using Response = util::UaCpp<UA_ReadResponse>;

 public:
  // periodMs > 0: poll mode, polls at once and then periodMs after the end of each poll, each Read waited
  // for up to periodMs. Otherwise triggered: polls only when told, each Read waited for up to
  // triggeredReadTimeoutMs.
  PollCore(Sink sink, std::shared_ptr<OpcUaQor> qor, std::shared_ptr<util::OpcUaClient> client,
           const std::vector<util::UaCpp<UA_NodeId>>& nodeIds, std::int64_t periodMs,
           std::int64_t triggeredReadTimeoutMs, std::int64_t sourceTimeToleranceMs)
      : logger(log4cplus::Logger::getInstance("jex.qor.opcua.subscriber")),
        sink(std::move(sink)),
        io(qor->sharedIoContext()),
        client(std::move(client)),
        nodeIds(nodeIds),
        periodic(periodMs > 0),
        periodMs(periodMs > 0 ? periodMs : (triggeredReadTimeoutMs > 0 ? triggeredReadTimeoutMs : 1000)),
        toleranceMs(sourceTimeToleranceMs),
        strand(boost::asio::make_strand(*io)),
        timer(strand),
        readTimer(strand) {
    ownedIds = util::OpcUaClient::makeReadValueIds(this->nodeIds);
    for (const auto& id : ownedIds) readValueIds.push_back(*id);  // shallow: ownedIds keeps the node ids
    id = Sink::ID_PREFIX;
    for (const auto& node : this->nodeIds) id += " " + util::nodeIdToString(*node);
  }

  PollCore(const PollCore&) = delete;
  PollCore& operator=(const PollCore&) = delete;

  // Starts the periodic loop (poll mode); nothing in triggered mode.
  void start() {
    if (periodic) postToStrand([](PollCore& core) { core.periodicPoll(); });
  }

  // Any thread: asks for a poll 1 ms after the last of a burst of such calls. Calls made while an earlier
  // one still waits to run are merged into it: it restarts the 1 ms after all of them.
  void requestTriggeredPoll() {
    if (triggerQueued.exchange(true)) return;
    postToStrand([](PollCore& core) {
      core.triggerQueued.store(false);
      core.scheduleTriggeredPoll();
    });
  }

  // Teardown: once this returns nothing more is handed on. A sink that refuses what comes after the end
  // is not waited for. Otherwise waits for a hand-over running on another thread; from inside a hand-over
  // on this thread it only marks the core.
  void kill() noexcept {
    if (Sink::REFUSES_AFTER_END || deliveringThread.load() == std::this_thread::get_id()) {
      dead.store(true);
      return;
    }
    std::lock_guard lock(deliveryMutex);
    dead.store(true);
  }

  bool isDead() const { return dead.load(); }
  const std::string& pollerId() const { return id; }

 private:
  // ---- scheduling (strand) ----

  void periodicPoll() { poll(); }

  void onPeriodicPollTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    poll();
  }

  void scheduleTriggeredPoll() {
    if (dead.load()) return;
    timer.expires_after(std::chrono::milliseconds(1));  // cancels a pending trigger wait: its handler sees aborted
    timer.async_wait(weakHandler([](PollCore& core, const boost::system::error_code& error) {
      core.onTriggerPollTimer(error);
    }));
  }

  void onTriggerPollTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    poll();
  }

  // After a poll, successful or not: the period's pause, or one more poll for triggers that came meanwhile.
  void afterPoll() {
    if (dead.load()) return;
    if (periodic) {
      timer.expires_after(std::chrono::milliseconds(periodMs));
      timer.async_wait(weakHandler([](PollCore& core, const boost::system::error_code& error) {
        core.onPeriodicPollTimer(error);
      }));
    } else if (again) {
      again = false;
      scheduleTriggeredPoll();
    }
  }

  // ---- one poll (strand) ----

  // Sends the Read; its completion, or the time-out, comes back to the strand as finish().
  void poll() {
    if (dead.load()) return;
    if (inFlight) {  // a trigger during a Read: one more poll after it
      again = true;
      return;
    }
    inFlight = true;
    const std::uint64_t number = ++pollNumber;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    try {
      auto future = client->readValuesAsync(readValueIds.data(), readValueIds.size(), deadline);
      if (!future.valid()) throw std::runtime_error("read returned no future");
      readTimer.expires_at(deadline);
      readTimer.async_wait(weakHandler([number](PollCore& core, const boost::system::error_code& error) {
        if (error != boost::asio::error::operation_aborted) core.finish(number, nullptr, nullptr, true);
      }));
      std::weak_ptr<PollCore> weak = this->weak_from_this();
      future.then(boost::launch::sync, [weak, number, deadline](boost::future<Response> done) {
        // Client thread: takes the outcome and hands it to the strand. An outcome after the deadline is a
        // time-out, as the read timer would have said had the strand's thread not been held up meanwhile.
        auto core = weak.lock();
        if (!core) return;
        if (std::chrono::steady_clock::now() > deadline) {
          core->postToStrand([number](PollCore& c) { c.finish(number, nullptr, nullptr, true); });
          return;
        }
        std::shared_ptr<Response> response;
        std::exception_ptr error;
        try {
          response = std::make_shared<Response>(done.get());
        } catch (...) {
          error = std::current_exception();
        }
        core->postToStrand([number, response, error](PollCore& c) { c.finish(number, response, error, false); });
      });
    } catch (...) {
      finish(number, nullptr, std::current_exception(), false);
    }
  }

  void finish(std::uint64_t number, const std::shared_ptr<Response>& response, const std::exception_ptr& error,
              bool timedOut) {
    if (!inFlight || number != pollNumber) return;  // an outcome of a poll already finished
    inFlight = false;
    readTimer.cancel();
    // Nothing leaves a poll: the loop goes on after any failure.
    try {
      evaluate(response, error, timedOut);
    } catch (const std::exception& e) {
      failed(log4cplus::ERROR_LOG_LEVEL, ": poll failed: " + std::string(e.what()));
    } catch (...) {
      failed(log4cplus::ERROR_LOG_LEVEL, ": poll failed: unknown exception");
    }
    afterPoll();
  }

  void evaluate(const std::shared_ptr<Response>& response, const std::exception_ptr& error, bool timedOut) {
    if (timedOut) {
      // The most-recent-value poller keeps its last sample and says nothing.
      if (Sink::REPORTS_FAILURES) failed(log4cplus::WARN_LOG_LEVEL, ": read timed out");
      return;
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const TimeoutException&) {  // no session before the deadline: a Read that did not complete
        return evaluate(nullptr, nullptr, true);
      }
    }
    const UA_ReadResponse& r = **response;
    const UA_StatusCode service = r.responseHeader.serviceResult;
    if (service != UA_STATUSCODE_GOOD) return failed(log4cplus::ERROR_LOG_LEVEL, ": read returned " + statusName(service));
    if (r.resultsSize != readValueIds.size())
      return failed(log4cplus::ERROR_LOG_LEVEL, ": read returned " + std::to_string(r.resultsSize) + " values, expected " +
                                                    std::to_string(readValueIds.size()));
    for (std::size_t i = 0; i < r.resultsSize; ++i) {
      const UA_StatusCode status = r.results[i].hasStatus ? r.results[i].status : UA_STATUSCODE_GOOD;
      if (status != UA_STATUSCODE_GOOD)
        return failed(log4cplus::ERROR_LOG_LEVEL,
                      ": failed to read node " + util::nodeIdToString(*nodeIds[i]) + ": " + statusName(status));
    }
    const double t = util::maxDataTimestamp(&r);
    if (!accept(t)) return;
    lastSourceTimestamp = t;
    auto sample = createDataEntityImpl<ST>(logger);
    sample->setOpcUaDataValues(r.results, r.resultsSize);
    handOver([&] { sink.deliver(std::move(sample), t); });
  }

  // Newer than the last delivered sample; or the first; or plausible while the last one lies beyond now
  // plus the tolerance, which would otherwise block every later sample.
  bool accept(double t) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double limit = now + static_cast<double>(toleranceMs) / 1000.0;
    const bool ok = lastSourceTimestamp == 0.0 || t > lastSourceTimestamp || (lastSourceTimestamp > limit && t <= limit);
    if (ok && t > limit)
      LOG4CPLUS_WARN(logger, "Msg:" << id << ": source time " << std::fixed << t << " lies more than " << toleranceMs
                                    << " ms ahead of the clock");
    return ok;
  }

  void failed(log4cplus::LogLevel level, const std::string& what) {
    if (logger.isEnabledFor(level)) logger.forcedLog(level, "Msg:" + id + what, __FILE__, __LINE__);
    if (Sink::REPORTS_FAILURES) handOver([&] { sink.lost(); });
  }

  template <class F>
  void handOver(F&& f) {
    if constexpr (Sink::REFUSES_AFTER_END) {
      if (!dead.load()) f();
    } else {
      std::lock_guard lock(deliveryMutex);
      if (dead.load()) return;
      deliveringThread.store(std::this_thread::get_id());
      struct Reset {
        std::atomic<std::thread::id>& t;
        ~Reset() { t.store(std::thread::id()); }
      } reset{deliveringThread};
      f();
    }
  }

  static std::string statusName(UA_StatusCode status) { return UA_StatusCode_name(status); }

  // Runs f(core) on the strand if the core still exists then.
  template <class F>
  void postToStrand(F f) {
    boost::asio::post(strand, [weak = this->weak_from_this(), f = std::move(f)]() mutable {
      if (auto core = weak.lock()) f(*core);
    });
  }

  template <class F>
  auto weakHandler(F f) {
    return [weak = this->weak_from_this(), f = std::move(f)](const boost::system::error_code& error) mutable {
      if (auto core = weak.lock()) f(*core, error);
    };
  }

  log4cplus::Logger logger;
  Sink sink;
  // Keeps the I/O context of the strand and timers, not the flavour object: a core released last on a
  // client or I/O thread must not end the flavour there.
  std::shared_ptr<boost::asio::io_context> io;
  std::shared_ptr<util::OpcUaClient> client;
  std::vector<util::UaCpp<UA_NodeId>> nodeIds;
  const bool periodic;
  const std::int64_t periodMs;  // pause of the loop and time-out of each Read
  const std::int64_t toleranceMs;
  std::string id;
  std::vector<util::UaCpp<UA_ReadValueId>> ownedIds;
  std::vector<UA_ReadValueId> readValueIds;

  std::mutex deliveryMutex;  // held by every hand-over to a sink that does not refuse after the end, and by kill()
  std::atomic<bool> dead{false};
  std::atomic<std::thread::id> deliveringThread{};
  std::atomic<bool> triggerQueued{false};  // a requested trigger waits to run on the strand

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;      // period or trigger wait
  boost::asio::steady_timer readTimer;  // time-out of the Read in flight
  // Strand only:
  bool inFlight = false;
  bool again = false;
  std::uint64_t pollNumber = 0;
  double lastSourceTimestamp = 0.0;
};

// A poller: owns its core, ends it on destruction.
template <class ST, class Sink>
class Poller {
 public:
  using Core = PollCore<ST, Sink>;

  template <class... A>
  explicit Poller(A&&... args) : core(std::make_shared<Core>(std::forward<A>(args)...)) {
    core->start();
  }
  ~Poller() { core->kill(); }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Any thread: a poll 1 ms after the last of a burst of such calls (triggered mode).
  void scheduleTriggeredPoll() { core->requestTriggeredPoll(); }
  std::weak_ptr<Core> handle() const { return core; }
  const std::string& id() const { return core->pollerId(); }

 private:
  std::shared_ptr<Core> core;
};

}  // namespace detail

// The queued subscriber's poller: samples, and every failed poll as an empty sample, go to its queue.
template <class T, class ST>
class OpcUaDataPoller : public detail::Poller<ST, detail::QueueSink<T, ST>> {
 public:
  using detail::Poller<ST, detail::QueueSink<T, ST>>::Poller;
  const std::string& subscriberId() const { return this->id(); }
};

// The most-recent-value subscriber's poller: samples go to the store; failed polls leave it as it is.
template <class T, class ST>
class OpcUaMrvDataPoller : public detail::Poller<ST, detail::StoreSink<T, ST>> {
 public:
  using detail::Poller<ST, detail::StoreSink<T, ST>>::Poller;
  const std::string& pollerId() const { return this->id(); }
};

}  // namespace zan::qor::ps
