// Writes log lines and lines of its own to one console stream at once, from several threads, and ends:
//   ConsoleLines stdout buffered|unbuffered   log lines through a VyxLogger made from a name (standard output)
//   ConsoleLines stderr                       log lines of the middleware's loggers, with no logger of the
//                                             program (standard error)
// The program's own lines ("own T line N") go out as an interpreter embedding the libraries writes its
// lines, each in one write of its own, besides C stdio; the log lines read "log T line N". "unbuffered"
// makes C stdio's standard output unbuffered, as the interpreter's -u does.
#include "vyx/MiddlewareLogging.h"
#include "vyx/VyxLogger.h"

#include <log4cplus/logger.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 2;
constexpr int kLines = 2000;

}  // namespace

int main(int argc, char** argv) {
  const std::string stream = argc > 1 ? argv[1] : "";
  const std::string buffering = argc > 2 ? argv[2] : "";
  if (stream == "stdout" && buffering == "unbuffered") {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  std::unique_ptr<vyx::VyxLogger> logger;
  log4cplus::Logger middleware;
  if (stream == "stdout") {
    logger = std::make_unique<vyx::VyxLogger>("lines");
  } else if (stream == "stderr") {
    vyx::LogMiddlewareToStandardErrorUntilConfigured();
    middleware = log4cplus::Logger::getInstance("jex.qor.lines");
  } else {
    return 2;
  }
  const int fd = stream == "stdout" ? STDOUT_FILENO : STDERR_FILENO;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string text = "log " + std::to_string(t) + " line " + std::to_string(n);
        if (logger) {
          logger->LogWarn(text);
        } else {
          middleware.log(log4cplus::WARN_LOG_LEVEL, text);
        }
      }
    });
    threads.emplace_back([fd, t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string line = "own " + std::to_string(t) + " line " + std::to_string(n) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          std::_Exit(3);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  return 0;
}
