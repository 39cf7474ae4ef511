#pragma once

// Small fixtures shared by the broker's tests: a temporary folder, a scoped environment variable and a logger
// whose messages a test reads.

#include "vyx/VyxLogger.h"
#include "vyx/testing/CaptureAppender.h"

#include <log4cplus/logger.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vyx::test {

class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyxbroker-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name) << content;
    return (path_ / name).string();
  }

private:
  std::filesystem::path path_;
};

/// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

/// A "databroker.ini" with the given body in section databroker.
inline std::string BrokerIni(const std::string& body) { return "[databroker]\n" + body; }

/// A logger of the log4cplus logger `name` (every level enabled) whose messages `capture` keeps.
struct CapturedLogger {
  explicit CapturedLogger(const std::string& name)
      : capture(new vyx::testing::CaptureAppender()), logger(Configured(name, capture)) {}

  vyx::testing::CaptureAppender* capture;  // owned by the log4cplus logger
  vyx::VyxLogger logger;

private:
  static log4cplus::Logger Configured(const std::string& name, vyx::testing::CaptureAppender* capture) {
    auto raw = log4cplus::Logger::getInstance(name);
    raw.removeAllAppenders();
    raw.setLogLevel(log4cplus::ALL_LOG_LEVEL);
    raw.addAppender(log4cplus::SharedAppenderPtr(capture));
    return raw;
  }
};

}  // namespace vyx::test
