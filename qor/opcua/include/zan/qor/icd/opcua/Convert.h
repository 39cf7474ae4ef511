#pragma once
// Argument and result conversions of the OPC UA request/reply mappings. Arguments are variants that borrow
// the caller's values (never freed through the variant); results are checked before they are read.

#include <open62541/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zan::qor::icd::opcua {

// A String that borrows `text`'s bytes; an empty text gives an empty, non-null String.
UA_String borrowString(const std::string& text);

// A scalar variant over `value` (of open62541 type `type`), which it does not own.
UA_Variant borrowScalar(const void* value, const UA_DataType* type);

// A one-dimensional String array variant over `strings` (filled here from `texts`, which must outlive it);
// no texts give an array of length 0 without element storage.
UA_Variant borrowStringArray(const std::vector<std::string>& texts, std::vector<UA_String>& strings);

// One argument of a Call: a copy of the caller's value local to the operation and a variant that borrows
// it. Neither copyable nor movable, since the variant points into the object.
class Argument {
 public:
  explicit Argument(const std::string& text);
  explicit Argument(const std::vector<std::string>& texts);
  explicit Argument(std::int32_t value) : int32_(value) { variant_ = borrowScalar(&int32_, &UA_TYPES[UA_TYPES_INT32]); }
  explicit Argument(bool value) : boolean_(value) { variant_ = borrowScalar(&boolean_, &UA_TYPES[UA_TYPES_BOOLEAN]); }
  explicit Argument(std::uint64_t value) : uint64_(value) {
    variant_ = borrowScalar(&uint64_, &UA_TYPES[UA_TYPES_UINT64]);
  }
  Argument(const Argument&) = delete;
  Argument& operator=(const Argument&) = delete;

  const UA_Variant& variant() const { return variant_; }

 private:
  std::string text_;
  std::vector<std::string> texts_;
  std::vector<UA_String> strings_;
  UA_String string_{};
  UA_Int32 int32_ = 0;
  UA_Boolean boolean_ = false;
  UA_UInt64 uint64_ = 0;
  UA_Variant variant_{};
};

// Results: the output variant's type must be the expected one, and a scalar where one value is read.
std::int32_t readInt32(const char* path, const UA_Variant& value);
bool readBoolean(const char* path, const UA_Variant& value);
std::string readString(const char* path, const UA_Variant& value);
// A String array gives one string per element; a scalar String gives a list of that one string.
std::vector<std::string> readStringList(const char* path, const UA_Variant& value);

}  // namespace zan::qor::icd::opcua
