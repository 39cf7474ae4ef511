#pragma once
// The flavour's OPC UA client of one endpoint, over open62541.
//
// One client thread runs UA_Client_run_iterate. Requests (Call, Read, Write) may be submitted from any
// thread; each returns a boost::future that the client thread completes after it has left open62541's
// lock, so continuations and callbacks may use the client again. A request made while there is no session
// waits for one until its submit deadline; the client connects on the first request or asyncConnect() and
// from then on reconnects by itself whenever the connection is lost, making its subscription and monitored
// items anew on each new session. A monitored item that cannot be made (its node does not exist yet) is
// tried again every reconnect interval while it is registered. Connection callbacks are told true/false on
// changes only. A released registration lets go of its callback on the client thread's next round.
//
// No exception leaves a callback into open62541. Callbacks registered here run on the client thread.

#include <zan/qor/Qor.h>
#include <zan/qor/util/NotificationQueue.h>
#include <zan/qor/util/UaCpp.h>
#include <zan/qor/util/Waiting.h>

#include <open62541/types.h>

#include <boost/thread/future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zan::qor::util {

class OpcUaClient {
 public:
  using Clock = std::chrono::steady_clock;
  using ConnectionCallback = std::function<void(bool)>;

  // One monitored node: its callback gets every value change.
  struct MonitoredNode {
    UaCpp<UA_NodeId> nodeId;
    double samplingIntervalMs = 0;
    std::function<void(const UA_DataValue&)> callback;
    std::uint32_t monitoredItemId = 0;  // client thread only; 0 while not created
    std::uint64_t key = 0;              // identifies the node in open62541's callbacks
    bool creationFailed = false;        // client thread only; its failure was logged
  };
  using ConnectionHandle = NotificationQueue<ConnectionCallback>::Handle;
  using MonitorHandle = NotificationQueue<MonitoredNode>::Handle;

  // A client of `endpoint` ("opc.tcp://host:port/path"); its thread starts at once, the connection on first
  // use. Properties (all optional):
  //   opc.reconnectIntervalMs   pause between connection attempts (default 500)
  //   opc.requestTimeoutMs      time-out of a connection attempt and of a request made without a reply
  //                             time (default 5000)
  static std::shared_ptr<OpcUaClient> create(const std::string& endpoint, const Qor::Properties& properties);

  virtual ~OpcUaClient();

  // Sends `count` borrowed method calls as one Call (not used after this returns). The
  // future holds the response, or the exception that ended the call: TimeoutException when no session came
  // before `submitDeadline`, std::runtime_error "OPC UA Call returned STATUS" when the service failed
  // (BadTimeout after the reply time plus a grace second, BadConnectionClosed, ...). replyTimeMs 0: the
  // client's request time-out.
  virtual boost::future<UaCpp<UA_CallResponse>> callMethodsAsync(const UA_CallMethodRequest* requests, std::size_t count,
                                                                  Clock::time_point submitDeadline,
                                                                  std::int64_t replyTimeMs);
  // One Read of the Value attributes named by `ids` (not used after this returns); `deadline` bounds the
  // wait for a session and the request itself. The response is handed over as it came, also with a Bad
  // service result.
  virtual boost::future<UaCpp<UA_ReadResponse>> readValuesAsync(const UA_ReadValueId* ids, std::size_t count,
                                                                 Clock::time_point deadline);
  // One Write of `values` (not used after this returns). `submitDeadline` bounds only the wait for a session:
  // with a session the write is sent even when it has passed (a deadline of now), without one it fails at
  // once with TimeoutException. requestTimeoutMs goes to the server as the request's time-out hint and ends
  // the request with BadTimeout; 0: the client's request time-out. The response is handed over as it came.
  virtual boost::future<UaCpp<UA_WriteResponse>> writeValuesAsync(const UA_WriteValue* values, std::size_t count,
                                                                   Clock::time_point submitDeadline,
                                                                   std::int64_t requestTimeoutMs);

  // Starts connecting (once); ready when a session is active.
  virtual boost::future<void> asyncConnect();
  // The callback is told false when the session is lost and true when one is made, on changes only.
  virtual ConnectionHandle addConnectionCallback(ConnectionCallback callback);
  // A monitored item of the node's Value; the callback gets each change on the client thread.
  virtual MonitorHandle monitor(const UA_NodeId& nodeId, double samplingIntervalMs,
                                std::function<void(const UA_DataValue&)> callback);

  // One ReadValueId (attribute Value) per node id, in order.
  static std::vector<UaCpp<UA_ReadValueId>> makeReadValueIds(const std::vector<UaCpp<UA_NodeId>>& nodeIds);

  // True on the thread of any OPC UA client of this process: a blocking wait there would stop the client
  // that is to complete it.
  static bool onClientThread();

  const std::string& endpoint() const { return endpoint_; }

 protected:
  // For test doubles: no thread, no connection; every virtual above must be overridden.
  explicit OpcUaClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}

 private:
  std::string endpoint_;
};

// Waits for the answer in `future` until `deadline` (the clock's last instant: however long it takes), with
// the calling thread's wait check run meanwhile (WaitCheck); true once it is there.
template <class R>
bool waitForAnswer(boost::future<R>& future, OpcUaClient::Clock::time_point deadline) {
  using Clock = OpcUaClient::Clock;
  return waitUntil(deadline, [&future](Clock::time_point until) {
    if (until == Clock::time_point::max()) {
      future.wait();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(Clock::duration::zero(), until - Clock::now()));
    return future.wait_for(boost::chrono::nanoseconds(left.count())) == boost::future_status::ready;
  });
}

}  // namespace zan::qor::util
