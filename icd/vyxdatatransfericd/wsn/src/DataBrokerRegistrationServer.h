#pragma once
// Server side of the data-transfer interface on the wsn flavour: the dispatch entity the flavour's server
// hands each request to, and the adapter that serves a synchronous implementation (the broker).

#include "DataBrokerRegistrationWire.h"

#include <zan/qor/rr/WsnServer.h>

#include <memory>
#include <string>

namespace zan::vyx::datatransfer::wsn {

/// Serves a synchronous implementation through the future-returning form: each result or exception
/// becomes a future that is already complete.
std::shared_ptr<AsyncDataBrokerRegistration> wrapSynchronous(std::shared_ptr<DataBrokerRegistration> service);

/// Checks and decodes each request, calls the service and replies: at once when the service's future is
/// complete (a synchronous service), else from the server's executor when it completes. A service that
/// throws, or whose future fails, is answered with completion code 7 and its text.
class DataBrokerRegistrationDispatch : public virtual zan::qor::rr::WsnRrEntity,
                                       public std::enable_shared_from_this<DataBrokerRegistrationDispatch> {
public:
    DataBrokerRegistrationDispatch(zan::qor::rr::WsnServer* server,
                                   std::shared_ptr<AsyncDataBrokerRegistration> service, std::string serviceName,
                                   const std::shared_ptr<zan::qor::WsnQor>* qor);
    ~DataBrokerRegistrationDispatch() override;

    std::string serviceName() override { return serviceName_; }
    std::string serviceDescription() override { return AsyncDataBrokerRegistration::serviceDescription(); }
    void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                        const zan::qor::wsn::rr::WsnHeader& header) override;

    /// Where one reply goes.
    struct ReplyTo {
        zmq::socket_t* socket;
        std::string s1, s2, s3;
    };
    void reply(const ReplyTo& to, std::uint32_t code, const char* message, std::unique_ptr<pb::Return> data);

private:
    void dispatch(const pb::Call& call, const ReplyTo& to);
    template <class R, class Fill>
    void answer(boost::future<R> result, const ReplyTo& to, Fill fill);

    zan::qor::rr::WsnServer* server_;  // not owned; it owns this entity
    std::shared_ptr<AsyncDataBrokerRegistration> service_;
    std::string serviceName_;
    const std::shared_ptr<zan::qor::WsnQor>* qor_;  // not owned; outlives the registration
};

}  // namespace zan::vyx::datatransfer::wsn
