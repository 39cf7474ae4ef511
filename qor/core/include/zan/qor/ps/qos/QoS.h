#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace zan::qor::ps::qos {

class QoS;
using QosList = std::vector<std::shared_ptr<QoS>>;

// Publish/subscribe quality of service. A QoS list is a vector of shared handles; DEFAULT is the empty list.
class QoS {
 public:
  virtual ~QoS();
  static const QosList DEFAULT;
};

// Oldest age, in milliseconds, at which a sample is still delivered.
class Latency : public QoS {
 public:
  explicit Latency(std::chrono::milliseconds value) : value_(value) {}
  explicit Latency(std::int64_t milliseconds) : value_(milliseconds) {}
  std::chrono::milliseconds getLatency() const { return value_; }
  std::int64_t getMillis() const { return value_.count(); }

 private:
  std::chrono::milliseconds value_;
};

// Longest time, in milliseconds, a sample is kept for a reader.
class Deadline : public QoS {
 public:
  explicit Deadline(std::chrono::milliseconds value) : value_(value) {}
  explicit Deadline(std::int64_t milliseconds) : value_(milliseconds) {}
  std::chrono::milliseconds getDeadline() const { return value_; }
  std::int64_t getMillis() const { return value_.count(); }

 private:
  std::chrono::milliseconds value_;
};

}  // namespace zan::qor::ps::qos
