// Out-of-line anchors of the polymorphic middleware types, so that their type information lives in
// libqor alone.
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/RrEntity.h>
#include <zan/qor/rr/Server.h>
#include <zan/qor/rr/ServerContext.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/qor/types/Blob.h>

namespace zan::qor {

namespace rr {
RrEntity::~RrEntity() = default;
ClientRrEntity::~ClientRrEntity() = default;
Server::~Server() = default;
ServerContextBase::~ServerContextBase() = default;

namespace {
thread_local std::unique_ptr<ServerContextBase> currentContext;
}
void ServerContextProvider::set(std::unique_ptr<ServerContextBase> context) { currentContext = std::move(context); }
ServerContextBase* ServerContextProvider::get() { return currentContext.get(); }

namespace qos {
QoS::~QoS() = default;
const QosList QoS::DEFAULT{};
}  // namespace qos
}  // namespace rr

namespace ps {
Subscription::~Subscription() = default;
namespace qos {
QoS::~QoS() = default;
const QosList QoS::DEFAULT{};
}  // namespace qos
}  // namespace ps

namespace types {
Blob::~Blob() = default;
std::unique_ptr<Blob> Blob::clone() const { return std::make_unique<Blob>(*this); }
std::unique_ptr<Blob> Blob::cloneKey() const { return std::make_unique<Blob>(); }
}  // namespace types

}  // namespace zan::qor
