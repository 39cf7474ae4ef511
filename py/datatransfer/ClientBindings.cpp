#include "ByteListCaster.h"
#include "ClientBindings.h"

#include "vyx/py/Interruptibly.h"
#include "vyx/py/PySlot.h"

#include "vyx/DataSample.h"
#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxSharedRing.h"
#include "vyx/VyxStatistics.h"

#include <boost/container/vector.hpp>
#include <boost/signals2/connection.hpp>

#include <pybind11/stl.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace vyx::python {

namespace {

using Bytes = std::vector<unsigned char>;
using Release = py::call_guard<Unlocked>;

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

/// A reference to a Python object that native code holds and may drop on any thread.
using HeldObject = std::shared_ptr<py::object>;

/// A subscriber made from Python: remembers whether it is registered, since only then has it a ring whose
/// signal fires, and holds its logger's Python object, since the subscriber logs through the logger until
/// its destruction has ended, which can be later than the end of its own Python object.
class PyDataSubscriber final : public VyxDataSubscriber {
public:
  PyDataSubscriber(VyxLogger* logger, HeldObject logger_object)
      : VyxDataSubscriber(logger), logger_object(std::move(logger_object)) {}
  std::atomic<bool> registered_here{false};
  HeldObject logger_object;
  /// A weak reference to the sample ReadData handed out last while its storage has room beyond its bytes;
  /// empty otherwise. Used with the interpreter lock held.
  HeldObject last_read;
};

/// A publisher made from Python: a sample too large for its ring raises ValueError there, where the library
/// drops it with a log line only (nothing at all without a logger).
class PyDataPublisher final : public VyxDataPublisher {
public:
  using VyxDataPublisher::VyxDataPublisher;

  /// Raises ValueError, before anything is written, for a sample the registered publisher would refuse for
  /// its size. An unregistered publisher writes nothing anyway and keeps doing so quietly.
  void CheckFits(std::size_t data_length, std::size_t meta_data_length) const {
    const auto refuse = [](const char* what, std::size_t given, std::size_t allowed, const char* limit) {
      throw py::value_error(std::string("VyxDataPublisher.WriteData: ") + what + " of " + std::to_string(given) +
                            " bytes is larger than allowed: at most " + std::to_string(allowed) + " bytes " + limit +
                            "; nothing was written");
    };
    const std::size_t data_allowed =
        registered ? static_cast<std::size_t>(std::max(ring_sample_size.load(), 0)) : std::size_t{INT_MAX};
    if (data_length > data_allowed) {
      refuse("data", data_length, data_allowed,
             registered ? "(the ring's size, as registered)" : "(a sample's length is an int)");
    }
    const std::size_t meta_allowed = registered ? std::size_t{META_DATA_LENGTH} : std::size_t{INT_MAX};
    if (meta_data_length > meta_allowed) {
      refuse("meta data", meta_data_length, meta_allowed, "(a slot's metadata area)");
    }
  }
};

/// Destroys a library object without the interpreter lock: its destructor waits for library threads that
/// may be waiting for that lock in a Python callback. A subscriber dropped inside its own callback is
/// destroyed on a thread of its own once the callback has returned, since its destructor waits for the
/// thread the callback runs on; its logger is let go after it.
template <typename T>
struct DestroyWithoutLock {
  void operator()(T* object) const noexcept {
    if constexpr (std::is_base_of_v<VyxDataSubscriber, T>) {
      static_cast<PyDataSubscriber*>(object)->last_read.reset();  // while the lock is held
      HeldObject logger = std::move(static_cast<PyDataSubscriber*>(object)->logger_object);
      if (callback_subscriber == object) {
        std::thread([object, logger = std::move(logger)]() mutable {
          delete object;
          logger.reset();
        }).detach();
        return;
      }
      Unlocked unlocked;
      delete object;
      return;  // the logger goes after the lock is back
    }
    Unlocked unlocked;
    delete object;
  }
};

using PublisherHolder = std::unique_ptr<VyxDataPublisher, DestroyWithoutLock<VyxDataPublisher>>;
using SubscriberHolder = std::unique_ptr<VyxDataSubscriber, DestroyWithoutLock<VyxDataSubscriber>>;

PyDataSubscriber& Made(VyxDataSubscriber& subscriber) { return static_cast<PyDataSubscriber&>(subscriber); }
const PyDataPublisher& Made(const VyxDataPublisher& publisher) {
  return static_cast<const PyDataPublisher&>(publisher);
}

/// One data byte the binding holds and its length: the library reads `length` bytes from it.
void CheckSingleByte(int length, const char* what) {
  if (length != 0 && length != 1) {
    throw py::value_error(std::string(what) + " length must be 0 or 1 for a single byte, not " +
                          std::to_string(length));
  }
}

/// A sample read from the ring holds the slot's whole data area; a Python reader gets the sample's own bytes
/// (the length of `data` is the sample's length), and pays for converting those only.
void KeepSampleBytesOnly(DataSample& sample) {
  vyx::KeepDataPrefix(sample, static_cast<std::size_t>(std::max(sample.data_length, 0)));
}

/// Whole pages of the sample's data storage beyond its bytes: [first, first + length).
std::pair<std::uintptr_t, std::size_t> PagesBeyondBytes(const DataSample& sample) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(sample.data.data() + sample.data.size());
  const auto end = reinterpret_cast<std::uintptr_t>(sample.data.data() + sample.data.capacity());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  return {first, last > first ? last - first : 0};
}

