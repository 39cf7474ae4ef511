#pragma once
// `staticGetClient` and the client class of an interface module: what every request/reply client class
// offers, whatever operations its interface adds.

#include <zan/qor/bindings/QosLists.h>  // before pybind11/stl.h
#include <zan/qor/bindings/rr/ClientRrEntityBaseDelegate.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>

#include <pybind11/pybind11.h>

#include <memory>

namespace zan::qor::bindings::rr {

/// Adds `staticGetClient(factory, uri, qos, properties)` to `sub` (a new Delegate owning an Entity, or
/// None when the mapping makes none) and the class `name` there with the common client methods; the
/// description is Interface's. Returns the class, for the interface's own operations.
template <class Delegate, class Entity, class Interface>
pybind11::class_<Delegate, ClientRrEntityBaseDelegate> bindClient(pybind11::module_& sub, const char* name) {
  sub.def(
      "staticGetClient",
      [](zan::qor::JexFactory&, const network::uri& uri, const zan::qor::rr::qos::QosList& qos,
         const zan::qor::Qor::Properties& properties) -> std::unique_ptr<Delegate> {
        auto entity = newClient<Entity>(uri, qos, properties);
        if (!entity) {
          return nullptr;
        }
        return std::make_unique<Delegate>(std::move(entity));
      },
      "Return new instance of Client Rr Entity delegate");
  pybind11::class_<Delegate, ClientRrEntityBaseDelegate> cls(sub, name);
  cls.def("asyncConnect", &Delegate::asyncConnect, "Explicit connect request")
      .def("close", &Delegate::close, "Close this instance and release all resources")
      .def(
          "registerConnectionListener",
          [](Delegate& self, pybind11::function listener) {
            return self.registerConnectionListener(pythonListener(listener));
          },
          "Register connection listener")
      .def("getQor", &Delegate::getQor, "Return reference to the Qor owning this entity")
      .def(
          "serviceDescription", [](Delegate&) { return Interface::serviceDescription(); },
          "Return description of this service in XML format");
  return cls;
}

}  // namespace zan::qor::bindings::rr
