#include "vyx/VyxRemoteClient.h"

#include <vyx/CommandLineParser.h>
#include <vyx/VyxLogger.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/qor/Qor.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

std::mutex interrupt_mutex;
std::condition_variable interrupt_condition;
int interrupt = 0;
bool done = false;
std::atomic<bool> sig_int(false);

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

constexpr int REPLY_TIME_INFINITE = 86400;  // seconds
constexpr int WAIT_FOR_CONNECTION = 10;     // seconds
// The longest time-out in seconds: the middleware reads a reply time of 2147483647 ms or more as no
// time-out at all.
constexpr int kMaxTimeout = std::numeric_limits<int32_t>::max() / 1000;

// Whether a quit thread is running and which client it belongs to; guarded by interrupt_mutex.
bool quitAlive = false;
const vyx::VyxRemoteClient* quitOwner = nullptr;

// The clients of this process whose command is sent and not answered yet; guarded by interrupt_mutex. On a
// signal these commands are stopped and nothing else, each through the connection that sent it: the server
// takes a "stop_remote" from a client it never heard from for an operator's, which frees it from another
// client's command. Run takes its client out (under the same lock) before it returns, so an entry stays
// valid while the lock is held.
std::vector<vyx::VyxRemoteClient*> awaitingReply;
// The "stop_remote" calls Run makes after a time-out that are not answered yet; guarded by interrupt_mutex.
// A signal meanwhile ends the process only once they are, so that the server is still freed.
int stopsUnderWay = 0;

// The signal handler only records the signal and writes a byte to this pipe; the signal thread does the
// rest outside signal context.
std::atomic<int> signalWriteFd(-1);
std::atomic<int> lastSignal(0);

// Threads of this library leave SIGINT and SIGTERM to the program's other threads. They write only while a
// signal ends the process, and a line of theirs into a pipe whose reader has gone (`client | cat`, Ctrl-C to
// both) must fail rather than end the program before the stops are out: SIGPIPE stays blocked in them, which
// leaves the program's own disposition and threads alone.
template <class F>
void StartDetachedWithoutSignals(F&& body) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// stopLeft stops the commands that are still unanswered once the quit thread has ended.
void SignalThread(int readFd, void (*stopLeft)()) {
  char byte = 0;
  while (::read(readFd, &byte, 1) != 1) {
    // interrupted or spurious: wait again
  }
  // Each line in one write: a thread that logs meanwhile (the stopped command's reply) writes between the
  // lines, never inside one.
  std::cout << ("\nInterrupt signal: " + std::to_string(lastSignal.load()) + "\n") << std::flush;
  StopQuitThread();
  // There may have been no quit thread to do it: a client's Run ends the quit thread of the process, also
  // while another client's command is still unanswered.
  stopLeft();
  std::cout << "Exit now\n" << std::flush;
  _exit(0);
}

void StartSignalThreadOnce(void (*stopLeft)()) {
  static std::once_flag once;
  std::call_once(once, [stopLeft] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "VyxRemoteClient: signal pipe");
    }
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const int readFd = fds[0];
    StartDetachedWithoutSignals([readFd, stopLeft] { SignalThread(readFd, stopLeft); });
    signalWriteFd.store(fds[1]);
  });
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool ReadsAsNumber(const std::string& word) {
  double value = 0;
  const char* end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(word.data(), end, value);
  return stop == end && error != std::errc::invalid_argument;
}

// A word after -a that begins with '-' but reads as a number ("-100", "-inf": cuts LOW HIGH) is a command
// argument, yet the option parser would take it for an option. Each word of such a list is handed over as
// "--arguments=WORD", which the parser cannot mistake.
std::vector<std::string> CommandArgumentsAsValues(int argc, char** argv) {
  const auto isOption = [](const std::string& word) {
    return word.size() > 1 && word[0] == '-' && !ReadsAsNumber(word);
  };
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i] != nullptr ? argv[i] : "";
    if (i == 0 || (word != "-a" && word != "--arguments")) {
      words.push_back(word);
      continue;
    }
    int next = i + 1;
    bool needsRewrite = false;
    for (; next < argc && argv[next] != nullptr && !isOption(argv[next]); ++next) {
      needsRewrite = needsRewrite || argv[next][0] == '-';
    }
    if (!needsRewrite) {
      words.push_back(word);
      continue;
    }
    for (++i; i < next; ++i) {
      words.push_back(std::string("--arguments=") + argv[i]);
    }
    --i;
  }
  return words;
}

