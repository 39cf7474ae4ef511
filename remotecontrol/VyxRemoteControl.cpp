#include "vyx/VyxRemoteControl.h"

#include <vyx/VyxLogger.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>
#include <zan/qor/rr/Server.h>
#include <zan/qor/rr/ServerContext.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vyx {

namespace {

const char* const kListCommands = "list_commands";
const char* const kStopRemote = "stop_remote";
const char* const kStopped = "Remote command stopped. Remote server available.";
const char* const kNothingToStop = "No remote command in process. Remote server available.";
const char* const kBusy = "Server is active! Another remote command is in process.";
// How many of the latest clients the server remembers as having asked it something. A client sends its own
// "stop_remote" right after its own time-out, when only the few requests that came meanwhile can have
// pushed it out; a bound keeps a viewer that serves for months from keeping every client it ever had.
constexpr std::size_t kRememberedCallers = 256;

// The client of the request being served on this thread, as far as the middleware tells it.
std::string CurrentCaller() {
  const zan::qor::rr::ServerContextBase* context = zan::qor::rr::ServerContextProvider::get();
  return context != nullptr ? context->caller() : std::string();
}

// The server and the number of the command whose slots run on this thread, set during
// HandleRemoteCommand's emission only.
struct Dispatch {
  const void* server = nullptr;
  std::uint64_t command = 0;
};
thread_local Dispatch currentDispatch;

// Sets currentDispatch for the emission and restores it after, a throwing slot included.
class CommandInDispatch {
public:
  CommandInDispatch(const void* server, std::uint64_t command)
      : previous(std::exchange(currentDispatch, Dispatch{server, command})) {}
  ~CommandInDispatch() { currentDispatch = previous; }
  CommandInDispatch(const CommandInDispatch&) = delete;
  CommandInDispatch& operator=(const CommandInDispatch&) = delete;

private:
  Dispatch previous;
};

boost::future<std::string> ReadyReply(std::string text) {
  boost::promise<std::string> ready;
  ready.set_value(std::move(text));
  return ready.get_future();
}

}  // namespace

VyxRemoteControl::VyxRemoteControl(std::string uri, VyxLogger* logger_)
    : logger(nullptr),
      serviceName("RemoteControl"),
      path("/viewer"),
      pending(nullptr),
      busy(false),
      started(false),
      stopping(false) {
  Init(std::move(uri), logger_);
}

VyxRemoteControl::~VyxRemoteControl() {
  std::unique_ptr<zan::qor::rr::Server> stopped;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    stopping = true;
    if (server) {
      VyxLogger::WriteToLogger(logger, 2, "VyxRemoteControl: Stopping Remote Control Server...");
      try {
        server->unregisterService(serviceName);
      } catch (const std::exception& e) {
        VyxLogger::WriteToLogger(logger, 4, std::string("VyxRemoteControl: EXCEPTION: ") + e.what());
      }
    }
  }
  // No new command can arrive now. A command still in progress is answered with an error while the
  // server, whose executor sends that answer, still exists: once it is gone its promise must never complete.
  if (std::unique_ptr<boost::promise<std::string>> unanswered = TakePending()) {
    unanswered->set_exception(
        boost::copy_exception(std::runtime_error("VyxRemoteControl: Remote Control Server stopped")));
  }
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (server) {
      server->stop();
    }
  }
  // The server thread leaves the run loop after stop; only then may the server (and its port) go.
  if (serverThread.joinable()) {
    serverThread.join();
  }
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    stopped = std::move(server);
  }
  if (stopped) {
    stopped.reset();
    VyxLogger::WriteToLogger(logger, 2, "VyxRemoteControl: Remote Control Server stopped");
  }
}

void VyxRemoteControl::Init(std::string uri, VyxLogger* logger_) {
  std::unique_ptr<zan::qor::rr::Server> old;
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (started) {
      // The server thread uses the URI, the logger and the server: they stay as they are.
      VyxLogger::WriteToLogger(logger, 4, "VyxRemoteControl: Init() ignored, the server is already started");
      return;
    }
    serverUri = std::move(uri) + path;
    old = std::move(server);
  }
  old.reset();
  logger = logger_;
  std::unique_ptr<boost::promise<std::string>> previous = TakePending();
  // A command still pending from before is answered with a broken promise rather than leaked.
  previous.reset();
}

void VyxRemoteControl::StartRemoteControlServer() {
  std::lock_guard<std::mutex> lock(serverMutex);
  if (started || stopping) {
    return;
  }
  started = true;
  serverThread = std::thread(&VyxRemoteControl::ServerThread, this);
}

