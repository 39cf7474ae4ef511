#include <zan/qor/QorException.h>
#include <zan/qor/WsnQor.h>
#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/qor/util/WsnUtil.h>

#include "wsn.pb.h"

#include <log4cplus/loggingmacros.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace zan::qor {

using Clock = std::chrono::steady_clock;

const char* toString(WsnQorEvent event) {
  switch (event) {
    case POLLER_READABLE: return "POLLER_READABLE";
    case REGISTERED: return "REGISTERED";
    case UNREGISTERED: return "UNREGISTERED";
    case CONNECTED: return "CONNECTED";
    case DISCONNECTED: return "DISCONNECTED";
    case HEARTBEAT_REQUEST: return "HEARTBEAT_REQUEST";
  }
  return "UNKNOWN";
}

EventsHandler::~EventsHandler() = default;
DealerLock::~DealerLock() = default;

namespace {

// The lock of one DEALER. Its socket is used by callers (sends), by the event thread (reads, heartbeats)
// and by a caller that reads its own reply (beginReading); ZeroMQ's notification descriptor, which the
// event thread or that reader polls, may be drained by any use of the socket, so a use that leaves input
// waiting wakes whoever reads when it releases the lock (the event thread too: its own heartbeat may have
// drained the descriptor just before it goes back to poll).
class DealerLockImpl : public DealerLock {
 public:
  explicit DealerLockImpl(zmq::socket_t* socket) : socket_(socket) {
    nudgeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (nudgeFd_ < 0) throw QorException("wsn: cannot create the wake-up descriptor");
  }
  ~DealerLockImpl() override { ::close(nudgeFd_); }

  void lock() override {
    mutex_.lock();
    ++depth_;
  }
  void unlock() override {
    const bool looked = std::exchange(lookedNow_, false);
    if (--depth_ == 0 && !looked && socket_ && (wake_ || reading_)) {
      try {
        if (socket_->handle() && (socket_->get(zmq::sockopt::events) & ZMQ_POLLIN)) {
          if (reading_)
            nudge();
          else
            wake_();
        }
      } catch (const zmq::error_t&) {
      }
    }
    mutex_.unlock();
  }

  bool beginReading() override {
    std::lock_guard self(*this);
    if (!socket_ || !socket_->handle() || reading_ || fd_ < 0) return false;
    reading_ = true;
    if (watched_) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
    // The socket was not used, and the new reader looks for input first thing.
    lookedNow_ = depth_ == 1;
    return true;
  }
  bool inputWaiting() override {
    const bool waiting = socket_ && socket_->handle() && (socket_->get(zmq::sockopt::events) & ZMQ_POLLIN);
    lookedNow_ = !waiting && depth_ == 1;
    return waiting;
  }
  void endReading() override {
    std::lock_guard self(*this);
    if (!reading_) return;
    reading_ = false;
    addToSet();
    // Releasing the lock hands input left waiting to the event thread.
  }
  void awaitInput(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{fd_.load(), POLLIN, 0}, {nudgeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, timeout.count())));
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      [[maybe_unused]] auto read = ::read(nudgeFd_, &count, sizeof count);
    }
  }
  void wakeReader() override {
    if (reading_) nudge();
  }

  // Under the lock: from the registration on, releases wake this event thread, whose epoll set `epollFd`
  // holds the socket's notification descriptor `fd` while the event thread reads the socket.
  void attach(std::function<void()> wake, int epollFd, int fd) {
    wake_ = std::move(wake);
    epollFd_ = epollFd;
    fd_ = fd;
  }
  // On the event thread once it knows the client: it reads the socket from now on, unless a caller does.
  void watch() {
    std::lock_guard self(*this);
    watched_ = true;
    addToSet();
  }
  // Under the lock, before the socket is closed: the descriptor is about to go.
  void unwatch() {
    if (watched_ && !reading_ && fd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
    watched_ = false;
    fd_ = -1;
    nudge();
  }
  bool reading() const { return reading_; }
  // Under the lock, when the socket is released.
  void forget() {
    unwatch();
    socket_ = nullptr;
  }

  std::weak_ptr<zmq::socket_t> dealer;  // guarded by the registry's mutex (Dealers)
  bool registered = false;              // under the lock; a socket is registered once at most

 private:
  void addToSet() {
    if (!watched_ || reading_ || !socket_ || fd_ < 0) return;
    epoll_event event{};
    event.events = EPOLLIN;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &event);
  }
  void nudge() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(nudgeFd_, &one, sizeof one);
  }

  std::recursive_mutex mutex_;
  int depth_ = 0;
  bool lookedNow_ = false;  // under the lock: nothing waited at the holder's last use of the socket
  zmq::socket_t* socket_;
  std::function<void()> wake_;
  int nudgeFd_ = -1;
  int epollFd_ = -1;
  std::atomic<int> fd_{-1};           // changed under the lock
  bool watched_ = false;              // under the lock: the event thread knows the client
  std::atomic<bool> reading_{false};  // changed under the lock
};