// Writes the decimal digits of value without any library call that is unsafe in a signal handler.
void WriteNumber(int fd, int value) {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  if (value < 0) {
    digits[sizeof(digits) - 1 - n++] = '-';
  }
  ssize_t ignored = ::write(fd, digits + sizeof(digits) - n, n);
  (void)ignored;
}

void WriteText(int fd, const char* text, size_t length) {
  ssize_t ignored = ::write(fd, text, length);
  (void)ignored;
}

// Blocks SIGPIPE in the calling thread; previous (may be null) receives the mask before. Safe in a signal
// handler.
void BlockPipeSignal(sigset_t* previous) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, previous);
}

// Holds SIGPIPE back in the calling thread while a command of this client is out (sent, and its stop, if it
// needs one, not yet sent): a line written meanwhile into a pipe whose reader has gone then fails instead of
// ending the program before the stop. The program's disposition is left as it is: the mask is restored
// afterwards, and a SIGPIPE raised meanwhile is delivered then, as it would have been at the write. Not
// once a signal came: the signal thread ends the process with status 0 after the stops.
class PipeSignalHeldBack {
public:
  PipeSignalHeldBack() { BlockPipeSignal(&previous); }
  ~PipeSignalHeldBack() {
    if (!sig_int.load()) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
  }
  PipeSignalHeldBack(const PipeSignalHeldBack&) = delete;
  PipeSignalHeldBack& operator=(const PipeSignalHeldBack&) = delete;

private:
  sigset_t previous;
};

}  // namespace

