#pragma once

#include <log4cplus/logger.h>

#include <mutex>
#include <string>

namespace vyx {

/// The system's logging object: one log4cplus logger with a message prefix and the system's own levels
/// 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL and 6 OFF (own level n is log4cplus level n x 10000).
/// A program owns one and lends plain pointers to library objects, which write through the null-safe
/// static WriteToLogger.
///
/// Thread safety: every operation may be called from any thread; the prefix is guarded by prefixMutex and
/// threshold changes are serialised against the level checks of concurrent writers.
class VyxLogger {
public:
  /// Applies log4cplus's basic console configuration (standard output, each line in one write of its own)
  /// unless log4cplus has one already (appenders on the root logger), and takes the named logger with every
  /// level enabled. Owning when it
  /// made the configuration: once an owning logger has gone, log4cplus is shut down for the whole process
  /// when the last logger of the process (of any kind) goes; while others live, logging goes on.
  explicit VyxLogger(const std::string& logger_name);
  /// Program constructor: configures log4cplus from "log4cplus_<program file name>.properties" in
  /// VYX_LOGCONFIG_PATH, or with the basic configuration when there is none. Owning.
  VyxLogger(const std::string& logger_name, const char* applicationPath);
  /// Wraps a logger the caller already has; configures nothing and never asks for log4cplus's shut-down
  /// (it only carries out one an owning logger left to it).
  explicit VyxLogger(const log4cplus::Logger& logger);
  virtual ~VyxLogger();

  VyxLogger(const VyxLogger&) = delete;
  VyxLogger& operator=(const VyxLogger&) = delete;

  void Configure(const std::string& module);
  void Init();
  void SetLogLevel(int log_level);
  void SetLogLevelFromLog4CPlus(int log4cplus_level);

  void Write(int severity, const std::string& message);
  /// Whether a line of this severity (as Write takes it) would pass the threshold: callers skip building
  /// costly lines that nothing would write.
  bool IsEnabledFor(int severity) const;

  void LogTrace(const std::string& log_msg);
  void LogDebug(const std::string& log_msg);
  void LogInfo(const std::string& log_msg);
  void LogWarn(const std::string& log_msg);
  void LogError(const std::string& log_msg);
  void LogFatal(const std::string& log_msg);

  static void WriteToLogger(VyxLogger* logger, int severity, const std::string& message);

  /// The own level last set (stored unchanged, also outside 0..6).
  int get_log_level() const;
  std::string get_prefix() const;
  const log4cplus::Logger& get_logger() const { return logger; }

  /// Program file name of a path as the properties file name uses it: the text after the last '/' or
  /// '\', in lower case.
  static std::string ProgramFileName(const std::string& applicationPath);

private:
  void Emit(int log4cplus_level, const std::string& log_msg);

  log4cplus::Logger logger;
  std::string prefix;  // guarded by prefixMutex
  int logLevel;        // guarded by prefixMutex
  bool owner;  // this logger configured log4cplus, whose shut-down it therefore asks for
  mutable std::mutex prefixMutex;
};

}  // namespace vyx