// Every live DEALER made by createDealer, by identity (its routing id). Never destroyed: sockets may be
// released while static objects are destroyed.
struct Dealers {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DealerLockImpl>> byIdentity;
};
Dealers& dealers() {
  static auto* all = new Dealers;
  return *all;
}

// The lock and the socket of a live DEALER; empty when there is none of that identity.
std::pair<std::shared_ptr<DealerLockImpl>, std::shared_ptr<zmq::socket_t>> findDealer(const std::string& identity) {
  auto& all = dealers();
  std::lock_guard lock(all.mutex);
  auto it = all.byIdentity.find(identity);
  if (it == all.byIdentity.end()) return {};
  auto socket = it->second->dealer.lock();
  if (!socket) return {};
  return {it->second, std::move(socket)};
}

}  // namespace

struct WsnQor::Loop {
  struct Client {
    std::weak_ptr<EventsHandler> handler;
    std::shared_ptr<zmq::socket_t> tcp;      // the client's DEALER, connected to the server; the reading socket
    std::shared_ptr<DealerLockImpl> lock;    // of tcp
    int fd = -1;                             // tcp's notification descriptor
    std::shared_ptr<zmq::socket_t> monitor;  // connection events of tcp
    bool connected = false;
    Clock::duration heartbeatInterval{};
    Clock::time_point nextHeartbeat;
  };
  struct Watch {
    std::shared_ptr<zmq::socket_t> socket;
    std::function<void()> onReadable;
  };

  std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>();
  log4cplus::Logger log = log4cplus::Logger::getInstance("jex.qor.wsn");
  int wakeFd = -1;
  int epollFd = -1;  // the notification descriptors of the clients' sockets the event thread reads

  std::mutex tasksMutex;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;

  std::thread thread;
  std::atomic<std::thread::id> threadId;

  // Event thread only.
  std::map<std::string, Client> clients;
  std::map<std::uint64_t, Watch> watches;
  std::atomic<std::uint64_t> nextWatchId{1};
  std::atomic<std::uint64_t> nextMonitorId{1};
  bool repliesLeft = false;

