#pragma once

// A connection manager with its memory manager on a configuration of the test's own (short times, a port
// range and segment names of the test process), and recorders of what the broker publishes.

#include "FreePort.h"
#include "TestSupport.h"

#include "vyx/VyxConnectionManager.h"
#include "vyx/VyxMemoryManager.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <unistd.h>
#include <zmq.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyx::test {

/// Whether the ZeroMQ mapping of the data-transfer interface (publishers and subscribers of its topic types)
/// is built beside the tests; the broker's notifications and packets travel through it.
inline bool MappingAvailable() {
  const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
  return dir != nullptr && std::filesystem::exists(std::string(dir) + "/lib/libqor-wsn-vyxdatatransfericd.so");
}

#define VYX_REQUIRE_MAPPING()                                                             \
  do {                                                                                    \
    if (!::vyx::test::MappingAvailable()) {                                               \
      GTEST_SKIP() << "needs the ZeroMQ mapping of the data-transfer interface";          \
    }                                                                                     \
  } while (false)

/// The first of twenty ports of this test process alone (FreePort.h).
inline int PortBase() {
  static const int base = FreePorts(20);
  return base;
}

inline std::string PortRangeIni() {
  return "min_port=" + std::to_string(PortBase()) + "\nmax_port=" + std::to_string(PortBase() + 18) + "\n";
}

/// The last port of the process's twenty, outside the broker's range.
inline int ServicePort() { return PortBase() + 19; }

inline std::string ShortTimesIni(int heartbeat_interval = 0, int shm_timeout = 2) {
  return BrokerIni("shm_timeout=" + std::to_string(shm_timeout) +
                   "\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=" + std::to_string(heartbeat_interval) +
                   "\nheartbeat_timeout=3\n" + PortRangeIni());
}

/// Polls until done() holds or the time is up; the result of the last look.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class BrokerFixture {
public:
  explicit BrokerFixture(const std::string& ini = ShortTimesIni(), VyxLogger* logger = nullptr)
      : config_path(dir.Write("databroker.ini", ini)),
        env("VYX_TRANSFERCONFIG_PATH", dir.path().string()),
        port("t" + std::to_string(::getpid())),
        memory(logger, port),
        manager(new VyxConnectionManager(&memory, logger, "wsn.rr://*:5001/broker", config_path)) {}

  ~BrokerFixture() {
    if (manager) {
      manager->UnregisterSubscribers();
      manager->UnregisterPublishers();
      manager.reset();
    }
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      if (entry.path().filename().string().rfind("vyx-" + port + "_", 0) == 0) {
        std::error_code ec;
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  /// Segment files of this test process under /dev/shm.
  std::vector<std::string> Segments() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
      if (entry.path().filename().string().rfind("vyx-" + port + "_", 0) == 0) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  bool SegmentExists(const std::string& stream) const {
    return std::filesystem::exists("/dev/shm/vyx-" + port + "_" + stream);
  }

  TempDir dir;
  std::string config_path;
  ScopedEnv env;
  std::string port;
  VyxMemoryManager memory;
  std::unique_ptr<VyxConnectionManager> manager;
};

/// A server on "wsn.rr://*:<port>/broker" serving a service as "Broker1" (registered as the interface type T)
/// on its own thread, until destroyed. The service is borrowed.
class ServiceHost {
public:
  template <class T>
  ServiceHost(int port_, std::shared_ptr<T> service, zan::qor::Qor::Properties extra = {}) : port(port_) {
    const std::string uri = "wsn.rr://*:" + std::to_string(port) + "/broker";
    zan::qor::loadQorForUri(uri, {});
    auto qor = zan::qor::JexFactory::getQor(uri);
    auto properties = qor->getDefaultProperties();
    for (const auto& [key, value] : extra) {
      properties[key] = value;
    }
    server = qor->createServer(network::uri(uri), zan::qor::rr::qos::QoS::DEFAULT, properties);
    server->registerService<T>("Broker1", service);
    serving = std::thread([this] { server->run(); });
  }
  ~ServiceHost() {
    server->unregisterService("Broker1");
    server->stop();
    serving.join();
  }
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  /// The service as a client on this host names it.
  std::string ClientUri() const { return "wsn.rr://127.0.0.1:" + std::to_string(port) + "/broker/Broker1"; }

  int port;
  std::unique_ptr<zan::qor::rr::Server> server;
  std::thread serving;
};

/// A synchronous client of a served broker with a reply time, after waiting up to five seconds for its
/// connection; connected tells whether it came.
inline std::unique_ptr<zan::vyx::datatransfer::DataBrokerRegistrationSync> BrokerClient(
    const std::string& uri, std::int64_t reply_time_ms = 5000, bool* connected = nullptr) {
  zan::qor::loadQorForUri(uri, {});
  auto client = zan::qor::JexFactory::getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(
      uri, {std::make_shared<zan::qor::rr::qos::ReplyTime>(reply_time_ms)}, {});
  const bool ready = client->asyncConnect().wait_for(boost::chrono::seconds(5)) == boost::future_status::ready;
  if (connected != nullptr) {
    *connected = ready;
  }
  return client;
}

/// Subscribes to a topic of type T and keeps what arrives.
template <class T>
class Recorder {
public:
  explicit Recorder(const std::string& uri) {
    zan::qor::loadQorForUri(uri, {});
    const network::uri parsed(uri);
    // subscribeAsync returns once the publisher routes to this subscriber; a loaded machine may take long.
    subscriber = zan::qor::JexFactory::getQor(parsed)->template createSubscriber<T>(
        parsed, zan::qor::ps::qos::QoS::DEFAULT, {{"wsn.ps.joinWaitMs", "20000"}});
    subscription = subscriber->subscribeAsync(
        zan::qor::ps::DataEventFilter<T>(),
        [this](zan::qor::ps::Subscriber<T>&, const zan::qor::ps::DataEvent<T>& event) {
          if (!event.hasValidData()) {
            return;
          }
          std::lock_guard<std::mutex> lock(mutex);
          received.push_back(event.getData());
          changed.notify_all();
        });
  }
  ~Recorder() { subscription.reset(); }

  /// Waits until at least n items arrived; all that arrived so far.
  std::vector<std::shared_ptr<const T>> WaitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, limit, [&] { return received.size() >= n; });
    return received;
  }
  std::vector<std::shared_ptr<const T>> Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<const T>> received;
  std::unique_ptr<zan::qor::ps::Subscriber<T>> subscriber;
  std::unique_ptr<zan::qor::ps::Subscription> subscription;
};

