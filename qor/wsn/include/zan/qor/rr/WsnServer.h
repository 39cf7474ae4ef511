#pragma once

#include <zan/qor/WsnQor.h>
#include <zan/qor/rr/Server.h>

#include "wsn.pb.h"

#include <boost/thread/executors/basic_thread_pool.hpp>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <memory>
#include <string>

namespace zan::qor::rr {

// A service as the wsn server serves it: a mapping plug-in's dispatch entity.
class WsnRrEntity : public virtual RrEntity {
 public:
  WsnRrEntity();
  ~WsnRrEntity() override;
  virtual std::string serviceName() = 0;
  virtual std::string serviceDescription() = 0;
  // One request whose topic-id and header frames the server has read; the rest of the message (the request
  // frame, when there is one) is read from `socket`, which belongs to the calling worker thread. s1, s2, s3
  // address the reply and are handed back unchanged to WsnServer::sendReply. What the entity leaves unread
  // is dropped. An exception leaving processRequest is answered with completion code 7.
  virtual void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2,
                              const std::string& s3, const wsn::rr::WsnHeader& header) = 0;

 protected:
  log4cplus::Logger logger;  // "jex.qor.wsn.server"
};

// ROUTER bound to the server URI's port ("wsn.rr://*:5001/broker"); requests are routed by the topic id
// util::topicNameHash(server path + "/" + service name). Of the worker threads (property
// "wsn.rr.serverThreads") two wait at the ROUTER at once, and each serves the request it read; one that
// takes a request while the other serves calls in an idle worker, so a slow operation does not hold up the
// others.
class WsnServer : public Server {
 public:
  // Binds at once; throws QorException for a bad URI or a port that cannot be bound.
  WsnServer(const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
            std::shared_ptr<WsnQor> qor);
  ~WsnServer() override;

  // Loads the mapping plug-in and calls its registration function, which registers the dispatch entity.
  void registerService(const std::string& name, std::shared_ptr<RrEntity> service, const char* libraryName,
                       const char* typeName) override;
  // Registration of a dispatch entity; throws QorException when the name is taken.
  void registerService(const std::string& name, std::shared_ptr<WsnRrEntity> entity);
  void unregisterService(const std::string& name) override;
  void run() override;
  void stop() override;
  std::shared_ptr<Qor> getQor() const override;

  // Sends the reply frames at once; any thread. `socket` is the one processRequest was given (not used).
  void sendReply(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                 const std::string& reply);

  // Executor for continuations that send replies (future::then). Futures must not complete after the
  // server is destroyed.
  boost::executors::basic_thread_pool& getExecutor();

  // The port bound (useful with port 0).
  int port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zan::qor::rr
