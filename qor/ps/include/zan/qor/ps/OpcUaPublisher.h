#pragma once
// The OPC UA publisher of a topic type T with its OPC UA data class ST: every sample is one Write of all of
// the publisher's nodes (node i gets value i of ST). The factory hands out a delegator; instance publishers
// made through it share the publisher and are closed with it.

#include <zan/qor/QorException.h>
#include <zan/qor/ps/OpcUaImpl.h>
#include <zan/qor/ps/Publisher.h>
#include <zan/qor/ps/internal/OpcUaBasePubSub.h>
#include <zan/qor/util/OpcUaClient.h>

#include <open62541/types.h>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zan::qor::ps {

// OPC UA source time of a user time t (seconds since the Unix epoch): 100 ns ticks since 1601, rounded
// towards minus infinity, and the rest below one tick in 10 ps units (0 to 9999). False for a time that is
// not finite or whose date-time falls outside 0 .. 2^63-1 ticks.
inline bool makeSourceTime(double t, UA_DateTime& timestamp, UA_UInt16& picoseconds) {
  constexpr std::int64_t EPOCH_1970 = 116444736000000000LL;
  if (!std::isfinite(t)) return false;
  const double scaled = t * 10000000.0;
  const double ticks = std::floor(scaled);
  if (!(ticks >= -static_cast<double>(EPOCH_1970)) ||
      !(ticks < static_cast<double>(INT64_MAX - EPOCH_1970)))
    return false;
  const auto whole = static_cast<std::int64_t>(ticks);
  timestamp = EPOCH_1970 + whole;
  picoseconds = static_cast<UA_UInt16>(std::min(9999.0, (scaled - ticks) * 10000.0));
  return true;
}

template <class T, class ST>
class OpcUaInstancePublisher;
template <class T, class ST>
class OpcUaPublisherDelegator;

