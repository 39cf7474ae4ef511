// ModVyxdatatransfericd: the data-transfer interface for Python (topic types, broker clients and services).
#include "Topics.h"

namespace py = pybind11;
namespace dt = zan::vyx::datatransfer;

PYBIND11_MODULE(ModVyxdatatransfericd, m) {
  // Imported before anything is bound, so the types that module registers are known when the
  // classes below use them.
  py::module_::import("pyqorcpp");
  vyx::python::CloseToLibraryThreadsAtExit();
  auto zan = m.def_submodule("Zan", "Submodule");
  auto vyxm = zan.def_submodule("Vyx", "Submodule");
  auto datatransfer = vyxm.def_submodule("Datatransfer", "Submodule");
  // export_values also puts NEW_DATA, PUB_REG, PUB_UNREG and SHM_DEL directly on Datatransfer,
  // next to the enum.
  py::enum_<dt::NotificationType>(datatransfer, "NotificationType")
      .value("NEW_DATA", dt::NEW_DATA)
      .value("PUB_REG", dt::PUB_REG)
      .value("PUB_UNREG", dt::PUB_UNREG)
      .value("SHM_DEL", dt::SHM_DEL)
      .export_values();
  // The topic families bind straight into Datatransfer; only the broker interface gets a submodule
  // of its own.
  dt::python::bind_Vyxdatatransfericd_0001(datatransfer);
  dt::python::bind_Vyxdatatransfericd_0002(datatransfer);
  dt::python::bind_Vyxdatatransfericd_0003(datatransfer);
  dt::python::bind_Vyxdatatransfericd_0004(
      datatransfer.def_submodule("DataBrokerRegistration", "Submodule for DataBrokerRegistration"));
}
