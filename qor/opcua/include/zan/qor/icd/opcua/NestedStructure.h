#pragma once
// A nested field of an OPC UA data class: an object of the mapping made with its owner and kept for the
// owner's life. Assignments copy values into it; the held object is never replaced, so handles handed out
// by the owner's getter stay the owner's field.

#include <zan/qor/icd/opcua/QorOpcUaTraits.h>
#include <zan/qor/ps/OpcUaDataEntity.h>

#include <open62541/types.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace zan::qor::icd::opcua {

template <class T>
class NestedStructure {
 public:
  // `field_path` names the field in messages (a literal: it is kept, not copied).
  explicit NestedStructure(const char* field_path)
      : path_(field_path), held_(std::shared_ptr<T>(QorOpcUaTraits<T>::makeImpl())) {}
  NestedStructure(const NestedStructure&) = delete;
  NestedStructure& operator=(const NestedStructure&) = delete;

  // Copies the values of `source`'s object into the held one (bytes shared). An empty handle throws
  // std::invalid_argument; a held object that is not an OPC UA data object throws std::bad_cast.
  NestedStructure& operator=(const std::shared_ptr<T>& source) {
    if (!source) throw std::invalid_argument(std::string("field ") + path_ + ": no object to copy from");
    entity().copy(*source);
    return *this;
  }
  NestedStructure& operator=(const T& source) {
    entity().copy(source);
    return *this;
  }

  const std::shared_ptr<T>& get() const { return held_; }

  // The held object's values copied bitwise to `target` (they keep pointing into the held object); returns
  // their number.
  std::size_t flatten(UA_DataValue* target) const {
    auto& e = entity();
    std::size_t n = e.getDataValueCount();
    std::memcpy(static_cast<void*>(target), e.getOpcUaDataValues(), n * sizeof(UA_DataValue));
    return n;
  }
  // The held object's values read from `values` (of which `count` are there); returns the number read.
  std::size_t unflatten(const UA_DataValue* values, std::size_t count) {
    auto& e = entity();
    e.setOpcUaDataValues(values, count);
    return e.getDataValueCount();
  }

  ps::OpcUaDataEntity<T>& entity() const { return dynamic_cast<ps::OpcUaDataEntity<T>&>(*held_); }

 private:
  const char* path_;
  std::shared_ptr<T> held_;
};

}  // namespace zan::qor::icd::opcua
