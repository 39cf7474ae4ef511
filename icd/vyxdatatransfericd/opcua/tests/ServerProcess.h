#pragma once
// The test OPC UA server (opcua-test-server) as a process of its own, started on a port and killable.

#include "TestServer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern char** environ;

namespace test::opcua {

class ServerProcess {
 public:
  explicit ServerProcess(std::uint16_t port = freePort(), std::string option = "") : port_(port), option_(std::move(option)) {
    start();
  }
  ~ServerProcess() { stop(); }

  std::uint16_t port() const { return port_; }

  void start() {
    std::string program = path();
    std::string portText = std::to_string(port_);
    char* argv[] = {program.data(), portText.data(), option_.empty() ? nullptr : option_.data(), nullptr};
    int toServer[2], fromServer[2];
    if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
    posix_spawn_file_actions_addclose(&actions, toServer[1]);
    posix_spawn_file_actions_addclose(&actions, fromServer[0]);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + program);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toServer[0]);
    ::close(fromServer[1]);
    input_ = toServer[1];
    output_ = ::fdopen(fromServer[0], "r");
    if (readLine() != "ready") {
      kill();
      throw std::runtime_error("opcua-test-server did not start on port " + portText);
    }
  }

  // One command line for the server (SubscriberNodes.h) and its one-line answer.
  std::string command(const std::string& line) {
    const std::string text = line + "\n";
    if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("opcua-test-server takes no command");
    return readLine();
  }

  // Ends the server as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

  // Ends it by closing its input.
  void stop() {
    if (pid_ <= 0) return;
    reap();
  }

 private:
  // In the build's program folder: that of the tests' build tree, else the one this program runs from.
  static std::string path() {
    if (const char* dir = std::getenv("VYX_TEST_BINARY_DIR")) return std::string(dir) + "/bin/opcua-test-server";
    char self[4096] = {};
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = length > 0 ? std::string(self, length) : std::string("./x");
    return folder.substr(0, folder.rfind('/')) + "/opcua-test-server";
  }

  std::string readLine() {
    char line[256] = {};
    if (!output_ || !std::fgets(line, sizeof line, output_)) return "";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  void reap() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (output_) std::fclose(output_);
    output_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::uint16_t port_;
  std::string option_;  // the program's second argument, when not empty
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

}  // namespace test::opcua
