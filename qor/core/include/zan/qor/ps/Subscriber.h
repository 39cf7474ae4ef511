#pragma once

#include <zan/qor/ps/DataEntity.h>
#include <zan/qor/ps/DataEvent.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace zan::qor::ps {

// Handle of a subscription; closing or destroying it ends deliveries (a callback running at that moment
// is waited for).
class Subscription {
 public:
  virtual void close() = 0;
  virtual ~Subscription();
};

// A sample lent to the reader.
template <class T>
class LoanedDataEntity {
 public:
  virtual T& getData() = 0;
  virtual void close() = 0;
  virtual ~LoanedDataEntity() = default;
};

template <class T>
class Subscriber : public virtual DataEntityFactory<T> {
 public:
  using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
  using Notifier = std::function<void(Subscriber<T>&)>;

  virtual void close() = 0;
  // Oldest samples of all instances; maxCount 0 = no limit.
  virtual std::vector<std::shared_ptr<T>> read(std::size_t maxCount) = 0;
  // Oldest sample of the instance named by the key of `instance`; empty when there is none.
  virtual std::shared_ptr<T> readInstance(const T& instance) = 0;
  virtual bool readInstance(const T& instance, T& value) = 0;
  virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
  virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) = 0;
  // Appends matching events, waiting at most `timeout`; returns how many were appended.
  virtual std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                     std::size_t maxCount, const std::chrono::milliseconds& timeout) = 0;
  // Listener run by poll() on the polling thread.
  virtual std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) = 0;
  virtual std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) = 0;
  // Listener or notifier run on a middleware thread for each matching event.
  virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) = 0;
  virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) = 0;
};

// Keeps only the latest sample of every instance.
template <class T>
class MrvSubscriber {
 public:
  virtual void close() = 0;
  virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;
  virtual ~MrvSubscriber() = default;
};

}  // namespace zan::qor::ps
