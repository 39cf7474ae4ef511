#pragma once

#include <memory>

namespace zan::qor::ps {

// Base of every topic type: key operations the publish/subscribe layer relies on.
template <class T>
class DataEntity {
 public:
  virtual ~DataEntity() = default;
  // Deep copy.
  virtual std::unique_ptr<T> clone() const = 0;
  // True when both name the same instance (same key fields).
  virtual bool keyEquals(const T& other) const = 0;
  // A new object holding only the key fields.
  virtual std::unique_ptr<T> cloneKey() const = 0;
  virtual bool hasKey() const = 0;
};

// Makes empty objects of the right (mapping) class for a publisher or subscriber.
template <class T>
class DataEntityFactory {
 public:
  virtual std::shared_ptr<T> createDataEntity() = 0;
  virtual ~DataEntityFactory() = default;
};

}  // namespace zan::qor::ps

namespace zan::qor {
using ps::DataEntity;
}