  Loop() {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) throw QorException("wsn: cannot create the wake-up descriptor");
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
      ::close(wakeFd);
      throw QorException("wsn: cannot create the client descriptor set");
    }
  }
  ~Loop() {
    for (auto& [identity, client] : clients) closeClient(client);
    clients.clear();
    watches.clear();
    if (wakeFd >= 0) ::close(wakeFd);
    if (epollFd >= 0) ::close(epollFd);
  }

  std::shared_ptr<zmq::socket_t> createSocket(zmq::socket_type type) {
    auto owner = context;
    auto* socket = new zmq::socket_t(*owner, type);
    socket->set(zmq::sockopt::linger, 0);
    return std::shared_ptr<zmq::socket_t>(socket, [owner](zmq::socket_t* s) { delete s; });
  }

  bool onThread() const { return threadId.load() == std::this_thread::get_id(); }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  void post(std::function<void()> task) {
    if (onThread()) {
      runTask(task);
      return;
    }
    {
      std::lock_guard lock(tasksMutex);
      tasks.push_back(std::move(task));
    }
    wake();
  }

  void runTask(const std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(log, "wsn event thread: task failed: " << e.what());
    } catch (...) {
      LOG4CPLUS_ERROR(log, "wsn event thread: task failed");
    }
  }

  // Ends the client's connection; its owner's later sends on the socket fail.
  void closeClient(Client& client) {
    if (client.tcp && client.lock) {
      std::lock_guard guard(*client.lock);
      client.lock->unwatch();
      if (client.tcp->handle()) {
        zmq_socket_monitor(client.tcp->handle(), nullptr, 0);
        client.tcp->close();
      }
    }
    if (client.monitor) client.monitor->close();
  }

  // Calls the client's handler; false when the client or its handler is gone.
  bool deliver(const std::string& identity, WsnQorEvent event) {
    auto it = clients.find(identity);
    if (it == clients.end()) return false;
    auto handler = it->second.handler.lock();
    if (!handler) return false;
    auto socket = it->second.tcp;
    try {
      handler->events(socket, event);
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(log, "wsn: handler of " << toString(event) << " failed: " << e.what());
    } catch (...) {
      LOG4CPLUS_ERROR(log, "wsn: handler of " << toString(event) << " failed");
    }
    return true;
  }

  void unregister(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                  std::shared_ptr<zmq::socket_t> readingSocket) {
    auto it = clients.find(identity);
    if (it != clients.end()) {
      closeClient(it->second);
      clients.erase(it);
    }
    if (auto h = handler.lock()) {
      try {
        h->events(readingSocket, UNREGISTERED);
      } catch (...) {
      }
    }
  }

  // A client whose handler no longer exists will never unregister: close its connection.
  void forgetIfGone(const std::string& identity) {
    auto it = clients.find(identity);
    if (it == clients.end() || !it->second.handler.expired()) return;
    closeClient(it->second);
    clients.erase(it);
  }

  void readMonitor(const std::string& identity, zmq::socket_t& monitor) {
    for (;;) {
      zmq::message_t head;
      if (!monitor.recv(head, zmq::recv_flags::dontwait)) return;
      std::uint16_t event = 0;
      if (head.size() >= 2) std::memcpy(&event, head.data(), 2);
      util::discardFrames(monitor);
      auto it = clients.find(identity);
      if (it == clients.end()) return;
      if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && !it->second.connected) {
        it->second.connected = true;
        deliver(identity, CONNECTED);
      } else if (event == ZMQ_EVENT_DISCONNECTED && it->second.connected) {
        it->second.connected = false;
        deliver(identity, DISCONNECTED);
      }
    }
  }

  // Hands the client's waiting replies to its handler, one POLLER_READABLE each; false when it stopped
  // with replies still waiting (the next round must not block).
  bool readClient(const std::string& identity) {
    auto it = clients.find(identity);
    if (it == clients.end()) return true;
    auto tcp = it->second.tcp;
    auto lock = it->second.lock;
    std::lock_guard guard(*lock);
    if (lock->reading()) return true;  // a caller reads its own reply; it hands back what it leaves
    try {
      for (int budget = 0; budget < 256; ++budget) {
        // The handler may have unregistered the client meanwhile, which closes the socket.
        if (!tcp->handle() || !(tcp->get(zmq::sockopt::events) & ZMQ_POLLIN)) return true;
        if (!deliver(identity, POLLER_READABLE)) {
          zmq::message_t dropped;
          if (tcp->handle() && tcp->recv(dropped, zmq::recv_flags::dontwait)) util::discardFrames(*tcp);
          continue;
        }
        if (tcp->handle()) util::discardFrames(*tcp);
      }
    } catch (const zmq::error_t& e) {
      LOG4CPLUS_ERROR(log, "wsn: reading a reply failed: " << e.what());
      return true;
    }
    return false;
  }

  // Runs the tasks handed over so far; false once stopping with nothing left to do.
  bool runTasks() {
    std::deque<std::function<void()>> due;
    {
      std::lock_guard lock(tasksMutex);
      due.swap(tasks);
      if (stopping && due.empty()) return false;
    }
    for (auto& task : due) runTask(task);
    return true;
  }

  void run() {
    threadId = std::this_thread::get_id();
    while (runTasks()) {

      // Poll items and the sockets they point into, kept alive for this round.
      std::vector<zmq::pollitem_t> items;
      enum class Kind { Wake, Clients, Monitor, Watch };
      struct Source {
        Kind kind;
        std::string identity;
        std::uint64_t watchId = 0;
        std::shared_ptr<zmq::socket_t> socket;
      };
      std::vector<Source> sources;
      items.push_back({nullptr, wakeFd, ZMQ_POLLIN, 0});
      sources.push_back({Kind::Wake, {}, 0, nullptr});
      // The descriptors, not the sockets: polling a socket would use it beside its senders.
      items.push_back({nullptr, epollFd, ZMQ_POLLIN, 0});
      sources.push_back({Kind::Clients, {}, 0, nullptr});
      auto now = Clock::now();
      auto nextTimer = Clock::time_point::max();
      for (auto& [identity, client] : clients) {
        items.push_back({client.monitor->handle(), 0, ZMQ_POLLIN, 0});
        sources.push_back({Kind::Monitor, identity, 0, client.monitor});
        nextTimer = std::min(nextTimer, client.nextHeartbeat);
      }
      for (auto& [id, watch] : watches) {
        items.push_back({watch.socket->handle(), 0, ZMQ_POLLIN, 0});
        sources.push_back({Kind::Watch, {}, id, watch.socket});
      }
      long timeout = -1;
      if (nextTimer != Clock::time_point::max())
        timeout = std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(nextTimer - now).count());
      {
        // A task queued from this thread wakes nobody, and once stopping no wake-up may come at all: do not
        // block then, or the loop (and the process exit that waits for it) hangs.
        std::lock_guard lock(tasksMutex);
        if (stopping || !tasks.empty() || repliesLeft) timeout = 0;
      }
      try {
        zmq::poll(items.data(), items.size(), std::chrono::milliseconds(timeout));
      } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) LOG4CPLUS_ERROR(log, "wsn event thread: poll failed: " << e.what());
        continue;
      }

      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!(items[i].revents & ZMQ_POLLIN)) continue;
        auto& source = sources[i];
        switch (source.kind) {
          case Kind::Wake: {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
            runTasks();
            break;
          }
          case Kind::Monitor: {
            auto it = clients.find(source.identity);
            if (it != clients.end() && it->second.monitor == source.socket) readMonitor(source.identity, *source.socket);
            break;
          }
          case Kind::Clients: {  // every client is read below
            epoll_event ready[64];
            [[maybe_unused]] auto n = ::epoll_wait(epollFd, ready, 64, 0);
            break;
          }
          case Kind::Watch: {
            auto it = watches.find(source.watchId);
            if (it != watches.end() && it->second.socket == source.socket) {
              auto callback = it->second.onReadable;
              runTask(callback);
            }
            break;
          }
        }
      }

      // Whatever woke the loop: the descriptor of a client only tells of changes since the last use of its
      // socket, and a sender that used it since wakes the loop through the wake-up descriptor.
      repliesLeft = false;
      std::vector<std::string> identities;
      for (auto& [identity, client] : clients) identities.push_back(identity);
      for (const auto& identity : identities)
        if (!readClient(identity)) repliesLeft = true;

      now = Clock::now();
      std::vector<std::string> due2;
      for (auto& [identity, client] : clients)
        if (client.nextHeartbeat <= now) {
          client.nextHeartbeat = now + client.heartbeatInterval;
          due2.push_back(identity);
        }
      for (const auto& identity : due2)
        if (!deliver(identity, HEARTBEAT_REQUEST)) forgetIfGone(identity);
    }
  }
};