template <class T, class ST>
class OpcUaPublisher : public internal::OpcUaBasePubSub<T, ST>,
                       public Publisher<T>,
                       public std::enable_shared_from_this<OpcUaPublisher<T, ST>> {
  using Base = internal::OpcUaBasePubSub<T, ST>;

 public:
  OpcUaPublisher(const Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                 const std::shared_ptr<OpcUaQor>& qor)
      : Base(uri, qos, properties, qor),
        publisherLogger(log4cplus::Logger::getInstance("jex.qor.opcua.publisher")) {
    LOG4CPLUS_TRACE(publisherLogger, "Publisher for " << uri.string() << " created");
  }

  ~OpcUaPublisher() override {
    if (this->state.load() != internal::CLOSED) closeInstances();
  }

  std::shared_ptr<Qor> getQor() const override { return this->qor; }

  std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
    throw_exception(IllegalStateException("createInstancePublisher not implemented"));
  }
  using Publisher<T>::createInstancePublisher;

  void publish(const T& data, const std::chrono::milliseconds& timeout) override {
    internalPublish(data, timeout, boost::none);
  }
  void publish(double time, const T& data, const std::chrono::milliseconds& timeout) override {
    internalPublish(data, timeout, time);
  }

  std::shared_ptr<T> createDataEntity() override {
    this->checkState();
    return createDataEntityInternal<T, ST>(publisherLogger);
  }

  // Closes the instance publishers made from this one; waits for no outstanding write.
  void close() override {
    if (this->state.load() == internal::CLOSED) return;
    closeInstances();
  }

  // One Write of all nodes. timeout 0: returns once the request is submitted; a failure reaches only the log.
  // Otherwise waits up to `timeout` for the answer and throws what went wrong; on an OPC UA client thread
  // (a connection callback, a continuation) it sends nothing and throws IllegalStateException.
  void internalPublish(const T& data, const std::chrono::milliseconds& timeout, boost::optional<double> time) {
    this->checkState();
    const ST& impl = obtainImpl<T, ST>(data, publisherLogger);
    UA_DateTime sourceTime = 0;
    UA_UInt16 sourcePicoseconds = 0;
    if (time && !makeSourceTime(*time, sourceTime, sourcePicoseconds)) {
      std::ostringstream text;
      text << "user time " << *time << " s is no OPC UA time Uri:" << this->uri.string();
      throw_exception(QorException(text.str()));
    }
    // The answer to a Write is taken in on a client thread: waiting for it there would wait for ever.
    if (timeout.count() != 0 && util::OpcUaClient::onClientThread()) {
      throw_exception(IllegalStateException("synchronous OPC UA publish made on an OPC UA client thread" + uriSuffix()));
    }
    const UA_DataValue* values = impl.getOpcUaDataValues();
    // Time-out 0 is a deadline of now: sent if there is a session, else failed at once (and logged); the
    // request itself then has the client's own request time-out.
    const auto deadline = util::deadlineAfter(timeout);
    const std::size_t n = this->nodeIds.size();
    std::vector<UA_WriteValue> request(n);  // borrows nodes and values: the client copies before returning
    for (std::size_t i = 0; i < n; ++i) {
      UA_WriteValue& w = request[i];
      UA_WriteValue_init(&w);
      w.nodeId = *this->nodeIds[i];
      w.attributeId = UA_ATTRIBUTEID_VALUE;
      w.value = values[i];
      if (time) {
        w.value.hasSourceTimestamp = true;
        w.value.sourceTimestamp = sourceTime;
        w.value.hasSourcePicoseconds = true;
        w.value.sourcePicoseconds = sourcePicoseconds;
      }
    }
    auto response = this->client->writeValuesAsync(request.data(), n, deadline, timeout.count());
    if (timeout.count() != 0) {
      if (!util::waitForAnswer(response, deadline)) throw_exception(TimeoutException("timeout when publishing"));
      checkWriteResponse(response);
      return;
    }
    // The continuation keeps the publisher alive until the answer is there.
    response.then(boost::launch::sync,
                  [self = this->shared_from_this()](boost::future<util::UaCpp<UA_WriteResponse>> done) {
                    try {
                      self->checkWriteResponse(done);
                    } catch (const std::exception& e) {
                      LOG4CPLUS_ERROR(self->publisherLogger, e.what());
                    }
                  });
  }

  void checkWriteResponse(boost::future<util::UaCpp<UA_WriteResponse>>& future) const {
    util::UaCpp<UA_WriteResponse> response = future.get();
    const UA_StatusCode service = response->responseHeader.serviceResult;
    if (service != UA_STATUSCODE_GOOD)
      throw std::runtime_error(publisherId() + ": write returned " + UA_StatusCode_name(service) + uriSuffix());
    const std::size_t n = this->nodeIds.size();
    if (response->resultsSize != n)
      throw std::runtime_error(publisherId() + ": write returned " + std::to_string(response->resultsSize) +
                               " results, expected " + std::to_string(n) + uriSuffix());
    for (std::size_t i = 0; i < n; ++i)
      if (response->results[i] != UA_STATUSCODE_GOOD)
        throw std::runtime_error(publisherId() + ": failed to write to node " +
                                 util::nodeIdToString(*this->nodeIds[i]) + ": " +
                                 UA_StatusCode_name(response->results[i]) + uriSuffix());
  }

  std::string publisherId() const {
    std::string id = "OpcUaPublisher for nodes";
    for (const auto& node : this->nodeIds) id += " " + util::nodeIdToString(*node);
    return id;
  }

  void setInitialized() { this->state.store(internal::INITIALIZED); }

 private:
  friend class OpcUaInstancePublisher<T, ST>;
  friend class OpcUaPublisherDelegator<T, ST>;

  std::string uriSuffix() const { return " Uri:" + this->uri.string(); }

  void closeInstances();

  log4cplus::Logger publisherLogger;
  std::mutex closeMutex;
  std::list<OpcUaInstancePublisher<T, ST>*> instancePublishers;  // not owned
  std::mutex listMutex;
};

