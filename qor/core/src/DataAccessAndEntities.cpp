// Data entities made by name through the flavour's mapping plug-in, and the anchor of the data-access
// interface.
#include <zan/qor/PubSubFactory.h>
#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/rr/da/DataAccess.h>

namespace zan::qor {

void* newDataEntity(const Qor& qor, const char* libraryName, const char* typeName) {
  auto factory = reinterpret_cast<plugin::DataEntityFactoryFunction<void>>(
      plugin::findFactory(qor.flavour(), libraryName, "DataEntity", typeName));
  return factory();
}

namespace rr::da {
DataAccessSync::~DataAccessSync() = default;
}  // namespace rr::da

}  // namespace zan::qor
