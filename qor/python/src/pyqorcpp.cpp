// pyqorcpp: the middleware's types for Python, registered once for every interface module.
#include <zan/qor/bindings/QosLists.h>  // before pybind11/stl.h

#include <zan/qor/bindings/Exceptions.h>
#include <zan/qor/bindings/FutureDelegate.h>
#include <zan/qor/bindings/LoopExecutor.h>
#include <zan/qor/bindings/PyHeld.h>
#include <zan/qor/bindings/Timeout.h>
#include <zan/qor/bindings/rr/ClientRrEntityBaseDelegate.h>

#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/Uri.h>
#include <zan/qor/ps/DataEvent.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/rr/ListenerRegistration.h>
#include <zan/qor/rr/Server.h>
#include <zan/qor/types/Blob.h>

#include <vyx/MiddlewareLogging.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
namespace qor = zan::qor;
namespace b = zan::qor::bindings;

// Adds SampleInfo and DataAccessSync to the module; called near the end of initialisation.
void registerDataAccess(py::module_& m);  // DataAccessBindings.cpp

namespace {

/// The message a Python exception's args stand for, as str(exc) renders it.
std::string messageOf(const py::list& args) {
  // No args renders as an empty message, as str() of an exception raised without arguments does.
  if (args.empty()) {
    return "";
  }
  // A single argument renders alone: args ["boom"] gives "boom", not "('boom',)".
  if (args.size() == 1) {
    return py::str(args[0]);
  }
  // Several arguments render as their tuple: args ["a", 1] gives "('a', 1)".
  return py::str(py::tuple(args));
}

// Registers the Python class of E under base, so pybind11 raises that class for a thrown E. It
// also attaches a static _cpp_exception_factory that builds a NativeExceptionObject<E> from the
// Python exception's args, rendered as str(exc) would render them.
template <class E>
void registerException(py::module_& m, const char* name, py::handle base) {
  auto type = py::register_exception<E>(m, name, base);
  type.attr("_cpp_exception_factory") = py::staticmethod(py::cpp_function(
      [](const py::list& args) {
        return b::QorPythonExceptionObjectPtr(std::make_shared<b::NativeExceptionObject<E>>(messageOf(args)));
      },
      py::arg("args"), "The native exception this Python exception stands for"));
}

/// Completes an asyncio future (on its loop's thread) from a middleware future.
template <class T>
py::object createAsyncioFuture(const boost::shared_future<T>& future, py::object loop) {
  // An invalid future fails here, before any asyncio future is made that nothing would ever
  // settle.
  if (!future.valid()) {
    boost::throw_exception(boost::future_uninitialized());
  }
  // asyncio.get_running_loop raises RuntimeError outside a running loop, so without an explicit
  // loop this must be called from code running on one.
  if (loop.is_none()) {
    loop = py::module_::import("asyncio").attr("get_running_loop")();
  }
  // Made on the calling thread with the lock held; it is returned pending and settled later
  // through settle.
  py::object target = loop.attr("create_future")();
  // PyHeld lets the continuation drop its references on whatever thread completes the middleware
  // future.
  b::PyHeld heldLoop(loop);
  b::PyHeld heldTarget(target);
  // The Python objects are dropped while the continuation runs, not with it: Boost destroys a run
  // continuation with the source future's mutex held, and `settle` below waits for that mutex on the loop's
  // thread with the interpreter lock held.
  auto continuation = future.then(boost::launch::sync, [heldLoop, heldTarget](boost::shared_future<T> done) mutable {
    // After the moves the lambda's own captures are empty, so when Boost later destroys the
    // continuation there is nothing left to release.
    const b::PyHeld keptLoop = std::move(heldLoop);
    const b::PyHeld keptTarget = std::move(heldTarget);
    // Once the interpreter is leaving, the entry is refused and the body returns without taking
    // the lock; the held references then leak.
    vyx::python::detail::Entry entry;
    if (!entry) {
      return;
    }
    // With boost::launch::sync the body runs on the thread that makes the future ready, or inside
    // then() itself when it already is.
    py::gil_scoped_acquire lock;
    try {
      // settle runs on the loop's thread, where asyncio futures may be touched; it keeps its own
      // copy of the finished shared_future.
      py::cpp_function settle([done](py::object target) {
        // Setting a result on a finished asyncio future raises InvalidStateError, so a cancelled
        // target is left alone.
        if (target.attr("done")().cast<bool>()) {
          return;  // cancelled meanwhile
        }
        // Calling get through a cpp_function lets pybind11's exception translators turn a stored
        // native exception into its registered Python class, caught below as error_already_set.
        // For T = void the result is None.
        py::cpp_function outcome([done] { return b::withoutLock([&] { return done.get(); }); });
        try {
          target.attr("set_result")(outcome());
        } catch (py::error_already_set& error) {
          // The exception instance itself is stored, so awaiting the target raises the same Python
          // class the translators chose.
          target.attr("set_exception")(error.value());
        }
      });
      // call_soon_threadsafe raises RuntimeError on a closed loop; the target then stays pending.
      keptLoop.get().attr("call_soon_threadsafe")(settle, keptTarget.get());
    } catch (py::error_already_set& error) {
      // Reported through sys.unraisablehook, so no Python exception escapes into the middleware
      // thread that runs the continuation.
      error.discard_as_unraisable("pyqorcpp create_future");  // the loop was closed
    }
  });
  (void)continuation;
  return target;
}

/// Server::run on a thread of its own, while the caller waits for it as Python's own blocking calls wait:
/// a signal handler that raises (Ctrl-C) stops the server, and the exception leaves run().
void runInterruptibly(qor::rr::Server& server) {
  // Without a live interpreter lock there are no signal handlers to run, so run() is called
  // directly on this thread.
  if (!b::holdsLiveLock()) {
    server.run();
    return;
  }
  // The promise carries run()'s outcome, a thrown exception included, back to this thread.
  std::promise<void> ran;
  std::future<void> end = ran.get_future();
  // The thread captures locals by reference; every path below joins it before they go.
  std::thread runner([&server, &ran] {
    try {
      server.run();
      ran.set_value();
    } catch (...) {
      ran.set_exception(std::current_exception());
    }
  });
  try {
    // No limit: only the server's end or a raising signal handler ends this wait.
    b::waitInterruptibly(
        [&end](std::chrono::milliseconds most) { return end.wait_for(most) == std::future_status::ready; });
  } catch (...) {
    // The join waits without the lock, since the server's thread may be waiting for the lock to
    // call a Python service. The server's own outcome is dropped and the signal's exception is
    // rethrown.
    b::withoutLock([&] {
      server.stop();
      runner.join();
    });
    throw;
  }
  // end.get() rethrows an exception from server.run() only after the thread has been joined.
  b::withoutLock([&] { runner.join(); });
  end.get();
}

/// A buffer of a Blob holds a share of the bytes it exports: replacing the Blob's data while a memoryview is
/// out leaves the view on the old bytes, which live until the view is released.
int getBlobBuffer(PyObject* self, Py_buffer* view, int flags) {
  // Heap-held share of the Blob's bytes; it outlives this call through view->internal.
  std::unique_ptr<qor::shared_vector<const unsigned char>> kept;
  try {
    kept = std::make_unique<qor::shared_vector<const unsigned char>>(
        py::cast<const qor::types::Blob&>(py::handle(self)).getBlob());
  } catch (const std::exception& error) {
    // Leaving obj null on failure is what the buffer protocol asks of a failed request.
    view->obj = nullptr;
    PyErr_SetString(PyExc_BufferError, error.what());
    return -1;
  }
  // The view is read-only, so a request for a writable buffer fails here and kept frees its share
  // on return.
  if (PyBuffer_FillInfo(view, self, const_cast<unsigned char*>(kept->data()),
                        static_cast<Py_ssize_t>(kept->size()), 1, flags) != 0) {
    return -1;
  }
  // The view now owns the share; releaseBlobBuffer deletes it when the consumer releases the view.
  view->internal = kept.release();
  return 0;
}

// Runs once for each buffer getBlobBuffer filled, freeing the share it kept.
void releaseBlobBuffer(PyObject*, Py_buffer* view) {
  delete static_cast<qor::shared_vector<const unsigned char>*>(view->internal);
}

// One Python class per result type, deriving from FutureBase, plus the module function that wraps
// a Python future.
template <class T>
void bindFuture(py::module_& m, const char* name, const char* pythonType) {
  using Delegate = b::FutureDelegate<T, T>;
  py::class_<Delegate, b::FutureBaseDelegate>(m, name,
                                             (std::string("Middleware future of ") + pythonType).c_str())
      .def("get", &Delegate::get, "The result; raises the stored exception. Can be called again.")
      .def(
          "result",
          [](Delegate& self, py::object timeout) {
            // Without a timeout, get() waits with no bound.
            if (!timeout.is_none()) {
              // Seconds as a float, in milliseconds that saturate (float("inf") waits without end).
              const auto limit = py::float_(timeout).cast<b::Timeout>().value;
              // A timeout leaves the future untouched, so result() may be called again.
              if (self.wait_for(limit) != boost::future_status::ready) {
                PyErr_SetString(PyExc_TimeoutError, "future not ready");
                throw py::error_already_set();
              }
            }
            // Raises the stored exception when the future holds one.
            return self.get();
          },
          py::arg("timeout") = py::none(), "Like get(), waiting at most timeout seconds when given")
      .def(
          "create_future",
          [](Delegate& self, py::object loop) { return createAsyncioFuture<T>(self.future(), std::move(loop)); },
          py::arg("loop") = py::none(),
          "An asyncio future of the running loop (or of loop) completed with this future's outcome");
  // Named after the Python type, for example to_qor_future_str for Future_String.
  m.def(
      (std::string("to_qor_future_") + pythonType).c_str(),
      [](py::object future) { return std::make_unique<Delegate>(b::pyFutToQor<T>(future)); }, py::arg("future"),
      "The middleware future a Python future (asyncio or concurrent.futures) completes");
}

}  // namespace

