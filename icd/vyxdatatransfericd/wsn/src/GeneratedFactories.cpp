// What the middleware loads from this plug-in, by name: publishers, subscribers, most-recent-value subscribers
// and data entities of the
// three topic types; the synchronous and asynchronous clients of DataBrokerRegistration; the registration
// of a service implementing DataBrokerRegistration or AsyncDataBrokerRegistration on a wsn server.

#include "DataBrokerRegistrationClient.h"
#include "DataBrokerRegistrationServer.h"
#include "TopicCodecs.h"

#include <zan/qor/QorException.h>

#include <zan/qor/WsnQor.h>
#include <zan/qor/ps/wsn/WsnMrvSubscriber.h>
#include <zan/qor/ps/wsn/WsnPubSub.h>

namespace dt = zan::vyx::datatransfer;
namespace mapping = zan::vyx::datatransfer::wsn;
using zan::qor::Qor;
using zan::qor::WsnQor;
namespace qos = zan::qor::ps::qos;

// Defines four extern "C" factories for one topic type: a publisher, a subscriber, a
// most-recent-value subscriber and a bare data entity. Each name is built by pasting the type into
// a fixed pattern, so the middleware can find it by unmangled name. Each factory returns an object
// made with new, which the caller then owns. The expansion needs mapping::<Type>Codec and
// mapping::<Type>Impl to be declared.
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
    extern "C" zan::qor::ps::MrvSubscriber<dt::Type>* generated_wsn_MrvSubscriber_zan_vyx_datatransfer_##Type( \
        const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,                   \
        const std::shared_ptr<WsnQor>& qor) {                                                                  \
        return new zan::qor::ps::wsn::WsnMrvSubscriber<dt::Type, mapping::Type##Codec>(uri, qos, properties, qor); \
    }                                                                                                          \
    extern "C" dt::Type* generated_wsn_DataEntity_zan_vyx_datatransfer_##Type() {                              \
        return new mapping::Type##Impl();                                                                      \
    }

// Three expansions give twelve factories; a topic type left out here can't be loaded from this
// plug-in by name.
VYX_WSN_TOPIC_FACTORIES(NotificationSample)
VYX_WSN_TOPIC_FACTORIES(Sample)
VYX_WSN_TOPIC_FACTORIES(DataPacket)

namespace {

using zan::qor::QorException;
using zan::qor::rr::RrEntity;
using zan::qor::rr::WsnRrEntity;
using zan::qor::rr::WsnServer;

// Builds the dispatch entity and registers it with the server under name, upcast to WsnRrEntity.
void registerDispatch(WsnServer& server, std::shared_ptr<dt::AsyncDataBrokerRegistration> service,
                      const std::string& name, std::shared_ptr<WsnQor>& qor) {
    // make_shared is required because answer calls shared_from_this. &qor is the address of the
    // caller's shared_ptr and is stored as is, so that shared_ptr object must stay alive as long
    // as the entity.
    auto entity = std::make_shared<mapping::DataBrokerRegistrationDispatch>(&server, std::move(service), name, &qor);
    server.registerService(name, std::static_pointer_cast<WsnRrEntity>(entity));
}

}  // namespace

// Returns a new synchronous client; ownership of the raw pointer passes to the caller.
extern "C" dt::DataBrokerRegistrationSync* generated_wsn_Client_zan_vyx_datatransfer_DataBrokerRegistrationSync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const Qor::Properties& properties,
    const std::shared_ptr<WsnQor>& qor) {
    return new mapping::DataBrokerRegistrationSyncImpl(uri, qos, properties, qor);
}

// Returns a new asynchronous client, owned by the caller in the same way.
extern "C" dt::DataBrokerRegistrationAsync* generated_wsn_Client_zan_vyx_datatransfer_DataBrokerRegistrationAsync(
    const network::uri& uri, const zan::qor::rr::qos::QosList& qos, const Qor::Properties& properties,
    const std::shared_ptr<WsnQor>& qor) {
    return new mapping::DataBrokerRegistrationAsyncImpl(uri, qos, properties, qor);
}

extern "C" void generated_wsn_Server_registerService_zan_vyx_datatransfer_DataBrokerRegistration(
    WsnServer& server, std::shared_ptr<RrEntity> service, const std::string& name, const Qor::Properties&,
    std::shared_ptr<WsnQor>& qor) {
    // dynamic_pointer_cast checks that the supplied entity implements the blocking interface. A
    // null or differently typed service fails the cast and throws instead of being registered.
    auto typed = std::dynamic_pointer_cast<dt::DataBrokerRegistration>(service);
    if (!typed) {
        zan::qor::throw_exception(QorException(
            "Invalid service implementation. Should be: ::zan::vyx::datatransfer::DataBrokerRegistration"));
    }
    // Wrapped so that its results arrive as completed futures and each request is answered before
    // processRequest returns.
    registerDispatch(server, mapping::wrapSynchronous(std::move(typed)), name, qor);
}

extern "C" void generated_wsn_Server_registerService_zan_vyx_datatransfer_AsyncDataBrokerRegistration(
    WsnServer& server, std::shared_ptr<RrEntity> service, const std::string& name, const Qor::Properties&,
    std::shared_ptr<WsnQor>& qor) {
    // Same check for the future-returning interface; both registrations ignore the properties
    // argument.
    auto typed = std::dynamic_pointer_cast<dt::AsyncDataBrokerRegistration>(service);
    if (!typed) {
        zan::qor::throw_exception(QorException(
            "Invalid service implementation. Should be: ::zan::vyx::datatransfer::AsyncDataBrokerRegistration"));
    }
    // Registered without wrapping, so replies for futures that complete later are sent from the
    // server's executor.
    registerDispatch(server, std::move(typed), name, qor);
}
