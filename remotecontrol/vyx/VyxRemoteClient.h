#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zan::vyx::remotecontrol {
class RemoteControlRegistrationAsync;
}

namespace vyx {

class VyxLogger;

enum InitCodes { INIT_OK = 0, INIT_HELP = 1, INIT_PARSE_ERROR = 2, INIT_ERROR = 3 };

/// The logic of the remote-client program: parses its command line, connects to a viewer's remote-control
/// service, sends one command and returns the reply text. After a successful Init, SIGINT or SIGTERM ends the
/// process with status 0. While the client's command is sent and unanswered, the viewer is first told
/// "stop_remote" on the client's connection; at any other time (before Run, after the reply, after a
/// time-out, when Run sends its own) nothing is sent, since the server takes a stop from a client it never
/// heard from for an operator's. A stop that gets no answer within 10 s (the server died) is logged as such,
/// and the program ends all the same. Nor does a line written into a pipe whose reader has gone (`client |
/// cat`, Ctrl-C to both) end it before the stops: SIGPIPE stays blocked in the library's threads, and Run
/// holds it back in its calling thread from sending the command until the command is settled (it is
/// delivered then, unless a signal is ending the process). The program's SIGPIPE disposition is left alone.
///
/// Thread safety: Init and Run are called from one thread; the quit thread reads what Init set and, on a
/// signal, sends "stop_remote" through each client of the process whose command is sent and unanswered.
/// One client at a time in a process drives the quit thread (the globals below are process-wide); a Run
/// ends it, and the signal thread then stops what is still unanswered itself.
class VyxRemoteClient {
public:
  VyxRemoteClient();
  /// Stops this client's quit thread if it still runs.
  virtual ~VyxRemoteClient();

  VyxRemoteClient(const VyxRemoteClient&) = delete;
  VyxRemoteClient& operator=(const VyxRemoteClient&) = delete;

  /// One of InitCodes. A URI that does not parse, or whose flavour cannot be loaded, raises.
  int Init(int argc, char** argv);
  int ParseCommandLine(int argc, char** argv);
  /// The reply text, or a text telling why there is none. Raises std::logic_error without a successful Init.
  std::string Run();
  void WaitForQuit();

private:
  /// On a signal: sends "stop_remote" for each command of the process that is sent and unanswered (once
  /// each), logging "SIGINT signal received" first with announcer (null: the first such client's logger),
  /// and waits until Run's own stops are over. lock holds interrupt_mutex.
  static void StopUnansweredCommands(std::unique_lock<std::mutex>& lock, VyxLogger* announcer);
  /// Waits at most 10 s for the answer; raises when none came.
  std::string SendStopRemote();

  VyxLogger* logger;
  std::unique_ptr<zan::vyx::remotecontrol::RemoteControlRegistrationAsync> client;
  std::string server_uri;
  std::string image_widget;
  std::string command;
  std::vector<std::string> arguments;
  int timeout;
  bool infinite;
  std::string service_path;
};

}  // namespace vyx

// Process-wide state of the quit protocol, shared by the quit thread, Run and the signal handling; exported
// under their plain names.
extern "C" {
extern std::mutex interrupt_mutex;                 // guards interrupt and done
extern std::condition_variable interrupt_condition;  // the quit thread waits on it
extern int interrupt;                              // 1: the quit thread is asked to finish
extern bool done;                                  // the quit thread has finished its work
extern std::atomic<bool> sig_int;                  // a SIGINT or SIGTERM arrived

/// Asks the quit thread to finish and waits until it has; returns at once when there is none.
void StopQuitThread();
/// Handler of SIGINT and SIGTERM. Does only what is safe in a signal handler: it records the signal and
/// wakes the library's signal thread, which prints the lines, stops the quit thread and ends the process
/// with status 0.
void SignalHandler(int signum);
}
