#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyx::e2e {

/// A child process whose standard output is collected line by line. The destructor kills it (SIGKILL)
/// if it still runs.
class Process {
public:
  Process(const std::string& program, const std::vector<std::string>& arguments) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    for (const auto& word : words) {
      command_ += (command_.empty() ? "" : " ") + word;
    }
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      throw std::runtime_error("cannot start " + program);
    }
    reader = std::thread([this, fd = pipe_fds[0]] { Collect(fd); });
  }

  ~Process() {
    if (!exit_status) {
      Signal(SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader.joinable()) {
      reader.join();
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int signal) {
    if (!exit_status) {
      ::kill(pid, signal);
    }
  }

  /// Waits for the process to end; its exit status, or -signal when a signal ended it, or nothing.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_status) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exit_status) {
      // What it wrote may still be in the pipe: all of it is collected once the pipe closes (within the
      // limit, as a process it left behind may hold the pipe open).
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_until(lock, end, [&] { return closed; });
    }
    return exit_status;
  }

  bool Running() { return !Wait(std::chrono::milliseconds(0)); }

  /// Waits until a line starting with `prefix` appears after the first `skip` such lines.
  std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::milliseconds limit, int skip = 0) {
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<std::string> found;
    changed.wait_for(lock, limit, [&] {
      int seen = 0;
      for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0 && seen++ == skip) {
          found = line;
          return true;
        }
      }
      return closed;
    });
    return found;
  }

  int CountLines(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const auto& line : lines) {
      n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }

  /// The program and its arguments, for messages.
  const std::string& Command() const { return command_; }

  pid_t Pid() const { return pid; }

  std::string Output() {
    std::string text;
    for (const auto& line : Lines()) {
      text += line + "\n";
    }
    return text;
  }

private:
  void Collect(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      partial.append(buffer, static_cast<std::size_t>(n));
      for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
        changed.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
  }

  pid_t pid = -1;
  std::optional<int> exit_status;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;  // guarded by mutex
  bool closed = false;             // guarded by mutex
  std::string command_;
};

}  // namespace vyx::e2e
