// The data-access types for Python: SampleInfo, and DataAccessSync, which Python classes may implement
// (a data-access client's ref() returns one).
#include <zan/qor/bindings/QosLists.h>  // before pybind11/stl.h

#include <zan/qor/bindings/PyHeld.h>

#include <zan/qor/rr/da/DataAccess.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;
namespace da = zan::qor::rr::da;
namespace b = zan::qor::bindings;

namespace {

/// The Python object of an entity of a registered native type (no copy; valid during the call).
py::object entityObject(const da::EntityRef& entity) {
  const auto* info = py::detail::get_type_info(*entity.type);
  if (info == nullptr) {
    throw std::runtime_error("DataAccessSync: no Python type for " + entity.typeName);
  }
  return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
      entity.object, py::return_value_policy::reference, py::handle(), info, nullptr, nullptr));
}

py::function overrideOf(const da::DataAccessSync* self, const char* name) {
  py::function method = py::get_override(self, name);
  if (!method) {
    throw std::runtime_error(std::string("DataAccessSync.") + name + " is not implemented");
  }
  return method;
}

/// A DataAccessSync implemented in Python: read(entity, info), write(entity),
/// createDataEntity(libraryName, typeName).
class PyDataAccessSync : public da::DataAccessSync {
public:
  void readEntity(const da::EntityRef& entity, da::SampleInfo& info) override {
    py::gil_scoped_acquire lock;
    overrideOf(this, "read")(entityObject(entity), py::cast(&info, py::return_value_policy::reference));
  }
  void writeEntity(const da::EntityRef& entity) override {
    py::gil_scoped_acquire lock;
    overrideOf(this, "write")(entityObject(entity));
  }
  std::shared_ptr<void> newDataEntity(const std::type_info& type, const std::string& libraryName,
                                      const std::string& typeName) override {
    py::gil_scoped_acquire lock;
    py::object made = overrideOf(this, "createDataEntity")(libraryName, typeName);
    py::detail::type_caster_generic caster(type);
    if (!caster.load(made, false)) {
      throw py::cast_error("DataAccessSync.createDataEntity returned no " + typeName);
    }
    // The Python object owns the entity: the handle keeps that object.
    return std::shared_ptr<void>(caster.value, [held = b::PyHeld(made)](void*) {});
  }
};

}  // namespace

void registerDataAccess(py::module_& m) {
  py::class_<da::SampleInfo>(m, "SampleInfo", "What a data-access read reports about its value")
      .def(py::init<>())
      .def_readwrite("sourceTimestamp", &da::SampleInfo::sourceTimestamp)
      .def_readwrite("validData", &da::SampleInfo::validData);
  py::class_<da::DataAccessSync, PyDataAccessSync, std::shared_ptr<da::DataAccessSync>>(
      m, "DataAccessSync", "Data-access client; Python subclasses implement read, write and createDataEntity")
      .def(py::init<>());
}
