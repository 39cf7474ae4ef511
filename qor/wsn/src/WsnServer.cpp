#include <zan/qor/QorException.h>
#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/qor/util/WsnUtil.h>

#include <log4cplus/loggingmacros.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zan::qor::rr {

WsnRrEntity::WsnRrEntity() : logger(log4cplus::Logger::getInstance("jex.qor.wsn.server")) {}
WsnRrEntity::~WsnRrEntity() = default;

namespace {
struct Service {
  std::string name;
  std::shared_ptr<WsnRrEntity> entity;
  std::uint32_t topicId = 0;
  int running = 0;  // operations in progress; guarded by the services mutex
};

// The service whose request the current worker thread is processing.
thread_local const Service* currentService = nullptr;

std::string replyHeaderBytes(std::uint32_t code, const std::string& message) {
  wsn::rr::ReplyHeader header;
  header.set_completion_code(code);
  header.set_exception_message(message);
  return header.SerializeAsString();
}
}  // namespace

// Two of the workers (the listeners) wait at the ROUTER at once; the one that reads a request serves it and
// sends its reply itself, then listens again, while the other listener keeps watching. So a request and
// its reply cross no thread of ours beyond the one that serves it, and no other thread needs waking to take
// over the watch while it is served. A listener that takes a request when the other is serving too calls
// in an idle worker to listen: a slow operation holds up only its own worker.
struct WsnServer::Impl {
  struct Worker {
    // The rest of the worker's current request passes through this pair, so that processRequest reads it
    // from a socket as the mapping expects; both ends belong to the worker. An empty one-frame message
    // always waits behind the request: a pair whose queue never runs empty passes messages without
    // signalling its reader through the kernel.
    std::shared_ptr<zmq::socket_t> feed;
    std::shared_ptr<zmq::socket_t> input;
    // This worker's watch of the router's notification descriptor, taken exclusively: input wakes one waiting
    // listener, not both (the other would only find the router taken or drained). The wake-up descriptor
    // reaches every listener.
    int epollFd = -1;
    std::thread thread;
  };

  network::uri uri;
  Qor::Properties properties;
  std::shared_ptr<WsnQor> qor;
  log4cplus::Logger log = log4cplus::Logger::getInstance("jex.qor.wsn.server");
  std::string path;
  std::shared_ptr<zmq::socket_t> router;
  int routerFd = -1;
  int boundPort = 0;
  int wakeFd = -1;  // wakes the listeners: a change of state, or input left waiting by a use of the router

  // Every use of the router. Any use may drain its notification descriptor, so one that leaves input
  // waiting wakes the listeners once it has released the router.
  std::mutex routerMutex;

  static constexpr int kListeners = 2;
  int listeners = 0;  // guarded by stateMutex
  std::condition_variable idleWorkers;

  std::mutex stateMutex;
  std::condition_variable stateChanged;
  std::atomic<bool> serving{false};  // inside run(); changed under stateMutex
  std::atomic<bool> quit{false};     // changed under stateMutex
  bool stopRequested = false;        // guarded by stateMutex
  std::mutex runMutex;

  std::mutex servicesMutex;
  std::condition_variable servicesIdle;
  std::map<std::string, std::shared_ptr<Service>> byName;
  std::map<std::uint32_t, std::shared_ptr<Service>> byTopic;

  std::vector<std::unique_ptr<Worker>> workers;

  std::unique_ptr<boost::executors::basic_thread_pool> executor;

  // One wake-up for one listener: each takes one (the descriptor counts as a semaphore), so that waking
  // every listener at a change of state is not used up by the first.
  void wake(std::uint64_t listenersToWake = 1) {
    [[maybe_unused]] auto n = ::write(wakeFd, &listenersToWake, sizeof listenersToWake);
  }

  void setState(const std::function<void()>& change) {
    {
      std::lock_guard lock(stateMutex);
      change();
    }
    stateChanged.notify_all();
    idleWorkers.notify_all();
    wake(kListeners);
  }

