#pragma once

#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <boost/signals2/signal.hpp>
#include <boost/thread/future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zan::qor::rr {
class Server;
}

namespace vyx {

class VyxLogger;

/// The command server a viewer embeds: serves the remote-control interface as the service "RemoteControl"
/// under "/viewer" of the viewer's URI, answers "list_commands" and "stop_remote" itself and hands every
/// other command to the viewer through RemoteCommandSignal. The viewer answers with ProcessResponse. One
/// command is in progress at a time.
///
/// The viewer answers in one of two ways. An unnumbered reply, ProcessResponse(reply), is matched by order:
/// the viewer answers every command a slot took once, in the order the commands came (as the image widget
/// does); a slot that does not take its command throws. "stop_remote" abandons the command in progress but
/// the viewer still owes its reply: that reply is dropped (and logged) when it comes, so it never answers a
/// later command. A viewer that may leave a command unanswered must answer with the command's number instead,
/// ProcessResponse(reply, number), the number its slot read from CurrentCommand(): by order alone, the reply
/// of the next command would be taken for the missing one and dropped. A slot that reads the number promises
/// to answer that command with it, if ever: no unnumbered reply is owed for it, nor for a command whose slot
/// failed.
///
/// "stop_remote" stops the command in progress and frees the server: its client, if it still waits, gets the
/// error "Remote command stopped. Remote server available.", and the stop is answered with that same text,
/// or with "No remote command in process. Remote server available." when there was none. Where the middleware
/// names the client a request came from, a client that asked this server before and whose own command is
/// over stops nothing of another client's (its stop after its own time-out may come after its command was
/// answered and the next one began): it gets "Server is active! Another remote command is in process.". A
/// client that asked nothing before (an operator's stop) stops the command in progress, whoever sent it.
///
/// Thread safety: HandleRemoteCommand (middleware threads) and ProcessResponse (viewer threads) may run at
/// once; stateMutex guards pending and busy. serverMutex guards server, started, stopping and the start's
/// outcome. Init is for set-up before StartRemoteControlServer only.
class VyxRemoteControl : public virtual zan::vyx::remotecontrol::AsyncRemoteControlRegistration {
public:
  using CommandSignal = boost::signals2::signal<void(const std::string& image_widget_name,
                                                     const std::string& command_name,
                                                     const std::vector<std::string>& command_arguments)>;

  VyxRemoteControl(std::string uri, VyxLogger* logger);
  /// Stops serving: unregisters the service, ends the server thread and closes the server's port.
  virtual ~VyxRemoteControl();

  VyxRemoteControl(const VyxRemoteControl&) = delete;
  VyxRemoteControl& operator=(const VyxRemoteControl&) = delete;

  void Init(std::string uri, VyxLogger* logger);
  /// Starts the server thread and returns at once; calls after the first one do nothing. Whether the server
  /// came up (the URI is served, its port bound): WaitUntilServing.
  void StartRemoteControlServer();
  /// Waits until the server thread serves or has given up: true when it serves, false when it could not
  /// start (StartError says why), was not started or is being destroyed. A server that could not start is
  /// not tried again.
  bool WaitUntilServing();
  /// Why the server could not start (the error it logged), empty otherwise.
  std::string StartError();
  void ServerThread();

  boost::future<std::string> HandleRemoteCommand(const std::string& image_widget_name,
                                                 const std::string& command_name,
                                                 const std::vector<std::string>& command_arguments) override;
  /// The viewer's reply to the oldest command it has not answered yet: it completes the command in
  /// progress, or is dropped when that command was abandoned. Does nothing when no reply is owed.
  void ProcessResponse(const std::string& reply);
  /// The viewer's reply to the command numbered command (see CurrentCommand): it completes that command
  /// while it is in progress and is dropped (and logged) otherwise. Unnumbered replies of other commands are
  /// still matched as before.
  void ProcessResponse(const std::string& reply, std::uint64_t command);
  /// The number of the command RemoteCommandSignal is being emitted for, for a slot to keep with the work it
  /// queues; 0 (never a command's number) outside such an emission and on other threads. A slot that reads
  /// it answers that command with the number, if ever (see the class comment).
  std::uint64_t CurrentCommand() const;
  std::string ListCommands();

  /// Connected slots run on a middleware thread, one command at a time.
  CommandSignal RemoteCommandSignal;

private:
  /// Takes the pending reply and clears the busy flag in one step, so that only one caller completes it.
  std::unique_ptr<boost::promise<std::string>> TakePending();
  /// With stateMutex held: the pending reply, taken with the busy flag cleared, when it belongs to the
  /// command of that generation; otherwise nothing.
  std::unique_ptr<boost::promise<std::string>> TakePendingOfLocked(std::uint64_t command);
  /// Fails the pending reply with error if it still belongs to the command of that generation.
  void FailPending(std::uint64_t command, boost::exception_ptr error);
  /// "stop_remote" from caller: fails the command in progress with the stop's text and frees the server,
  /// unless caller asked before and the command is another client's; a reply the viewer still owes for it
  /// is counted, to be dropped. Returns the stop's reply, which tells what it did.
  std::string AbandonPending(const std::string& caller);
  /// With stateMutex held: the command owes no unnumbered reply any more.
  void ForgetOwedLocked(std::uint64_t command) const;
  /// The server thread has left set-up or the run loop; error is why it never served, if it did not.
  void StartupOver(const std::string& error);
  /// With stateMutex held: caller (when the middleware names it) is among the latest clients that asked.
  void RememberCallerLocked(const std::string& caller);

  VyxLogger* logger;
  std::string serverUri;
  std::unique_ptr<zan::qor::rr::Server> server;  // guarded by serverMutex
  std::string serviceName;
  std::string path;
  boost::promise<std::string>* pending;  // guarded by stateMutex
  std::atomic<bool> busy;                // written under stateMutex
  /// Number of the command in progress, counted up for each command handed to the viewer: the address of
  /// an answered command's promise may be reused by the next one, its number never is.
  std::uint64_t generation = 0;  // guarded by stateMutex
  /// Whether a slot took the command in progress and will answer it by order, so that the viewer owes an
  /// unnumbered reply for it. CurrentCommand clears it.
  mutable bool pendingOwed = false;  // guarded by stateMutex
  /// The client that sent the command in progress; empty when the middleware did not name it.
  std::string pendingCaller;  // guarded by stateMutex
  /// Numbers of the abandoned commands whose replies the viewer still owes, oldest first; unnumbered
  /// replies of these come before the reply of the command in progress.
  mutable std::deque<std::uint64_t> abandonedOwed;  // guarded by stateMutex
  /// The latest clients that asked this server something, oldest first, each once.
  std::deque<std::string> recentCallers;  // guarded by stateMutex

  /// Mutable with the bookkeeping above: CurrentCommand, which a slot reads, records that its command will
  /// be answered by number.
  mutable std::mutex stateMutex;
  std::mutex serverMutex;
  std::thread serverThread;
  bool started;   // guarded by serverMutex
  bool stopping;  // guarded by serverMutex
  /// Where the server thread is: setting up, serving, or over (never started, failed, or finished).
  enum class Startup { Pending, Serving, Over };
  Startup startup = Startup::Pending;  // guarded by serverMutex
  std::string startError;              // guarded by serverMutex
  std::condition_variable startupChanged;
};

}  // namespace vyx
