#pragma once

#include <cstdint>
#include <memory>
#include <set>

namespace zan::qor::ps {

// State of an event's instance. ANY occurs only in filters.
enum InstanceState : std::int32_t { ALIVE = 0, NOT_ALIVE = 1, ANY = 2 };

// What an event means for its instance.
enum InstanceEvent : std::int32_t { CREATED = 0, UPDATED = 1, REMOVED = 2 };

// One delivery of a subscriber.
template <class T>
class DataEvent {
 public:
  virtual bool hasValidData() const = 0;
  // The sample; empty for events that carry none.
  virtual std::shared_ptr<const T> getData() const = 0;
  virtual InstanceState getInstanceState() const = 0;
  virtual InstanceEvent getInstanceEvent() const = 0;
  // Source time of the sample, seconds since the Unix epoch.
  virtual double getSourceTimestamp() const = 0;
  virtual ~DataEvent() = default;
};

// Selects events: by instance (key of the given object; none = every instance), by instance state
// (ANY = every state) and by instance events (empty = every event).
template <class T>
class DataEventFilter {
 public:
  DataEventFilter() = default;
  DataEventFilter(const DataEventFilter&) = default;
  DataEventFilter& operator=(const DataEventFilter&) = default;
  virtual ~DataEventFilter() = default;

  const std::shared_ptr<T>& getInstance() const { return instance_; }
  void setInstance(std::shared_ptr<T> instance) { instance_ = std::move(instance); }
  InstanceState getInstanceState() const { return state_; }
  void setInstanceState(InstanceState state) { state_ = state; }
  const std::set<InstanceEvent>& getInstanceEvents() const { return events_; }
  void setInstanceEvents(std::set<InstanceEvent> events) { events_ = std::move(events); }

 private:
  std::shared_ptr<T> instance_;
  InstanceState state_ = ANY;
  std::set<InstanceEvent> events_;
};

}  // namespace zan::qor::ps