// Order matters where one binding names another: QorException before its subclasses, each QoS base
// before its derived classes, and FutureBase before the classes bindFuture adds.
PYBIND11_MODULE(pyqorcpp, m) {
  m.doc() = "Types of the zan::qor middleware";
  // Closes this module's exit gate at interpreter exit; from then on held Python references leak
  // instead of being released.
  vyx::python::CloseToLibraryThreadsAtExit();
  // Every interface module imports this one: a program without a log configuration has the middleware's
  // lines on standard error, its standard output stays its own.
  vyx::LogMiddlewareToStandardErrorUntilConfigured();

  // Exceptions, both ways: the translators turn native middleware exceptions into these classes, and
  // their _cpp_exception_factory turns a Python one back into the native exception.
  registerException<qor::QorException>(m, "QorException", PyExc_RuntimeError);
  // Fetched from the module so the remaining classes derive from it in Python, and catching
  // QorException catches them all.
  py::object base = m.attr("QorException");
  registerException<qor::TimeoutException>(m, "TimeoutException", base);
  registerException<qor::IllegalStateException>(m, "IllegalStateException", base);
  registerException<qor::UnhandledRemoteException>(m, "UnhandledRemoteException", base);
  registerException<qor::DataEntityNullException>(m, "DataEntityNullException", base);
  registerException<qor::HashMismatchException>(m, "HashMismatchException", base);
  // Registered with no factory: a URI error has no native counterpart made from Python.
  py::register_exception<network::uri_syntax_error>(m, "UriSyntaxError", PyExc_ValueError);
  // Default-constructed it holds nothing, so it raises nothing.
  py::class_<b::QorPythonExceptionObjectPtr>(m, "QorPythonExceptionObjectPtr",
                                            "A native exception, as _cpp_exception_factory returns it")
      .def(py::init<>(), "An empty one: raises nothing");

  // The accessors copy each part of the URI into a new str; equality compares the full texts.
  py::class_<network::uri>(m, "Uri")
      .def(py::init<const std::string&>(), py::arg("text"))
      .def("scheme", [](const network::uri& u) { return std::string(u.scheme()); })
      .def("host", [](const network::uri& u) { return std::string(u.host()); })
      .def("port", [](const network::uri& u) { return std::string(u.port()); })
      .def("path", [](const network::uri& u) { return std::string(u.path()); })
      .def("string", [](const network::uri& u) { return u.string(); })
      .def("__str__", [](const network::uri& u) { return u.string(); })
      .def("__repr__", [](const network::uri& u) { return "Uri('" + u.string() + "')"; })
      .def("__eq__", [](const network::uri& a, const network::uri& c) { return a.string() == c.string(); });
  // Any parameter typed Uri also takes a str, which goes through the one-string constructor.
  py::implicitly_convertible<py::str, network::uri>();

  // QoS lists stay native (opaque) vectors; Python lists convert to them implicitly.
  py::class_<qor::rr::qos::QoS, std::shared_ptr<qor::rr::qos::QoS>>(m, "RrQoS")
      .def_property_readonly_static("DEFAULT", [](py::object) { return qor::rr::qos::QoS::DEFAULT; });
  // Derived QoS types share the base's shared_ptr holder, as pybind11 requires of a subclass.
  py::class_<qor::rr::qos::ReplyTime, qor::rr::qos::QoS, std::shared_ptr<qor::rr::qos::ReplyTime>>(m, "ReplyTime")
      .def(py::init<std::int64_t>(), py::arg("milliseconds"))
      .def("getMillis", &qor::rr::qos::ReplyTime::getMillis);
  // bind_vector gives list methods over the native vector instead of copying it into a Python
  // list.
  py::bind_vector<qor::rr::qos::QosList>(m, "RrQoSList");
  py::class_<qor::ps::qos::QoS, std::shared_ptr<qor::ps::qos::QoS>>(m, "PsQoS")
      .def_property_readonly_static("DEFAULT", [](py::object) { return qor::ps::qos::QoS::DEFAULT; });
  py::class_<qor::ps::qos::Latency, qor::ps::qos::QoS, std::shared_ptr<qor::ps::qos::Latency>>(m, "Latency")
      .def(py::init<std::int64_t>(), py::arg("milliseconds"))
      .def("getMillis", &qor::ps::qos::Latency::getMillis);
  py::class_<qor::ps::qos::Deadline, qor::ps::qos::QoS, std::shared_ptr<qor::ps::qos::Deadline>>(m, "Deadline")
      .def(py::init<std::int64_t>(), py::arg("milliseconds"))
      .def("getMillis", &qor::ps::qos::Deadline::getMillis);
  py::bind_vector<qor::ps::qos::QosList>(m, "PsQoSList");

  // When Python collects a Server it is deleted without the lock, since its destruction can wait
  // for middleware threads.
  py::class_<qor::rr::Server, b::UniqueWithoutLock<qor::rr::Server>>(m, "Server", "Request/reply server")
      .def("run", &runInterruptibly, "Serves until stop(); Ctrl-C stops it and raises KeyboardInterrupt")
      .def("stop", &qor::rr::Server::stop, py::call_guard<vyx::python::Unlocked>(), "Makes run() return")
      .def("unregisterService", &qor::rr::Server::unregisterService, py::arg("name"),
           py::call_guard<vyx::python::Unlocked>(), "Stops serving name once its running calls are done")
      .def("getQor", &qor::rr::Server::getQor);

  py::class_<qor::Qor, std::shared_ptr<qor::Qor>>(m, "Qor", "One flavour of the middleware")
      .def("flavour", &qor::Qor::flavour)
      .def("getDefaultProperties", &qor::Qor::getDefaultProperties)
      .def(
          "createServer",
          [](qor::Qor& self, const network::uri& uri, const qor::rr::qos::QosList& qos,
             const qor::Qor::Properties& properties) {
            // The released pointer becomes the Python object's holder (take_ownership), so
            // deletion later goes through UniqueWithoutLock; a null pointer becomes None.
            return b::withoutLock([&] { return self.createServer(uri, qos, properties).release(); });
          },
          py::arg("uri"), py::arg("qos") = qor::rr::qos::QoS::DEFAULT,
          py::arg("properties") = qor::Qor::Properties{}, py::return_value_policy::take_ownership);

  // No constructor is bound, so Python reaches JexFactory only through its static methods.
  py::class_<qor::JexFactory>(m, "JexFactory", "Entry to the middleware")
      .def_static("getQor", py::overload_cast<const network::uri&>(&qor::JexFactory::getQor), py::arg("uri"),
                  py::call_guard<vyx::python::Unlocked>())
      .def_static(
          "createServer",
          [](const network::uri& uri, const qor::rr::qos::QosList& qos, const qor::Qor::Properties& properties) {
            return b::withoutLock([&] { return qor::JexFactory::createServer(uri, qos, properties).release(); });
          },
          py::arg("uri"), py::arg("qos") = qor::rr::qos::QoS::DEFAULT,
          py::arg("properties") = qor::Qor::Properties{}, py::return_value_policy::take_ownership);
  // Runs without the lock, like the other calls that may wait for middleware threads.
  m.def("loadQorForUri",
        py::overload_cast<const network::uri&, const qor::Qor::Properties&>(&qor::loadQorForUri), py::arg("uri"),
        py::arg("properties") = qor::Qor::Properties{}, py::call_guard<vyx::python::Unlocked>(),
        "Loads the flavour of the URI's scheme; the factory to reach it");

  // Closing and deleting a Subscription both happen without the lock.
  py::class_<qor::ps::Subscription, b::UniqueWithoutLock<qor::ps::Subscription>>(m, "Subscription")
      .def("close", &qor::ps::Subscription::close, py::call_guard<vyx::python::Unlocked>());
  py::enum_<qor::ps::InstanceState>(m, "InstanceState")
      .value("ALIVE", qor::ps::InstanceState::ALIVE)
      .value("NOT_ALIVE", qor::ps::InstanceState::NOT_ALIVE)
      .value("ANY", qor::ps::InstanceState::ANY);
  py::enum_<qor::ps::InstanceEvent>(m, "InstanceEvent")
      .value("CREATED", qor::ps::InstanceEvent::CREATED)
      .value("UPDATED", qor::ps::InstanceEvent::UPDATED)
      .value("REMOVED", qor::ps::InstanceEvent::REMOVED);

  // py::buffer_protocol() makes pybind11 fill the buffer slots, which are overwritten below.
  py::class_<qor::types::Blob, std::shared_ptr<qor::types::Blob>> blob(m, "Blob", py::buffer_protocol(),
                                                                       "Bytes with a MIME type");
  blob
      .def(py::init([](const std::string& mimeType, py::bytes data) {
             // The bytes are copied twice: into a std::string, then into the vector the
             // shared_vector takes.
             std::string bytes = data;
             return std::make_shared<qor::types::Blob>(
                 mimeType, qor::shared_vector<const unsigned char>(std::vector<unsigned char>(bytes.begin(), bytes.end())));
           }),
           py::arg("mimeType") = "", py::arg("data") = py::bytes())
      .def_property("mimeType", &qor::types::Blob::getMimeType, &qor::types::Blob::setMimeType)
      .def_property(
          "data",
          [](const qor::types::Blob& self) {
            // A share of the current bytes, copied into a new bytes object.
            auto bytes = self.getBlob();
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          [](qor::types::Blob& self, py::bytes data) {
            std::string bytes = data;
            self.setBlob(qor::shared_vector<const unsigned char>(std::vector<unsigned char>(bytes.begin(), bytes.end())));
          })
      .def("__len__", [](const qor::types::Blob& self) { return self.blob.size(); })
      .def("__bytes__", [](const qor::types::Blob& self) {
        return py::bytes(reinterpret_cast<const char*>(self.blob.data()), self.blob.size());
      });
  // In place of pybind11's buffer slots, whose buffer cannot hold a share of the bytes (read-only as before).
  auto* blobType = reinterpret_cast<PyHeapTypeObject*>(blob.ptr());
  blobType->as_buffer.bf_getbuffer = &getBlobBuffer;
  blobType->as_buffer.bf_releasebuffer = &releaseBlobBuffer;

  py::class_<qor::rr::ListenerRegistration, b::UniqueWithoutLock<qor::rr::ListenerRegistration>>(
      m, "ListenerRegistration", "A registered listener; dropping it (or unregister()) removes the listener")
      .def("unregister", &qor::rr::ListenerRegistration::reset, py::call_guard<vyx::python::Unlocked>())
      .def("__bool__", [](const qor::rr::ListenerRegistration& self) { return static_cast<bool>(self); });

  // wait_for's status compares equal to the plain numbers too (ready 0, timeout 1, deferred 2).
  py::object status = py::module_::import("enum").attr("IntEnum")(
      "FutureStatus", py::dict(py::arg("ready") = 0, py::arg("timeout") = 1, py::arg("deferred") = 2));
  // Names pyqorcpp as the module the enum class reports.
  status.attr("__module__") = "pyqorcpp";
  m.attr("FutureStatus") = status;
  py::class_<b::FutureBaseDelegate>(m, "FutureBase", "Middleware future")
      .def("valid", &b::FutureBaseDelegate::valid)
      .def("wait", &b::FutureBaseDelegate::wait, "Until ready; does not raise the stored exception")
      .def(
          "wait_for",
          [status](b::FutureBaseDelegate& self, std::int64_t ms) {
            // The integer cast relies on the native status using the numbers given to the enum
            // above.
            return status(static_cast<int>(self.wait_for(std::chrono::milliseconds(ms))));
          },
          py::arg("milliseconds"), "Until ready or the time has passed; the FutureStatus")
      .def("done", &b::FutureBaseDelegate::ready);
  // Each call adds a class named as given and a to_qor_future_ function named after its Python
  // type.
  bindFuture<void>(m, "Future_Void", "void");
  bindFuture<int>(m, "Future_Int", "int");
  bindFuture<bool>(m, "Future_Bool", "bool");
  bindFuture<std::string>(m, "Future_String", "str");

  // Registered here so that each interface module's client class can name it as its base; it has
  // no constructor, so Python cannot make one directly.
  py::class_<b::rr::ClientRrEntityBaseDelegate>(m, "ClientRrEntityBase", "Base of the request/reply clients");
  registerDataAccess(m);

  // The lock is released while queued closures run on this thread, so a closure that needs the
  // lock for a Python object can take it.
  m.def(
      "run_loop_executor",
      [] { b::getThreadLocalLoopExecutor().run_queued_closures(); }, py::call_guard<vyx::python::Unlocked>(),
      "Runs the work queued on this thread's loop executor so far");
}
