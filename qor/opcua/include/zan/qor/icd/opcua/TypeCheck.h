#pragma once
// Type checks of values received over OPC UA, before a mapping reads them.

#include <open62541/types.h>

namespace zan::qor::icd::opcua {

// Returns when the variant's data type is `expected` (array or scalar alike); otherwise throws
// std::runtime_error "field PATH: expected data type NAME, received NAME" with open62541's type names; an
// empty variant is received as "null".
void ensureCorrectType(const char* field_path, const UA_Variant& value, const UA_DataType* expected);

// ensureCorrectType, and the value must be a scalar: an array (even an empty one) fails with the same text,
// received "array of NAME".
void ensureCorrectScalar(const char* field_path, const UA_Variant& value, const UA_DataType* expected);

}  // namespace zan::qor::icd::opcua
