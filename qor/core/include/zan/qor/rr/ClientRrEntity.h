#pragma once

#include <zan/qor/rr/ListenerRegistration.h>
#include <zan/qor/rr/RrEntity.h>

#include <boost/thread/future.hpp>

#include <functional>
#include <memory>

namespace zan::qor {
class Qor;
}

namespace zan::qor::rr {

// Client side of a request/reply interface.
class ClientRrEntity : public virtual RrEntity {
 public:
  ~ClientRrEntity() override;
  virtual std::shared_ptr<Qor> getQor() const = 0;
  virtual void close() = 0;
  // Ready once the server really answers.
  virtual boost::future<void> asyncConnect() = 0;
  // The listener is told true when the connection is made and false when it is lost, on a middleware
  // thread, on changes only (never at registration).
  virtual ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) = 0;
};

}  // namespace zan::qor::rr
