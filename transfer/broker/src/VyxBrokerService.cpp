/*
 * Serves the broker's remote interface by handing each request to a DataBrokerRegistration and
 * returning the outcome as a boost::future. Most requests run on the serving thread through Here
 * and return an already completed future. Requests that may wait on another broker run on detached
 * threads through Remote, which caps how many are in flight with running and max_remote_calls. A
 * publisher registration against a VyxConnectionManager is split in two: the first step runs at
 * once, and the second is queued with After on a timer thread that starts with the first delayed
 * call. Close, also run by the destructor, refuses new Remote calls, waits for those in flight,
 * and joins the timer thread after it has run every queued call.
 */
#include "vyx/VyxBrokerService.h"

#include "vyx/VyxConnectionManager.h"

#include <zan/qor/QorException.h>

#include <stdexcept>
#include <thread>
#include <type_traits>

namespace vyx {

namespace dt = zan::vyx::datatransfer;

namespace {

// The exception of a failed call, as the server hands its text to the caller. Stored by copy: an exception
// taken from the running handler may not outlive it in this Boost.
template <class R>
boost::future<R> Failed(const std::exception& e) {
  // The dynamic type decides what is rebuilt: a QorException stays a QorException for the caller,
  // and every other exception arrives as a std::runtime_error carrying the same text.
  if (dynamic_cast<const zan::qor::QorException*>(&e) != nullptr) {
    return boost::make_exceptional_future<R>(zan::qor::QorException(e.what()));
  }
  return boost::make_exceptional_future<R>(std::runtime_error(e.what()));
}

// A call made on the serving thread, as a completed future.
template <class F>
auto Here(F&& call) -> boost::future<decltype(call())> {
  using R = decltype(call());
  // The lambdas given here capture the request's arguments by reference, which holds because call
  // runs before Here returns, while the caller's frame is still alive.
  try {
    // A void result needs make_ready_future without an argument, hence the split at compile time.
    if constexpr (std::is_void_v<R>) {
      call();
      return boost::make_ready_future();
    } else {
      return boost::make_ready_future(call());
    }
  } catch (const std::exception& e) {
    return Failed<R>(e);
  } catch (...) {
    // An exception not derived from std::exception carries no text, so the caller gets a fixed
    // message.
    return boost::make_exceptional_future<R>(std::runtime_error("Unknown"));
  }
}

}  // namespace

// owner keeps the manager alive as long as this service; manager is the same object as a raw
// pointer for the calls. connection_manager is null unless the manager is a VyxConnectionManager,
// and that null selects the one-step paths in RegisterPublisher and UnregisterSubscriber.
VyxBrokerService::VyxBrokerService(std::shared_ptr<dt::DataBrokerRegistration> manager_, int max_remote_calls_)
    : owner(std::move(manager_)),
      manager(owner.get()),
      connection_manager(dynamic_cast<VyxConnectionManager*>(manager)),
      max_remote_calls(max_remote_calls_) {}

VyxBrokerService::~VyxBrokerService() { Close(); }

void VyxBrokerService::Close() {
  std::thread finished;
  {
    // Order matters: closed is set first, so Remote refuses new calls and After runs its call at
    // once. The timer is then woken to drain its queue, and only after running reaches zero is its
    // thread taken out. The join happens outside the lock because the timer thread needs mutex to
    // take each remaining entry. A second Close finds running at zero and nothing joinable, so it
    // returns at once.
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    timer_changed.notify_all();
    ended.wait(lock, [this] { return running == 0; });
    finished = std::move(timer);
  }
  if (finished.joinable()) {
    finished.join();  // after it has run what was still waiting
  }
}

void VyxBrokerService::After(std::chrono::milliseconds delay, std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!closed) {
      timed.emplace(std::chrono::steady_clock::now() + delay, std::move(call));
      // The timer thread is created under the lock with the first delayed call and serves every
      // later one, so two callers cannot both start one.
      if (!timer.joinable()) {
        timer = std::thread(&VyxBrokerService::TimerThread, this);
      }
      // Wakes the timer thread so it can shorten its wait when the new entry falls due before the
      // one it is waiting for.
      timer_changed.notify_all();
      return;
    }
  }
  // After Close no timer thread will run the call, so it runs at once on the caller's thread.
  call();
}

void VyxBrokerService::TimerThread() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // With the queue empty the thread ends only once closed is set; otherwise it sleeps until
    // After or Close notifies timer_changed.
    if (timed.empty()) {
      if (closed) {
        return;
      }
      timer_changed.wait(lock);
      continue;
    }
    const auto due = timed.begin()->first;
    // After Close the due time is ignored, so every queued call runs at once before the thread
    // ends. wait_until returns early on a notification, and the loop then looks at the first entry
    // again.
    if (!closed && std::chrono::steady_clock::now() < due) {
      timer_changed.wait_until(lock, due);
      continue;
    }
    std::function<void()> call = std::move(timed.begin()->second);
    timed.erase(timed.begin());
    // The call runs without the lock, so After, Remote and Close are not held up while it runs,
    // and a call that itself takes mutex does not block on it.
    lock.unlock();
    call();
    lock.lock();
  }
}

