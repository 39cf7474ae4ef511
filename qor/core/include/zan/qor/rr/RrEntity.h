#pragma once

namespace zan::qor::rr {

// Base of every request/reply interface, service and client.
class RrEntity {
 public:
  virtual ~RrEntity();
};

}  // namespace zan::qor::rr
