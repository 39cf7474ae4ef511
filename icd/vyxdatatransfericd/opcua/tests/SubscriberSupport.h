/*
 * Tests get subscribers and publishers from a URI plus string properties through JexFactory, fill
 * samples with make, read each instance's key back with keyOf, and compare whole samples through
 * the OPC UA values each entity exposes. The waiting helpers work in short slices against a
 * steady-clock deadline, so a missing event gives null or false instead of a hang. Counter and
 * OpcUaCounter give a type whose single Int32 is converted to and from one UA_DataValue held
 * inside the object.
 */
#pragma once
// Helpers of the OPC UA subscriber tests: subscribers made through the middleware, samples with distinct
// values per topic type, exact comparison of samples, waiting for events, and a one-node topic type.

#include "FakeOpcUaClient.h"
#include "PublisherNodes.h"
#include "ServerProcess.h"
#include "TopicDataClasses.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/icd/opcua/TypeCheck.h>
#include <zan/qor/ps/OpcUaDataEntity.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test::opcua {

namespace dt = zan::vyx::datatransfer;
using Events = std::vector<std::shared_ptr<zan::qor::ps::DataEvent<dt::NotificationSample>>>;
using Props = zan::qor::Qor::Properties;

// Maps the two modes onto the string properties the middleware reads: pollMode true gives "1",
// false gives "0", and periodMs 5 gives "5".
inline Props modeProps(bool pollMode, int periodMs) {
  return {{"opc.ps.usePollSubscriber", pollMode ? "1" : "0"}, {"opc.ps.pollingPeriodMs", std::to_string(periodMs)}};
}

template <class T>
std::unique_ptr<zan::qor::ps::Subscriber<T>> subscriberFor(const std::string& uri, const Props& props,
                                                          const zan::qor::ps::qos::QosList& qos = {}) {
  return zan::qor::JexFactory::createSubscriber<T>(network::uri(uri), qos, props);
}
template <class T>
std::unique_ptr<zan::qor::ps::MrvSubscriber<T>> mrvSubscriberFor(const std::string& uri, const Props& props) {
  // The MRV subscriber is made on the Qor that JexFactory returns for the URI, with an empty QoS
  // list; the template keyword is needed because the call depends on T.
  return zan::qor::JexFactory::getQor(network::uri(uri))->template createMrvSubscriber<T>(network::uri(uri), {}, props);
}
template <class T>
std::unique_ptr<zan::qor::ps::Publisher<T>> publisherOf(const std::string& uri) {
  return zan::qor::JexFactory::createPublisher<T>(network::uri(uri), {}, {});
}

inline double nowSeconds() {
  // Wall-clock seconds since the epoch, with fractions, as a double.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline zan::qor::shared_vector<const unsigned char> bytes(std::size_t size, unsigned seed) {
  std::vector<unsigned char> b(size);
  // Byte i is i*7+seed cut to 8 bits, so a different seed shifts every byte: seed 2 gives 2, 9,
  // 16, and so on up to i=36 (254), after which it wraps, e.g. i=37 gives 261 mod 256 = 5.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + seed);
  return zan::qor::shared_vector<const unsigned char>(std::move(b));
}

// Sample number i of a type: every field differs from sample i-1; the key is "k<i>" (or i for Sample).
inline void make(dt::NotificationSample& n, int i, const std::string& key) {
  n.setData_stream_identifier(key);
  // The type is i % 5 cast to the enum, so samples i and i+5 share a notification type.
  n.setNotification_type(static_cast<dt::NotificationType>(i % 5));
}
inline void make(dt::Sample& s, int i, const std::string& key, std::size_t size = 1000) {
  s.setTopic_id(i);
  s.setMeta_data_length(3);
  s.getMeta_data()->setMimeType("meta/" + std::to_string(i));
  s.getMeta_data()->setBlob(bytes(3, i));
  // The key must be a decimal integer: std::stoi throws std::invalid_argument on a key such as
  // "k3".
  s.setSample_id(std::stoi(key));
  s.setData_length(static_cast<std::int32_t>(size));
  s.getData()->setMimeType("data/" + std::to_string(i));
  s.getData()->setBlob(bytes(size, i + 1));
}
inline void make(dt::DataPacket& p, int i, const std::string& key, std::size_t size = 1000) {
  p.setData_stream_identifier(key);
  p.setNotification_type(static_cast<dt::NotificationType>(i % 5));
  p.setSample_length(static_cast<std::int32_t>(size));
  p.setWriter_index(i);
  // The timestamp grows by one per index from a fixed base.
  p.setTimestamp(1765000000000ULL + i);
  // The inner Sample gets key 100+i and the same size, e.g. packet 2 holds sample id 102, so
  // sample_length matches its data_length.
  make(*p.getSample(), i, std::to_string(100 + i), size);
}

inline std::string keyOf(const dt::NotificationSample& n) { return n.getData_stream_identifier(); }
// The Sample key is its id in decimal, the reverse of the stoi in make.
inline std::string keyOf(const dt::Sample& s) { return std::to_string(s.getSample_id()); }
inline std::string keyOf(const dt::DataPacket& p) { return p.getData_stream_identifier(); }

// Every value of both objects is the same (type and contents).
template <class T>
::testing::AssertionResult sameValues(const T& a, const T& b) {
  // A dynamic_cast to a reference throws std::bad_cast if either object is not an OpcUaSerializer.
  const auto& x = dynamic_cast<const zan::qor::ps::OpcUaSerializer&>(a);
  const auto& y = dynamic_cast<const zan::qor::ps::OpcUaSerializer&>(b);
  const UA_DataValue* xs = x.getOpcUaDataValues();
  const UA_DataValue* ys = y.getOpcUaDataValues();
  // Walks x's value count and compares the variants of both at each index with UA_order; the first
  // unequal index fails, e.g. "value 3 differs".
  for (std::size_t i = 0; i < x.getDataValueCount(); ++i)
    if (UA_order(&xs[i].value, &ys[i].value, &UA_TYPES[UA_TYPES_VARIANT]) != UA_ORDER_EQ)
      return ::testing::AssertionFailure() << "value " << i << " differs";
  return ::testing::AssertionSuccess();
}