template <class R>
boost::future<R> VyxBrokerService::Remote(std::function<R()> call) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Example: with max_remote_calls at 4 and four calls still in flight, a fifth gets an
    // exceptional future at once, as does any call after Close.
    if (closed || running >= max_remote_calls) {
      return boost::make_exceptional_future<R>(
          std::runtime_error("VyxBrokerService: too many calls waiting on remote Brokers"));
    }
    // running is counted before the thread exists, so Close waits for it from this point on.
    ++running;
  }
  auto promise = std::make_shared<boost::promise<R>>();
  boost::future<R> result = promise->get_future();
  try {
    // The thread owns its promise and call by copy because it outlives this frame; the callers
    // pass lambdas that copy their arguments for the same reason.
    std::thread([this, promise, call = std::move(call)] {
      boost::future<R> done = Here(call);
      // The reply is sent from here: the promise takes the value or the exception of the call.
      try {
        if constexpr (std::is_void_v<R>) {
          done.get();
          promise->set_value();
        } else {
          promise->set_value(done.get());
        }
      } catch (const std::exception& e) {
        // Any exception, a QorException included, reaches the caller here as a std::runtime_error
        // with the call's text.
        promise->set_exception(std::runtime_error(e.what()));
      }
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      ended.notify_all();  // last access to this object
    }).detach();
  } catch (const std::exception& e) {
    // Thread creation can throw std::system_error. The count taken above is then given back and
    // waiters on ended are woken, so Close never waits for a thread that never ran.
    std::lock_guard<std::mutex> lock(mutex);
    --running;
    ended.notify_all();
    return Failed<R>(e);
  }
  return result;
}

boost::future<void> VyxBrokerService::UpdateHeartbeat(const std::string& client_id) {
  return Here([&] { manager->UpdateHeartbeat(client_id); });
}

boost::future<std::int32_t> VyxBrokerService::RegisterPublisher(const std::string& stream, std::int32_t latency,
                                                                 std::int32_t deadline, std::int32_t size,
                                                                 std::int32_t samples, bool checksum,
                                                                 const std::string& uri) {
  // Without a VyxConnectionManager the manager registers the publisher in one step on the serving
  // thread.
  if (connection_manager == nullptr) {
    return Here([&] { return manager->RegisterPublisher(stream, latency, deadline, size, samples, checksum, uri); });
  }
  // ticket is filled in by BeginPublisherRegistration through the pointer and handed unchanged to
  // CompletePublisherRegistration.
  std::uint64_t ticket = 0;
  boost::future<std::int32_t> begun = Here([&] {
    return connection_manager->BeginPublisherRegistration(stream, latency, deadline, size, samples, checksum, uri,
                                                          &ticket);
  });
  // A failed first step is returned as it is. Any result other than 1, such as 0 or -1, is final
  // and goes back at once; only 1 leaves the second step due.
  if (begun.has_exception()) {
    return begun;
  }
  const std::int32_t rc = begun.get();
  if (rc != 1) {
    return boost::make_ready_future(rc);
  }
  // The pause lets the stream's new producer get ready before it is announced. A worker waiting through it
  // would keep every client behind it waiting, their heartbeats included.
  auto promise = std::make_shared<boost::promise<std::int32_t>>();
  boost::future<std::int32_t> result = promise->get_future();
  // The delay is taken in milliseconds: a waiting_time of 1000 completes the registration about
  // one second later on the timer thread. The lambda copies stream, samples, ticket and the raw
  // manager pointer because it runs after this frame has ended; after Close, After calls it at
  // once on this thread.
  After(std::chrono::milliseconds(connection_manager->get_waiting_time()),
        [manager = connection_manager, stream, samples, ticket, promise] {
          try {
            promise->set_value(manager->CompletePublisherRegistration(stream, samples, ticket));
          } catch (const std::exception& e) {
            promise->set_exception(std::runtime_error(e.what()));
          }
        });
  return result;
}

boost::future<std::int32_t> VyxBrokerService::UnregisterPublisher(const std::string& stream) {
  return Here([&] { return manager->UnregisterPublisher(stream); });
}

boost::future<void> VyxBrokerService::PublishData(const std::string& stream) {
  return Here([&] { manager->PublishData(stream); });
}

boost::future<std::int32_t> VyxBrokerService::RegisterSubscriber(const std::string& uuid, const std::string& stream,
                                                                  const std::string& remote_broker_uri,
                                                                  std::int32_t latency, std::int32_t deadline) {
  // An empty remote_broker_uri is answered on the serving thread; any other value goes to a Remote
  // thread, since the registration then involves the named broker.
  if (remote_broker_uri.empty()) {
    return Here([&] { return manager->RegisterSubscriber(uuid, stream, remote_broker_uri, latency, deadline); });
  }
  return Remote<std::int32_t>([manager = manager, uuid, stream, remote_broker_uri, latency, deadline] {
    return manager->RegisterSubscriber(uuid, stream, remote_broker_uri, latency, deadline);
  });
}

