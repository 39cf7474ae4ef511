#pragma once
// The most-recent-value OPC UA subscriber of a topic type T with its OPC UA data class ST, its delegator and
// the body of a mapping's exported factory. Modes as for the queued subscriber (OpcUaSubscriber.h); it keeps
// the latest sample of each instance and is not told of lost connections.

#include <zan/qor/ps/OpcUaDataMonitor.h>
#include <zan/qor/ps/OpcUaDataPoller.h>
#include <zan/qor/ps/OpcUaSubscriber.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/internal/OpcUaBasePubSub.h>
#include <zan/qor/ps/queue/MapMrvSubscriber.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <memory>
#include <mutex>
#include <optional>

namespace zan::qor::ps {

template <class T, class ST>
class OpcUaMrvSubscriber : public queue::MapMrvSubscriber<T, ST>,
                           public std::enable_shared_from_this<OpcUaMrvSubscriber<T, ST>>,
                           public internal::OpcUaBasePubSub<T, ST> {
  using Store = queue::MapMrvSubscriber<T, ST>;
  using Base = internal::OpcUaBasePubSub<T, ST>;

 public:
  OpcUaMrvSubscriber(const Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                     const std::shared_ptr<OpcUaQor>& qor)
      : Base(uri, qos, properties, qor), logger(log4cplus::Logger::getInstance("jex.qor.opcua.subscriber")) {
    const detail::SubscriberSettings settings(properties, false);
    pollingPeriodMs = settings.pollingPeriodMs;
    settings.warnIfSilent(logger, uri);
    Store* store = this;
    if (settings.pollMode) {
      dataPoller.emplace(detail::StoreSink<T, ST>{store}, qor, this->client, this->nodeIds, pollingPeriodMs,
                         settings.triggeredReadTimeoutMs, settings.sourceTimeToleranceMs);
    } else if (this->nodeIds.size() > 1) {
      dataPoller.emplace(detail::StoreSink<T, ST>{store}, qor, this->client, this->nodeIds, 0,
                         settings.triggeredReadTimeoutMs, settings.sourceTimeToleranceMs);
      dataMonitor.emplace(*this->client, this->nodeIds, static_cast<double>(pollingPeriodMs), dataPoller->handle(),
                          store);
    } else {
      dataMonitor.emplace(*this->client, this->nodeIds, static_cast<double>(pollingPeriodMs),
                          std::weak_ptr<typename OpcUaMrvDataMonitor<T, ST>::PollerCore>(), store);
    }
    LOG4CPLUS_TRACE(logger, "MrvSubscriber for " << uri.string() << " created");
  }

  // Does not close: ends the monitor, then the poller, before the store goes.
  ~OpcUaMrvSubscriber() override {
    dataMonitor.reset();
    dataPoller.reset();
  }

  void close() override {
    std::lock_guard lock(closeMutex);
    this->checkState();
    this->state.store(internal::CLOSED);
    dataMonitor.reset();
    dataPoller.reset();
    Store::close();
  }

  void setInitialized() { this->state.store(internal::INITIALIZED); }

 private:
  log4cplus::Logger logger;
  std::int64_t pollingPeriodMs = 1000;
  std::mutex closeMutex;
  std::optional<OpcUaMrvDataPoller<T, ST>> dataPoller;    // declared first, so that a failed construction
  std::optional<OpcUaMrvDataMonitor<T, ST>> dataMonitor;  // ends the monitor before the poller
};

template <class T, class ST>
class OpcUaMrvSubscriberDelegator : public MrvSubscriber<T> {
 public:
  explicit OpcUaMrvSubscriberDelegator(std::shared_ptr<OpcUaMrvSubscriber<T, ST>> impl) : impl(std::move(impl)) {}

  void close() override { impl->close(); }
  std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
    return impl->readMostRecent(timeout);
  }

  const std::shared_ptr<OpcUaMrvSubscriber<T, ST>>& subscriber() const { return impl; }

 private:
  std::shared_ptr<OpcUaMrvSubscriber<T, ST>> impl;
};

// The body of a mapping's exported most-recent-value subscriber factory.
template <class T, class ST>
MrvSubscriber<T>* createOpcUaMrvSubscriber(const Uri& uri, const qos::QosList& qos,
                                           const Qor::Properties& properties, const std::shared_ptr<OpcUaQor>& qor) {
  auto subscriber = std::make_shared<OpcUaMrvSubscriber<T, ST>>(uri, qos, properties, qor);
  auto* delegator = new OpcUaMrvSubscriberDelegator<T, ST>(subscriber);
  subscriber->setInitialized();
  return delegator;
}

}  // namespace zan::qor::ps
