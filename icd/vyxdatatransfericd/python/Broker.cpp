// The broker interface for Python: the list-result future, the synchronous and asynchronous clients and
// the Python-implemented services.
// The binding headers first: they name ::vyx unqualified, which zan::vyx would hide.
#include <zan/qor/bindings/Exceptions.h>
#include <zan/qor/bindings/FutureDelegate.h>
#include <zan/qor/bindings/rr/ClientBinding.h>
#include <zan/qor/bindings/rr/ClientRrEntityBaseDelegate.h>
#include <zan/qor/bindings/rr/ServiceRegistration.h>

#include "Topics.h"

#include <zan/qor/rr/Server.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace zan::vyx::datatransfer {

namespace py = pybind11;
namespace b = zan::qor::bindings;
using Strings = std::vector<std::string>;
using S = const std::string&;

// The 25 operations in interface order: result, name, parameters, arguments.
#define VYX_DT_OPERATIONS(X)                                                                                     \
  X(void, UpdateHeartbeat, (S a0), (a0))                                                                         \
  X(std::int32_t, RegisterPublisher,                                                                             \
    (S a0, std::int32_t a1, std::int32_t a2, std::int32_t a3, std::int32_t a4, bool a5, S a6),                   \
    (a0, a1, a2, a3, a4, a5, a6))                                                                                \
  X(std::int32_t, UnregisterPublisher, (S a0), (a0))                                                             \
  X(void, PublishData, (S a0), (a0))                                                                             \
  X(std::int32_t, RegisterSubscriber, (S a0, S a1, S a2, std::int32_t a3, std::int32_t a4), (a0, a1, a2, a3, a4)) \
  X(std::int32_t, RegisterRemoteSubscriber, (S a0, S a1, S a2, std::int32_t a3, std::int32_t a4),                \
    (a0, a1, a2, a3, a4))                                                                                        \
  X(std::int32_t, UnregisterSubscriber, (S a0, S a1), (a0, a1))                                                  \
  X(std::int32_t, get_max_data_sample_size, (S a0), (a0))                                                        \
  X(std::int32_t, get_number_of_samples, (S a0), (a0))                                                           \
  X(std::string, get_publishing_uri, (S a0), (a0))                                                               \
  X(std::int32_t, get_notification_port, (S a0), (a0))                                                           \
  X(Strings, get_statistics, (S a0), (a0))                                                                       \
  X(std::int32_t, get_heartbeat_interval, (), ())                                                                \
  X(std::int32_t, get_heartbeat_timeout, (), ())                                                                 \
  X(bool, get_compute_checksum, (S a0), (a0))                                                                    \
  X(std::string, get_shm_id, (S a0), (a0))                                                                       \
  X(std::string, get_shm_full_path, (S a0), (a0))                                                                \
  X(std::string, get_broker_uri, (), ())                                                                         \
  X(bool, CheckPubRegistrationPermitted, (S a0), (a0))                                                           \
  X(bool, CheckPublisherExists, (S a0), (a0))                                                                    \
  X(bool, CheckRemotePublisherExists, (S a0, S a1), (a0, a1))                                                    \
  X(void, UpdateStatistics, (S a0, std::int32_t a1, std::uint64_t a2), (a0, a1, a2))                             \
  X(std::int32_t, GetMaxPossibleBufferSize, (std::int32_t a0), (a0))                                             \
  X(Strings, GetRegisteredStreams, (), ())                                                                       \
  X(Strings, GetConnectedBrokers, (), ())

/// The Python class of each middleware future: the list one is this module's own.
template <class R>
using FutureOf = b::FutureDelegate<R, std::conditional_t<std::is_same_v<R, Strings>, DataBrokerRegistration, R>>;

class DataBrokerRegistrationSyncDelegate : public b::rr::ClientRrEntityDelegate<DataBrokerRegistrationSync> {
public:
  using ClientRrEntityDelegate::ClientRrEntityDelegate;
#define VYX_DT_SYNC(R, Name, Params, Args) \
  R Name Params {                          \
    return b::interruptibly([&]() -> R { return entity->Name Args; }); \
  }
  VYX_DT_OPERATIONS(VYX_DT_SYNC)
#undef VYX_DT_SYNC
};

class DataBrokerRegistrationAsyncDelegate : public b::rr::ClientRrEntityDelegate<DataBrokerRegistrationAsync> {
public:
  using ClientRrEntityDelegate::ClientRrEntityDelegate;
// The call waits only while its request is sent, which a server that reads nothing holds up to the request's
// time-out: Ctrl-C ends it there too.
#define VYX_DT_ASYNC(R, Name, Params, Args)                                                    \
  std::unique_ptr<FutureOf<R>> Name Params {                                                     \
    return b::interruptibly([&] { return std::make_unique<FutureOf<R>>(entity->Name Args); }); \
  }
  VYX_DT_OPERATIONS(VYX_DT_ASYNC)
#undef VYX_DT_ASYNC
};

namespace {

/// Calls the implementation's method `name` under the interpreter lock; Python errors leave as the native
/// exceptions they stand for (type and message only: the traceback stays in the local log).
template <class Use, class... A>
auto callPython(const b::PyHeld& obj, const char* name, Use use, const A&... arguments) {
  ::vyx::python::detail::Entry entry;
  if (!entry) {
    throw std::runtime_error("Python service unavailable: the interpreter is leaving");
  }
  py::gil_scoped_acquire lock;
  try {
    py::object result = obj.get().attr(name)(arguments...);
    return use(result);
  } catch (py::error_already_set& error) {
    b::rethrowAsNative(error, name);
  }
}

template <class R>
R fromPython(py::object& result) {
  if constexpr (!std::is_void_v<R>) {
    return result.cast<R>();
  }
}

}  // namespace

