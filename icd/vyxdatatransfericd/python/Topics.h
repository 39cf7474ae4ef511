/*
 * Binds one pub/sub topic type T into a Python module. bindFamily registers the data class first,
 * then the publisher, event, filter, loan and subscriber classes, each named by appending a suffix
 * to the family's type name. Every call that reaches the middleware is wrapped in b::withoutLock
 * or b::interruptibly. Objects handed out by the factories sit in holders built on
 * DeleteWithoutLock or UniqueWithoutLock. Subscribing wraps the Python callable in a
 * CallbackAdaptor, which the middleware calls on its own threads and which brings each delivery
 * back under the interpreter lock.
 */
#pragma once
// The eight Python classes of one topic type: the data class and the publish/subscribe objects over it.
//
// Interpreter lock: everything that may wait for a middleware thread runs without it (creating publishers
// and subscribers, which connect; subscribing, which waits for the publisher to route to the subscriber;
// publishing, reading, polling, closing; destroying any of these objects and subscriptions), since that
// thread may be waiting for the lock to call a Python callback.
//
// Callbacks get objects that stay valid: the program's own subscriber object (shared, looked up through a
// weak handle) and an event that owns its sample. A Python error in a callback goes to sys.unraisablehook.

#include <zan/qor/bindings/QosLists.h>  // before pybind11/stl.h

#include <zan/qor/bindings/PyHeld.h>
#include <zan/qor/bindings/Timeout.h>

#include <pybind11/chrono.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/PubSubFactory.h>
#include <zan/qor/Qor.h>
#include <zan/qor/ps/DataEvent.h>
#include <zan/qor/ps/Publisher.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/rr/da/DataAccess.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zan::vyx::datatransfer::python {

namespace py = pybind11;
namespace b = zan::qor::bindings;
namespace ps = zan::qor::ps;
namespace da = zan::qor::rr::da;
using Timeout = b::Timeout;

/// An event as a callback receives it: its values and a share of its sample, valid for as long as Python
/// keeps it.
template <class T>
class HeldEvent : public ps::DataEvent<T> {
public:
  // Copies every value out of the middleware's event, which is only valid during the callback, so
  // the copy can outlive it; the sample is shared through getData's shared_ptr rather than
  // duplicated.
  explicit HeldEvent(const ps::DataEvent<T>& event)
      : valid(event.hasValidData()), data(event.getData()), state(event.getInstanceState()),
        instanceEvent(event.getInstanceEvent()), sourceTime(event.getSourceTimestamp()) {}
  // Each accessor answers from the values captured at construction, never from the original event.
  bool hasValidData() const override { return valid; }
  std::shared_ptr<const T> getData() const override { return data; }
  ps::InstanceState getInstanceState() const override { return state; }
  ps::InstanceEvent getInstanceEvent() const override { return instanceEvent; }
  double getSourceTimestamp() const override { return sourceTime; }

private:
  bool valid;
  std::shared_ptr<const T> data;
  ps::InstanceState state;
  ps::InstanceEvent instanceEvent;
  double sourceTime;
};

/// The middleware handler of a Python callback (subscriber, event) or (subscriber).
template <class T>
class CallbackAdaptor {
public:
  CallbackAdaptor(const py::function& callable, const std::shared_ptr<ps::Subscriber<T>>& subscriber)
      : callable(callable), subscriber(subscriber) {}

