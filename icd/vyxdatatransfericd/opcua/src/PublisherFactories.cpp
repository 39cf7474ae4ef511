// The exported publisher factories of the three topic types.

#include "TopicDataClasses.h"

#include <zan/qor/ps/OpcUaPublisher.h>

namespace dt = zan::vyx::datatransfer;
namespace ua = generated::opcua::zan::vyx::datatransfer;
using zan::qor::OpcUaQor;
using zan::qor::Qor;
namespace qos = zan::qor::ps::qos;

// For a given Type, defines an exported C-linkage function that pairs the interface dt::Type with
// its OPC UA data class ua::Type. For example, Sample yields
// generated_opcua_Publisher_zan_vyx_datatransfer_Sample.
#define VYX_OPCUA_PUBLISHER_FACTORY(Type)                                                                   \
  extern "C" __attribute__((visibility("default"))) zan::qor::ps::Publisher<dt::Type>*                    \
      generated_opcua_Publisher_zan_vyx_datatransfer_##Type(const zan::qor::Uri& uri, const qos::QosList& qos, \
                                                            const Qor::Properties& properties,             \
                                                            const std::shared_ptr<OpcUaQor>& qor) {        \
    return zan::qor::ps::createOpcUaPublisher<dt::Type, ua::Type>(uri, qos, properties, qor);              \
  }

// One line per topic type, so a new topic type needs its own line here.
VYX_OPCUA_PUBLISHER_FACTORY(NotificationSample)
VYX_OPCUA_PUBLISHER_FACTORY(Sample)
VYX_OPCUA_PUBLISHER_FACTORY(DataPacket)
