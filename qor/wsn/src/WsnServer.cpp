#include <zan/qor/QorException.h>
#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/qor/util/WsnUtil.h>

#include <log4cplus/loggingmacros.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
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

// The server whose worker the current thread is while it processes a request: a reply queued then needs no
// wake-up of its own, since the worker wakes the I/O thread once when it is done.
thread_local const void* workerOfServer = nullptr;

struct Job {
  std::shared_ptr<Service> service;
  std::string s1, s2, s3;
  wsn::rr::WsnHeader header;
  std::vector<zmq::message_t> frames;  // header frame again, then the rest of the request
};

std::string replyHeaderBytes(std::uint32_t code, const std::string& message) {
  wsn::rr::ReplyHeader header;
  header.set_completion_code(code);
  header.set_exception_message(message);
  return header.SerializeAsString();
}
}  // namespace

struct WsnServer::Impl {
  struct Worker {
    std::shared_ptr<zmq::socket_t> feed;   // I/O thread side
    std::shared_ptr<zmq::socket_t> input;  // worker side, handed to processRequest
    std::mutex mutex;
    std::condition_variable wakeUp;
    std::optional<Job> job;
    bool quit = false;
    bool busy = false;  // I/O thread only
    std::thread thread;
  };

  network::uri uri;
  Qor::Properties properties;
  std::shared_ptr<WsnQor> qor;
  log4cplus::Logger log = log4cplus::Logger::getInstance("jex.qor.wsn.server");
  std::string path;
  std::shared_ptr<zmq::socket_t> router;
  int boundPort = 0;
  int wakeFd = -1;

  std::mutex outMutex;
  std::deque<std::array<std::string, 4>> outgoing;
  std::vector<std::size_t> finished;  // workers done, guarded by outMutex
  std::atomic<bool> stopRequested{false};
  std::mutex runMutex;

  std::mutex servicesMutex;
  std::condition_variable servicesIdle;
  std::map<std::string, std::shared_ptr<Service>> byName;
  std::map<std::uint32_t, std::shared_ptr<Service>> byTopic;

  std::vector<std::unique_ptr<Worker>> workers;
  std::deque<Job> pending;  // I/O thread only

  std::unique_ptr<boost::executors::basic_thread_pool> executor;

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  void queueReply(const std::string& s1, const std::string& s2, const std::string& s3, const std::string& reply) {
    {
      std::lock_guard lock(outMutex);
      outgoing.push_back({s1, s2, s3, reply});
    }
    if (workerOfServer != this) wake();
  }

  void workerLoop(std::size_t index) {
    Worker& worker = *workers[index];
    for (;;) {
      Job job;
      {
        std::unique_lock lock(worker.mutex);
        worker.wakeUp.wait(lock, [&] { return worker.quit || worker.job; });
        if (worker.quit) return;
        job = std::move(*worker.job);
        worker.job.reset();
      }
      zmq::message_t marker;
      workerOfServer = this;
      try {
        (void)worker.input->recv(marker);
        currentService = job.service.get();
        job.service->entity->processRequest(*worker.input, job.s1, job.s2, job.s3, job.header);
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(log, "wsn server: service " << job.service->name << " failed: " << e.what());
        if (job.header.has_request_id()) queueReply(job.s1, job.s2, job.s3, replyHeaderBytes(wsn::rr::UNHANDLED_EXCEPTION, e.what()));
      } catch (...) {
        LOG4CPLUS_ERROR(log, "wsn server: service " << job.service->name << " failed");
        if (job.header.has_request_id()) queueReply(job.s1, job.s2, job.s3, replyHeaderBytes(wsn::rr::UNHANDLED_EXCEPTION, "Unknown"));
      }
      currentService = nullptr;
      workerOfServer = nullptr;
      try {
        util::discardFrames(*worker.input);
      } catch (...) {
      }
      {
        std::lock_guard lock(servicesMutex);
        --job.service->running;
      }
      servicesIdle.notify_all();
      {
        std::lock_guard lock(outMutex);
        finished.push_back(index);
      }
      wake();
    }
  }

