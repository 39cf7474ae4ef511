// The exported queued and most-recent-value subscriber factories of the three topic types.

#include "TopicDataClasses.h"

#include <zan/qor/ps/OpcUaMrvSubscriber.h>
#include <zan/qor/ps/OpcUaSubscriber.h>

namespace dt = zan::vyx::datatransfer;
namespace ua = generated::opcua::zan::vyx::datatransfer;
using zan::qor::OpcUaQor;
using zan::qor::Qor;
namespace qos = zan::qor::ps::qos;

// For one topic type, defines two functions with C linkage whose names are the type pasted onto
// fixed prefixes. One returns a new queued subscriber and the other a new most-recent-value
// subscriber, each built from the user type dt::Type paired with its OPC UA class ua::Type.
// Default visibility keeps both symbols exported even when the library hides its other symbols.
#define VYX_OPCUA_SUBSCRIBER_FACTORIES(Type)                                                                  \
  extern "C" __attribute__((visibility("default"))) zan::qor::ps::Subscriber<dt::Type>*                      \
      generated_opcua_Subscriber_zan_vyx_datatransfer_##Type(const zan::qor::Uri& uri, const qos::QosList& qos, \
                                                             const Qor::Properties& properties,              \
                                                             const std::shared_ptr<OpcUaQor>& qor) {         \
    return zan::qor::ps::createOpcUaSubscriber<dt::Type, ua::Type>(uri, qos, properties, qor);               \
  }                                                                                                           \
  extern "C" __attribute__((visibility("default"))) zan::qor::ps::MrvSubscriber<dt::Type>*                   \
      generated_opcua_MrvSubscriber_zan_vyx_datatransfer_##Type(                                              \
          const zan::qor::Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,               \
          const std::shared_ptr<OpcUaQor>& qor) {                                                             \
    return zan::qor::ps::createOpcUaMrvSubscriber<dt::Type, ua::Type>(uri, qos, properties, qor);            \
  }

// Expands to six exported functions, two per topic type; each listed type needs a matching ua::
// class declared in TopicDataClasses.h.
VYX_OPCUA_SUBSCRIBER_FACTORIES(NotificationSample)
VYX_OPCUA_SUBSCRIBER_FACTORIES(Sample)
VYX_OPCUA_SUBSCRIBER_FACTORIES(DataPacket)