// Service objects hold their Python object through PyHeld: the server drops them on its own threads.
class DataBrokerRegistrationImpl : public virtual DataBrokerRegistration {
public:
  explicit DataBrokerRegistrationImpl(const py::object& obj) : obj(obj) {}
#define VYX_DT_SERVE(R, Name, Params, Args) \
  R Name Params override { return callPython(obj, #Name, fromPython<R> VYX_DT_COMMA_ARGS Args); }
#define VYX_DT_COMMA_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
  VYX_DT_OPERATIONS(VYX_DT_SERVE)
#undef VYX_DT_SERVE

private:
  b::PyHeld obj;
};

class AsyncDataBrokerRegistrationImpl : public virtual AsyncDataBrokerRegistration {
public:
  explicit AsyncDataBrokerRegistrationImpl(const py::object& obj) : obj(obj) {}
#define VYX_DT_SERVE_ASYNC(R, Name, Params, Args)                                                          \
  boost::future<R> Name Params override {                                                                \
    return callPython(obj, #Name, [](py::object& result) { return b::pyFutToQor<R>(result); }               \
                          VYX_DT_COMMA_ARGS Args);                                                         \
  }
  VYX_DT_OPERATIONS(VYX_DT_SERVE_ASYNC)
#undef VYX_DT_SERVE_ASYNC

private:
  b::PyHeld obj;
};

namespace python {

namespace {

using ListFuture = FutureOf<Strings>;

/// An asyncio future of the list result. The reply completes a concurrent.futures.Future on the thread
/// that delivers it, and asyncio carries that over to its loop by itself, so nothing has to drive an
/// executor. A failure arrives as the translated exception with its message.
py::object createFuture(ListFuture& self, py::object loop) {
  boost::shared_future<Strings> future = self.future();
  if (!future.valid()) {
    boost::throw_exception(boost::future_uninitialized());
  }
  py::object concurrent = py::module_::import("concurrent.futures").attr("Future")();
  py::object wrapped = py::module_::import("asyncio.futures").attr("wrap_future")(concurrent, py::arg("loop") = loop);
  b::PyHeld held(concurrent);
  (void)future.then(boost::launch::sync, [held](boost::shared_future<Strings> done) mutable {
    // The future destroys a finished continuation while it holds its own mutex; the Python object must be
    // released here, where waiting for the interpreter lock cannot block a thread reading that future.
    const b::PyHeld kept = std::move(held);
    ::vyx::python::detail::Entry entry;
    if (!entry) {
      return;
    }
    py::gil_scoped_acquire lock;
    const py::object& target = kept.get();
    try {
      if (target.attr("done")().cast<bool>()) {
        return;  // cancelled before the reply: the reply is dropped
      }
      // Calling through a bound function runs the module's exception translators on a failure.
      py::cpp_function outcome([done] { return done.get(); });
      try {
        target.attr("set_result")(outcome());
      } catch (py::error_already_set& error) {
        target.attr("set_exception")(error.value());
      }
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("FutureList_String.create_future");
    }
  });
  return wrapped;
}

/// The client class of one flavour: the common methods, the operations and the shapes of the list results.
template <class Delegate, class Entity, class Interface>
void bindClientFlavour(py::module_& sub, const char* name) {
  auto cls = b::rr::bindClient<Delegate, Entity, Interface>(sub, name);
  auto shape = [] { return py::make_tuple(1); };
#define VYX_DT_BIND(R, Name, Params, Args) cls.def(#Name, &Delegate::Name, #Name);
  VYX_DT_OPERATIONS(VYX_DT_BIND)
#undef VYX_DT_BIND
  cls.def_static("getGet_statisticsRetvalShape", shape, "Return return value dimensions")
      .def_static("getGetRegisteredStreamsRetvalShape", shape, "Return return value dimensions")
      .def_static("getGetConnectedBrokersRetvalShape", shape, "Return return value dimensions");
}

}  // namespace

void bind_Vyxdatatransfericd_0004(py::module_ module) {
  py::class_<ListFuture, b::FutureBaseDelegate>(module, "FutureList_String")
      .def("get", &ListFuture::get, "Return result")
      .def("result", &ListFuture::get, "Return result")
      .def("create_future", &createFuture, py::arg("loop") = py::none());
  auto sync = module.def_submodule("DataBrokerRegistrationSync", "Submodule for databrokerregistrationSync");
  bindClientFlavour<DataBrokerRegistrationSyncDelegate, DataBrokerRegistrationSync, DataBrokerRegistration>(
      sync, "DataBrokerRegistrationSync");
  auto async = module.def_submodule("DataBrokerRegistrationAsync", "Submodule for databrokerregistrationAsync");
  bindClientFlavour<DataBrokerRegistrationAsyncDelegate, DataBrokerRegistrationAsync, AsyncDataBrokerRegistration>(
      async, "DataBrokerRegistrationAsync");
  auto syncService = module.def_submodule("DataBrokerRegistrationSyncService",
                                          "Sync service implementation for databrokerregistrationSync");
  b::rr::bindRegisterService<DataBrokerRegistrationImpl, DataBrokerRegistration>(syncService);
  auto asyncService = module.def_submodule("DataBrokerRegistrationAsyncService",
                                           "Async service implementation for databrokerregistrationSync");
  b::rr::bindRegisterService<AsyncDataBrokerRegistrationImpl, AsyncDataBrokerRegistration>(asyncService);
}

}  // namespace python

}  // namespace zan::vyx::datatransfer
