#pragma once

#include <zan/qor/Qor.h>

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zan::qor {

// What the flavour tells a registered client, on the flavour's event thread.
enum WsnQorEvent : std::int32_t {
  POLLER_READABLE = 1,     // a message waits on the reading socket
  REGISTERED = 100,        // registration done; the socket argument is the reading socket
  UNREGISTERED = 101,      // unregistration done; no more events
  CONNECTED = 102,         // the server answers (also after a reconnection)
  DISCONNECTED = 103,      // the connection was lost; the flavour reconnects by itself
  HEARTBEAT_REQUEST = 104  // time to send a heartbeat
};

// "POLLER_READABLE", "REGISTERED", ...; "UNKNOWN" for other values.
const char* toString(WsnQorEvent event);

class EventsHandler {
 public:
  virtual ~EventsHandler();
  // Called on the flavour's event thread; the handler reads at most one message per POLLER_READABLE (the
  // flavour drops what is left of a message it did not read to the end), with the socket's DealerLock
  // held. The result is ignored.
  virtual bool events(std::shared_ptr<zmq::socket_t>& socket, WsnQorEvent event) = 0;
};

// The lock of a socket made by WsnQor::createDealer. That socket is the client's connection to its server:
// callers send on it and the event thread reads the replies from it, so every use of it, from any thread,
// holds this lock. Recursive, so that code the event thread calls while it reads (a reply's continuation)
// may send. Releasing it tells the event thread of a reply that the use left waiting.
class DealerLock {
 public:
  virtual ~DealerLock();
  virtual void lock() = 0;
  virtual void unlock() = 0;

  // A caller that waits for a reply may read the socket itself instead of waiting for the event thread to
  // read the reply and wake it. beginReading() makes the caller the socket's reader when no other thread
  // is one and the socket is registered: the event thread then leaves the socket alone until endReading().
  // The reader reads under the lock like anyone else.
  virtual bool beginReading() = 0;
  virtual void endReading() = 0;
  // The reader's wait: until input may wait on the socket, wakeReader() is called, or the time-out passes.
  virtual void awaitInput(std::chrono::milliseconds timeout) = 0;
  // Wakes the reader, if there is one (a call completed by another thread, the socket closed).
  virtual void wakeReader() = 0;
  // Under the lock: whether a message waits on the socket. When it answers no and the holder releases the
  // lock without using the socket again, the release spares itself the same look.
  virtual bool inputWaiting() = 0;
};

// The ZeroMQ/protobuf flavour. One event thread owns the flavour's own sockets; other threads hand it work
// through a queue. A client's DEALER (createDealer) is shared: the client sends on it from any thread and
// the event thread reads its replies and hands them to the client's handler, both under its DealerLock.
//
// Properties (defaults in getDefaultProperties()):
//   wsn.rr.callTimeoutSec        call time-out of the request/reply clients, seconds (0 = none)
//   wsn.rr.heartbeatIntervalMs   interval of HEARTBEAT_REQUEST events and of transport heartbeats
//   wsn.rr.heartbeatTimeoutMs    a peer silent this long counts as gone (DISCONNECTED)
//   wsn.rr.reconnectIntervalMs   pause between connection attempts
//   wsn.rr.serverThreads         worker threads of a server (service operations run there)
//   wsn.rr.maxMessageBytes       largest message a server accepts
class WsnQor : public Qor {
 public:
  // Protocol version carried by every topic-id frame.
  static constexpr std::uint32_t WSN_VERSION = 1;

  explicit WsnQor(const Properties& properties);
  ~WsnQor() override;

  std::string flavour() const override { return "wsn"; }
  Properties getDefaultProperties() const override;

  std::unique_ptr<rr::Server> createServer(const network::uri& uri, const rr::qos::QosList& qos,
                                           const Properties& properties) override;
  void* newClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties,
                  const char* libraryName, const char* typeName) override;
  void* newPublisher(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                     const char* libraryName, const char* typeName) override;
  void* newSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                      const char* libraryName, const char* typeName) override;
  void* newMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                         const char* libraryName, const char* typeName) override;

  // A new DEALER socket with a unique identity (util::getSocketIdentity), owned by the caller, to send
  // requests on once registered; registerClient connects it. Every use goes through dealerLock(socket).
  std::shared_ptr<zmq::socket_t> createDealer();
  // The lock of a socket made by createDealer (of this or another WsnQor); throws QorException for any
  // other socket.
  static std::shared_ptr<DealerLock> dealerLock(const zmq::socket_t& dealer);

  // Connects the DEALER of `identity` (made by createDealer) to the URI's host and port and, on the event
  // thread, tells the handler REGISTERED (with that socket, the reading socket), then CONNECTED/DISCONNECTED as the server comes and goes, POLLER_READABLE and
  // HEARTBEAT_REQUEST. The handler is held weakly. Throws QorException for a URI without host or port.
  void registerClient(const std::string& identity, const network::uri& uri, std::weak_ptr<EventsHandler> handler,
                      const Properties& properties);

  // Ends the events of `identity`; UNREGISTERED confirms to the handler when one is given. Never blocks;
  // called on the event thread (from inside events()) it is done, and UNREGISTERED delivered, before it
  // returns.
  void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                        std::shared_ptr<zmq::socket_t> readingSocket);

  // For the flavour's own endpoints (publish/subscribe):
  zmq::context_t& context();
  // A socket of the flavour's context that keeps the context alive; linger 0.
  std::shared_ptr<zmq::socket_t> createSocket(zmq::socket_type type);
  // Runs `task` on the event thread (at once when called there).
  void post(std::function<void()> task);
  // From now on the event thread polls `socket` and calls `onReadable` (on the event thread) while it has
  // input; the socket is then the event thread's alone. Returns an id for unwatch().
  std::uint64_t watch(std::shared_ptr<zmq::socket_t> socket, std::function<void()> onReadable);
  // Stops polling; the event thread drops its handle of the socket. Never blocks.
  void unwatch(std::uint64_t id);
  bool onEventThread() const;

  std::shared_ptr<WsnQor> shared() { return std::static_pointer_cast<WsnQor>(shared_from_this()); }

  struct Loop;

 private:
  Properties defaults_;
  std::shared_ptr<Loop> loop_;
};

}  // namespace zan::qor
