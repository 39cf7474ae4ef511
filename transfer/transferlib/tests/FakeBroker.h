#pragma once

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include "../../broker/tests/FreePort.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vyx::test {

/// A broker service whose answers the test chooses and whose calls it counts. Thread safety: answers are
/// guarded by `mutex`; counters are atomics.
class FakeBroker : public zan::vyx::datatransfer::DataBrokerRegistration {
public:
  struct Answers {
    bool permitted = true;
    bool publisher_exists = true;
    bool remote_publisher_exists = true;
    int register_publisher = 1;
    int register_subscriber = 1;
    int failing_registrations = 0;  // subscriber registrations answered -1 before register_subscriber applies
    int failing_publishes = 0;      // PublishData calls that throw before the next ones are taken
    int failing_releases = 0;       // UnregisterSubscriber calls that throw before the next ones are taken
    int heartbeat_interval = 1;
    int heartbeat_timeout = 10;
    int max_possible = 17;
    int notification_port = -1;
    std::string shm_id;
    std::string full_path = "/dev/shm/fake";
    std::string publishing_uri = "wsn.ps://*:1/fake";
    std::vector<std::string> statistics{"0", "0", "0", "0", "0", "0", ""};
    std::vector<std::string> streams;
  };

  // Runs the whole change under the lock, so several fields switch together with respect to
  // concurrent service calls. The change must not call Get or LastPublishingUri, because
  // std::mutex is not recursive and that would deadlock.
  void Set(const std::function<void(Answers&)>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(answers);
  }

  std::atomic<int> heartbeats{0};
  std::atomic<int> publisher_registrations{0};
  std::atomic<int> publisher_unregistrations{0};
  std::atomic<int> subscriber_registrations{0};
  std::atomic<int> subscriber_unregistrations{0};
  std::atomic<int> statistics_updates{0};
  // Holds -1 until the first UpdateStatistics, so a test can tell "never called" from a zero
  // length.
  std::atomic<int> last_statistics_length{-1};
  std::atomic<int> publishes{0};  // PublishData calls taken
  std::string LastPublishingUri() {
    std::lock_guard<std::mutex> lock(mutex);
    return last_publishing_uri;
  }

  void UpdateHeartbeat(const std::string&) override { ++heartbeats; }
  int32_t RegisterPublisher(const std::string&, int32_t, int32_t, int32_t, int32_t, bool,
                            const std::string& publishing_uri) override {
    ++publisher_registrations;
    std::lock_guard<std::mutex> lock(mutex);
    last_publishing_uri = publishing_uri;
    return answers.register_publisher;
  }
  int32_t UnregisterPublisher(const std::string&) override {
    ++publisher_unregistrations;
    return 1;
  }
  void PublishData(const std::string&) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The counter is consumed under the lock. With failing_publishes = 2, the first two calls
      // throw and the third increments publishes; thrown calls never reach publishes.
      if (answers.failing_publishes > 0) {
        --answers.failing_publishes;
        throw std::runtime_error("publish refused");
      }
    }
    ++publishes;
  }
  int32_t RegisterSubscriber(const std::string&, const std::string&, const std::string&, int32_t, int32_t) override {
    // Counted before the failure check, so refused registrations (-1) are tallied too.
    ++subscriber_registrations;
    std::lock_guard<std::mutex> lock(mutex);
    if (answers.failing_registrations > 0) {
      --answers.failing_registrations;
      return -1;
    }
    return answers.register_subscriber;
  }
  int32_t RegisterRemoteSubscriber(const std::string&, const std::string&, const std::string&, int32_t,
                                   int32_t) override {
    return -1;
  }
  int32_t UnregisterSubscriber(const std::string&, const std::string&) override {
    // Counted even when the call then throws. With failing_releases = 1, the first call throws and
    // leaves the counter at 1; the second returns 1 and leaves it at 2.
    ++subscriber_unregistrations;
    std::lock_guard<std::mutex> lock(mutex);
    if (answers.failing_releases > 0) {
      --answers.failing_releases;
      throw std::runtime_error("release refused");
    }
    return 1;
  }
  int32_t get_max_data_sample_size(const std::string&) override { return -1; }
  int32_t get_number_of_samples(const std::string&) override { return -1; }
  std::string get_publishing_uri(const std::string&) override { return Get(&Answers::publishing_uri); }
  int32_t get_notification_port(const std::string&) override { return Get(&Answers::notification_port); }
  std::vector<std::string> get_statistics(const std::string&) override { return Get(&Answers::statistics); }
  int32_t get_heartbeat_interval() override { return Get(&Answers::heartbeat_interval); }
  int32_t get_heartbeat_timeout() override { return Get(&Answers::heartbeat_timeout); }
  bool get_compute_checksum(const std::string&) override { return false; }
  std::string get_shm_id(const std::string&) override { return Get(&Answers::shm_id); }
  std::string get_shm_full_path(const std::string&) override { return Get(&Answers::full_path); }
  std::string get_broker_uri() override { return "wsn.rr://fake:1/broker"; }
  bool CheckPubRegistrationPermitted(const std::string&) override { return Get(&Answers::permitted); }
  bool CheckPublisherExists(const std::string&) override { return Get(&Answers::publisher_exists); }
  bool CheckRemotePublisherExists(const std::string&, const std::string&) override {
    return Get(&Answers::remote_publisher_exists);
  }
  void UpdateStatistics(const std::string&, int32_t sample_length, uint64_t) override {
    last_statistics_length = sample_length;
    ++statistics_updates;
  }
  int32_t GetMaxPossibleBufferSize(int32_t) override { return Get(&Answers::max_possible); }
  std::vector<std::string> GetRegisteredStreams() override { return Get(&Answers::streams); }
  // Always throws, so callers' exception handling for this call is exercised on every use.
  std::vector<std::string> GetConnectedBrokers() override { throw std::runtime_error("no brokers today"); }

