#pragma once

#include <zan/qor/ps/DataEntity.h>

#include <chrono>
#include <memory>

namespace zan::qor {
class Qor;
}

namespace zan::qor::ps {

// Publishes samples of one instance (or of any instance, for a plain publisher).
template <class T>
class InstancePublisher : public virtual DataEntityFactory<T> {
 public:
  virtual std::shared_ptr<Qor> getQor() const = 0;
  // Sends one sample; raises when it is not sent within `timeout`.
  virtual void publish(const T& data, const std::chrono::milliseconds& timeout) = 0;
  // The same with the sample's source time: seconds since the Unix epoch.
  virtual void publish(double userTime, const T& data, const std::chrono::milliseconds& timeout) = 0;
  virtual void close() = 0;
};

template <class T>
class Publisher : public virtual InstancePublisher<T> {
 public:
  // A publisher for the instance named by the key fields of `instance`; the plain publisher may be
  // destroyed before it.
  virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) = 0;
  std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const std::shared_ptr<T>& instance) {
    return createInstancePublisher(*instance);
  }
};

}  // namespace zan::qor::ps