namespace {
const Qor::Properties defaultProperties = {
    {"wsn.rr.callTimeoutSec", "0"},        {"wsn.rr.heartbeatIntervalMs", "1000"},
    {"wsn.rr.heartbeatTimeoutMs", "3000"}, {"wsn.rr.reconnectIntervalMs", "100"},
    {"wsn.rr.serverThreads", "8"},         {"wsn.rr.maxMessageBytes", "67108864"},
};
}  // namespace

WsnQor::WsnQor(const Properties& properties) : defaults_(defaultProperties), loop_(std::make_shared<Loop>()) {
  for (const auto& [key, value] : properties) defaults_[key] = value;
  auto loop = loop_;
  loop_->thread = std::thread([loop] { loop->run(); });
}

WsnQor::~WsnQor() {
  {
    std::lock_guard lock(loop_->tasksMutex);
    loop_->stopping = true;
  }
  loop_->wake();
  if (loop_->onThread())
    loop_->thread.detach();  // the last handle was dropped by the event thread itself
  else if (loop_->thread.joinable())
    loop_->thread.join();
}

Qor::Properties WsnQor::getDefaultProperties() const { return defaults_; }

std::unique_ptr<rr::Server> WsnQor::createServer(const network::uri& uri, const rr::qos::QosList& qos,
                                                 const Properties& properties) {
  return std::make_unique<rr::WsnServer>(uri, qos, withDefaults(properties), shared());
}

