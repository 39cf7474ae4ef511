#pragma once
// How a mapping makes a new, default OPC UA data object of a type. A mapping library specialises it for the
// types it nests in others (makeImpl returns an owning handle of its data class, seen as T).

#include <memory>

namespace zan::qor::icd::opcua {

template <class T>
struct QorOpcUaTraits;  // static std::unique_ptr<T> makeImpl();

}  // namespace zan::qor::icd::opcua
