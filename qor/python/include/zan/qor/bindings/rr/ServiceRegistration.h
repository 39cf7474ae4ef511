#pragma once
// `registerService` of an interface module: registers a Python implementation, wrapped in its native
// service class, with a middleware server.

#include <zan/qor/bindings/QosLists.h>  // before pybind11/stl.h
#include <zan/qor/bindings/PyHeld.h>

#include <zan/qor/Qor.h>
#include <zan/qor/rr/RrEntity.h>
#include <zan/qor/rr/Server.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace zan::qor::bindings::rr {

/// Adds `registerService(server, name, obj)` to `sub`: Impl wraps the Python object `obj` and implements
/// Interface. The server's service table is locked during registration, also by a thread that may be
/// dropping another service (and waiting for the interpreter lock to release its Python object), so the
/// registration runs without the lock.
template <class Impl, class Interface>
void bindRegisterService(pybind11::module_& sub) {
  sub.def(
      "registerService",
      [](zan::qor::rr::Server& server, const std::string& name, pybind11::object obj) {
        auto service = std::make_shared<Impl>(obj);
        withoutLock([&] {
          server.registerService(name, std::shared_ptr<zan::qor::rr::RrEntity>(service),
                                 zan::qor::qorLibraryName<Interface>(), zan::qor::qorTypeName<Interface>());
        });
      },
      "Internal registration of the service");
}

}  // namespace zan::qor::bindings::rr