void* WsnQor::newClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties,
                        const char* libraryName, const char* typeName) {
  auto factory = reinterpret_cast<plugin::ClientFactory<void, WsnQor>>(
      plugin::findFactory("wsn", libraryName, "Client", typeName));
  return factory(uri, qos, properties, shared());
}

void* WsnQor::newPublisher(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                           const char* libraryName, const char* typeName) {
  auto factory = reinterpret_cast<plugin::PublisherFactory<void, WsnQor>>(
      plugin::findFactory("wsn", libraryName, "Publisher", typeName));
  return factory(uri, qos, properties, shared());
}

void* WsnQor::newSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                            const char* libraryName, const char* typeName) {
  auto factory = reinterpret_cast<plugin::SubscriberFactory<void, WsnQor>>(
      plugin::findFactory("wsn", libraryName, "Subscriber", typeName));
  return factory(uri, qos, properties, shared());
}

void* WsnQor::newMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                               const char* libraryName, const char* typeName) {
  auto factory = reinterpret_cast<plugin::MrvSubscriberFactory<void, WsnQor>>(
      plugin::findFactory("wsn", libraryName, "MrvSubscriber", typeName));
  return factory(uri, qos, properties, shared());
}

std::shared_ptr<zmq::socket_t> WsnQor::createDealer() {
  auto owner = loop_->context;
  const std::string identity = "qor-" + util::newUUID();
  auto* socket = new zmq::socket_t(*owner, zmq::socket_type::dealer);
  auto lock = std::make_shared<DealerLockImpl>(socket);
  try {
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::routing_id, identity);
  } catch (...) {
    delete socket;
    throw;
  }
  std::shared_ptr<zmq::socket_t> dealer(socket, [owner, identity, lock](zmq::socket_t* s) {
    {
      auto& all = dealers();
      std::lock_guard guard(all.mutex);
      all.byIdentity.erase(identity);
      // The lock's handle of the socket would keep this deleter, and so the lock, alive for ever.
      lock->dealer.reset();
    }
    std::lock_guard guard(*lock);
    lock->forget();
    delete s;
  });
  auto& all = dealers();
  std::lock_guard guard(all.mutex);
  lock->dealer = dealer;
  all.byIdentity[identity] = lock;
  return dealer;
}

std::shared_ptr<DealerLock> WsnQor::dealerLock(const zmq::socket_t& dealer) {
  auto [lock, socket] = findDealer(const_cast<zmq::socket_t&>(dealer).get(zmq::sockopt::routing_id));
  if (socket.get() != &dealer) throw QorException("wsn: not a socket of createDealer");
  return lock;
}

