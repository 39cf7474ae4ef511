// What the middleware loads from this plug-in, by name: publishers, subscribers and data entities of the
// three topic types, and (below) the request/reply clients and service registration.

#include "TopicCodecs.h"

#include <zan/qor/QorException.h>

#include <zan/qor/WsnQor.h>
#include <zan/qor/ps/wsn/WsnPubSub.h>

namespace dt = zan::vyx::datatransfer;
namespace mapping = zan::vyx::datatransfer::wsn;
using zan::qor::Qor;
using zan::qor::WsnQor;
namespace qos = zan::qor::ps::qos;

#define VYX_WSN_TOPIC_FACTORIES(Type)                                                                          \
    extern "C" zan::qor::ps::Publisher<dt::Type>* generated_wsn_Publisher_zan_vyx_datatransfer_##Type(        \
        const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,                   \
        const std::shared_ptr<WsnQor>& qor) {                                                                  \
        return new zan::qor::ps::wsn::WsnPublisher<dt::Type, mapping::Type##Codec>(uri, qos, properties, qor); \
    }                                                                                                          \
    extern "C" zan::qor::ps::Subscriber<dt::Type>* generated_wsn_Subscriber_zan_vyx_datatransfer_##Type(      \
        const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,                   \
        const std::shared_ptr<WsnQor>& qor) {                                                                  \
        return new zan::qor::ps::wsn::WsnSubscriber<dt::Type, mapping::Type##Codec>(uri, qos, properties, qor); \
    }                                                                                                          \
    extern "C" dt::Type* generated_wsn_DataEntity_zan_vyx_datatransfer_##Type() {                              \
        return new mapping::Type##Impl();                                                                      \
    }

VYX_WSN_TOPIC_FACTORIES(NotificationSample)
VYX_WSN_TOPIC_FACTORIES(Sample)
VYX_WSN_TOPIC_FACTORIES(DataPacket)
