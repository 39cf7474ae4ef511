#pragma once
// Services and a served server for the remote-control mapping's tests.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/future.hpp>

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/qor/rr/Server.h>
#include <zan/qor/rr/ServerContext.h>
#include <zan/qor/rr/WsnServer.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

namespace rctest {

namespace rc = zan::vyx::remotecontrol;

// Small intervals so that connection changes are seen quickly.
inline zan::qor::Qor::Properties fastProperties() {
  return {{"wsn.rr.heartbeatIntervalMs", "100"}, {"wsn.rr.heartbeatTimeoutMs", "600"},
          {"wsn.rr.reconnectIntervalMs", "50"}};
}

inline std::string joined(const std::string& widget, const std::string& command,
                          const std::vector<std::string>& arguments) {
  std::string text = widget + "|" + command;
  for (const auto& argument : arguments) text += "|" + argument;
  return text;
}

struct NotAStandardException {};

// What the serving thread's context offers: "qor" when it gives the middleware object, then what createAmi
// raises.
inline std::string describeContext() {
  auto* context = dynamic_cast<zan::qor::rr::ServerContext<std::string>*>(zan::qor::rr::ServerContextProvider::get());
  if (!context) return "no context";
  std::string text = context->getQor() ? "qor" : "no qor";
  try {
    context->createAmi();
  } catch (const zan::qor::IllegalStateException& e) {
    text += std::string("|") + e.what();
  }
  return text;
}

// Answers "widget|command|arg..." and, depending on the command, fails in the ways a service can:
//   "throw"       throws from the operation itself      "fail"  fails its future with a runtime_error
//   "failOther"   fails its future with a non-standard exception
//   "drop"        destroys its promise unfulfilled      "hold"  never answers
class AsyncService : public rc::AsyncRemoteControlRegistration {
public:
  boost::future<std::string> HandleRemoteCommand(const std::string& widget, const std::string& command,
                                                 const std::vector<std::string>& arguments) override {
    if (command == "throw") throw std::runtime_error("thrown by the service");
    if (command == "fail") return boost::make_exceptional_future<std::string>(std::runtime_error("failed future"));
    if (command == "failOther") return boost::make_exceptional_future<std::string>(NotAStandardException{});
    if (command == "drop") {
      boost::promise<std::string> promise;
      return promise.get_future();
    }
    if (command == "context") return boost::make_ready_future(describeContext());
    if (command == "hold") {
      // Never completed nor destroyed: its reply continuation must not run once the server is gone.
      static std::mutex mutex;
      static std::vector<boost::promise<std::string>*> held;
      std::lock_guard lock(mutex);
      held.push_back(new boost::promise<std::string>());
      return held.back()->get_future();
    }
    return boost::make_ready_future(joined(widget, command, arguments));
  }
};

// Synchronous service: answers like AsyncService; "throwQor" and "throwStd" throw those exception types.
class SyncService : public rc::RemoteControlRegistration {
public:
  std::string HandleRemoteCommand(const std::string& widget, const std::string& command,
                                  const std::vector<std::string>& arguments) override {
    if (command == "throwQor") throw zan::qor::QorException("qor failure");
    if (command == "throwStd") throw std::runtime_error("std failure");
    return joined(widget, command, arguments);
  }
};

// A server at "wsn.rr://*:<port>/viewer" serving AsyncService as "RemoteControl" and SyncService as
// "SyncControl", run on a thread of its own. Port 0 lets the system choose.
class ServedServer {
public:
  explicit ServedServer(int port = 0, const zan::qor::Qor::Properties& properties = fastProperties()) {
    const std::string uri = "wsn.rr://*:" + std::to_string(port) + "/viewer";
    auto qor = zan::qor::JexFactory::getQor(uri);
    server_ = qor->createServer(network::uri(uri), {}, properties);
    server_->registerService<rc::AsyncRemoteControlRegistration>("RemoteControl", std::make_shared<AsyncService>());
    server_->registerService<rc::RemoteControlRegistration>("SyncControl", std::make_shared<SyncService>());
    thread_ = std::thread([this] { server_->run(); });
  }
  ~ServedServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return dynamic_cast<zan::qor::rr::WsnServer&>(*server_).port(); }
  std::string clientUri(const std::string& service = "RemoteControl") const {
    return "wsn.rr://127.0.0.1:" + std::to_string(port()) + "/viewer/" + service;
  }

private:
  std::unique_ptr<zan::qor::rr::Server> server_;
  std::thread thread_;
};

}  // namespace rctest