  // Any thread.
  void sendNow(const std::string& s1, const std::string& s2, const std::string& s3, const std::string& reply) {
    const std::string* parts[] = {&s1, &s2, &s3, &reply};
    bool inputLeft = false;
    {
      std::lock_guard lock(routerMutex);
      try {
        for (int i = 0; i < 4; ++i) {
          auto flags = zmq::send_flags::dontwait | (i < 3 ? zmq::send_flags::sndmore : zmq::send_flags::none);
          if (!router->send(zmq::buffer(*parts[i]), flags)) {
            LOG4CPLUS_WARN(log, "wsn server: reply dropped, send queue full");
            break;
          }
        }
        inputLeft = router->get(zmq::sockopt::events) & ZMQ_POLLIN;
      } catch (const zmq::error_t& e) {
        LOG4CPLUS_WARN(log, "wsn server: reply dropped: " << e.what());
      }
    }
    // Once the router is free: a listener woken while it is held would find it taken and wait again.
    if (inputLeft) wake();
  }

  // A listener: waits for one message; false when serving ends first.
  bool awaitRequest(std::vector<zmq::message_t>& frames, int epollFd) {
    for (;;) {
      if (quit || !serving) return false;
      // Whoever holds the router (a reply being sent, the other listener reading) looks for input left
      // waiting once it is done and wakes the listeners then, so a listener need not wait for it.
      bool inputLeft = false;
      if (std::unique_lock lock(routerMutex, std::try_to_lock); lock.owns_lock()) {
        zmq::message_t frame;
        if (router->recv(frame, zmq::recv_flags::dontwait)) {
          frames.push_back(std::move(frame));
          while (util::getSocketHasRcvMore(*router)) {
            zmq::message_t part;
            if (!router->recv(part, zmq::recv_flags::dontwait)) break;
            frames.push_back(std::move(part));
          }
          inputLeft = router->get(zmq::sockopt::events) & ZMQ_POLLIN;
          lock.unlock();
          if (inputLeft) wake();
          return true;
        }
      }
      epoll_event ready[2];
      const int n = ::epoll_wait(epollFd, ready, 2, -1);
      for (int i = 0; i < n; ++i)
        if (ready[i].data.fd == wakeFd) {
          std::uint64_t count;
          [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
        }
    }
  }

  void workerLoop(Worker& worker) {
    for (;;) {
      std::vector<zmq::message_t> frames;
      {
        std::unique_lock lock(stateMutex);
        idleWorkers.wait(lock, [&] { return quit || (serving && listeners < kListeners); });
        if (quit) return;
        ++listeners;
      }
      bool got = false;
      try {
        got = awaitRequest(frames, worker.epollFd);
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(log, "wsn server: reading a request failed: " << e.what());
      }
      bool callIn = false;
      {
        std::lock_guard lock(stateMutex);
        callIn = --listeners == 0;
      }
      if (!got) continue;
      // Nobody else watches the router while this request is served.
      if (callIn) idleWorkers.notify_one();
      try {
        receive(frames, worker);
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(log, "wsn server: request not served: " << e.what());
      }
    }
  }

  // One message from a client, on the worker that read it.
  void receive(std::vector<zmq::message_t>& frames, Worker& worker) {
    if (frames.size() < 3) return;
    auto frame0 = frames[1].to_string_view();
    if (frame0.size() < 8 || util::getFrame0Version(frame0) != WsnQor::WSN_VERSION) {
      LOG4CPLUS_WARN(log, "wsn server: message with a bad topic-id frame dropped");
      return;
    }
    wsn::rr::WsnHeader header;
    if (!header.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size()))) {
      LOG4CPLUS_WARN(log, "wsn server: message with an unparsable header dropped");
      return;
    }
    if (frames.size() == 3 && !header.has_request_id()) return;  // a client's heartbeat
    auto topicId = util::getFrame0TopicId(frame0);
    const std::string s1 = frames[0].to_string();
    const std::string s2 = util::createFrame0(topicId);
    wsn::rr::WsnHeader replyHeader;
    if (header.has_request_id()) replyHeader.set_request_id(header.request_id());
    const std::string s3 = replyHeader.SerializeAsString();
    std::shared_ptr<Service> service;
    {
      std::lock_guard lock(servicesMutex);
      auto it = byTopic.find(topicId);
      if (it != byTopic.end()) {
        service = it->second;
        ++service->running;
      }
    }
    if (!service) {
      LOG4CPLUS_WARN(log, "wsn server: no service for topic id " << topicId);
      if (header.has_request_id())
        sendNow(s1, s2, s3, replyHeaderBytes(wsn::rr::NO_SUCH_SERVICE, "No service for topic id " + std::to_string(topicId)));
      return;
    }
    // The header frame goes first again, so that the entity finds "more frames" exactly when the request
    // has them.
    for (std::size_t f = 2; f < frames.size(); ++f)
      worker.feed->send(frames[f], f + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    worker.feed->send(zmq::message_t(), zmq::send_flags::none);
    zmq::message_t marker;
    try {
      // The empty message left behind the previous request, unless that request's entity read beyond its
      // own message and took it: then this is already the header frame (never empty while more follow).
      (void)worker.input->recv(marker);
      if (marker.size() == 0 && !marker.more()) (void)worker.input->recv(marker);
      currentService = service.get();
      service->entity->processRequest(*worker.input, s1, s2, s3, header);
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(log, "wsn server: service " << service->name << " failed: " << e.what());
      if (header.has_request_id()) sendNow(s1, s2, s3, replyHeaderBytes(wsn::rr::UNHANDLED_EXCEPTION, e.what()));
    } catch (...) {
      LOG4CPLUS_ERROR(log, "wsn server: service " << service->name << " failed");
      if (header.has_request_id()) sendNow(s1, s2, s3, replyHeaderBytes(wsn::rr::UNHANDLED_EXCEPTION, "Unknown"));
    }
    currentService = nullptr;
    try {
      util::discardFrames(*worker.input);
    } catch (...) {
    }
    {
      std::lock_guard lock(servicesMutex);
      --service->running;
    }
    servicesIdle.notify_all();
  }
};

