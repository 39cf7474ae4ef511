#pragma once
// Leaf fields of the OPC UA data classes: a value kept in its C++ type, flattened into a data value that
// borrows it and assigned back from a received variant after a type check.

#include <zan/qor/icd/opcua/Convert.h>
#include <zan/qor/icd/opcua/TypeCheck.h>

#include <open62541/types.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace zan::qor::icd::opcua {

// `target` becomes a data value with only its value: a scalar variant of `type` over `data`, which it does
// not own; status Good, no time stamps.
void setBorrowedValue(UA_DataValue& target, const void* data, const UA_DataType* type);

// Flattens a string: `header` borrows its characters (an empty string: length 0 and the empty-array
// sentinel) and `target` borrows `header`.
void flattenString(const std::string& value, UA_String& header, UA_DataValue& target);
// Checks that `value` is a scalar String and assigns its characters to `target`: length 0 gives an empty
// string whatever the data pointer; a null pointer with a non-zero length throws std::logic_error "basic_string:
// construction from null is not valid" and leaves `target` as it was.
void assignString(const char* field_path, const UA_Variant& value, std::string& target);

// The open62541 type of a numeric C type.
template <class U>
const UA_DataType* uaScalarType() {
  if constexpr (std::is_same_v<U, UA_Int32>) return &UA_TYPES[UA_TYPES_INT32];
  else if constexpr (std::is_same_v<U, UA_UInt32>) return &UA_TYPES[UA_TYPES_UINT32];
  else if constexpr (std::is_same_v<U, UA_Int64>) return &UA_TYPES[UA_TYPES_INT64];
  else if constexpr (std::is_same_v<U, UA_UInt64>) return &UA_TYPES[UA_TYPES_UINT64];
  else if constexpr (std::is_same_v<U, UA_Boolean>) return &UA_TYPES[UA_TYPES_BOOLEAN];
  else if constexpr (std::is_same_v<U, UA_Double>) return &UA_TYPES[UA_TYPES_DOUBLE];
  else static_assert(!sizeof(U), "no OPC UA type for this C type");
}

// A number (or an enumeration) C carried as the OPC UA scalar U; V is the type a received variant must have.
template <class C, class U, class V = U>
class ConvertingScalar {
  static_assert(std::is_same_v<U, V>, "the received type is the carried type");

 public:
  ConvertingScalar() = default;
  explicit ConvertingScalar(C v) : value(v) {}

  void flatten(UA_DataValue& target) const {
    if constexpr (std::is_same_v<C, U>) {
      setBorrowedValue(target, &value, uaScalarType<U>());
    } else {
      wire_ = static_cast<U>(value);
      setBorrowedValue(target, &wire_, uaScalarType<U>());
    }
  }
  // Checks the type (a scalar of V) and takes the value; returns the address just past the variant.
  const UA_Variant* assignFromVariant(const char* field_path, const UA_Variant* variant) {
    ensureCorrectScalar(field_path, *variant, uaScalarType<V>());
    value = static_cast<C>(*static_cast<const U*>(variant->data));
    return variant + 1;
  }

  C value{};

 private:
  mutable U wire_{};  // scratch of the flattening when C is not U
};

template <>
class ConvertingScalar<std::string, UA_String, UA_String> {
 public:
  void flatten(UA_DataValue& target) const { flattenString(value, header_, target); }
  const UA_Variant* assignFromVariant(const char* field_path, const UA_Variant* variant) {
    assignString(field_path, *variant, value);
    return variant + 1;
  }

  std::string value;

 private:
  mutable UA_String header_{};  // scratch of the flattening
};

}  // namespace zan::qor::icd::opcua
