#pragma once
// Data access: reading and writing the current value of one data entity through a request/reply client,
// and making entities of the topic types the client serves. The entity is handed over with its native type
// and its middleware names (QorTypeTraits), so that one client serves every type of its interface library.

#include <zan/qor/QorTypeTraits.h>

#include <memory>
#include <string>
#include <typeinfo>

namespace zan::qor::rr::da {

/// What a read reports about the value it delivered.
struct SampleInfo {
  /// Seconds since the Unix epoch at the source; 0 when unknown.
  double sourceTimestamp = 0.0;
  /// False when the read found no value (the entity is then unchanged).
  bool validData = false;
};

/// One entity as the client sees it: its address, its native type and its middleware names.
struct EntityRef {
  void* object;
  const std::type_info* type;
  std::string libraryName;
  std::string typeName;
};

class DataAccessSync {
public:
  virtual ~DataAccessSync();

  /// Fills `entity` with the current value and `info` with what is known of it.
  virtual void readEntity(const EntityRef& entity, SampleInfo& info) = 0;
  /// Writes the value of `entity`.
  virtual void writeEntity(const EntityRef& entity) = 0;
  /// A new entity of the named type; its `object` is kept alive by the returned handle.
  virtual std::shared_ptr<void> newDataEntity(const std::type_info& type, const std::string& libraryName,
                                              const std::string& typeName) = 0;

  template <class T>
  void read(T& entity, SampleInfo& info) {
    readEntity(refOf(entity), info);
  }
  template <class T>
  void write(const T& entity) {
    writeEntity(refOf(const_cast<T&>(entity)));
  }
  template <class T>
  std::shared_ptr<T> createDataEntity() {
    return std::static_pointer_cast<T>(newDataEntity(typeid(T), qorLibraryName<T>(), qorTypeName<T>()));
  }

private:
  template <class T>
  static EntityRef refOf(T& entity) {
    return EntityRef{&entity, &typeid(T), qorLibraryName<T>(), qorTypeName<T>()};
  }
};

}  // namespace zan::qor::rr::da
