#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <mutex>
#include <string>
#include <vector>

namespace vyx::testing {

/// A log4cplus appender for tests: keeps the level and message of every event it is given.
/// Thread safety: append and events may be called from any thread.
class CaptureAppender : public log4cplus::Appender {
public:
  struct Event {
    int level;
    std::string message;
  };

  ~CaptureAppender() override { destructorImpl(); }
  void close() override {}

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
  }

protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    captured.push_back({event.getLogLevel(), event.getMessage()});
  }

private:
  std::mutex mutex;
  std::vector<Event> captured;  // guarded by mutex
};

}  // namespace vyx::testing
