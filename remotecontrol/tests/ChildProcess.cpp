/*
 * Runs a program for a test with its standard input and standard output (and, if asked, standard
 * error) on pipes, and keeps what it prints in a buffer. WaitForOutput and Wait fill the buffer
 * through ReadSome. WriteLine, CloseInput and CloseOutput act on the parent's pipe ends. The
 * destructor kills and reaps a child that Wait has not reaped.
 */
#include "ChildProcess.h"

#include "../../transfer/broker/tests/FreePort.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vyxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, so once the time is up poll gets 0 (return at once) rather than a negative,
// infinite timeout.
int RemainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool errorIntoOutput) {
  int out[2];
  int in[2];
  // O_CLOEXEC keeps these ends out of the exec'd program; dup2 copies lose the flag, so the
  // standard descriptors stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  // execv needs the list to end with a null pointer; the pointers borrow argv's strings.
  args.push_back(nullptr);
  pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (errorIntoOutput) {
      ::dup2(out[1], STDERR_FILENO);
    }
    ::dup2(in[0], STDIN_FILENO);
    ::execv(args[0], args.data());
    // Reached only if execv fails; Wait then reports 127.
    _exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // With the child's ends closed here, read returns 0 once the child closes its output, which
  // ReadSome takes as the end.
  outFd = out[0];
  inFd = in[1];
}

ChildProcess::~ChildProcess() {
  // Wait sets pid to -1 after reaping, so a reaped pid is never killed.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (outFd >= 0) {
    ::close(outFd);
  }
  if (inFd >= 0) {
    ::close(inFd);
  }
}

bool ChildProcess::ReadSome(std::chrono::milliseconds limit) {
  if (outFd < 0) {
    return false;
  }
  pollfd p{outFd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
    return false;
  }
  char buffer[4096];
  const ssize_t n = ::read(outFd, buffer, sizeof(buffer));
  // Zero means the output has ended.
  if (n <= 0) {
    return false;
  }
  output.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, int count, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  const auto enough = [&] {
    int seen = 0;
    // Searching from at + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (auto at = output.find(text); at != std::string::npos && seen < count; at = output.find(text, at + 1)) {
      ++seen;
    }
    return seen >= count;
  };
  while (!enough()) {
    if (Clock::now() >= end || !ReadSome(std::chrono::milliseconds(RemainingMs(end)))) {
      // The output ended or time ran out; the last read may still have completed the text.
      return enough();
    }
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (inFd >= 0) {
    ::close(inFd);
    inFd = -1;
  }
}

void ChildProcess::CloseOutput() {
  if (outFd >= 0) {
    ::close(outFd);
    outFd = -1;
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  for (size_t written = 0; inFd >= 0 && written < text.size();) {
    const ssize_t n = ::write(inFd, text.data() + written, text.size() - written);
    if (n <= 0) {
      throw std::runtime_error("cannot write to the child");
    }
    written += static_cast<size_t>(n);
  }
}

void ChildProcess::Signal(int signum) {
  if (pid > 0) {
    ::kill(pid, signum);
  }
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Reads until the output ends or the deadline passes, so a child blocked on a full pipe can
  // exit. The same deadline then bounds polling waitpid every 10 ms.
  while (ReadSome(std::chrono::milliseconds(RemainingMs(end)))) {
  }
  while (pid > 0) {
    int status = 0;
    const int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      // A child ended by a signal gives -1, like a timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= end) {
      return -1;
    }
    ::usleep(10000);
  }
  return -1;
}

int FreePort() { return vyx::test::FreePort(); }

std::string BuiltProgram(const std::string& name) {
  const char* dir = std::getenv("VYX_TEST_BINARY_DIR");
  // Without the variable, e.g. "./bin/name", relative to the working directory.
  return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

}  // namespace vyxtest
