/*
 * Fills a UA_DataValue with a borrowed scalar (for strings through a header the caller keeps) and
 * copies a received string variant into a std::string.
 */
#include <zan/qor/icd/opcua/ConvertingScalar.h>

#include <stdexcept>

namespace zan::qor::icd::opcua {

void setBorrowedValue(UA_DataValue& target, const void* data, const UA_DataType* type) {
  UA_DataValue_init(&target);
  target.value = borrowScalar(data, type);
  target.hasValue = true;
}

// `header` must outlive `target`, whose variant points at it.
void flattenString(const std::string& value, UA_String& header, UA_DataValue& target) {
  header = borrowString(value);
  setBorrowedValue(target, &header, &UA_TYPES[UA_TYPES_STRING]);
}

void assignString(const char* field_path, const UA_Variant& value, std::string& target) {
  ensureCorrectScalar(field_path, value, &UA_TYPES[UA_TYPES_STRING]);
  const auto& s = *static_cast<const UA_String*>(value.data);
  // An empty string clears the target without touching its data pointer.
  if (s.length == 0) {
    target.clear();
    return;
  }
  if (s.data == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
  target.assign(reinterpret_cast<const char*>(s.data), s.length);
}

}  // namespace zan::qor::icd::opcua