WsnServer::WsnServer(const network::uri& uri, const qos::QosList&, const Qor::Properties& properties,
                     std::shared_ptr<WsnQor> qor)
    : impl_(std::make_shared<Impl>()) {
  util::checkWsnUri(uri, true, false);
  Impl& impl = *impl_;
  impl.uri = uri;
  impl.properties = properties;
  impl.qor = std::move(qor);
  impl.path = std::string(uri.path());
  while (!impl.path.empty() && impl.path.back() == '/') impl.path.pop_back();
  auto threads = util::getLongProperty(properties, "wsn.rr.serverThreads", 8);
  auto maxBytes = util::getLongProperty(properties, "wsn.rr.maxMessageBytes", 64L << 20);
  auto heartbeatMs = util::getLongProperty(properties, "wsn.rr.heartbeatIntervalMs", 1000);
  auto timeoutMs = util::getLongProperty(properties, "wsn.rr.heartbeatTimeoutMs", 3000);
  if (threads < 1 || threads > 256) throw QorException("wsn: \"wsn.rr.serverThreads\" must be from 1 to 256");

  impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  if (impl.wakeFd < 0) throw QorException("wsn: cannot create the wake-up descriptor");
  impl.router = impl.qor->createSocket(zmq::socket_type::router);
  impl.router->set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(maxBytes));
  impl.router->set(zmq::sockopt::heartbeat_ivl, static_cast<int>(heartbeatMs));
  impl.router->set(zmq::sockopt::heartbeat_timeout, static_cast<int>(timeoutMs));
  auto endpoint = util::tcpEndpoint(uri);
  try {
    impl.router->bind(endpoint);
  } catch (const zmq::error_t& e) {
    ::close(impl.wakeFd);
    throw QorException("wsn: cannot bind " + endpoint + ": " + e.what() + ". Uri:" + uri.string());
  }
  // A client that reconnects under its identity before its old connection is known to be gone takes it over.
  impl.router->set(zmq::sockopt::router_handover, 1);
  impl.routerFd = impl.router->get(zmq::sockopt::fd);
  auto bound = impl.router->get(zmq::sockopt::last_endpoint);
  impl.boundPort = std::stoi(bound.substr(bound.rfind(':') + 1));

  std::string base = "inproc://qor-wsn-server-" + util::newUUID() + "-";
  for (long i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Impl::Worker>();
    worker->feed = impl.qor->createSocket(zmq::socket_type::pair);
    worker->feed->set(zmq::sockopt::sndhwm, 0);
    worker->feed->bind(base + std::to_string(i));
    worker->input = impl.qor->createSocket(zmq::socket_type::pair);
    worker->input->set(zmq::sockopt::rcvhwm, 0);
    worker->input->connect(base + std::to_string(i));
    worker->feed->send(zmq::message_t(), zmq::send_flags::none);
    worker->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event routerEvent{};
    routerEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
    routerEvent.data.fd = impl.routerFd;
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.fd = impl.wakeFd;
    if (worker->epollFd < 0 || ::epoll_ctl(worker->epollFd, EPOLL_CTL_ADD, impl.routerFd, &routerEvent) != 0 ||
        ::epoll_ctl(worker->epollFd, EPOLL_CTL_ADD, impl.wakeFd, &wakeEvent) != 0) {
      if (worker->epollFd >= 0) ::close(worker->epollFd);
      for (auto& made : impl.workers) ::close(made->epollFd);
      ::close(impl.wakeFd);
      throw QorException("wsn: cannot watch the server's socket");
    }
    impl.workers.push_back(std::move(worker));
  }
  for (std::size_t i = 0; i < impl.workers.size(); ++i)
    impl.workers[i]->thread = std::thread([impl = impl_, i] { impl->workerLoop(*impl->workers[i]); });
  impl.executor = std::make_unique<boost::executors::basic_thread_pool>(2);
}

