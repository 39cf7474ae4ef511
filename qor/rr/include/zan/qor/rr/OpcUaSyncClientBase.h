#pragma once
// Blocking wait of the synchronous OPC UA request/reply clients.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/Util.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zan::qor::rr {

class OpcUaSyncClientBase : public virtual ClientRrEntity {
 public:
  OpcUaSyncClientBase(std::shared_ptr<OpcUaQor> qor, std::optional<std::int64_t> replyTimeMs)
      : qor_(std::move(qor)), replyTimeMs_(replyTimeMs) {}

  // The reply time of a QoS list as the synchronous clients keep it: none without a ReplyTime entry.
  static std::optional<std::int64_t> replyTimeOf(const qos::QosList& qos) {
    std::int64_t replyTime = util::getReplyTimeQoS(qos);
    if (replyTime == util::NO_REPLY_TIME) return std::nullopt;
    return replyTime;
  }

  std::shared_ptr<Qor> getQor() const override { return qor_; }
  // The owned asynchronous client keeps its connection until the synchronous client is destroyed.
  void close() override {}

 protected:
  // The future's value within the reply time (without one, however long it takes). A wait on an OPC UA
  // client thread would stop the thread that is to complete it: there it fails at once unless the value
  // is already there.
  template <class R>
  R unpackAsync(boost::future<R>&& future) const {
    if (!future.valid()) boost::throw_exception(boost::future_uninitialized());
    if (!future.is_ready()) {
      if (util::OpcUaClient::onClientThread())
        throw_exception(IllegalStateException("synchronous OPC UA call made on an OPC UA client thread"));
      const auto deadline = replyTimeMs_ ? util::deadlineAfter(std::chrono::milliseconds(*replyTimeMs_))
                                         : util::OpcUaClient::Clock::time_point::max();
      if (!util::waitForAnswer(future, deadline)) throw_exception(TimeoutException("timeout when waiting for data"));
    }
    return future.get();
  }

 private:
  std::shared_ptr<OpcUaQor> qor_;
  std::optional<std::int64_t> replyTimeMs_;
};

}  // namespace zan::qor::rr
