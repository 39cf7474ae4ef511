#pragma once

#include <boost/thread/future.hpp>

#include <memory>
#include <string>

namespace zan::qor {
class Qor;
}

namespace zan::qor::rr {

// What a service may ask of the request it is serving.
class ServerContextBase {
 public:
  virtual ~ServerContextBase();
  virtual std::shared_ptr<Qor> getQor() const = 0;
  // Names the client connection the request came from, the same for every request of that client; empty
  // where the flavour cannot tell.
  virtual std::string caller() const { return {}; }
};

template <class T>
class ServerContext : public ServerContextBase {
 public:
  // A promise through which the service answers later (asynchronous method invocation).
  virtual std::shared_ptr<boost::promise<T>> createAmi() = 0;
};

// The serving thread's current context. Installing a new one destroys the one installed before.
class ServerContextProvider {
 public:
  static void set(std::unique_ptr<ServerContextBase> context);
  static ServerContextBase* get();
};

}  // namespace zan::qor::rr
