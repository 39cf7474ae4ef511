#pragma once
// Python-facing base of every request/reply client class of the interface modules, and the delegate that
// owns a client entity for them.

#include <zan/qor/bindings/FutureDelegate.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/ListenerRegistration.h>

#include <functional>
#include <memory>

namespace zan::qor::bindings::rr {

class ClientRrEntityBaseDelegate {
public:
  virtual void close() = 0;
  virtual std::unique_ptr<FutureDelegate<void, void>> asyncConnect() = 0;
  virtual zan::qor::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) = 0;
  virtual std::shared_ptr<Qor> getQor() = 0;
  virtual ~ClientRrEntityBaseDelegate() = default;
};

/// Owns a client entity (Entity derives from zan::qor::rr::ClientRrEntity). Closing, connecting,
/// registering and destroying run without the interpreter lock: the entity waits there for its middleware
/// thread, which may be waiting for the lock to call a Python listener.
template <class Entity>
class ClientRrEntityDelegate : public virtual ClientRrEntityBaseDelegate {
public:
  explicit ClientRrEntityDelegate(std::unique_ptr<Entity> owned) : owned(std::move(owned)), entity(this->owned.get()) {}
  ~ClientRrEntityDelegate() override {
    withoutLock([this] { owned.reset(); });
  }

  void close() override {
    withoutLock([this] { entity->close(); });
  }
  std::unique_ptr<FutureDelegate<void, void>> asyncConnect() override {
    return withoutLock([this] { return std::make_unique<FutureDelegate<void, void>>(entity->asyncConnect()); });
  }
  zan::qor::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
    return withoutLock([&] { return entity->registerConnectionListener(std::move(listener)); });
  }
  std::shared_ptr<Qor> getQor() override { return entity->getQor(); }

protected:
  std::unique_ptr<Entity> owned;
  Entity* entity;
};

/// A new client entity for the URI made by the flavour that serves it, with `properties` laid over the
/// flavour's defaults; none when the mapping makes none. Lock released throughout.
template <class Entity>
std::unique_ptr<Entity> newClient(const network::uri& uri, const zan::qor::rr::qos::QosList& qos,
                                  const Qor::Properties& properties) {
  return withoutLock([&] {
    auto qor = JexFactory::getQor(uri);
    Qor::Properties merged = qor->getDefaultProperties();
    for (const auto& [key, value] : properties) {
      merged[key] = value;
    }
    return qor->template createClient<Entity>(uri, qos, merged, qorLibraryName<Entity>(), qorTypeName<Entity>());
  });
}

/// The Python connection listener as the middleware takes it: called and released under the lock.
inline std::function<void(bool)> pythonListener(const py::object& callable) {
  return vyx::python::PySlot<bool>(callable);
}

}  // namespace zan::qor::bindings::rr
