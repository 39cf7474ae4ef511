#pragma once
// A data object that turns itself into a fixed, ordered array of OPC UA data values (one per leaf field) and
// back. The OPC UA publishers, subscribers and pollers see samples through it.

#include <open62541/types.h>

#include <cstddef>

namespace zan::qor::ps {

class OpcUaSerializer {
 public:
  virtual ~OpcUaSerializer() = default;

  // The number of values of the type: constant for a type.
  virtual std::size_t getDataValueCount() const = 0;
  // Reads the fields from `values` in value order. `count` is the length of the array: fewer values than
  // getDataValueCount() throw std::invalid_argument before any field changes; values beyond are not read.
  // A value of the wrong type throws std::runtime_error; the fields read before it keep their new values.
  virtual void setOpcUaDataValues(const UA_DataValue* values, std::size_t count) = 0;
  // Rebuilds the object's value array and returns it. The values borrow the object's fields: they stay
  // valid until the object (or a nested one) changes, is flattened again or is destroyed.
  virtual const UA_DataValue* getOpcUaDataValues() const = 0;
};

}  // namespace zan::qor::ps
