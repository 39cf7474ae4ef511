/*
 * Linux helpers for the benchmark's processes: a monotonic clock, the program's folder read from
 * /proc/self/exe, a loopback port chosen by the kernel, child processes started with posix_spawn
 * whose output is appended to a log, processor time read from /proc, order statistics of
 * durations, size labels and a small command-line parser. Child caches the exit status in status,
 * where -1000 means not reaped yet, and Running, Wait and Stop all learn the state through Wait's
 * waitpid polling.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vyx::bench {

std::int64_t NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // For example 2 s and 500 ns give 2000000500; an int64 holds about 292 years of nanoseconds.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string ProgramFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// Binding to port 0 (sin_port is zeroed) lets the kernel pick a port, which getsockname then reads
// back; the socket is closed again, so another process may take the port before the caller binds
// it.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("no socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments, const std::string& log_path,
             const std::vector<std::string>& environment) {
  // argv[0] is the program path; the pointers in argv point into words, which must stay alive
  // until posix_spawn returns.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  // The caller's entries come first, and an inherited entry is dropped when its "KEY=" prefix
  // starts any of them, so the extra entries override the inherited ones; an inherited entry with
  // no '=' yields an empty key, which matches any caller entry.
  std::vector<std::string> entries = environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(environment.begin(), environment.end(), [&](const std::string& own) {
          return own.compare(0, key.size(), key) == 0;
        })) {
      entries.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (auto& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened on standard output for appending, created with mode 0644; the dup2 after it
  // sends standard error to the same log.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The program path is used as given, with no PATH search; posix_spawn returns an error number
  // rather than setting errno.
  const int rc = ::posix_spawn(&process, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

Child::~Child() {
  if (Running()) {
    Stop(2000);
  }
}

// Wait(0) tries waitpid once and returns at once.
bool Child::Running() { return Wait(0) == -1000; }

int Child::Wait(int wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Once status is set the loop is skipped, so a reaped child is never waited for again; otherwise
  // it polls every 5 ms until wait_ms has passed.
  while (status == -1000) {
    int raw = 0;
    if (::waitpid(process, &raw, WNOHANG) == process) {
      // A normal exit gives 0 to 255, and a child ended by a signal gives the negative signal
      // number, e.g. -9 for SIGKILL.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

int Child::Stop(int grace_ms) {
  if (!Running()) {
    return status;
  }
  ::kill(process, SIGTERM);
  // Still running after the grace period: SIGKILL, then up to 10 s for the kernel to end it.
  if (Wait(grace_ms) == -1000) {
    ::kill(process, SIGKILL);
    Wait(10000);
  }
  return status;
}

double CpuUs(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(file, text);
  // The fields after the command name, which may hold spaces, start behind its closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  // Skipping ") " makes the first field read the state, field 3 of the stat line; fields 14 and 15
  // are user and system time in clock ticks, so 250 ticks at 100 ticks per second give 2500000 us.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Spread SpreadOf(std::vector<std::int64_t> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  // For an even count this takes the upper middle value: of 4 values, index 2.
  s.median = static_cast<double>(values[values.size() / 2]);
  // The index is count * 99 / 100, capped at the last value: 50 values give index 49 and 100
  // values give index 99, so with up to 100 values p99 equals max.
  s.p99 = static_cast<double>(values[std::min(values.size() - 1, values.size() * 99 / 100)]);
  s.max = static_cast<double>(values.back());
  return s;
}

std::string SizeName(std::size_t bytes) {
  // 3145728 bytes give "3 MiB", 1572864 gives "1536 KiB" and 1000 gives "1000 B".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= 1024 && bytes % 1024 == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " B";
}

Arguments::Arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      continue;
    }
    // The next word is taken as the value unless it starts with "--", so "-5" works as a value; a
    // name given twice keeps its last value.
    const bool valued = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    values[word.substr(2)] = valued ? argv[++i] : "";
  }
}

std::string Arguments::Text(const std::string& name, const std::string& fallback) const {
  const auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

long Arguments::Number(const std::string& name, long fallback) const {
  // std::stol throws when the text is not a number, which includes a name given without a value.
  return Has(name) ? std::stol(Text(name)) : fallback;
}

double Arguments::Real(const std::string& name, double fallback) const {
  return Has(name) ? std::stod(Text(name)) : fallback;
}

}  // namespace vyx::bench
