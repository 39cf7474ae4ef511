/*
 * Provides the OPC UA middleware flavour: one shared io_context served by a pool of threads, a
 * cache of OPC UA clients keyed by endpoint and properties, and plugin lookup that builds clients,
 * publishers and subscribers and hands each this object. getClient gives out one shared client per
 * key until close() marks the object closed, empties the cache and stops the io_context. The
 * destructor calls close() and then joins the threads. The exported C function creates an
 * instance.
 */
#include <zan/qor/OpcUaQor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>

namespace zan::qor {

namespace {
// Work posted by the mappings catches its own failures; should anything still escape a handler, the
// thread logs it and goes on instead of ending the process.
void runIo(boost::asio::io_context& io) {
  // run() returns normally only once stopped or out of work, and the work guard keeps work in
  // place until close(), so a return means shutdown. After an exception the loop calls run() again
  // to keep serving.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("jex.qor.opcua.internal"), "I/O handler failed: " << e.what());
    } catch (...) {
      LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("jex.qor.opcua.internal"), "I/O handler failed");
    }
  }
}
}  // namespace

OpcUaQor::OpcUaQor(const Properties& properties)
    : defaults_(properties),
      io_(std::make_shared<boost::asio::io_context>()),
      work_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_->get_executor())) {
  // Reads "opc.ioThreads" (default 2) and clamps it to 1..16, so "0" gives 1 thread and "40" gives
  // 16. A non-numeric value makes getQorProperty throw, and construction fails.
  int threads = std::clamp(util::getQorProperty<int>(defaults_, "opc.ioThreads", 2), 1, 16);
  // Each thread holds its own copy of the shared_ptr, so the io_context outlives this object while
  // a detached thread still runs it.
  for (int i = 0; i < threads; ++i) ioThreads_.emplace_back([io = io_] { runIo(*io); });
}

OpcUaQor::~OpcUaQor() {
  close();
  for (auto& thread : ioThreads_) {
    // When the last owner is released on an I/O thread, that thread cannot join itself. It is
    // detached instead and keeps the io_context alive through its captured pointer.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

void OpcUaQor::close() {
  // Clients are moved out under the lock and destroyed when `dropped` leaves scope, after stop(),
  // so their teardown never runs while mutex_ is held. A second close() swaps in an empty map.
  std::map<std::pair<std::string, Properties>, std::shared_ptr<util::OpcUaClient>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(clients_);
  }
  // Dropping the guard alone would let the threads finish the queued work first; stop() makes
  // run() return at once.
  work_.reset();
  io_->stop();
}

std::unique_ptr<rr::Server> OpcUaQor::createServer(const network::uri& uri, const rr::qos::QosList&,
                                                   const Properties&) {
  throw QorException("the opcua middleware flavour makes no servers. Uri:" + uri.string());
}

void* OpcUaQor::findAndCall(const char* kind, const char* libraryName, const char* typeName,
                            const std::function<void*(void*)>& call) {
  return call(plugin::findFactory("opcua", libraryName, kind, typeName));
}

void* OpcUaQor::newClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties,
                          const char* libraryName, const char* typeName) {
  // The found symbol is cast to the factory signature of the kind and called with the URI, QoS,
  // properties and shared(). The product comes back untyped for the caller to cast.
  return findAndCall("Client", libraryName, typeName, [&](void* symbol) {
    return reinterpret_cast<plugin::ClientFactory<void, OpcUaQor>>(symbol)(uri, qos, properties, shared());
  });
}

void* OpcUaQor::newPublisher(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                             const char* libraryName, const char* typeName) {
  return findAndCall("Publisher", libraryName, typeName, [&](void* symbol) -> void* {
    return reinterpret_cast<plugin::PublisherFactory<void, OpcUaQor>>(symbol)(uri, qos, properties, shared());
  });
}

void* OpcUaQor::newSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                              const char* libraryName, const char* typeName) {
  return findAndCall("Subscriber", libraryName, typeName, [&](void* symbol) -> void* {
    return reinterpret_cast<plugin::SubscriberFactory<void, OpcUaQor>>(symbol)(uri, qos, properties, shared());
  });
}

void* OpcUaQor::newMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                                 const char* libraryName, const char* typeName) {
  return findAndCall("MrvSubscriber", libraryName, typeName, [&](void* symbol) -> void* {
    return reinterpret_cast<plugin::MrvSubscriberFactory<void, OpcUaQor>>(symbol)(uri, qos, properties, shared());
  });
}

std::shared_ptr<util::OpcUaClient> OpcUaQor::getClient(const std::string& endpoint, const Properties& properties) {
  std::lock_guard lock(mutex_);
  if (closed_) throw IllegalStateException("the OPC UA middleware object is closed. Endpoint:" + endpoint);
  // operator[] inserts an empty slot the first time a key is seen, and the slot is filled under
  // the lock, so concurrent callers with the same endpoint and properties share one client. If
  // creation throws, the slot stays empty and the next call tries again.
  auto& client = clients_[{endpoint, properties}];
  // A factory set through setClientFactory takes precedence over OpcUaClient::create. It only
  // affects clients not yet cached.
  if (!client) client = factory_ ? factory_(endpoint, properties) : util::OpcUaClient::create(endpoint, properties);
  return client;
}

void OpcUaQor::setClientFactory(ClientFactory factory) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
}

}  // namespace zan::qor

// C linkage and default visibility let the function be found by its unmangled name. The caller
// owns the object it returns.
extern "C" __attribute__((visibility("default"))) zan::qor::Qor* zan_qor_create_flavour_opcua(
    const zan::qor::Qor::Properties& properties) {
  return new zan::qor::OpcUaQor(properties);
}