private:
  template <class V>
  V Get(V Answers::*field) {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.*field;
  }

  std::mutex mutex;
  Answers answers;
  std::string last_publishing_uri;  // guarded by mutex
};

/// Serves a service as "Broker1" at wsn.rr://*:port/broker on a thread of its own until Stop().
class ServedBroker {
public:
  /// `properties` are given to the server beside the middleware's defaults.
  ServedBroker(std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration> service, int port = 0,
               zan::qor::Qor::Properties properties = {})
      : service(std::move(service)), port(port), properties(std::move(properties)) {
    // An explicit port gets a single attempt; any exception from Start reaches the caller.
    if (port != 0) {
      Start();
      return;
    }
    // A port found free may still be taken by a test running beside: try another one.
    for (int attempt = 0;; ++attempt) {
      this->port = FreePort();
      try {
        Start();
        return;
      } catch (const std::exception&) {
        if (attempt == 20) {
          throw;
        }
      }
    }
  }
  ~ServedBroker() { Stop(); }

  // Can be called again after Stop and reuses the same port, so clients holding Uri() reconnect to
  // the same address. Given properties override defaults with the same key.
  void Start() {
    const network::uri uri("wsn.rr://*:" + std::to_string(port) + "/broker");
    auto qor = zan::qor::JexFactory::getQor(uri);
    auto merged = qor->getDefaultProperties();
    for (const auto& [key, value] : properties) {
      merged[key] = value;
    }
    server = qor->createServer(uri, zan::qor::rr::qos::QoS::DEFAULT, merged);
    server->registerService<zan::vyx::datatransfer::DataBrokerRegistration>("Broker1", service);
    // The thread uses this object and server; Stop joins it, and the destructor calls Stop, so the
    // thread never outlives them.
    thread = std::thread([this] { server->run(); });
  }

  void Stop() {
    // Server is null before Start and after Stop, which makes a repeated Stop a no-op. The join
    // comes after stop() so that run() has ended first.
    if (server) {
      server->unregisterService("Broker1");  // waits for operations still running on the service
      server->stop();
      thread.join();
      server.reset();
    }
  }

  // Names the host and the actual port only; clients add the /broker path and the service name
  // themselves.
  std::string Uri() const { return "wsn.rr://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration> service;
  // Replaced by the chosen free port when the constructor was given 0.
  int port;

private:
  zan::qor::Qor::Properties properties;
  std::unique_ptr<zan::qor::rr::Server> server;
  std::thread thread;
};

}  // namespace vyx::test
