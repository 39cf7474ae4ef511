#pragma once

#include <zan/qor/QorTypeTraits.h>
#include <zan/qor/rr/RrEntity.h>

#include <memory>
#include <string>

namespace zan::qor {
class Qor;
}

namespace zan::qor::rr {

// Request/reply server bound to one URI; a service registered under `name` is served at the server URI's
// path + "/" + name. Service operations run on a pool of worker threads, possibly at the same time.
class Server {
 public:
  virtual ~Server();

  // libraryName and typeName select the mapping plug-in and its registration function
  // ("generated_" + flavour + "_Server_registerService_" + typeName).
  virtual void registerService(const std::string& name, std::shared_ptr<RrEntity> service, const char* libraryName,
                               const char* typeName) = 0;

  // Registers with the type names of T (the interface the service implements).
  template <class T>
  void registerService(const std::string& name, const std::shared_ptr<T>& service) {
    registerService(name, std::shared_ptr<RrEntity>(service), qorLibraryName<T>(), qorTypeName<T>());
  }

  // Stops serving `name`; returns once no operation of that service runs any more (except when called
  // from inside one of them). Unknown names are ignored.
  virtual void unregisterService(const std::string& name) = 0;

  // Serves until stop(); blocks the caller.
  virtual void run() = 0;
  // Makes run() return. Callable from any thread, also before run().
  virtual void stop() = 0;

  virtual std::shared_ptr<Qor> getQor() const = 0;
};

}  // namespace zan::qor::rr