WsnServer::~WsnServer() {
  stop();
  { std::lock_guard wait(impl_->runMutex); }
  impl_->setState([&] { impl_->quit = true; });
  for (auto& worker : impl_->workers)
    if (worker->thread.joinable()) {
      if (worker->thread.get_id() == std::this_thread::get_id())
        worker->thread.detach();
      else
        worker->thread.join();
    }
  impl_->executor->close();
  impl_->executor->join();
  {
    std::lock_guard lock(impl_->routerMutex);
    impl_->router->close();
  }
  for (auto& worker : impl_->workers) {
    worker->feed->close();
    worker->input->close();
    ::close(worker->epollFd);
  }
  ::close(impl_->wakeFd);
}

void WsnServer::registerService(const std::string& name, std::shared_ptr<RrEntity> service, const char* libraryName,
                                const char* typeName) {
  auto registration = reinterpret_cast<plugin::RegisterServiceFunction<WsnServer, WsnQor>>(
      plugin::findFactory("wsn", libraryName, "Server_registerService", typeName));
  registration(*this, std::move(service), name, impl_->properties, impl_->qor);
}

void WsnServer::registerService(const std::string& name, std::shared_ptr<WsnRrEntity> entity) {
  if (!entity) throw QorException("wsn: empty service entity for " + name);
  auto service = std::make_shared<Service>();
  service->name = name;
  service->entity = std::move(entity);
  service->topicId = util::topicNameHash(impl_->path + "/" + name);
  std::lock_guard lock(impl_->servicesMutex);
  if (impl_->byName.count(name)) throw QorException("wsn: service already registered: " + name);
  if (impl_->byTopic.count(service->topicId))
    throw QorException("wsn: service name collides with another: " + name);
  impl_->byName[name] = service;
  impl_->byTopic[service->topicId] = service;
}

void WsnServer::unregisterService(const std::string& name) {
  // Declared before the lock so that the service's last handle goes after the table is unlocked: releasing
  // a service implemented in Python waits for the interpreter lock, whose holder may be waiting for this
  // table (registering another service).
  std::shared_ptr<Service> service;
  std::unique_lock lock(impl_->servicesMutex);
  auto it = impl_->byName.find(name);
  if (it == impl_->byName.end()) return;
  service = it->second;
  impl_->byName.erase(it);
  impl_->byTopic.erase(service->topicId);
  if (currentService == service.get()) return;  // called from one of its own operations
  impl_->servicesIdle.wait(lock, [&] { return service->running == 0; });
}

void WsnServer::run() {
  std::lock_guard lock(impl_->runMutex);
  Impl& impl = *impl_;
  impl.setState([&] { impl.serving = !impl.stopRequested; });
  {
    std::unique_lock state(impl.stateMutex);
    impl.stateChanged.wait(state, [&] { return impl.stopRequested; });
  }
  impl.setState([&] {
    impl.serving = false;
    impl.stopRequested = false;
  });
}

void WsnServer::stop() {
  impl_->setState([&] { impl_->stopRequested = true; });
}

std::shared_ptr<Qor> WsnServer::getQor() const { return impl_->qor; }

void WsnServer::sendReply(zmq::socket_t&, const std::string& s1, const std::string& s2, const std::string& s3,
                          const std::string& reply) {
  impl_->sendNow(s1, s2, s3, reply);
}

boost::executors::basic_thread_pool& WsnServer::getExecutor() { return *impl_->executor; }

int WsnServer::port() const { return impl_->boundPort; }

}  // namespace zan::qor::rr