extern "C" void StopQuitThread() {
  interrupt_condition.notify_one();
  std::unique_lock<std::mutex> lock(interrupt_mutex);
  interrupt = 1;
  while (!done && quitAlive) {
    // The quit thread may not have been waiting yet when it was notified: notify again on every pass.
    lock.unlock();
    interrupt_condition.notify_one();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

extern "C" void SignalHandler(int signum) {
  const int savedErrno = errno;
  lastSignal.store(signum);
  sig_int.exchange(true);
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  } else {
    // Installed by hand without a client: nothing to stop, so end here with the same lines, and with status 0
    // also when nobody reads them any more.
    BlockPipeSignal(nullptr);
    WriteText(STDOUT_FILENO, "\nInterrupt signal: ", 19);
    WriteNumber(STDOUT_FILENO, signum);
    WriteText(STDOUT_FILENO, "\nExit now\n", 10);
    _exit(0);
  }
  errno = savedErrno;
}

namespace vyx {

VyxRemoteClient::VyxRemoteClient()
    : logger(nullptr), timeout(3), infinite(false), service_path("/viewer/RemoteControl") {}

VyxRemoteClient::~VyxRemoteClient() {
  bool ownsQuitThread = false;
  {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    ownsQuitThread = quitAlive && quitOwner == this;
  }
  if (ownsQuitThread) {
    StopQuitThread();
  }
  if (client) {
    // An orderly close waits until the middleware has let go of the connection.
    try {
      client->close();
    } catch (const std::exception& e) {
      VyxLogger::WriteToLogger(logger, 4, std::string("VyxRemoteClient: EXCEPTION: ") + e.what());
    }
  }
  client.reset();
  delete logger;
}

int VyxRemoteClient::ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> words = CommandArgumentsAsValues(argc, argv);
  std::vector<char*> pointers;
  for (std::string& word : words) {
    pointers.push_back(word.data());
  }
  pointers.push_back(nullptr);
  CommandLineParser parser;
  parser.SetRemoteClientOptions(server_uri, image_widget, command, arguments, timeout, infinite);
  return parser.Parse(static_cast<int>(words.size()), pointers.data());
}

int VyxRemoteClient::Init(int argc, char** argv) {
  if (argv == nullptr || argc < 0) {
    argc = 0;
  }
  const char* programPath = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
  delete logger;
  logger = nullptr;
  logger = new VyxLogger("VyxRemoteClient", programPath);
  logger->Configure("VyxRemoteClient");

  arguments.clear();
  infinite = false;
  switch (ParseCommandLine(argc, argv)) {
    case CommandLineParser::HELP_SHOWN:
      return INIT_HELP;
    case CommandLineParser::BAD_COMMAND_LINE:
      return INIT_PARSE_ERROR;
    case CommandLineParser::RUN_DEBUG:
      logger->SetLogLevel(1);
      break;
    default:
      break;
  }
  if (!infinite && (timeout < 0 || timeout > kMaxTimeout)) {
    std::cerr << "Parsing arguments failed: the timeout must be between 0 and " << kMaxTimeout << " seconds"
              << std::endl;
    std::cout << "For help enter -h or --help as argument." << std::endl;
    return INIT_PARSE_ERROR;
  }

  server_uri += service_path;
  VyxLogger::WriteToLogger(logger, 2, "VyxRemoteClient: Server URI: " + server_uri);
  auto factory = zan::qor::loadQorForUri(server_uri, zan::qor::Qor::Properties{});
  const network::uri uri(server_uri);
  if (infinite) {
    timeout = REPLY_TIME_INFINITE;
  }
  const int64_t replyTimeMs = static_cast<int64_t>(timeout) * 1000;

  try {
    zan::qor::rr::qos::QosList qos{
        std::make_shared<zan::qor::rr::qos::ReplyTime>(replyTimeMs)};
    auto qor = factory.getQor(uri);
    zan::qor::Qor::Properties own;
    zan::qor::Qor::Properties properties = qor->getDefaultProperties();
    for (const auto& entry : own) {
      properties[entry.first] = entry.second;
    }
    client.reset();
    client = qor->createClient<zan::vyx::remotecontrol::RemoteControlRegistrationAsync>(
        uri, qos, properties,
        zan::qor::QorTypeTraits<zan::vyx::remotecontrol::RemoteControlRegistrationAsync, true>::libraryName,
        zan::qor::QorTypeTraits<zan::vyx::remotecontrol::RemoteControlRegistrationAsync, true>::name);
    auto connected = client->asyncConnect();
    if (connected.wait_for(boost::chrono::seconds(WAIT_FOR_CONNECTION)) != boost::future_status::ready) {
      VyxLogger::WriteToLogger(logger, 4, "VyxRemoteClient: Server connection failed");
      client.reset();
      return INIT_ERROR;
    }
    connected.get();
    VyxLogger::WriteToLogger(logger, 2, "VyxRemoteClient: Server connection established");
  } catch (const std::exception& e) {
    VyxLogger::WriteToLogger(logger, 4, std::string("EXCEPTION: ") + e.what());
    VyxLogger::WriteToLogger(logger, 4, "thrown in VyxRemoteClient: Init()");
    client.reset();
    return INIT_ERROR;
  }

  StartSignalThreadOnce([] {
    std::unique_lock<std::mutex> lock(interrupt_mutex);
    StopUnansweredCommands(lock, nullptr);
  });
  bool othersRunning = false;
  {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    othersRunning = quitAlive;
  }
  if (othersRunning) {
    StopQuitThread();
  }
  {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    interrupt = 0;
    done = false;
    sig_int.store(false);
    quitAlive = true;
    quitOwner = this;
  }
  InstallSignalHandlers();
  StartDetachedWithoutSignals([this] { WaitForQuit(); });
  return INIT_OK;
}

std::string VyxRemoteClient::SendStopRemote() {
  boost::future<std::string> reply = client->HandleRemoteCommand(image_widget, "stop_remote", arguments);
  // The server answers a stop itself, at once. One that died never does, and the command's reply time may be
  // a day (-f): a signalled program must still end.
  if (reply.wait_for(boost::chrono::seconds(WAIT_FOR_CONNECTION)) != boost::future_status::ready) {
    throw std::runtime_error("no answer to stop_remote within " + std::to_string(WAIT_FOR_CONNECTION) +
                             " seconds");
  }
  return reply.get();
}

std::string VyxRemoteClient::Run() {
  if (!client) {
    VyxLogger::WriteToLogger(logger, 4, "VyxRemoteClient: Run() needs a successful Init()");
    throw std::logic_error("VyxRemoteClient: Run() needs a successful Init()");
  }
  std::string result;
  bool timedOut = false;
  const PipeSignalHeldBack heldBack;
  try {
    boost::future<std::string> reply;
    {
      // Sent and recorded in one step under the lock the quit thread takes on a signal: a signal stops this
      // command if it went out, and once a signal has come (the process is ending) it never goes out.
      std::lock_guard<std::mutex> lock(interrupt_mutex);
      if (!sig_int.load()) {
        reply = client->HandleRemoteCommand(image_widget, command, arguments);
        awaitingReply.push_back(this);
      }
    }
    if (reply.valid()) {
      VyxLogger::WriteToLogger(logger, 2, "Waiting for response...");
      result = reply.get();
    }
  } catch (const zan::qor::TimeoutException& e) {
    VyxLogger::WriteToLogger(logger, 4, std::string("VyxRemoteClient: EXCEPTION: ") + e.what());
    result = timeout != 0 ? "Configured timeout elapsed" : "Command sent, not waiting for server response";
    timedOut = true;
  } catch (const std::exception& e) {
    // The server's error answer (the viewer failed, a widget it lacks) or a local failure: the caller
    // learns what it was.
    VyxLogger::WriteToLogger(logger, 4, std::string("VyxRemoteClient: EXCEPTION: ") + e.what());
    result = e.what();
  }
  {
    // Answered, failed or timed out: nothing of this client is unanswered any more.
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    awaitingReply.erase(std::remove(awaitingReply.begin(), awaitingReply.end(), this), awaitingReply.end());
    if (timedOut) {
      ++stopsUnderWay;
    }
  }
  if (timedOut) {
    // The viewer's server must not stay busy with a command nobody waits for. Only then: after an answer,
    // even an error, nothing of this client is in progress, and a server that cannot tell clients apart
    // would abandon another client's command.
    try {
      SendStopRemote();
    } catch (const std::exception& stopError) {
      VyxLogger::WriteToLogger(logger, 4, std::string("VyxRemoteClient: EXCEPTION: ") + stopError.what());
    }
    {
      std::lock_guard<std::mutex> lock(interrupt_mutex);
      --stopsUnderWay;
    }
    interrupt_condition.notify_all();
  }
  StopQuitThread();
  if (sig_int.load()) {
    // A signal ends the process: the signal thread prints its last line and exits; the reply that the
    // "stop_remote" produced must not race it to the end of the program.
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  return result;
}

void VyxRemoteClient::WaitForQuit() {
  std::unique_lock<std::mutex> lock(interrupt_mutex);
  interrupt_condition.wait(lock, [] { return interrupt == 1; });
  if (sig_int.load()) {
    StopUnansweredCommands(lock, logger);
  }
  done = true;
  quitAlive = false;
  quitOwner = nullptr;
}

void VyxRemoteClient::StopUnansweredCommands(std::unique_lock<std::mutex>& lock, VyxLogger* announcer) {
  // Only a command that is sent and unanswered is stopped. A client without one (before Run, after its
  // reply) sends nothing: the server would take its stop for an operator's and abandon another client's
  // command. Each is stopped once: the quit thread and then the signal thread come here for one signal.
  std::vector<VyxRemoteClient*> senders;
  senders.swap(awaitingReply);
  if (announcer == nullptr && !senders.empty()) {
    announcer = senders.front()->logger;
  }
  if (announcer != nullptr) {
    VyxLogger::WriteToLogger(announcer, 2, "SIGINT signal received");
  }
  for (VyxRemoteClient* sender : senders) {
    try {
      VyxLogger::WriteToLogger(sender->logger, 2, sender->SendStopRemote());
    } catch (const std::exception& e) {
      VyxLogger::WriteToLogger(sender->logger, 4, std::string("VyxRemoteClient: EXCEPTION: ") + e.what());
    }
  }
  interrupt_condition.wait(lock, [] { return stopsUnderWay == 0; });
}

}  // namespace vyx