/// KeepSampleBytesOnly leaves a sample that fills at least half of the reader's storage in that storage, so
/// that once let go of it serves the next read without fresh memory. A sample the program still holds when
/// it reads the next one is kept, and the rest of its storage is memory held for nothing: its pages go back
/// to the system. Nobody reads there (buffer views cover the sample's bytes only); should the storage be
/// reused after the sample is let go of, the pages come back as they are written.
void ReleaseStorageOfKeptSample(PyDataSubscriber& subscriber) {
  if (!subscriber.last_read) {
    return;
  }
  const py::object sample_object = (*subscriber.last_read)();
  subscriber.last_read.reset();
  if (sample_object.is_none()) {
    return;
  }
  const auto [first, length] = PagesBeyondBytes(sample_object.cast<const DataSample&>());
  if (length != 0) {
    ::madvise(reinterpret_cast<void*>(first), length, MADV_DONTNEED);
  }
}

/// Buffers of each DataSample's data bytes that Python holds (memoryviews, numpy arrays): while there are
/// any, `data` keeps its storage. Used with the interpreter lock held only.
std::unordered_map<const DataSample*, Py_ssize_t>& SampleExports() {
  static auto* exports = new std::unordered_map<const DataSample*, Py_ssize_t>();
  return *exports;
}

/// The buffer protocol of DataSample: its data bytes, read-only, valid as long as the sample object lives
/// (the library copied them out of the ring).
int GetSampleBuffer(PyObject* self, Py_buffer* view, int flags) {
  view->obj = nullptr;
  DataSample* sample = nullptr;
  try {
    sample = py::handle(self).cast<DataSample*>();
  } catch (...) {
  }
  if (sample == nullptr) {
    PyErr_SetString(PyExc_BufferError, "DataSample: the object holds no sample");
    return -1;
  }
  static unsigned char no_bytes = 0;
  void* bytes = sample->data.empty() ? &no_bytes : sample->data.data();
  if (PyBuffer_FillInfo(view, self, bytes, static_cast<Py_ssize_t>(sample->data.size()), 1, flags) != 0) {
    return -1;
  }
  view->internal = sample;
  ++SampleExports()[sample];
  return 0;
}

void ReleaseSampleBuffer(PyObject*, Py_buffer* view) {
  auto& exports = SampleExports();
  const auto held = exports.find(static_cast<const DataSample*>(view->internal));
  if (held != exports.end() && --held->second == 0) {
    exports.erase(held);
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
             Unlocked unlocked;
             return PublisherHolder(new PyDataPublisher(logger));
           }),
           py::keep_alive<1, 2>())
      // Ctrl-C ends a registration that waits for the broker, and leaves the publisher unregistered.
      .def(
          "RegisterPublisher",
          [](VyxDataPublisher& publisher, std::string broker_uri, std::string data_stream_identifier,
             bool compute_checksum) {
            return interruptibly([&] {
              return publisher.RegisterPublisher(std::move(broker_uri), std::move(data_stream_identifier),
                                                 compute_checksum);
            });
          },
          py::arg("broker_uri"), py::arg("data_stream_identifier"), py::arg("compute_checksum") = false)
      .def("UnregisterPublisher", &VyxDataPublisher::UnregisterPublisher, Release())
      .def("PublishData", &VyxDataPublisher::PublishData, Release())
      .def("SetBufferSize", &VyxDataPublisher::SetBufferSize, py::arg("max_data_sample_size"),
           py::arg("number_of_samples"), Release())
      .def("WriteData",
           [](VyxDataPublisher& publisher, int sample_id, const ByteSource& data, const ByteSource& meta_data) {
             Made(publisher).CheckFits(data.size(), meta_data.size());
             Unlocked unlocked;
             publisher.WriteData(sample_id, data.data(), static_cast<int>(data.size()), meta_data.data(),
                                 static_cast<int>(meta_data.size()));
           })
      .def("WriteData",
           [](VyxDataPublisher& publisher, int sample_id, unsigned char data, int data_length,
              unsigned char meta_data, int meta_data_length) {
             CheckSingleByte(data_length, "data");
             CheckSingleByte(meta_data_length, "meta data");
             Unlocked unlocked;
             publisher.WriteData(sample_id, &data, data_length, &meta_data, meta_data_length);
           })
      .def("set_topic_id", &VyxDataPublisher::set_topic_id, py::arg("topic_id"), Release())
      .def("get_connected_to_broker", &VyxDataPublisher::get_connected_to_broker, Release());
}