using NotificationRecorder = Recorder<zan::vyx::datatransfer::NotificationSample>;
using PacketRecorder = Recorder<zan::vyx::datatransfer::DataPacket>;

inline std::vector<int> Types(const std::vector<std::shared_ptr<const zan::vyx::datatransfer::NotificationSample>>& v) {
  std::vector<int> types;
  for (const auto& n : v) {
    types.push_back(static_cast<int>(n->getNotification_type()));
  }
  return types;
}

inline std::string NotificationUri(int port, const std::string& stream) {
  return "wsn.ps://127.0.0.1:" + std::to_string(port) + "/" + stream;
}

/// An importing broker's subscription to a producer's topic reduced to its socket, which reads only when asked
/// to and buffers as little as ZeroMQ and the kernel allow: an importer that stops reading, as a stopped broker
/// does.
class RawImporter {
public:
  /// `publishing_uri` is the producer's "wsn.ps://*:PORT/stream".
  explicit RawImporter(const std::string& publishing_uri) {
    const std::size_t colon = publishing_uri.rfind(':');
    const std::size_t slash = publishing_uri.find('/', colon);
    socket.set(zmq::sockopt::rcvhwm, 1);
    socket.set(zmq::sockopt::rcvbuf, 64 * 1024);
    socket.set(zmq::sockopt::subscribe, publishing_uri.substr(slash) + std::string(1, '\0'));  // path and NUL
    socket.connect("tcp://127.0.0.1:" + publishing_uri.substr(colon + 1, slash - colon - 1));
  }

  /// The kind of the next message within `limit`: "join" (the producer routes to this importer from now
  /// on), "notice" (no sample bytes), "sample", or "" when none came.
  std::string Receive(std::chrono::milliseconds limit) {
    socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(limit.count()));
    std::vector<zmq::message_t> frames(1);
    if (!socket.recv(frames.back())) {
      return "";
    }
    while (frames.back().more()) {
      frames.emplace_back();
      (void)socket.recv(frames.back());
    }
    return frames.size() == 2 ? "join" : frames.back().size() == 0 ? "notice" : "sample";
  }

private:
  zmq::context_t context;
  zmq::socket_t socket{context, zmq::socket_type::sub};
};

/// A producer's "wsn.ps://*:PORT/stream" as a subscriber on this host reaches it.
inline std::string Reachable(std::string uri) {
  const std::size_t star = uri.find('*');
  if (star != std::string::npos) {
    uri.replace(star, 1, "127.0.0.1");
  }
  return uri;
}

}  // namespace vyx::test
