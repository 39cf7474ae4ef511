#pragma once
// Creation of a data entity of a topic type by the type's library and type name, through the mapping
// plug-in of a flavour (publishers and subscribers of a type come from JexFactory).

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>

#include <memory>

namespace zan::qor {

/// A new data entity of a topic type, made by the mapping plug-in's DataEntity factory of the flavour of
/// `qor`; the caller owns it.
void* newDataEntity(const Qor& qor, const char* libraryName, const char* typeName);

template <class T>
std::shared_ptr<T> createDataEntity(const Qor& qor) {
  return std::shared_ptr<T>(static_cast<T*>(newDataEntity(qor, qorLibraryName<T>(), qorTypeName<T>())));
}

}  // namespace zan::qor
