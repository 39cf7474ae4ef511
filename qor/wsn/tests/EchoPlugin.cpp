/*
 * A test mapping plug-in that exports, with C linkage and default visibility, one function to
 * register a qortest::Echo service on a WsnServer and one to build a qortest::EchoClient. On the
 * server side, EchoEntity reads the request text and replies through the server with the service's
 * echo result. On the client side, EchoClientImpl only keeps the URI, properties and qor it was
 * given, so a test can check what the factory passed in.
 */
#include "EchoInterface.h"

#include <zan/qor/QorException.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/qor/util/WsnUtil.h>

using namespace zan::qor;

namespace {

class EchoEntity : public rr::WsnRrEntity {
 public:
  // Only a reference to the server is kept, so the server has to outlive the entity.
  EchoEntity(rr::WsnServer& server, std::shared_ptr<qortest::Echo> service) : server_(server), service_(std::move(service)) {}
  std::string serviceName() override { return "echo"; }
  std::string serviceDescription() override { return ""; }
  void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                      const wsn::rr::WsnHeader&) override {
    // Reads the next frame without blocking; a request with no body frame echoes an empty string.
    auto text = util::readFrame(socket).to_string();
    // The three routing strings come back unchanged, together with the service's answer.
    server_.sendReply(socket, s1, s2, s3, service_->echo(text));
  }

 private:
  rr::WsnServer& server_;
  std::shared_ptr<qortest::Echo> service_;
};

class EchoClientImpl : public qortest::EchoClient {
 public:
  EchoClientImpl(std::string uri, Qor::Properties properties, std::shared_ptr<WsnQor> qor)
      : uri_(std::move(uri)), properties_(std::move(properties)), qor_(std::move(qor)) {}
  std::shared_ptr<Qor> getQor() const override { return qor_; }
  // Connection handling does nothing here: asyncConnect gives an already-ready future, and the
  // listener is never called.
  void close() override {}
  boost::future<void> asyncConnect() override { return boost::make_ready_future(); }
  rr::ListenerRegistration registerConnectionListener(std::function<void(bool)>) override { return {}; }
  std::string uri() const override { return uri_; }
  Qor::Properties properties() const override { return properties_; }

 private:
  std::string uri_;
  Qor::Properties properties_;
  std::shared_ptr<WsnQor> qor_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void generated_wsn_Server_registerService_qortest_Echo(
    rr::WsnServer& server, std::shared_ptr<rr::RrEntity> service, const std::string& name, const Qor::Properties&,
    std::shared_ptr<WsnQor>&) {
  // Any RrEntity that is not an Echo, such as NotEcho in the plug-in test, casts to null and is
  // refused with a QorException.
  auto echo = std::dynamic_pointer_cast<qortest::Echo>(service);
  if (!echo) throw QorException("not an Echo service");
  server.registerService(name, std::make_shared<EchoEntity>(server, echo));
}

extern "C" __attribute__((visibility("default"))) qortest::EchoClient* generated_wsn_Client_qortest_EchoClient(
    const network::uri& uri, const rr::qos::QosList&, const Qor::Properties& properties,
    const std::shared_ptr<WsnQor>& qor) {
  // Nothing here keeps the new object, so the caller has to own and delete it. The QoS list is
  // ignored.
  return new EchoClientImpl(uri.string(), properties, qor);
}