void BindSubscriber(py::module_& m) {
  py::class_<VyxDataSubscriber, SubscriberHolder>(m, "VyxDataSubscriber")
      .def(py::init([](VyxLogger* logger) {
        // The logger's own Python object (a registered instance casts back to it).
        HeldObject logger_object;
        if (logger != nullptr) {
          logger_object = HeldObject(new py::object(py::cast(logger, py::return_value_policy::reference)),
                                     detail::ReleaseUnderLock{});
        }
        Unlocked unlocked;
        return SubscriberHolder(new PyDataSubscriber(logger, std::move(logger_object)));
      }))
      .def(
          "RegisterSubscriber",
          [](VyxDataSubscriber& subscriber, std::string broker_uri, std::string data_stream_identifier,
             std::string remote_broker_uri, int reading_frequency) {
            // Ctrl-C ends a registration that waits for the broker, and leaves the subscriber unregistered.
            const int rc = interruptibly([&] {
              return subscriber.RegisterSubscriber(std::move(broker_uri), std::move(data_stream_identifier),
                                                   std::move(remote_broker_uri), reading_frequency);
            });
            // A refused registration changes nothing: one refused as already registered leaves the
            // subscriber registered.
            if (rc == 1) {
              Made(subscriber).registered_here = true;
            }
            return rc;
          },
          py::arg("broker_uri"), py::arg("data_stream_identifier"),
          py::arg("remote_broker_uri") = "", py::arg("reading_frequency") = 10)
      .def("UnregisterSubscriber",
           [](VyxDataSubscriber& subscriber) {
             // It would wait for the reader thread, which is this thread.
             if (callback_subscriber == &subscriber) {
               throw std::runtime_error(
                   "VyxDataSubscriber.UnregisterSubscriber cannot be called from the subscriber's own callback");
             }
             Unlocked unlocked;
             Made(subscriber).registered_here = false;
             return subscriber.UnregisterSubscriber();
           })
      .def("ReadData",
           [](VyxDataSubscriber& subscriber) -> py::object {
             PyDataSubscriber& made = Made(subscriber);
             ReleaseStorageOfKeptSample(made);
             std::unique_ptr<DataSample> sample;
             {
               Unlocked unlocked;
               sample.reset(subscriber.ReadData());
               if (sample) {
                 KeepSampleBytesOnly(*sample);
               }
             }
             if (!sample) {
               return py::none();
             }
             const bool room_beyond = PagesBeyondBytes(*sample).second != 0;
             py::object sample_object = py::cast(std::move(sample));
             if (room_beyond) {
               made.last_read = HeldObject(new py::object(py::weakref(sample_object)), detail::ReleaseUnderLock{});
             }
             return sample_object;
           })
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

  py::class_<DataSample>(m, "DataSample", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                           heap_type->ht_type.tp_as_buffer = &heap_type->as_buffer;
                           heap_type->as_buffer.bf_getbuffer = GetSampleBuffer;
                           heap_type->as_buffer.bf_releasebuffer = ReleaseSampleBuffer;
                         }))
      .def(py::init<int, int, int>())
      .def_readwrite("topic_id", &DataSample::topic_id)
      .def_readwrite("meta_data_length", &DataSample::meta_data_length)
      .def_readwrite("meta_data", &DataSample::meta_data)
      .def_readwrite("sample_id", &DataSample::sample_id)
      .def_property(
          "data", [](const DataSample& sample) -> const Bytes& { return sample.data; },
          [](DataSample& sample, Bytes data) {
            // A view of the old bytes would read freed memory.
            if (SampleExports().count(&sample) != 0) {
              throw py::buffer_error("DataSample.data cannot be replaced while a buffer of its bytes is in use");
            }
            sample.data = std::move(data);
          });

  BindPublisher(m);
  BindSubscriber(m);
}

}  // namespace vyx::python