  // The Listener form gets an event and the Notifier form gets none; both go through deliver, with
  // a null event marking the Notifier form.
  void operator()(ps::Subscriber<T>&, const ps::DataEvent<T>& event) const { deliver(&event); }
  void operator()(ps::Subscriber<T>&) const { deliver(nullptr); }

private:
  // Runs on a middleware delivery thread: checks the interpreter can still be entered, locks the
  // subscriber, takes the interpreter lock to call Python, then drops the subscriber share without
  // that lock.
  void deliver(const ps::DataEvent<T>* event) const {
    ::vyx::python::detail::Entry entry;
    // The interpreter is leaving or unavailable, so the delivery is dropped without calling
    // Python.
    if (!entry) {
      return;
    }
    // Taken before the interpreter lock and dropped after it: the last share destroys the subscriber,
    // which waits for its delivery threads.
    std::shared_ptr<ps::Subscriber<T>> owner = subscriber.lock();
    // The subscriber is already gone, so there is nothing to pass as the callback's first
    // argument.
    if (!owner) {
      return;
    }
    {
      py::gil_scoped_acquire lock;
      const py::object& target = callable.get();
      try {
        // Passes the Python side a share of the same subscriber this adaptor was created for.
        py::object pySubscriber = py::cast(owner);
        if (event != nullptr) {
          // The event reference dies when this call returns, so Python gets a HeldEvent that it
          // may keep afterwards.
          std::shared_ptr<ps::DataEvent<T>> held = std::make_shared<HeldEvent<T>>(*event);
          target(pySubscriber, py::cast(held));
        } else {
          target(pySubscriber);
        }
      } catch (py::error_already_set& error) {
        // The Python error is reported with the callable as its context, and the delivery thread
        // carries on.
        error.discard_as_unraisable(target);
      } catch (const std::exception& error) {
        // A C++ failure, such as a failed cast, is turned into a RuntimeError and reported the
        // same way, so no exception leaves into the middleware thread.
        PyErr_SetString(PyExc_RuntimeError, error.what());
        PyErr_WriteUnraisable(target.ptr());
      }
    }
    // This runs after the inner block has handed back the interpreter lock; the explicit reset
    // inside withoutLock ensures that destroying the last share never happens under the lock.
    b::withoutLock([&] { owner.reset(); });
  }

  b::PyHeld callable;
  // A weak handle: the adaptor is handed to this same subscriber, so a strong share would keep the
  // subscriber alive through its own listener.
  std::weak_ptr<ps::Subscriber<T>> subscriber;
};

/// The data-access client behind a Python data-access object: what its method "ref" returns.
inline da::DataAccessSync& dataAccessOf(const py::object& client) {
  // Calls back into Python, so it is used only from bound methods that already hold the
  // interpreter lock.
  py::object reference = client.attr("ref")();
  // Raises pybind11's cast error if "ref" returns anything other than a bound DataAccessSync.
  return reference.cast<da::DataAccessSync&>();
}

/// Names of one family's classes and its type-specific texts.
struct FamilyNames {
  // The data class's Python name, which is also the prefix of every other class in the family.
  std::string type;

  // For example, with type "Sample", of("Subscriber") gives "SampleSubscriber".
  std::string of(const char* suffix) const { return type + suffix; }
};

// Uses a shared_ptr holder, so C++ code can keep shares of these objects, as HeldEvent and
// CallbackAdaptor do.
template <class T>
using Bound = py::class_<T, std::shared_ptr<T>>;