  // I/O thread: hands a job to an idle worker, or queues it.
  void dispatch(Job&& job) {
    for (std::size_t i = 0; i < workers.size(); ++i) {
      Worker& worker = *workers[i];
      if (worker.busy) continue;
      {
        std::lock_guard lock(servicesMutex);
        auto it = byName.find(job.service->name);
        if (it != byName.end() && it->second == job.service) ++job.service->running;
        else job.service.reset();  // unregistered meanwhile
      }
      if (!job.service) {
        if (job.header.has_request_id())
          sendNow(job.s1, job.s2, job.s3, replyHeaderBytes(wsn::rr::NO_SUCH_SERVICE, "Service unregistered"));
        return;
      }
      for (std::size_t f = 0; f < job.frames.size(); ++f)
        worker.feed->send(job.frames[f], f + 1 < job.frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
      job.frames.clear();
      worker.busy = true;
      {
        std::lock_guard lock(worker.mutex);
        worker.job = std::move(job);
      }
      worker.wakeUp.notify_one();
      return;
    }
    pending.push_back(std::move(job));
  }

  // I/O thread: one message from a client.
  void receive(std::vector<zmq::message_t>& frames) {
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
    Job job;
    job.s1 = frames[0].to_string();
    job.s2 = util::createFrame0(topicId);
    wsn::rr::WsnHeader replyHeader;
    if (header.has_request_id()) replyHeader.set_request_id(header.request_id());
    job.s3 = replyHeader.SerializeAsString();
    {
      std::lock_guard lock(servicesMutex);
      auto it = byTopic.find(topicId);
      if (it != byTopic.end()) job.service = it->second;
    }
    if (!job.service) {
      LOG4CPLUS_WARN(log, "wsn server: no service for topic id " << topicId);
      if (header.has_request_id())
        sendNow(job.s1, job.s2, job.s3,
                replyHeaderBytes(wsn::rr::NO_SUCH_SERVICE, "No service for topic id " + std::to_string(topicId)));
      return;
    }
    job.header = std::move(header);
    for (std::size_t i = 2; i < frames.size(); ++i) job.frames.push_back(std::move(frames[i]));
    dispatch(std::move(job));
  }

  void sendNow(const std::string& s1, const std::string& s2, const std::string& s3, const std::string& reply) {
    const std::string* parts[] = {&s1, &s2, &s3, &reply};
    try {
      for (int i = 0; i < 4; ++i) {
        auto flags = zmq::send_flags::dontwait | (i < 3 ? zmq::send_flags::sndmore : zmq::send_flags::none);
        if (!router->send(zmq::buffer(*parts[i]), flags)) {
          LOG4CPLUS_WARN(log, "wsn server: reply dropped, send queue full");
          return;
        }
      }
    } catch (const zmq::error_t& e) {
      LOG4CPLUS_WARN(log, "wsn server: reply dropped: " << e.what());
    }
  }

  void readRouter() {
    for (int budget = 0; budget < 256; ++budget) {
      std::vector<zmq::message_t> frames;
      zmq::message_t frame;
      if (!router->recv(frame, zmq::recv_flags::dontwait)) return;
      frames.push_back(std::move(frame));
      while (util::getSocketHasRcvMore(*router)) {
        zmq::message_t part;
        if (!router->recv(part, zmq::recv_flags::dontwait)) break;
        frames.push_back(std::move(part));
      }
      receive(frames);
    }
  }

  void serve() {
    while (!stopRequested) {
      zmq::pollitem_t items[] = {{router->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd, ZMQ_POLLIN, 0}};
      try {
        zmq::poll(items, 2, std::chrono::milliseconds(-1));
      } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) throw;
        continue;
      }
      if (items[1].revents & ZMQ_POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
      }
      std::deque<std::array<std::string, 4>> replies;
      std::vector<std::size_t> done;
      {
        std::lock_guard lock(outMutex);
        replies.swap(outgoing);
        done.swap(finished);
      }
      for (const auto& r : replies) sendNow(r[0], r[1], r[2], r[3]);
      for (auto index : done) workers[index]->busy = false;
      if (items[0].revents & ZMQ_POLLIN) readRouter();
      while (!pending.empty()) {
        bool idle = false;
        for (auto& w : workers) idle = idle || !w->busy;
        if (!idle) break;
        Job job = std::move(pending.front());
        pending.pop_front();
        dispatch(std::move(job));
      }
    }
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

  impl.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    impl.workers.push_back(std::move(worker));
  }
  for (std::size_t i = 0; i < impl.workers.size(); ++i)
    impl.workers[i]->thread = std::thread([impl = impl_, i] { impl->workerLoop(i); });
  impl.executor = std::make_unique<boost::executors::basic_thread_pool>(2);
}

WsnServer::~WsnServer() {
  stop();
  { std::lock_guard wait(impl_->runMutex); }
  for (auto& worker : impl_->workers) {
    {
      std::lock_guard lock(worker->mutex);
      worker->quit = true;
    }
    worker->wakeUp.notify_one();
  }
  for (auto& worker : impl_->workers)
    if (worker->thread.joinable()) {
      if (worker->thread.get_id() == std::this_thread::get_id())
        worker->thread.detach();
      else
        worker->thread.join();
    }
  impl_->executor->close();
  impl_->executor->join();
  impl_->router->close();
  for (auto& worker : impl_->workers) {
    worker->feed->close();
    worker->input->close();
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
  std::unique_lock lock(impl_->servicesMutex);
  auto it = impl_->byName.find(name);
  if (it == impl_->byName.end()) return;
  auto service = it->second;
  impl_->byName.erase(it);
  impl_->byTopic.erase(service->topicId);
  if (currentService == service.get()) return;  // called from one of its own operations
  impl_->servicesIdle.wait(lock, [&] { return service->running == 0; });
}

void WsnServer::run() {
  std::lock_guard lock(impl_->runMutex);
  impl_->serve();
  impl_->stopRequested = false;
}

void WsnServer::stop() {
  impl_->stopRequested = true;
  impl_->wake();
}

std::shared_ptr<Qor> WsnServer::getQor() const { return impl_->qor; }

void WsnServer::sendReply(zmq::socket_t&, const std::string& s1, const std::string& s2, const std::string& s3,
                          const std::string& reply) {
  impl_->queueReply(s1, s2, s3, reply);
}

boost::executors::basic_thread_pool& WsnServer::getExecutor() { return *impl_->executor; }

int WsnServer::port() const { return impl_->boundPort; }

}  // namespace zan::qor::rr