boost::future<std::int32_t> VyxBrokerService::RegisterRemoteSubscriber(const std::string& broker_uri,
                                                                        const std::string& uuid,
                                                                        const std::string& stream,
                                                                        std::int32_t latency, std::int32_t deadline) {
  return Here([&] { return manager->RegisterRemoteSubscriber(broker_uri, uuid, stream, latency, deadline); });
}

boost::future<std::int32_t> VyxBrokerService::UnregisterSubscriber(const std::string& stream,
                                                                    const std::string& uuid) {
  // The subscriber of an imported stream is also released at the remote broker; that of a stream of this
  // broker never waits for remote brokers, nor for the calls that do.
  if (connection_manager != nullptr && !connection_manager->CheckStreamIdInUse(stream)) {
    return Here([&] { return manager->UnregisterSubscriber(stream, uuid); });
  }
  // When connection_manager is null, every unregistration takes this Remote path.
  return Remote<std::int32_t>(
      [manager = manager, stream, uuid] { return manager->UnregisterSubscriber(stream, uuid); });
}

// Each query below forwards one call to the manager on the serving thread; a thrown exception
// comes back through Here as an exceptional future.
boost::future<std::int32_t> VyxBrokerService::get_max_data_sample_size(const std::string& stream) {
  return Here([&] { return manager->get_max_data_sample_size(stream); });
}

boost::future<std::int32_t> VyxBrokerService::get_number_of_samples(const std::string& stream) {
  return Here([&] { return manager->get_number_of_samples(stream); });
}

boost::future<std::string> VyxBrokerService::get_publishing_uri(const std::string& stream) {
  return Here([&] { return manager->get_publishing_uri(stream); });
}

boost::future<std::int32_t> VyxBrokerService::get_notification_port(const std::string& stream) {
  return Here([&] { return manager->get_notification_port(stream); });
}

boost::future<std::vector<std::string>> VyxBrokerService::get_statistics(const std::string& stream) {
  return Here([&] { return manager->get_statistics(stream); });
}

boost::future<std::int32_t> VyxBrokerService::get_heartbeat_interval() {
  return Here([&] { return manager->get_heartbeat_interval(); });
}

boost::future<std::int32_t> VyxBrokerService::get_heartbeat_timeout() {
  return Here([&] { return manager->get_heartbeat_timeout(); });
}

boost::future<bool> VyxBrokerService::get_compute_checksum(const std::string& stream) {
  return Here([&] { return manager->get_compute_checksum(stream); });
}

boost::future<std::string> VyxBrokerService::get_shm_id(const std::string& stream) {
  return Here([&] { return manager->get_shm_id(stream); });
}

boost::future<std::string> VyxBrokerService::get_shm_full_path(const std::string& stream) {
  return Here([&] { return manager->get_shm_full_path(stream); });
}

boost::future<std::string> VyxBrokerService::get_broker_uri() {
  return Here([&] { return manager->get_broker_uri(); });
}

boost::future<bool> VyxBrokerService::CheckPubRegistrationPermitted(const std::string& stream) {
  return Here([&] { return manager->CheckPubRegistrationPermitted(stream); });
}

boost::future<bool> VyxBrokerService::CheckPublisherExists(const std::string& stream) {
  return Here([&] { return manager->CheckPublisherExists(stream); });
}

boost::future<bool> VyxBrokerService::CheckRemotePublisherExists(const std::string& remote_broker_uri,
                                                                 const std::string& stream) {
  // Always a Remote call, since the question goes to the broker at remote_broker_uri.
  return Remote<bool>([manager = manager, remote_broker_uri, stream] {
    return manager->CheckRemotePublisherExists(remote_broker_uri, stream);
  });
}

boost::future<void> VyxBrokerService::UpdateStatistics(const std::string& stream, std::int32_t sample_length,
                                                       std::uint64_t timestamp) {
  return Here([&] { manager->UpdateStatistics(stream, sample_length, timestamp); });
}

boost::future<std::int32_t> VyxBrokerService::GetMaxPossibleBufferSize(std::int32_t max_data_sample_size) {
  return Here([&] { return manager->GetMaxPossibleBufferSize(max_data_sample_size); });
}

boost::future<std::vector<std::string>> VyxBrokerService::GetRegisteredStreams() {
  return Here([&] { return manager->GetRegisteredStreams(); });
}

boost::future<std::vector<std::string>> VyxBrokerService::GetConnectedBrokers() {
  return Here([&] { return manager->GetConnectedBrokers(); });
}

}  // namespace vyx
