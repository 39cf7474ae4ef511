#pragma once
// The monitors of the OPC UA subscribers: one monitored item per node of the subscriber. In triggered mode
// (a poller beside the monitor) a change of any node asks the poller for one Read of all nodes; in
// monitor-only mode (a type of one node) the notified value itself becomes the sample.
//
// The callbacks run on the OPC UA client's thread and hold no address of the monitor, the poller or the
// subscriber: they share a small target with what they need (the poller's core by weak handle, the queue by
// shared handle). Releasing a registration waits for a callback that is running on another thread, so once
// the monitor is destroyed none of its callbacks runs; except where the queued subscriber's monitor is
// destroyed under the queue's lock (a listener ending its subscriber), where such a callback may be waiting
// for that lock: it is not waited for, and the queue, whose sources its subscriber ended first, takes nothing
// from it. Nothing a callback meets leaves it.

#include <zan/qor/ps/OpcUaDataPoller.h>
#include <zan/qor/ps/OpcUaImpl.h>
#include <zan/qor/ps/queue/MapMrvSubscriber.h>
#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zan::qor::ps {

namespace detail {

// The source time of a monitored value in seconds since the Unix epoch; the server's time stamp when the
// value carries no source time (else it would date from 1601 and fail every latency limit).
inline double monitoredSourceTime(const UA_DataValue& value) {
  if (!value.hasSourceTimestamp && value.hasServerTimestamp)
    return util::unixTimestamp(value.serverTimestamp, value.hasServerPicoseconds ? value.serverPicoseconds : 0);
  return util::unixTimestamp(value.sourceTimestamp, value.hasSourcePicoseconds ? value.sourcePicoseconds : 0);
}

// Registers one callback per node, in node order; the handles end them.
template <class Callback>
std::vector<util::OpcUaClient::MonitorHandle> monitorAll(util::OpcUaClient& client,
                                                         const std::vector<util::UaCpp<UA_NodeId>>& nodeIds,
                                                         double samplingIntervalMs, const Callback& callback) {
  std::vector<util::OpcUaClient::MonitorHandle> handles;
  handles.reserve(nodeIds.size());
  for (const auto& node : nodeIds) handles.push_back(client.monitor(*node, samplingIntervalMs, callback));
  return handles;
}

inline log4cplus::Logger& subscriberLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance("jex.qor.opcua.subscriber");
  return logger;
}

}  // namespace detail

// The queued subscriber's monitor: data changes and connection changes.
template <class T, class ST>
class OpcUaDataMonitor {
 public:
  using PollerCore = detail::PollCore<ST, detail::QueueSink<T, ST>>;
  using Queue = queue::detail::QueuedSubscriberImpl<T, ST>;

  // `poller` empty: monitor-only mode.
  OpcUaDataMonitor(util::OpcUaClient& client, const std::vector<util::UaCpp<UA_NodeId>>& nodeIds,
                   double samplingIntervalMs, std::weak_ptr<PollerCore> poller, std::shared_ptr<Queue> queue)
      : logger(detail::subscriberLogger()),
        target(std::make_shared<const Target>(Target{!poller.expired(), poller, std::move(queue)})) {
    connectionRegistration = client.addConnectionCallback([target = target](bool connected) {
      target->onConnection(connected);
    });
    nodeRegistrations = detail::monitorAll(client, nodeIds, samplingIntervalMs,
                                           [target = target](const UA_DataValue& value) { target->onChange(value); });
  }

  // The node registrations end first, then the connection registration; without waiting for a callback
  // under way when this thread holds the queue lock, which that callback may be waiting for.
  ~OpcUaDataMonitor() {
    const bool wait = !target->queue->lockedByThisThread();
    for (auto& registration : nodeRegistrations) registration.release(wait);
    connectionRegistration.release(wait);
  }
  OpcUaDataMonitor(const OpcUaDataMonitor&) = delete;
  OpcUaDataMonitor& operator=(const OpcUaDataMonitor&) = delete;

 private:
  struct Target {
    bool triggered;
    std::weak_ptr<PollerCore> poller;
    std::shared_ptr<Queue> queue;

    void onChange(const UA_DataValue& value) const {
      if (triggered) {  // the value itself is not looked at
        if (auto core = poller.lock()) core->requestTriggeredPoll();
        return;
      }
      const double sourceTime = detail::monitoredSourceTime(value);
      try {
        auto sample = createDataEntityImpl<ST>(detail::subscriberLogger());
        sample->setOpcUaDataValues(&value, 1);
        queue->newData(std::unique_ptr<T>(std::move(sample)), sourceTime, 1, util::currentTimeMillis());
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(detail::subscriberLogger(), "Can't set sample value from OpcUa value: " << e.what());
        queue->newData(nullptr, sourceTime, 1, util::currentTimeMillis());
      }
    }

    void onConnection(bool connected) const {
      if (!connected) queue->newData(nullptr, 0.0, 0, util::currentTimeMillis());
    }
  };

  log4cplus::Logger logger;
  std::shared_ptr<const Target> target;
  util::OpcUaClient::ConnectionHandle connectionRegistration;
  std::vector<util::OpcUaClient::MonitorHandle> nodeRegistrations;
};

// The most-recent-value subscriber's monitor: data changes only.
template <class T, class ST>
class OpcUaMrvDataMonitor {
 public:
  using PollerCore = detail::PollCore<ST, detail::StoreSink<T, ST>>;
  using Store = queue::MapMrvSubscriber<T, ST>;

  // `poller` empty: monitor-only mode, values go to `store`, which must outlive the monitor.
  OpcUaMrvDataMonitor(util::OpcUaClient& client, const std::vector<util::UaCpp<UA_NodeId>>& nodeIds,
                      double samplingIntervalMs, std::weak_ptr<PollerCore> poller, Store* store)
      : logger(detail::subscriberLogger()) {
    auto target = std::make_shared<const Target>(Target{!poller.expired(), poller, store});
    nodeRegistrations = detail::monitorAll(client, nodeIds, samplingIntervalMs,
                                           [target](const UA_DataValue& value) { target->onChange(value); });
  }
  ~OpcUaMrvDataMonitor() {
    for (auto& registration : nodeRegistrations) registration.release();
  }
  OpcUaMrvDataMonitor(const OpcUaMrvDataMonitor&) = delete;
  OpcUaMrvDataMonitor& operator=(const OpcUaMrvDataMonitor&) = delete;

 private:
  struct Target {
    bool triggered;
    std::weak_ptr<PollerCore> poller;
    Store* store;

    void onChange(const UA_DataValue& value) const {
      if (triggered) {
        if (auto core = poller.lock()) core->requestTriggeredPoll();
        return;
      }
      try {
        auto sample = createDataEntityImpl<ST>(detail::subscriberLogger());
        sample->setOpcUaDataValues(&value, 1);
        store->newData(std::move(sample));
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(detail::subscriberLogger(), "Can't set sample value from OpcUa value: " << e.what());
      }
    }
  };

  log4cplus::Logger logger;
  std::vector<util::OpcUaClient::MonitorHandle> nodeRegistrations;
};

}  // namespace zan::qor::ps
