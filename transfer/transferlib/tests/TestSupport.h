#pragma once

#include "vyx/VyxLogger.h"
#include "vyx/testing/CaptureAppender.h"

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyx::test {

/// A logger whose messages the test can look at: (own level, text after the prefix).
class CapturedLog {
public:
  explicit CapturedLog(const std::string& name = "transfer-test") : logger(name), appender(new vyx::testing::CaptureAppender) {
    log4cplus::Logger wrapped = logger.get_logger();
    wrapped.addAppender(appender);
  }
  ~CapturedLog() {
    log4cplus::Logger wrapped = logger.get_logger();
    wrapped.removeAppender(appender);
  }

  VyxLogger* get() { return &logger; }

  /// Number of messages at `level` (1 DEBUG .. 4 ERROR) whose text is exactly `text`.
  int Count(int level, const std::string& text) const {
    int n = 0;
    for (const auto& [l, m] : Events()) {
      if (l == level && m == text) {
        ++n;
      }
    }
    return n;
  }
  bool Has(int level, const std::string& text) const { return Count(level, text) > 0; }
  /// Whether a message at `level` starts with `prefix`.
  bool HasPrefix(int level, const std::string& prefix) const {
    for (const auto& [l, m] : Events()) {
      if (l == level && m.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

private:
  /// (own level, text after the logger's prefix) of every message so far.
  std::vector<std::pair<int, std::string>> Events() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& event : static_cast<vyx::testing::CaptureAppender&>(*appender).events()) {
      std::string text = event.message;
      const auto cut = text.find(" - ");
      if (cut != std::string::npos) {
        text = text.substr(cut + 3);
      }
      out.emplace_back(event.level / 10000, text);
    }
    return out;
  }

  VyxLogger logger;
  log4cplus::SharedAppenderPtr appender;
};

/// A temporary folder made the test's VYX_TRANSFERCONFIG_PATH; removed at the end.
class ConfigDir {
public:
  ConfigDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyx-transfer-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    ::setenv("VYX_TRANSFERCONFIG_PATH", path.c_str(), 1);
  }
  ~ConfigDir() {
    ::unsetenv("VYX_TRANSFERCONFIG_PATH");
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  void Write(const std::string& file, const std::string& text) const { std::ofstream(path / file) << text; }

  std::filesystem::path path;
};

/// Waits up to `limit` for `done`; true when it came true.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vyx::test
