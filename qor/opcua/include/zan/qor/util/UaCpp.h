#pragma once
// Owning holder of one open62541 value: the value is cleared (UA_clear with its data type) and freed when
// the last handle goes. Copies share the value.

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include <memory>
#include <type_traits>

namespace zan::qor::util {

// The open62541 data type of a C type; specialised for the types the middleware holds.
template <class T>
const UA_DataType* uaDataType();

#define ZAN_QOR_UA_TYPE(T, INDEX) \
  template <>                     \
  inline const UA_DataType* uaDataType<T>() { return &UA_TYPES[INDEX]; }
ZAN_QOR_UA_TYPE(UA_NodeId, UA_TYPES_NODEID)
ZAN_QOR_UA_TYPE(UA_Variant, UA_TYPES_VARIANT)
ZAN_QOR_UA_TYPE(UA_DataValue, UA_TYPES_DATAVALUE)
ZAN_QOR_UA_TYPE(UA_ReadValueId, UA_TYPES_READVALUEID)
ZAN_QOR_UA_TYPE(UA_WriteValue, UA_TYPES_WRITEVALUE)
ZAN_QOR_UA_TYPE(UA_CallRequest, UA_TYPES_CALLREQUEST)
ZAN_QOR_UA_TYPE(UA_CallResponse, UA_TYPES_CALLRESPONSE)
ZAN_QOR_UA_TYPE(UA_ReadRequest, UA_TYPES_READREQUEST)
ZAN_QOR_UA_TYPE(UA_ReadResponse, UA_TYPES_READRESPONSE)
ZAN_QOR_UA_TYPE(UA_WriteRequest, UA_TYPES_WRITEREQUEST)
ZAN_QOR_UA_TYPE(UA_WriteResponse, UA_TYPES_WRITERESPONSE)
#undef ZAN_QOR_UA_TYPE

template <class T, class H = std::shared_ptr<T>>
class UaCpp {
  static_assert(std::is_same_v<H, std::shared_ptr<T>>, "UaCpp holds its value through a std::shared_ptr");

 public:
  // An initialised (empty) value.
  UaCpp() : handle_(fresh()) {}

  // Takes over the contents of `value`, which is left initialised (nothing is copied or freed twice).
  static UaCpp takeOver(T& value) {
    UaCpp holder;
    *holder.handle_ = value;
    UA_init(&value, uaDataType<T>());
    return holder;
  }
  // A deep copy of `value`; throws std::bad_alloc when open62541 cannot copy it.
  static UaCpp copyOf(const T& value) {
    UaCpp holder;
    if (UA_copy(&value, holder.handle_.get(), uaDataType<T>()) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    return holder;
  }

  T* get() const noexcept { return handle_.get(); }
  T* operator->() const noexcept { return handle_.get(); }
  T& operator*() const noexcept { return *handle_; }
  const H& handle() const noexcept { return handle_; }

 private:
  static H fresh() {
    T* value = new T;
    UA_init(value, uaDataType<T>());
    return H(value, [](T* p) {
      UA_clear(p, uaDataType<T>());
      delete p;
    });
  }
  H handle_;
};

}  // namespace zan::qor::util
