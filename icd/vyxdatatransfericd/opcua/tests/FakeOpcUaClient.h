#pragma once
// An OPC UA client double: keeps a deep copy of every Write and answers it as the test says (at once, or later
// through its promise); keeps every Read waiting until the test answers it; calls the monitored-item and
// connection callbacks when the test says, on the test's thread, with the release guarantees of the real
// client. And a capture of one logger's lines.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/util/OpcUaClient.h>

#include <vyx/testing/CaptureAppender.h>

#include <log4cplus/logger.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test::opcua {

using zan::qor::util::UaCpp;

// A Write response with the given service result and result codes.
inline UaCpp<UA_WriteResponse> writeResponse(UA_StatusCode service, const std::vector<UA_StatusCode>& results) {
  UaCpp<UA_WriteResponse> response;
  response->responseHeader.serviceResult = service;
  if (!results.empty()) {
    response->results = static_cast<UA_StatusCode*>(UA_Array_new(results.size(), &UA_TYPES[UA_TYPES_STATUSCODE]));
    for (std::size_t i = 0; i < results.size(); ++i) response->results[i] = results[i];
    response->resultsSize = results.size();
  }
  return response;
}

class FakeOpcUaClient : public zan::qor::util::OpcUaClient {
 public:
  explicit FakeOpcUaClient(const std::string& endpoint) : OpcUaClient(endpoint) {}

  // Answers every write at once with all-Good results while true; else the write waits for answerNext().
  bool answerAtOnce = true;

  boost::future<UaCpp<UA_WriteResponse>> writeValuesAsync(const UA_WriteValue* values, std::size_t count,
                                                           Clock::time_point submitDeadline,
                                                           std::int64_t requestTimeoutMs) override {
    std::vector<UaCpp<UA_WriteValue>> copy;
    for (std::size_t i = 0; i < count; ++i) copy.push_back(UaCpp<UA_WriteValue>::copyOf(values[i]));
    std::lock_guard lock(mutex);
    writes.push_back(std::move(copy));
    limits.push_back({submitDeadline, requestTimeoutMs});
    if (answerAtOnce)
      return boost::make_ready_future(writeResponse(UA_STATUSCODE_GOOD, std::vector<UA_StatusCode>(count, 0)));
    pending.emplace_back();
    return pending.back().get_future();
  }
  // Completes the oldest waiting write with `response`.
  void answerNext(UaCpp<UA_WriteResponse> response) {
    boost::promise<UaCpp<UA_WriteResponse>> promise;
    {
      std::lock_guard lock(mutex);
      promise = std::move(pending.front());
      pending.pop_front();
    }
    promise.set_value(std::move(response));
  }

  boost::future<UaCpp<UA_CallResponse>> callMethodsAsync(const UA_CallMethodRequest*, std::size_t,
                                                          Clock::time_point, std::int64_t) override {
    throw std::logic_error("not used");
  }
  boost::future<UaCpp<UA_ReadResponse>> readValuesAsync(const UA_ReadValueId*, std::size_t,
                                                         Clock::time_point) override {
    std::lock_guard lock(mutex);
    reads.emplace_back();
    readCame.notify_all();
    return reads.back().get_future();
  }
  // Waits (bounded) until `count` Reads are waiting for an answer.
  bool waitForReads(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    return readCame.wait_for(lock, timeout, [&] { return reads.size() >= count; });
  }
  // Answers the oldest waiting Read with `values`, all Good and with `sourceSeconds` as their source time.
  void answerRead(std::vector<UaCpp<UA_Variant>> values, double sourceSeconds) {
    UaCpp<UA_ReadResponse> response;
    response->results = static_cast<UA_DataValue*>(UA_Array_new(values.size(), &UA_TYPES[UA_TYPES_DATAVALUE]));
    response->resultsSize = values.size();
    for (std::size_t i = 0; i < values.size(); ++i) {
      UA_Variant_copy(values[i].get(), &response->results[i].value);
      response->results[i].hasValue = true;
      response->results[i].hasSourceTimestamp = true;
      response->results[i].sourceTimestamp =
          UA_DATETIME_UNIX_EPOCH + static_cast<UA_DateTime>(sourceSeconds * UA_DATETIME_SEC);
    }
    boost::promise<UaCpp<UA_ReadResponse>> promise;
    {
      std::lock_guard lock(mutex);
      promise = std::move(reads.front());
      reads.pop_front();
    }
    promise.set_value(std::move(response));  // its continuation runs here, as on a client thread
  }

  boost::future<void> asyncConnect() override { return boost::make_ready_future(); }
  ConnectionHandle addConnectionCallback(ConnectionCallback callback) override {
    return connections.add(std::move(callback));
  }
  MonitorHandle monitor(const UA_NodeId& nodeId, double samplingIntervalMs,
                        std::function<void(const UA_DataValue&)> callback) override {
    return monitors.add(MonitoredNode{UaCpp<UA_NodeId>::copyOf(nodeId), samplingIntervalMs, std::move(callback)});
  }
  // Tells every connection callback, on this thread.
  void connectionChanged(bool up) {
    connections.forEach([&](ConnectionCallback& callback) { callback(up); });
  }
  // One change of every monitored node (an empty value), on this thread.
  void nodesChanged() {
    UA_DataValue value;
    UA_DataValue_init(&value);
    monitors.forEach([&](MonitoredNode& node) { node.callback(value); });
  }

  std::mutex mutex;
  std::vector<std::vector<UaCpp<UA_WriteValue>>> writes;
  struct Limits {
    Clock::time_point submitDeadline;
    std::int64_t requestTimeoutMs;
  };
  std::vector<Limits> limits;  // of each write
  std::list<boost::promise<UaCpp<UA_WriteResponse>>> pending;
  std::condition_variable readCame;
  std::list<boost::promise<UaCpp<UA_ReadResponse>>> reads;  // waiting for answerRead
  zan::qor::util::NotificationQueue<ConnectionCallback> connections;
  zan::qor::util::NotificationQueue<MonitoredNode> monitors;
};

// An OpcUaQor with the given properties whose clients are FakeOpcUaClients (one per endpoint and properties,
// as usual).
inline std::shared_ptr<zan::qor::OpcUaQor> fakeQor(std::shared_ptr<FakeOpcUaClient>& client,
                                                  const zan::qor::Qor::Properties& properties = {}) {
  auto qor = std::make_shared<zan::qor::OpcUaQor>(properties);
  qor->setClientFactory([&client](const std::string& endpoint, const zan::qor::Qor::Properties&) {
    client = std::make_shared<FakeOpcUaClient>(endpoint);
    return client;
  });
  return qor;
}

// Keeps the messages logged on one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName)
      : logger_(log4cplus::Logger::getInstance(loggerName)), appender_(new vyx::testing::CaptureAppender) {
    logger_.addAppender(appender_);
  }
  ~LogCapture() { logger_.removeAppender(appender_); }

  std::vector<vyx::testing::CaptureAppender::Event> events() {
    return static_cast<vyx::testing::CaptureAppender&>(*appender_).events();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> texts;
    for (const auto& event : events()) texts.push_back(event.message);
    return texts;
  }

 private:
  log4cplus::Logger logger_;
  log4cplus::SharedAppenderPtr appender_;
};

}  // namespace test::opcua
