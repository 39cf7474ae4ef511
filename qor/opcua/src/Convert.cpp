/*
 * Builds open62541 string and variant headers over caller-owned text without copying it, and reads
 * int32, boolean, string and string-list values back out of variants after checking their type.
 * Borrowed headers are marked NODELETE, so the text they point at must outlive every use of the
 * result. Argument keeps its own copy of the text next to the header its variant points at.
 */
#include <zan/qor/icd/opcua/Convert.h>
#include <zan/qor/icd/opcua/TypeCheck.h>

namespace zan::qor::icd::opcua {

UA_String borrowString(const std::string& text) {
  UA_String s;
  s.length = text.size();
  // An empty text gets the empty-array sentinel, not null, so the result is an empty string rather
  // than an absent one.
  s.data = text.empty() ? static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL)
                        : reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));
  return s;
}

UA_Variant borrowScalar(const void* value, const UA_DataType* type) {
  UA_Variant v;
  UA_Variant_setScalar(&v, const_cast<void*>(value), type);
  // NODELETE keeps UA_clear of the variant from freeing the borrowed value.
  v.storageType = UA_VARIANT_DATA_NODELETE;
  return v;
}

UA_Variant borrowStringArray(const std::vector<std::string>& texts, std::vector<UA_String>& strings) {
  strings.clear();
  for (const auto& text : texts) strings.push_back(borrowString(text));
  UA_Variant v;
  UA_Variant_init(&v);
  v.type = &UA_TYPES[UA_TYPES_STRING];
  v.arrayLength = strings.size();
  // The variant points into `strings`, which must neither grow nor go away while the variant is in
  // use.
  v.data = strings.empty() ? UA_EMPTY_ARRAY_SENTINEL : strings.data();
  v.storageType = UA_VARIANT_DATA_NODELETE;
  return v;
}

Argument::Argument(const std::string& text) : text_(text) {
  // Borrows from the member copy text_, not the parameter, so the variant stays valid after the
  // caller's string is gone.
  string_ = borrowString(text_);
  variant_ = borrowScalar(&string_, &UA_TYPES[UA_TYPES_STRING]);
}

Argument::Argument(const std::vector<std::string>& texts) : texts_(texts) {
  variant_ = borrowStringArray(texts_, strings_);
}

namespace {
std::string toText(const UA_String& s) {
  // A zero length never reads the data pointer, which may be null or the empty-array sentinel.
  return s.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(s.data), s.length);
}
}  // namespace

std::int32_t readInt32(const char* path, const UA_Variant& value) {
  ensureCorrectScalar(path, value, &UA_TYPES[UA_TYPES_INT32]);
  return *static_cast<const UA_Int32*>(value.data);
}

bool readBoolean(const char* path, const UA_Variant& value) {
  ensureCorrectScalar(path, value, &UA_TYPES[UA_TYPES_BOOLEAN]);
  return *static_cast<const UA_Boolean*>(value.data);
}

std::string readString(const char* path, const UA_Variant& value) {
  ensureCorrectScalar(path, value, &UA_TYPES[UA_TYPES_STRING]);
  return toText(*static_cast<const UA_String*>(value.data));
}

std::vector<std::string> readStringList(const char* path, const UA_Variant& value) {
  ensureCorrectType(path, value, &UA_TYPES[UA_TYPES_STRING]);
  const auto* strings = static_cast<const UA_String*>(value.data);
  // A scalar string reads as a one-element list.
  if (UA_Variant_isScalar(&value)) return {toText(*strings)};
  std::vector<std::string> list;
  list.reserve(value.arrayLength);
  for (std::size_t i = 0; i < value.arrayLength; ++i) list.push_back(toText(strings[i]));
  return list;
}

}  // namespace zan::qor::icd::opcua
