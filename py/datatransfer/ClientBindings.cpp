#include "ByteListCaster.h"
#include "ClientBindings.h"

#include "vyx/py/PySlot.h"

#include "vyx/DataSample.h"
#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxStatistics.h"

#include <boost/container/vector.hpp>
#include <boost/signals2/connection.hpp>

#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace vyx::python {

namespace {

using Bytes = std::vector<unsigned char>;
using Release = py::call_guard<py::gil_scoped_release>;

/// The subscriber whose data-available callback runs on this thread, if any.
thread_local const VyxDataSubscriber* callback_subscriber = nullptr;

class CallbackScope {
public:
  explicit CallbackScope(const VyxDataSubscriber* subscriber) : previous(callback_subscriber) {
    callback_subscriber = subscriber;
  }
  ~CallbackScope() { callback_subscriber = previous; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

private:
  const VyxDataSubscriber* previous;
};

/// A subscriber made from Python: remembers whether its last registration succeeded, since only then has
/// it a ring whose signal fires.
class PyDataSubscriber final : public VyxDataSubscriber {
public:
  using VyxDataSubscriber::VyxDataSubscriber;
  std::atomic<bool> registered_here{false};
};

/// Destroys a library object without the interpreter lock: its destructor waits for library threads that
/// may be waiting for that lock in a Python callback. A subscriber dropped inside its own callback is
/// destroyed on a thread of its own once the callback has returned, since its destructor waits for the
/// thread the callback runs on.
template <typename T>
struct DestroyWithoutLock {
  void operator()(T* object) const noexcept {
    if constexpr (std::is_base_of_v<VyxDataSubscriber, T>) {
      if (callback_subscriber == object) {
        std::thread([object] { delete object; }).detach();
        return;
      }
    }
    py::gil_scoped_release unlocked;
    delete object;
  }
};

using PublisherHolder = std::unique_ptr<VyxDataPublisher, DestroyWithoutLock<VyxDataPublisher>>;
using SubscriberHolder = std::unique_ptr<VyxDataSubscriber, DestroyWithoutLock<VyxDataSubscriber>>;

PyDataSubscriber& Made(VyxDataSubscriber& subscriber) { return static_cast<PyDataSubscriber&>(subscriber); }

/// One data byte the binding holds and its length: the library reads `length` bytes from it.
void CheckSingleByte(int length, const char* what) {
  if (length != 0 && length != 1) {
    throw py::value_error(std::string(what) + " length must be 0 or 1 for a single byte, not " +
                          std::to_string(length));
  }
}

boost::signals2::connection Connect(VyxDataSubscriber& subscriber, const py::object& event_listener) {
  if (!Made(subscriber).registered_here) {
    throw std::runtime_error("VyxDataSubscriber.connect: the subscriber is not registered");
  }
  PySlot<> slot(event_listener);
  const VyxDataSubscriber* self = &subscriber;
  boost::signals2::connection connection = subscriber.connect([slot, self] {
    CallbackScope scope(self);
    slot();
  });
  if (!connection.connected()) {
    throw std::runtime_error("VyxDataSubscriber.connect: the subscriber has no ring to connect to");
  }
  return connection;
}

void BindPublisher(py::module_& m) {
  py::class_<VyxDataPublisher, PublisherHolder>(m, "VyxDataPublisher")
      // The publisher keeps a plain pointer to the logger: its Python object stays alive with it.
      .def(py::init([](VyxLogger* logger) {
             py::gil_scoped_release unlocked;
             return PublisherHolder(new VyxDataPublisher(logger));
           }),
           py::keep_alive<1, 2>())
      .def("RegisterPublisher", &VyxDataPublisher::RegisterPublisher, py::arg("broker_uri"),
           py::arg("data_stream_identifier"), py::arg("compute_checksum") = false, Release())
      .def("UnregisterPublisher", &VyxDataPublisher::UnregisterPublisher, Release())
      .def("PublishData", &VyxDataPublisher::PublishData, Release())
      .def("SetBufferSize", &VyxDataPublisher::SetBufferSize, py::arg("max_data_sample_size"),
           py::arg("number_of_samples"), Release())
      .def(
          "WriteData",
          [](VyxDataPublisher& publisher, int sample_id, const Bytes& data, const Bytes& meta_data) {
            publisher.WriteData(sample_id, data, meta_data);
          },
          Release())
      .def("WriteData",
           [](VyxDataPublisher& publisher, int sample_id, unsigned char data, int data_length,
              unsigned char meta_data, int meta_data_length) {
             CheckSingleByte(data_length, "data");
             CheckSingleByte(meta_data_length, "meta data");
             py::gil_scoped_release unlocked;
             publisher.WriteData(sample_id, &data, data_length, &meta_data, meta_data_length);
           })
      .def("set_topic_id", &VyxDataPublisher::set_topic_id, py::arg("topic_id"), Release())
      .def("get_connected_to_broker", &VyxDataPublisher::get_connected_to_broker, Release());
}

void BindSubscriber(py::module_& m) {
  py::class_<VyxDataSubscriber, SubscriberHolder>(m, "VyxDataSubscriber")
      .def(py::init([](VyxLogger* logger) {
             py::gil_scoped_release unlocked;
             return SubscriberHolder(new PyDataSubscriber(logger));
           }),
           py::keep_alive<1, 2>())
      .def(
          "RegisterSubscriber",
          [](VyxDataSubscriber& subscriber, std::string broker_uri, std::string data_stream_identifier,
             std::string remote_broker_uri, int reading_frequency) {
            const int rc = subscriber.RegisterSubscriber(std::move(broker_uri), std::move(data_stream_identifier),
                                                         std::move(remote_broker_uri), reading_frequency);
            Made(subscriber).registered_here = rc == 1;
            return rc;
          },
          py::arg("broker_uri"), py::arg("data_stream_identifier"),
          py::arg("remote_broker_uri") = "", py::arg("reading_frequency") = 10, Release())
      .def("UnregisterSubscriber",
           [](VyxDataSubscriber& subscriber) {
             // It would wait for the reader thread, which is this thread.
             if (callback_subscriber == &subscriber) {
               throw std::runtime_error(
                   "VyxDataSubscriber.UnregisterSubscriber cannot be called from the subscriber's own callback");
             }
             py::gil_scoped_release unlocked;
             Made(subscriber).registered_here = false;
             return subscriber.UnregisterSubscriber();
           })
      .def("ReadData", &VyxDataSubscriber::ReadData, py::return_value_policy::take_ownership, Release())
      .def("StartNotificationSubscription", &VyxDataSubscriber::StartNotificationSubscription, Release())
      .def("StopNotificationSubscription", &VyxDataSubscriber::StopNotificationSubscription, Release())
      .def("get_statistics", &VyxDataSubscriber::get_statistics, Release())
      .def("connect", &Connect, py::arg("event_listener"));
}

}  // namespace

void BindClient(py::module_& m) {
  using IntegerList = boost::container::vector<std::uint8_t>;
  py::class_<IntegerList>(m, "IntegerList")
      .def(py::init<>())
      .def("push_back", [](IntegerList& list, std::uint8_t value) { list.push_back(value); })
      .def("__len__", &IntegerList::size)
      .def(
          "__iter__", [](const IntegerList& list) { return py::make_iterator(list.begin(), list.end()); },
          py::keep_alive<0, 1>());

  py::class_<boost::signals2::connection>(m, "Connection")
      .def(py::init<>())
      .def("disconnect", &boost::signals2::connection::disconnect);

  py::class_<DataSample>(m, "DataSample")
      .def(py::init<int, int, int>())
      .def_readwrite("topic_id", &DataSample::topic_id)
      .def_readwrite("meta_data_length", &DataSample::meta_data_length)
      .def_readwrite("meta_data", &DataSample::meta_data)
      .def_readwrite("sample_id", &DataSample::sample_id)
      .def_readwrite("data", &DataSample::data);

  BindPublisher(m);
  BindSubscriber(m);
}

}  // namespace vyx::python
