#pragma once
// The OPC UA flavour's view of a topic type's data class. The topic type itself already derives from
// DataEntity<T>, so this adds only the serializer and the deep copy.

#include <zan/qor/ps/OpcUaSerializer.h>

namespace zan::qor::ps {

template <class T>
class OpcUaDataEntity : public virtual OpcUaSerializer {
 public:
  // Assigns every field from `other` through its getters; nested objects are copied into the ones held
  // here (never replaced); byte arrays are shared.
  virtual void copy(const T& other) = 0;
};

}  // namespace zan::qor::ps
