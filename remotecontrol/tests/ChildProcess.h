#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vyxtest {

/// A program started by a test, its standard output read through a pipe (standard error is inherited, or
/// goes into the same pipe). The destructor kills a child that is still running.
class ChildProcess {
public:
  explicit ChildProcess(const std::vector<std::string>& argv, bool errorIntoOutput = false);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Reads until the output holds text; false when the output ends or the time is up first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitForOutput(text, 1, limit);
  }
  /// Reads until the output holds text count times.
  bool WaitForOutput(const std::string& text, int count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Closes the child's standard input.
  void CloseInput();
  /// Closes the reading end of the child's standard output, as a reader that has gone: the child's next
  /// write there fails (SIGPIPE).
  void CloseOutput();
  /// Writes line and a line feed to the child's standard input.
  void WriteLine(const std::string& line);
  void Signal(int signum);
  /// The exit status, or -1 when the child did not exit normally within the limit.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  /// Everything read so far (Wait reads the rest).
  const std::string& Output() const { return output; }

private:
  bool ReadSome(std::chrono::milliseconds limit);

  int pid = -1;
  int outFd = -1;
  int inFd = -1;
  std::string output;
};

/// A port of the test process alone (transfer/broker/tests/FreePort.h).
int FreePort();

/// Path of a program built beside the tests.
std::string BuiltProgram(const std::string& name);

}  // namespace vyxtest