// A publisher bound to one instance: publishes through its publisher, serialises its own publishes, and is
// closed on its own or with its publisher.
template <class T, class ST>
class OpcUaInstancePublisher : public InstancePublisher<T> {
 public:
  OpcUaInstancePublisher(std::shared_ptr<OpcUaPublisher<T, ST>> publisher, const T& instance)
      : logger(log4cplus::Logger::getInstance("jex.qor.opcua.publisher")), publisher(std::move(publisher)) {
    instanceData.copy(obtainImpl<T, ST>(instance, logger));
  }

  ~OpcUaInstancePublisher() override {
    close();
    std::lock_guard list(publisher->listMutex);
    publisher->instancePublishers.remove(this);
  }

  std::shared_ptr<Qor> getQor() const override { return publisher->getQor(); }

  std::shared_ptr<T> createDataEntity() override {
    std::lock_guard lock(mutex);
    checkState();
    return std::shared_ptr<T>(instanceData.clone());
  }
  void publish(const T& data, const std::chrono::milliseconds& timeout) override {
    std::lock_guard lock(mutex);
    checkState();
    publisher->internalPublish(data, timeout, boost::none);
  }
  void publish(double time, const T& data, const std::chrono::milliseconds& timeout) override {
    std::lock_guard lock(mutex);
    checkState();
    publisher->internalPublish(data, timeout, time);
  }
  void close() override {
    if (closed.load()) return;
    std::lock_guard lock(mutex);
    closed.store(true);
  }

  void checkState() const {
    if (!closed.load()) return;
    LOG4CPLUS_ERROR(logger, "InstanceOpcUaPublisher closed");
    throw_exception(IllegalStateException("InstanceOpcUaPublisher closed"));
  }

 private:
  log4cplus::Logger logger;
  std::shared_ptr<OpcUaPublisher<T, ST>> publisher;
  std::atomic<bool> closed{false};
  std::mutex mutex;
  ST instanceData;
};

template <class T, class ST>
void OpcUaPublisher<T, ST>::closeInstances() {
  std::lock_guard close(closeMutex);
  {
    std::lock_guard list(listMutex);
    for (auto* instance : instancePublishers) instance->close();
  }
  this->state.store(internal::CLOSED);
}

// What the factory returns: forwards to the shared publisher and makes instance publishers itself.
template <class T, class ST>
class OpcUaPublisherDelegator : public Publisher<T> {
 public:
  explicit OpcUaPublisherDelegator(std::shared_ptr<OpcUaPublisher<T, ST>> impl) : impl(std::move(impl)) {}

  std::shared_ptr<T> createDataEntity() override { return impl->createDataEntity(); }
  std::shared_ptr<Qor> getQor() const override { return impl->getQor(); }
  void publish(const T& data, const std::chrono::milliseconds& timeout) override { impl->publish(data, timeout); }
  void publish(double time, const T& data, const std::chrono::milliseconds& timeout) override {
    impl->publish(time, data, timeout);
  }
  void close() override { impl->close(); }
  std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
    auto created = std::make_unique<OpcUaInstancePublisher<T, ST>>(impl, instance);
    std::lock_guard list(impl->listMutex);
    impl->instancePublishers.push_back(created.get());
    return created;
  }
  using Publisher<T>::createInstancePublisher;

  const std::shared_ptr<OpcUaPublisher<T, ST>>& publisher() const { return impl; }

 private:
  std::shared_ptr<OpcUaPublisher<T, ST>> impl;
};

// The body of a mapping's exported publisher factory.
template <class T, class ST>
Publisher<T>* createOpcUaPublisher(const Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                                   const std::shared_ptr<OpcUaQor>& qor) {
  auto publisher = std::make_shared<OpcUaPublisher<T, ST>>(uri, qos, properties, qor);
  auto* delegator = new OpcUaPublisherDelegator<T, ST>(publisher);
  publisher->setInitialized();
  return delegator;
}

}  // namespace zan::qor::ps
