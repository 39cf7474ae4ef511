#pragma once
// The queued OPC UA subscriber of a topic type T with its OPC UA data class ST, its delegator and the body of
// a mapping's exported factory. Modes, fixed at construction from the properties:
//   poll mode       "opc.ps.usePollSubscriber" true: a poller reads all nodes every "opc.ps.pollingPeriodMs"
//   triggered mode  otherwise, more than one node: a monitored item per node (sampling interval
//                   "opc.ps.pollingPeriodMs"); each burst of changes makes one Read of all nodes
//   monitor-only    otherwise, one node: the monitored value is the sample

#include <zan/qor/QorException.h>
#include <zan/qor/ps/OpcUaDataMonitor.h>
#include <zan/qor/ps/OpcUaDataPoller.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/internal/OpcUaBasePubSub.h>
#include <zan/qor/ps/queue/QueuedSubscriber.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <memory>
#include <optional>

namespace zan::qor::ps {

inline constexpr const char* USE_POLL_SUBSCRIBER_PROPERTY = "opc.ps.usePollSubscriber";
inline constexpr const char* POLLING_PERIOD_PROPERTY = "opc.ps.pollingPeriodMs";

namespace detail {

// The settings of a subscriber's poller and monitor, read from the properties.
struct SubscriberSettings {
  bool pollMode = false;
  std::int64_t pollingPeriodMs = 1000;
  std::int64_t triggeredReadTimeoutMs = DEFAULT_TRIGGERED_READ_TIMEOUT_MS;
  std::int64_t sourceTimeToleranceMs = DEFAULT_SOURCE_TIME_TOLERANCE_MS;

  // `pollFirst`: the queued subscriber reads the mode first, the most-recent-value one the period.
  SubscriberSettings(const Qor::Properties& properties, bool pollFirst) {
    if (pollFirst) pollMode = util::getQorProperty<bool>(properties, USE_POLL_SUBSCRIBER_PROPERTY, false);
    pollingPeriodMs = util::getQorProperty<int>(properties, POLLING_PERIOD_PROPERTY, 1000);
    if (!pollFirst) pollMode = util::getQorProperty<bool>(properties, USE_POLL_SUBSCRIBER_PROPERTY, false);
    triggeredReadTimeoutMs =
        util::getQorProperty<int>(properties, TRIGGERED_READ_TIMEOUT_PROPERTY, DEFAULT_TRIGGERED_READ_TIMEOUT_MS);
    sourceTimeToleranceMs =
        util::getQorProperty<int>(properties, SOURCE_TIME_TOLERANCE_PROPERTY, DEFAULT_SOURCE_TIME_TOLERANCE_MS);
  }

  // Poll mode with a period of 0 or less never polls: said once, at construction.
  void warnIfSilent(log4cplus::Logger& logger, const Uri& uri) const {
    if (pollMode && pollingPeriodMs <= 0)
      LOG4CPLUS_WARN(logger, "Subscriber in poll mode with " << POLLING_PERIOD_PROPERTY << " " << pollingPeriodMs
                                                             << " never polls Uri:" << uri.string());
  }
};

}  // namespace detail

template <class T, class ST>
class OpcUaSubscriber : public queue::QueuedSubscriber<T, ST>,
                        public std::enable_shared_from_this<OpcUaSubscriber<T, ST>>,
                        public internal::OpcUaBasePubSub<T, ST> {
  using Front = queue::QueuedSubscriber<T, ST>;
  using Base = internal::OpcUaBasePubSub<T, ST>;

 public:
  OpcUaSubscriber(const Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                  const std::shared_ptr<OpcUaQor>& qor)
      : Front(qos, properties),
        Base(uri, qos, properties, qor),
        logger(log4cplus::Logger::getInstance("jex.qor.opcua.subscriber")) {
    const detail::SubscriberSettings settings(properties, true);
    settings.warnIfSilent(logger, uri);
    // A failure below destroys the monitor before the poller (member order) and leaves nothing registered.
    if (settings.pollMode) {
      dataPoller.emplace(detail::QueueSink<T, ST>{this->impl}, qor, this->client, this->nodeIds,
                         settings.pollingPeriodMs, settings.triggeredReadTimeoutMs, settings.sourceTimeToleranceMs);
    } else if (this->nodeIds.size() > 1) {
      dataPoller.emplace(detail::QueueSink<T, ST>{this->impl}, qor, this->client, this->nodeIds, 0,
                         settings.triggeredReadTimeoutMs, settings.sourceTimeToleranceMs);
      dataMonitor.emplace(*this->client, this->nodeIds, static_cast<double>(settings.pollingPeriodMs),
                          dataPoller->handle(), this->impl);
    } else {
      dataMonitor.emplace(*this->client, this->nodeIds, static_cast<double>(settings.pollingPeriodMs),
                          std::weak_ptr<typename OpcUaDataMonitor<T, ST>::PollerCore>(), this->impl);
    }
    LOG4CPLUS_TRACE(logger, "Subscriber for " << uri.string() << " created");
  }

  // An open subscriber is closed first, without the state check: one never initialised ends quietly too.
  ~OpcUaSubscriber() override {
    if (this->state.load() != internal::CLOSED) closeSteps();
  }

  // Once this returns nothing of this subscriber's monitor or poller reaches its queue. Allowed in a
  // listener on any thread. Of two closes at once, the second reports "Entity closed." at once, without
  // waiting for the first (which may wait for a listener that makes it).
  void close() override {
    int open = internal::INITIALIZED;
    if (!this->state.compare_exchange_strong(open, internal::CLOSED)) this->checkState();  // throws
    closeSteps();
  }

  void setInitialized() { this->state.store(internal::INITIALIZED); }

 private:
  // The queue refuses the sources first (it waits for an intake that is running, unless this thread holds
  // the queue lock in a listener); then monitor and poller go without waiting for a delivery that waits for
  // that lock.
  void closeSteps() noexcept {
    this->state.store(internal::CLOSED);
    this->impl->endSources();
    dataMonitor.reset();
    dataPoller.reset();
    this->impl->close();
  }

  log4cplus::Logger logger;
  std::optional<OpcUaDataPoller<T, ST>> dataPoller;
  std::optional<OpcUaDataMonitor<T, ST>> dataMonitor;
};

// What the factory returns: forwards every operation to the shared subscriber. Deleting it does not close.
template <class T, class ST>
class OpcUaSubscriberDelegator : public queue::ForwardingSubscriber<T, OpcUaSubscriberDelegator<T, ST>> {
 public:
  explicit OpcUaSubscriberDelegator(std::shared_ptr<OpcUaSubscriber<T, ST>> impl) : impl(std::move(impl)) {}

  OpcUaSubscriber<T, ST>& target() const { return *impl; }
  const std::shared_ptr<OpcUaSubscriber<T, ST>>& subscriber() const { return impl; }

 private:
  std::shared_ptr<OpcUaSubscriber<T, ST>> impl;
};

// The body of a mapping's exported queued-subscriber factory.
template <class T, class ST>
Subscriber<T>* createOpcUaSubscriber(const Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                                     const std::shared_ptr<OpcUaQor>& qor) {
  auto subscriber = std::make_shared<OpcUaSubscriber<T, ST>>(uri, qos, properties, qor);
  auto* delegator = new OpcUaSubscriberDelegator<T, ST>(subscriber);
  subscriber->setInitialized();
  return delegator;
}

}  // namespace zan::qor::ps
