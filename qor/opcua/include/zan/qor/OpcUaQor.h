#pragma once

#include <zan/qor/Qor.h>
#include <zan/qor/util/OpcUaClient.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zan::qor {

// The OPC UA flavour: clients of OPC UA servers only (createServer refuses). Mapping plug-ins find their
// factories by type name (generated_opcua_<kind>_<type> in libqor-opcua-<library>.so). It owns one OPC UA
// client per endpoint and properties, shared by all that ask for it, and an io_context run by a small pool
// of I/O threads ("opc.ioThreads", default 2) for timers and posted work of the mappings.
class OpcUaQor : public Qor {
 public:
  explicit OpcUaQor(const Properties& properties);
  ~OpcUaQor() override;

  std::string flavour() const override { return "opcua"; }
  Properties getDefaultProperties() const override { return defaults_; }

  std::unique_ptr<rr::Server> createServer(const network::uri& uri, const rr::qos::QosList& qos,
                                           const Properties& properties) override;
  void* newClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties,
                  const char* libraryName, const char* typeName) override;
  void* newPublisher(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                     const char* libraryName, const char* typeName) override;
  void* newSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                      const char* libraryName, const char* typeName) override;
  void* newMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                         const char* libraryName, const char* typeName) override;

  // The client of the endpoint for these properties, made on first request and kept until close() or
  // destruction. Throws IllegalStateException after close().
  std::shared_ptr<util::OpcUaClient> getClient(const std::string& endpoint, const Properties& properties);

  // Drops the kept clients (they end when their last holder lets go) and stops the I/O threads.
  void close();

  boost::asio::io_context& getIoContext() { return *io_; }
  // The same I/O context as a shared handle, for work that may outlive this object (it then no longer runs).
  std::shared_ptr<boost::asio::io_context> sharedIoContext() { return io_; }

  // Test seam: clients are made by `factory` instead of util::OpcUaClient::create from now on.
  using ClientFactory =
      std::function<std::shared_ptr<util::OpcUaClient>(const std::string& endpoint, const Properties& properties)>;
  void setClientFactory(ClientFactory factory);

  std::shared_ptr<OpcUaQor> shared() { return std::static_pointer_cast<OpcUaQor>(shared_from_this()); }

 private:
  void* findAndCall(const char* kind, const char* libraryName, const char* typeName,
                    const std::function<void*(void*)>& call);

  Properties defaults_;
  // Shared with the I/O threads: the last holder may let go on one of them, which then still runs it.
  std::shared_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> ioThreads_;

  std::mutex mutex_;  // guards the members below
  bool closed_ = false;
  ClientFactory factory_;
  std::map<std::pair<std::string, Properties>, std::shared_ptr<util::OpcUaClient>> clients_;
};

}  // namespace zan::qor