bool VyxRemoteControl::WaitUntilServing() {
  std::unique_lock<std::mutex> lock(serverMutex);
  startupChanged.wait(lock, [this] { return !started || stopping || startup != Startup::Pending; });
  return started && !stopping && startup == Startup::Serving;
}

std::string VyxRemoteControl::StartError() {
  std::lock_guard<std::mutex> lock(serverMutex);
  return startError;
}

void VyxRemoteControl::StartupOver(const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(serverMutex);
    if (startup == Startup::Pending) {
      startError = error;
    }
    startup = Startup::Over;
  }
  startupChanged.notify_all();
}

void VyxRemoteControl::ServerThread() {
  try {
    const std::string uriText = [this] {
      std::lock_guard<std::mutex> lock(serverMutex);
      return serverUri;
    }();
    auto factory = zan::qor::loadQorForUri(uriText, zan::qor::Qor::Properties{});
    const network::uri uri(uriText);
    VyxLogger::WriteToLogger(logger, 2, "Remote Control Server URI :" + uriText);
    auto qor = factory.getQor(uri);
    zan::qor::Qor::Properties own;
    zan::qor::Qor::Properties properties = qor->getDefaultProperties();
    for (const auto& entry : own) {
      properties[entry.first] = entry.second;
    }
    auto created = qor->createServer(uri, zan::qor::rr::qos::QoS::DEFAULT, properties);
    // The middleware's copies of this handle never own the object: its creator does.
    std::shared_ptr<zan::qor::rr::RrEntity> service(static_cast<zan::qor::rr::RrEntity*>(this),
                                                    [](zan::qor::rr::RrEntity*) {});
    zan::qor::rr::Server* running = nullptr;
    {
      std::unique_lock<std::mutex> lock(serverMutex);
      if (stopping) {
        lock.unlock();
        StartupOver("the server was destroyed while it started");
        return;
      }
      server = std::move(created);
      server->registerService(
          serviceName, service,
          zan::qor::QorTypeTraits<zan::vyx::remotecontrol::AsyncRemoteControlRegistration, false>::libraryName,
          zan::qor::QorTypeTraits<zan::vyx::remotecontrol::AsyncRemoteControlRegistration, false>::name);
      running = server.get();
      startup = Startup::Serving;
    }
    startupChanged.notify_all();
    VyxLogger::WriteToLogger(logger, 2, "Remote Control Server ready");
    running->run();
    VyxLogger::WriteToLogger(logger, 2, "Remote Control Server finished");
    StartupOver("");
  } catch (const std::exception& e) {
    VyxLogger::WriteToLogger(logger, 4, std::string("VyxRemoteControl: EXCEPTION: ") + e.what());
    StartupOver(e.what());
  }
}

boost::future<std::string> VyxRemoteControl::HandleRemoteCommand(
    const std::string& image_widget_name, const std::string& command_name,
    const std::vector<std::string>& command_arguments) {
  if (command_name == kListCommands) {
    {
      // A client whose "list_commands" timed out sends its own "stop_remote" too.
      std::lock_guard<std::mutex> lock(stateMutex);
      RememberCallerLocked(CurrentCaller());
    }
    return ReadyReply(ListCommands());
  }
  const std::string caller = CurrentCaller();
  if (command_name == kStopRemote) {
    return ReadyReply(AbandonPending(caller));
  }
  std::uint64_t mine = 0;
  boost::future<std::string> reply;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    RememberCallerLocked(caller);
    if (busy.load()) {
      return ReadyReply(kBusy);
    }
    pending = new boost::promise<std::string>();
    reply = pending->get_future();
    mine = ++generation;
    pendingOwed = !RemoteCommandSignal.empty();
    pendingCaller = caller;
    busy.exchange(true);
  }
  // Slots run without the lock: they may answer at once through ProcessResponse.
  try {
    const CommandInDispatch dispatch(this, mine);
    RemoteCommandSignal(image_widget_name, command_name, command_arguments);
  } catch (const std::exception& e) {
    FailPending(mine, boost::copy_exception(std::runtime_error(e.what())));
  } catch (...) {
    FailPending(mine, boost::current_exception());
  }
  return reply;
}

void VyxRemoteControl::FailPending(std::uint64_t command, boost::exception_ptr error) {
  // A failing slot answers the caller with its error and frees the server, unless the command was
  // answered or stopped meanwhile. The viewer did not take the command: it owes no reply for it.
  std::unique_ptr<boost::promise<std::string>> failed;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    failed = TakePendingOfLocked(command);
    if (!failed) {
      ForgetOwedLocked(command);
    }
  }
  if (failed) {
    failed->set_exception(error);
  }
}

std::unique_ptr<boost::promise<std::string>> VyxRemoteControl::TakePending() {
  std::lock_guard<std::mutex> lock(stateMutex);
  std::unique_ptr<boost::promise<std::string>> taken(pending);
  pending = nullptr;
  if (taken) {
    busy.exchange(false);
  }
  return taken;
}