// The next event of the subscriber, or none within the time-out.
template <class T>
std::shared_ptr<zan::qor::ps::DataEvent<T>> nextEvent(zan::qor::ps::Subscriber<T>& s,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::shared_ptr<zan::qor::ps::DataEvent<T>>> events;
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Asks for at most one event per call, each call given up to 100 ms, until one arrives or the
  // deadline passes, so the wait can run past the time-out by about one call.
  while (events.empty() && std::chrono::steady_clock::now() < end)
    s.readDataEvents(zan::qor::ps::DataEventFilter<T>(), events, 1, std::chrono::milliseconds(100));
  return events.empty() ? nullptr : events[0];
}

// The next event that carries a sample: removed events, which a Read that failed on an overloaded machine
// causes, are passed over.
template <class T>
std::shared_ptr<zan::qor::ps::DataEvent<T>> nextSample(zan::qor::ps::Subscriber<T>& s) {
  for (;;) {
    auto event = nextEvent(s);
    // Has no bound of its own: it ends on the first null (a time-out in nextEvent) or the first
    // event that is not REMOVED, so a steady stream of REMOVED events keeps it running.
    if (!event || event->getInstanceEvent() != zan::qor::ps::InstanceEvent::REMOVED) return event;
  }
}

// Events up to and including the first one of instance `key` with `kind`; the last is null when none came.
template <class T>
std::vector<std::shared_ptr<zan::qor::ps::DataEvent<T>>> eventsUntil(zan::qor::ps::Subscriber<T>& s,
                                                                      const std::string& key,
                                                                      zan::qor::ps::InstanceEvent kind,
                                                                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::vector<std::shared_ptr<zan::qor::ps::DataEvent<T>>> seen;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    auto event = nextEvent(s, std::chrono::milliseconds(200));
    // An empty 200 ms slice only rechecks the deadline; events of other keys or kinds are still
    // kept in seen.
    if (!event) continue;
    seen.push_back(event);
    if (event->getData() && keyOf(*event->getData()) == key && event->getInstanceEvent() == kind) return seen;
  }
  // The trailing null marks the time-out, so callers test back() against nullptr.
  seen.push_back(nullptr);
  return seen;
}

// Waits (bounded) until `lines` holds a line equal to `line`.
inline bool logged(LogCapture& log, const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rescans every captured line each 10 ms; the deadline is checked after a scan, so a line
    // already present is found even with a zero time-out.
    for (const auto& l : log.lines())
      if (l == line) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline std::string idOf(const std::string& prefix, const std::vector<std::string>& nodes) {
  std::string id = prefix;
  // Each node follows a single space, e.g. prefix "P" with nodes a and b gives "P a b"; no nodes
  // gives the prefix alone.
  for (const auto& node : nodes) id += " " + node;
  return id;
}

// A topic type of one value (an Int32): the only kind that reaches monitor-only mode.
class Counter : public zan::qor::ps::DataEntity<Counter> {
 public:
  virtual std::int32_t getValue() const = 0;
  virtual void setValue(std::int32_t value) = 0;
};

class OpcUaCounter : public Counter, public zan::qor::ps::OpcUaDataEntity<Counter> {
 public:
  OpcUaCounter() = default;
  // Copies only the value; out_ is rebuilt on every getOpcUaDataValues call, so it needs no copy.
  OpcUaCounter(const OpcUaCounter& other) : Counter(), value_(other.value_) {}
  OpcUaCounter& operator=(const OpcUaCounter& other) {
    value_ = other.value_;
    return *this;
  }
  std::unique_ptr<Counter> clone() const override { return std::make_unique<OpcUaCounter>(*this); }
  bool keyEquals(const Counter&) const override { return true; }  // one instance
  std::unique_ptr<Counter> cloneKey() const override { return std::make_unique<OpcUaCounter>(); }
  bool hasKey() const override { return true; }
  // Returns 0 to agree with keyEquals, which treats every Counter as the same instance.
  std::size_t keyHash() const { return 0; }
  std::int32_t getValue() const override { return value_; }
  void setValue(std::int32_t value) override { value_ = value; }
  std::size_t getDataValueCount() const override { return 1; }
  void setOpcUaDataValues(const UA_DataValue* values, std::size_t) override {
    // ensureCorrectScalar is called on values[0] before its data is read as a UA_Int32; the count
    // is ignored, so values must hold at least one entry.
    zan::qor::icd::opcua::ensureCorrectScalar("Counter.value", values[0].value, &UA_TYPES[UA_TYPES_INT32]);
    value_ = *static_cast<const UA_Int32*>(values[0].value.data);
  }
  const UA_DataValue* getOpcUaDataValues() const override {
    UA_DataValue_init(&out_);
    // The variant points at value_ without a copy, so the returned pointer is valid only while
    // this object lives and follows later setValue calls; both members are mutable so this const
    // method can fill them.
    UA_Variant_setScalar(&out_.value, &value_, &UA_TYPES[UA_TYPES_INT32]);
    out_.hasValue = true;
    return &out_;
  }
  void copy(const Counter& other) override { value_ = other.getValue(); }

 private:
  mutable UA_Int32 value_ = 0;
  mutable UA_DataValue out_{};
};

}  // namespace test::opcua