void WsnQor::registerClient(const std::string& identity, const network::uri& uri,
                            std::weak_ptr<EventsHandler> handler, const Properties& properties) {
  util::checkWsnUri(uri, true, false);
  if (uri.host() == "*" || uri.port() == "0")
    throw QorException("invalid wsn URI: a client needs a host and a port to connect to. Uri:" + uri.string());
  Properties merged = withDefaults(properties);
  auto heartbeatMs = util::getLongProperty(merged, "wsn.rr.heartbeatIntervalMs", 1000);
  auto timeoutMs = util::getLongProperty(merged, "wsn.rr.heartbeatTimeoutMs", 3000);
  auto reconnectMs = util::getLongProperty(merged, "wsn.rr.reconnectIntervalMs", 100);
  if (heartbeatMs <= 0 || timeoutMs <= 0 || reconnectMs <= 0)
    throw QorException("wsn: heartbeat and reconnect properties must be positive");

  // Made here so that errors reach the caller; from REGISTERED on the event thread reads the socket.
  Loop::Client client;
  client.handler = std::move(handler);
  client.heartbeatInterval = std::chrono::milliseconds(heartbeatMs);
  std::tie(client.lock, client.tcp) = findDealer(identity);
  if (!client.tcp) throw QorException("wsn: no socket of createDealer has the identity " + identity);
  {
    const auto held = client.lock;
    std::lock_guard guard(*held);
    // A second registration would connect the same socket twice.
    if (held->registered) throw QorException("wsn: client identity registered twice: " + identity);
    client.tcp->set(zmq::sockopt::heartbeat_ivl, static_cast<int>(heartbeatMs));
    client.tcp->set(zmq::sockopt::heartbeat_timeout, static_cast<int>(timeoutMs));
    client.tcp->set(zmq::sockopt::heartbeat_ttl, static_cast<int>(timeoutMs));
    client.tcp->set(zmq::sockopt::reconnect_ivl, static_cast<int>(reconnectMs));
    std::string monitorAddress = "inproc://qor-wsn-monitor-" + std::to_string(loop_->nextMonitorId++) + "-" + identity;
    if (zmq_socket_monitor(client.tcp->handle(), monitorAddress.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
      throw QorException(std::string("wsn: cannot monitor the connection: ") + zmq_strerror(zmq_errno()));
    client.monitor = loop_->createSocket(zmq::socket_type::pair);
    client.monitor->connect(monitorAddress);
    try {
      client.tcp->connect(util::tcpEndpoint(uri));
    } catch (const zmq::error_t& e) {
      zmq_socket_monitor(client.tcp->handle(), nullptr, 0);
      throw QorException(std::string("wsn: cannot connect: ") + e.what() + ". Uri:" + uri.string());
    }
    client.fd = client.tcp->get(zmq::sockopt::fd);
    held->registered = true;
    client.nextHeartbeat = Clock::now() + client.heartbeatInterval;
    {
      std::weak_ptr<Loop> loop = loop_;
      client.lock->attach(
          [loop] {
            if (auto alive = loop.lock()) alive->wake();
          },
          loop_->epollFd, client.fd);
    }
  }

  auto loop = loop_;
  loop_->post([loop, identity, client = std::move(client)]() mutable {
    if (loop->clients.count(identity)) return;  // refused above; the socket is the registered one's
    auto lock = client.lock;
    loop->clients.emplace(identity, std::move(client));
    lock->watch();
    loop->deliver(identity, REGISTERED);
  });
}

void WsnQor::unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                              std::shared_ptr<zmq::socket_t> readingSocket) {
  auto loop = loop_;
  // The task drops its handle of the client before it ends: a client that waits for the loop to pass its
  // unregistration must find no handle of it left on the event thread.
  loop_->post([loop, identity, handler = std::move(handler), readingSocket = std::move(readingSocket)]() mutable {
    const auto own = std::move(handler);
    loop->unregister(identity, own, std::move(readingSocket));
  });
}

zmq::context_t& WsnQor::context() { return *loop_->context; }

std::shared_ptr<zmq::socket_t> WsnQor::createSocket(zmq::socket_type type) { return loop_->createSocket(type); }

void WsnQor::post(std::function<void()> task) { loop_->post(std::move(task)); }

std::uint64_t WsnQor::watch(std::shared_ptr<zmq::socket_t> socket, std::function<void()> onReadable) {
  auto id = loop_->nextWatchId++;
  auto loop = loop_;
  loop_->post([loop, id, socket = std::move(socket), onReadable = std::move(onReadable)]() mutable {
    loop->watches[id] = Loop::Watch{std::move(socket), std::move(onReadable)};
  });
  return id;
}

void WsnQor::unwatch(std::uint64_t id) {
  auto loop = loop_;
  loop_->post([loop, id] { loop->watches.erase(id); });
}

bool WsnQor::onEventThread() const { return loop_->onThread(); }

}  // namespace zan::qor

extern "C" __attribute__((visibility("default"))) zan::qor::Qor* zan_qor_create_flavour_wsn(
    const zan::qor::Qor::Properties& properties) {
  return new zan::qor::WsnQor(properties);
}