std::unique_ptr<boost::promise<std::string>> VyxRemoteControl::TakePendingOfLocked(std::uint64_t command) {
  if (pending == nullptr || generation != command) {
    return nullptr;
  }
  std::unique_ptr<boost::promise<std::string>> taken(pending);
  pending = nullptr;
  busy.exchange(false);
  return taken;
}

void VyxRemoteControl::ForgetOwedLocked(std::uint64_t command) const {
  const auto owed = std::find(abandonedOwed.begin(), abandonedOwed.end(), command);
  if (owed != abandonedOwed.end()) {
    abandonedOwed.erase(owed);
  }
}

void VyxRemoteControl::RememberCallerLocked(const std::string& caller) {
  if (caller.empty()) {
    return;
  }
  const auto known = std::find(recentCallers.begin(), recentCallers.end(), caller);
  if (known != recentCallers.end()) {
    recentCallers.erase(known);
  }
  recentCallers.push_back(caller);
  if (recentCallers.size() > kRememberedCallers) {
    recentCallers.pop_front();
  }
}

std::string VyxRemoteControl::AbandonPending(const std::string& caller) {
  std::unique_ptr<boost::promise<std::string>> taken;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (pending == nullptr) {
      return kNothingToStop;
    }
    // A client that asked before and whose own command is over (answered while its stop was on the way)
    // must not cut off the command of another client. A client that asked nothing before is an operator
    // freeing the server, whoever's the command is.
    if (!pendingCaller.empty() && caller != pendingCaller &&
        std::find(recentCallers.begin(), recentCallers.end(), caller) != recentCallers.end()) {
      return kBusy;
    }
    if (pendingOwed) {
      abandonedOwed.push_back(generation);
    }
    taken.reset(pending);
    pending = nullptr;
    busy.exchange(false);
  }
  // An error, so that a client still waiting (when another client stopped its command) never takes it for
  // the viewer's reply.
  taken->set_exception(boost::copy_exception(std::runtime_error(kStopped)));
  return kStopped;
}

void VyxRemoteControl::ProcessResponse(const std::string& reply) {
  std::unique_ptr<boost::promise<std::string>> taken;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!abandonedOwed.empty()) {
      abandonedOwed.pop_front();
    } else {
      // The server is free again before the caller sees the reply, so that its next command is not refused.
      taken.reset(pending);
      pending = nullptr;
      busy.exchange(false);
      if (!taken) {
        return;
      }
    }
  }
  if (taken) {
    taken->set_value(reply);
  } else {
    VyxLogger::WriteToLogger(logger, 2, "VyxRemoteControl: reply of an abandoned command dropped: " + reply);
  }
}

void VyxRemoteControl::ProcessResponse(const std::string& reply, std::uint64_t command) {
  std::unique_ptr<boost::promise<std::string>> taken;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    taken = TakePendingOfLocked(command);
    if (!taken) {
      // Owed no more: an unnumbered reply must not be dropped in its place.
      ForgetOwedLocked(command);
    }
  }
  if (taken) {
    taken->set_value(reply);
  } else {
    VyxLogger::WriteToLogger(logger, 2, "VyxRemoteControl: reply of an abandoned command dropped: " + reply);
  }
}

std::uint64_t VyxRemoteControl::CurrentCommand() const {
  if (currentDispatch.server != this) {
    return 0;
  }
  const std::uint64_t command = currentDispatch.command;
  // The slot takes the number to answer with it: no unnumbered reply is owed for this command, also when
  // it was stopped meanwhile and is never answered at all.
  std::lock_guard<std::mutex> lock(stateMutex);
  if (pending != nullptr && generation == command) {
    pendingOwed = false;
  } else {
    ForgetOwedLocked(command);
  }
  return command;
}

std::string VyxRemoteControl::ListCommands() {
  return "Supported commands:\n"
         "command [-c]      argument(s) [-a]\n"
         "attach            server_uri data_stream\n"
         "detach            none\n"
         "flip              h (horizontal)     v (vertical)\n"
         "rotate            c (clockwise)      a (anticlockwise)\n"
         "zoom              i (zooming in)     o (zooming out)              d (zooming to default scale)\n"
         "scale             f (FIT)            d (default scale factor)     scale_factor (e.g. [2], [1/10])\n"
         "select_points     none\n"
         "statistics        none\n"
         "tabular           none\n"
         "scale_rotate_cut  none\n"
         "slit              none\n"
         "pick              none\n"
         "load              file[HDU_index]\n"
         "distance          none\n"
         "overlay           file\n";
}

}  // namespace vyx
