#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace zan::qor::rr::qos {

class QoS;
using QosList = std::vector<std::shared_ptr<QoS>>;

// Request/reply quality of service. A QoS list is a vector of shared handles; DEFAULT is the empty list.
class QoS {
 public:
  virtual ~QoS();
  static const QosList DEFAULT;
};

// Bound of each synchronous call, in milliseconds.
class ReplyTime : public QoS {
 public:
  explicit ReplyTime(std::chrono::milliseconds time) : time_(time) {}
  explicit ReplyTime(std::int64_t milliseconds) : time_(milliseconds) {}
  std::chrono::milliseconds getReplyTime() const { return time_; }
  std::int64_t getMillis() const { return time_.count(); }

 private:
  std::chrono::milliseconds time_;
};

}  // namespace zan::qor::rr::qos