/// Registers the family of T into `module`; `fields` adds the accessors of T's fields to the data class.
template <class T, class Fields>
void bindFamily(py::module_ module, const FamilyNames& names, Fields fields) {
  using InstancePublisher = ps::InstancePublisher<T>;
  using Publisher = ps::Publisher<T>;
  using Event = ps::DataEvent<T>;
  using Filter = ps::DataEventFilter<T>;
  using Loaned = ps::LoanedDataEntity<T>;
  using Subscriber = ps::Subscriber<T>;
  using MrvSubscriber = ps::MrvSubscriber<T>;
  using Properties = zan::qor::Qor::Properties;
  using PsQos = zan::qor::ps::qos::QosList;
  using Subscription = b::UniqueWithoutLock<ps::Subscription>;

  Bound<T> data(module, names.type.c_str());
  // The caller's field accessors are added before the common methods below.
  fields(data);
  data.def("clone", [](const T& self) { return std::shared_ptr<T>(self.clone()); }, "Create clone of this instance")
      .def(
          "cloneKey", [](const T& self) { return std::shared_ptr<T>(self.cloneKey()); },
          "Create clone of this instance, only key fields are copied")
      .def("keyEquals", &T::keyEquals, "Test equality of key with another instance and return boolean result")
      .def("hasKey", &T::hasKey, "Check whether entity has a key")
      .def(
          "_internalReadDa", [](T& self, py::object client, da::SampleInfo& info) { dataAccessOf(client).read(self, info); },
          "read instance value trough DataAccess client")
      .def(
          "_internalWriteDa", [](const T& self, py::object client) { dataAccessOf(client).write(self); },
          "write instance value trough DataAccess client");

  // The JexFactory argument is ignored because the factory calls are static. The subscriber alone
  // comes back as a shared_ptr, since its class uses the shared holder and CallbackAdaptor needs a
  // weak handle to it.
  data.def_static(
          "staticGetSubscriber",
          [](zan::qor::JexFactory&, const network::uri& uri, const PsQos& qos, const Properties& properties) {
            return b::withoutLock([&] {
              // release moves the factory's sole ownership into a shared_ptr whose deleter
              // destroys the subscriber without the interpreter lock.
              return std::shared_ptr<Subscriber>(zan::qor::JexFactory::getSubscriber<T>(uri, qos, properties).release(),
                                                 b::DeleteWithoutLock<Subscriber>{});
            });
          },
          "Factory method, returning new instance of the Subscriber")
      .def_static(
          "staticGetPublisher",
          [](zan::qor::JexFactory&, const network::uri& uri, const PsQos& qos, const Properties& properties) {
            // UniqueWithoutLock matches the holder that Publisher is bound with further down, so
            // pybind11 can take the result over.
            return b::withoutLock([&] {
              return b::UniqueWithoutLock<Publisher>(zan::qor::JexFactory::getPublisher<T>(uri, qos, properties).release());
            });
          },
          "Factory method, returning new instance of the Publisher")
      .def_static(
          "staticGetMrvSubscriber",
          [](zan::qor::JexFactory&, const network::uri& uri, const PsQos& qos, const Properties& properties) {
            return b::withoutLock([&] {
              return b::UniqueWithoutLock<MrvSubscriber>(
                  zan::qor::JexFactory::getMrvSubscriber<T>(uri, qos, properties).release());
            });
          },
          "Factory method, returning new instance of the MrvSubscriber")
      .def_static(
          "staticGetDataEventFilter", [] { return std::make_unique<Filter>(); },
          "Factory method, returning new instance of DataEventFilter")
      .def_static(
          "staticCreateDataEntity", [](const zan::qor::Qor& qor) { return zan::qor::createDataEntity<T>(qor); },
          "Create new instance of the DataEntity")
      .def_static(
          "staticCreateDataEntityDa", [](py::object client) { return dataAccessOf(client).template createDataEntity<T>(); },
          "Create new instance of the DataEntity trough DataAccess client")
      .def_static("staticMakeVector", [] { return py::list(); }, "Return new empty vector container for DataEntity")
      .def_static(
          "staticSubscribe",
          [](const std::shared_ptr<Subscriber>& subscriber, const Filter& filter, const py::function& callback) {
            // The listener is built while the lock is still held, because it copies the Python
            // callable; inside withoutLock it is only moved.
            typename Subscriber::Listener listener = CallbackAdaptor<T>(callback, subscriber);
            // The subscription is moved from the middleware's pointer into a UniqueWithoutLock, so
            // ending it from Python also runs without the lock.
            return b::withoutLock([&] { return Subscription(subscriber->subscribe(filter, std::move(listener)).release()); });
          },
          "Subscribe to events to be polled")
      .def_static(
          "staticSubscribeAsync",
          [](const std::shared_ptr<Subscriber>& subscriber, const Filter& filter, const py::function& callback) {
            typename Subscriber::Listener listener = CallbackAdaptor<T>(callback, subscriber);
            return b::withoutLock(
                [&] { return Subscription(subscriber->subscribeAsync(filter, std::move(listener)).release()); });
          },
          "Subscribe to events asynchronously")
      .def_static(
          "staticSubscribeAsyncNotifier",
          [](const std::shared_ptr<Subscriber>& subscriber, const Filter& filter, const py::function& callback) {
            // The Notifier form calls the callback with the subscriber alone, with no event.
            typename Subscriber::Notifier notifier = CallbackAdaptor<T>(callback, subscriber);
            return b::withoutLock(
                [&] { return Subscription(subscriber->subscribeAsync(filter, std::move(notifier)).release()); });
          },
          "Subscribe to new data events asynchronously");

  // A docstring per family; for example, the Sample family reads "Create new Sample instance".
  const std::string createText = "Create new " + names.type + " instance";
  py::class_<InstancePublisher, b::UniqueWithoutLock<InstancePublisher>>(module, names.of("InstancePublisher").c_str())
      .def("createDataEntity", [](InstancePublisher& self) { return self.createDataEntity(); }, createText.c_str())
      .def(
          "close", [](InstancePublisher& self) { b::withoutLock([&] { self.close(); }); },
          "Close this instance of the publisher")
      .def(
          "publish",
          [](InstancePublisher& self, const T& sample, Timeout timeout) {
            // Waits up to timeout.value inside interruptibly, like every call here that may wait
            // on a time-out, so Ctrl-C can end the wait.
            b::interruptibly([&] { self.publish(sample, timeout.value); });
          },
          "Publish data instance or raise TimeoutException on timeout")
      .def(
          "publishWithTimestamp",
          [](InstancePublisher& self, double time, const T& sample, Timeout timeout) {
            // The caller's timestamp goes to the middleware overload that takes it before the
            // sample.
            b::interruptibly([&] { self.publish(time, sample, timeout.value); });
          },
          "Publish data instance with user supplied timestamp or raise TimeoutException on timeout")
      .def(
          "getQor", [](InstancePublisher& self) { return b::withoutLock([&] { return self.getQor(); }); },
          "Return reference to the corresponding QOR instance");

  // The publisher reaches its base through a virtual base class: the binding must cast, not reinterpret.
  const std::string instanceText = "Create new instance of the Instance Publisher for " + names.type;
  // Because InstancePublisher is declared as its base, Python can call publish, close and getQor
  // on a Publisher too.
  py::class_<Publisher, b::UniqueWithoutLock<Publisher>, InstancePublisher>(module, names.of("Publisher").c_str(),
                                                                           py::multiple_inheritance())
      .def(
          "createInstancePublisher",
          [](Publisher& self, const T& instance) {
            // The new instance publisher gets the same holder as the InstancePublisher class, so
            // pybind11 can take it over.
            return b::UniqueWithoutLock<InstancePublisher>(self.createInstancePublisher(instance).release());
          },
          instanceText.c_str());

  // Gives Python a mutable T that shares the event's sample, so any setter called on the result
  // acts on that shared sample.
  auto dataOf = [](const Event& self) { return std::const_pointer_cast<T>(self.getData()); };
  // Uses the shared holder because events arrive as shared_ptr, both from readDataEvents and as
  // HeldEvent in callbacks.
  Bound<Event>(module, names.of("DataEvent").c_str())
      .def("hasValidData", &Event::hasValidData, "Return indication whether event instance holds valid data")
      .def("getInstanceState", &Event::getInstanceState, "Return instance state")
      .def("getInstanceEvent", &Event::getInstanceEvent, "Return instance event")
      .def("getData", dataOf, "Return data instance")
      .def("getSourceTimestamp", &Event::getSourceTimestamp, "Return sample timestamp")
      .def_property_readonly("data", dataOf, "Data property")
      .def_property_readonly("event", &Event::getInstanceEvent, "Event property")
      .def_property_readonly("state", &Event::getInstanceState, "State property")
      .def_property_readonly("sourceTimestamp", &Event::getSourceTimestamp, "SourceTimestamp property");

  py::class_<Filter>(module, names.of("DataEventFilter").c_str())
      .def(
          "setInstance",
          [](Filter& self, std::shared_ptr<T> instance) {
            // Each setter changes this filter and then returns a new copy of it, so calls can be
            // chained. For example, f2 = f.setInstance(x) leaves f and f2 as separate but equal
            // filters.
            self.setInstance(std::move(instance));
            return std::make_unique<Filter>(self);
          },
          "Set filter instance")
      .def(
          "setInstanceState",
          [](Filter& self, ps::InstanceState state) {
            self.setInstanceState(state);
            return std::make_unique<Filter>(self);
          },
          "Set filter instance state")
      .def(
          "setInstanceEvents",
          [](Filter& self, std::set<ps::InstanceEvent> events) {
            // The events are stored as a std::set, so a repeated event is kept only once.
            self.setInstanceEvents(std::move(events));
            return std::make_unique<Filter>(self);
          },
          "Set filter instance events")
      .def("getInstance", &Filter::getInstance, "Return filter instance")
      .def("getInstanceState", &Filter::getInstanceState, "Return filter instance state")
      .def("getInstanceEvents", &Filter::getInstanceEvents, "Return Filter instance events")
      .def_property("instance", &Filter::getInstance, &Filter::setInstance, "Topic instance property")
      .def_property("state", &Filter::getInstanceState, &Filter::setInstanceState, "Instance state property")
      .def_property("events", &Filter::getInstanceEvents, &Filter::setInstanceEvents, "Instance events property");

  // The data keeps its loaned entity alive.
  Bound<Loaned>(module, names.of("LoanedDataEntity").c_str())
      .def(
          "getData", [](const std::shared_ptr<Loaned>& self) { return std::shared_ptr<T>(self, &self->getData()); },
          "Return loaned data entity")
      .def("close", &Loaned::close, "Close and shutdown this instance");

  // Bound with the shared holder that matches staticGetSubscriber's result and the weak handle
  // that CallbackAdaptor keeps.
  Bound<Subscriber>(module, names.of("Subscriber").c_str())
      .def("close", [](Subscriber& self) { b::withoutLock([&] { self.close(); }); })
      .def("createDataEntity", [](Subscriber& self) { return self.createDataEntity(); }, "Create new data entity")
      .def(
          "read", [](Subscriber& self, std::size_t count) { return b::withoutLock([&] { return self.read(count); }); },
          "read up to given number of samples, 0 = read all")
      .def(
          "readInstance",
          [](Subscriber& self, const T& key) { return b::withoutLock([&] { return self.readInstance(key); }); },
          "read instance")
      .def(
          "readInstanceValue",
          [](Subscriber& self, const T& key, T& value) {
            // Fills the caller's value object in place and returns the middleware's result
            // unchanged.
            return b::withoutLock([&] { return self.readInstance(key, value); });
          },
          "read instance value")
      .def(
          "loanedRead", [](Subscriber& self) { return b::withoutLock([&] { return self.loanedRead(); }); },
          "loaned read")
      .def(
          "loanedReadInstance",
          [](Subscriber& self, const T& key) { return b::withoutLock([&] { return self.loanedReadInstance(key); }); },
          "loaned read instance")
      .def(
          "readDataEvents",
          [](Subscriber& self, const Filter& filter, std::size_t count, Timeout timeout) {
            // The vector is created and filled inside the wait, with up to count events that match
            // the filter, and is then returned to Python as a list.
            return b::interruptibly([&] {
              std::vector<std::shared_ptr<Event>> events;
              self.readDataEvents(filter, events, count, timeout.value);
              return events;
            });
          },
          "read data events")
      .def(
          "poll",
          [](Subscriber& self, std::size_t count, Timeout timeout) {
            // A delivery made while this waits takes the interpreter lock in
            // CallbackAdaptor::deliver, so the wait must not hold it.
            return b::interruptibly([&] { return self.poll(count, timeout.value); });
          },
          "synchronous poll for events");

  // Uses a unique holder, unlike Subscriber, because nothing in C++ keeps a share of it.
  py::class_<MrvSubscriber, b::UniqueWithoutLock<MrvSubscriber>>(module, names.of("MrvSubscriber").c_str())
      .def(
          "close", [](MrvSubscriber& self) { b::withoutLock([&] { self.close(); }); },
          "close MRV subscriber and release all resources")
      .def(
          "readMostRecent",
          [](MrvSubscriber& self, Timeout timeout) {
            // Waits at most timeout.value inside interruptibly.
            return b::interruptibly([&] { return self.readMostRecent(timeout.value); });
          },
          "read most recent values");
}

/// Adds getX/setX of one field ("Return x", "Set x").
#define VYX_DT_FIELD(cls, Type, Name, lower) \
  cls.def("get" #Name, &Type::get##Name, "Return " lower).def("set" #Name, &Type::set##Name, "Set " lower)

// The first three bind the topic families; 0004 binds the broker interface into the submodule that
// the module entry gives it.
void bind_Vyxdatatransfericd_0001(py::module_ module);
void bind_Vyxdatatransfericd_0002(py::module_ module);
void bind_Vyxdatatransfericd_0003(py::module_ module);
void bind_Vyxdatatransfericd_0004(py::module_ module);

}  // namespace zan::vyx::datatransfer::python
