#include "vyx/VyxLogger.h"
#include "vyx/MiddlewareLogging.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/log4cplus.h>
#include <log4cplus/loggingmacros.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <shared_mutex>

namespace vyx {

namespace {

const char* const kDefaultPrefix = "VYX_LOGGER";

// log4cplus keeps a logger's threshold in a plain field: a threshold change while another thread checks
// it is a data race. Changes take this lock exclusively, checks take it shared.
std::shared_mutex& thresholdMutex() {
  static std::shared_mutex m;
  return m;
}

// Hands `text` (whole lines) to standard output or standard error in one write. The process shares these
// streams with writers that have buffers of their own (an embedding interpreter writes each of its lines at
// once): a line written in pieces through C stdio goes out at its block boundaries (a pipe) or piece by
// piece (unbuffered, as standard error is and an interpreter's -u makes standard output), and lines of the
// other writers land inside it.
void WriteWhole(bool toStandardError, const std::string& text) {
  // log4cplus's console appenders (of a properties file) take this lock as well.
  log4cplus::thread::MutexGuard guard(log4cplus::ConsoleAppender::getOutputMutex());
  // What the program wrote to the stream through the C++ and C buffers goes out first: the order stays the
  // order of the calls.
  (toStandardError ? std::cerr : std::cout).flush();
  const int fd = toStandardError ? STDERR_FILENO : STDOUT_FILENO;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // a closed stream loses the text, as it would through C stdio
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// log4cplus's console appender, writing each line whole, in log4cplus's default layout, the simple layout
// ("LEVEL - message").
class WholeLineConsoleAppender : public log4cplus::Appender {
public:
  explicit WholeLineConsoleAppender(bool toStandardError) : toStandardError(toStandardError) {}
  ~WholeLineConsoleAppender() override { destructorImpl(); }
  void close() override { closed = true; }

protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    WriteWhole(toStandardError, formatEvent(event));
  }

private:
  const bool toStandardError;
};

// log4cplus's basic configuration (the root logger at DEBUG, its appenders replaced by one console appender
// on standard output named "STDOUT"), with lines written whole.
void basicConfiguration() {
  log4cplus::SharedAppenderPtr console(new WholeLineConsoleAppender(false));
  console->setName(LOG4CPLUS_TEXT("STDOUT"));
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.removeAllAppenders();
  root.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
  root.addAppender(console);
}

// Loggers of the process alive now. Shutting log4cplus down silences every logger of the process, so an
// owning logger that goes while others still live leaves that to the last one.
struct Lifetimes {
  std::mutex mutex;
  int living = 0;
  bool shutdownOwed = false;
  /// A program constructor configured log4cplus from the program's properties file, which may silence
  /// everything without giving any appender.
  bool configuredFromFile = false;
};

Lifetimes& lifetimes() {
  static auto* l = new Lifetimes;  // never destroyed: loggers may outlive static destruction
  return *l;
}

// The parent of every logger of the middleware's flavours, and the name of the stand-in appender on it.
const char* const kMiddlewareLogger = "jex.qor";
const char* const kStandInName = "vyx-middleware-stand-in";

// The program has configured logging: through a VyxLogger that configures log4cplus, or with an appender of
// its own that the stand-in found. Cleared only when the last logger that configured log4cplus without a
// properties file ends, and its configuration with it.
std::atomic<bool> programConfigured{false};

// Whether any logger of the process has an appender other than `standIn`: a program that sent only its own
// loggers somewhere has configured log4cplus all the same. The other appenders are only compared with it,
// never called: the program may remove one at any time (the handles held here keep it alive meanwhile).
bool anyAppenderOfTheProgram(const log4cplus::Appender* standIn) {
  const auto has = [standIn](log4cplus::Logger logger) {
    for (const log4cplus::SharedAppenderPtr& appender : logger.getAllAppenders()) {
      if (appender.get() != standIn) {
        return true;
      }
    }
    return false;
  };
  if (has(log4cplus::Logger::getRoot())) {
    return true;
  }
  for (const log4cplus::Logger& logger : log4cplus::Logger::getCurrentLoggers()) {
    if (has(logger)) {
      return true;
    }
  }
  return false;
}

// Writes the middleware's lines to standard error while the program has configured nothing. It asks at
// every line: a program may configure log4cplus at any time, also after the middleware's first object,
// and from then on its appenders alone get the lines (no copy from here beside them). log4cplus holds the
// appender lists' recursive locks while it calls this, and takes them one logger at a time elsewhere, so
// reading the other loggers' appenders from here cannot deadlock.
class MiddlewareStandIn : public WholeLineConsoleAppender {
public:
  MiddlewareStandIn() : WholeLineConsoleAppender(true) { setName(kStandInName); }
  ~MiddlewareStandIn() override { destructorImpl(); }

protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    if (programConfigured.load()) {
      return;
    }
    if (anyAppenderOfTheProgram(this)) {
      programConfigured.store(true);
      return;
    }
    WholeLineConsoleAppender::append(event);
  }
};

void born() {
  std::lock_guard<std::mutex> lock(lifetimes().mutex);
  ++lifetimes().living;
}

}  // namespace

VyxLogger::VyxLogger(const std::string& logger_name)
    : prefix(kDefaultPrefix), logLevel(0), owner(true) {
  log4cplus::initialize();
  {
    // A library or module in a program that has configured log4cplus must not take its lines away from
    // the program's appenders, nor shut down a configuration it did not make.
    std::lock_guard<std::mutex> lock(lifetimes().mutex);
    if (log4cplus::Logger::getRoot().getAllAppenders().empty()) {
      basicConfiguration();
    } else {
      owner = false;
    }
  }
  programConfigured.store(true);
  logger = log4cplus::Logger::getInstance(logger_name);
  SetLogLevel(0);
  born();
}

VyxLogger::VyxLogger(const std::string& logger_name, const char* applicationPath)
    : prefix(kDefaultPrefix), logLevel(0), owner(true) {
  const std::string path(applicationPath);  // a null path throws std::logic_error
  const std::string programName = ProgramFileName(path);
  log4cplus::initialize();
  // The program's properties file, or the basic configuration, decides from now on: a file may silence
  // everything without giving any appender.
  programConfigured.store(true);

  std::string propertiesPath;
  const char* folder = std::getenv("VYX_LOGCONFIG_PATH");
  if (folder != nullptr) {
    propertiesPath = std::string(folder) + "/log4cplus_" + programName + ".properties";
  }
  struct stat info {};
  if (folder != nullptr && ::stat(propertiesPath.c_str(), &info) == 0) {
    {
      std::lock_guard<std::mutex> lock(lifetimes().mutex);
      lifetimes().configuredFromFile = true;
    }
    WriteWhole(false, "Logging properties exist: " + propertiesPath + "\n");
    log4cplus::PropertyConfigurator config(propertiesPath);
    config.configure();
    logger = log4cplus::Logger::getInstance(logger_name);
  } else {
    WriteWhole(false, "Logging properties do not exist: " + propertiesPath + "\n");
    basicConfiguration();
    logger = log4cplus::Logger::getInstance(logger_name);
    SetLogLevel(0);
  }
  born();
}

VyxLogger::VyxLogger(const log4cplus::Logger& wrapped)
    : logger(wrapped), prefix(kDefaultPrefix), logLevel(0), owner(false) {
  SetLogLevelFromLog4CPlus(logger.getLogLevel());
  born();
}

VyxLogger::~VyxLogger() {
  Lifetimes& l = lifetimes();
  std::lock_guard<std::mutex> lock(l.mutex);
  --l.living;
  l.shutdownOwed = l.shutdownOwed || owner;
  if (l.living == 0 && l.shutdownOwed) {
    l.shutdownOwed = false;
    log4cplus::Logger::shutdown();
    // The configuration the program had through its loggers is gone with them: the middleware's later
    // lines go to standard error again, as in a program that never configured anything. Where the
    // program's properties file decided, it still does (it may have silenced everything).
    if (!l.configuredFromFile) {
      programConfigured.store(false);
    }
  }
}

void LogMiddlewareToStandardErrorUntilConfigured() {
  log4cplus::initialize();
  std::lock_guard<std::mutex> lock(lifetimes().mutex);
  log4cplus::Logger middleware = log4cplus::Logger::getInstance(kMiddlewareLogger);
  // Also after log4cplus's shut-down, which removed every appender: the stand-in stays silent then if the
  // program's properties file had configured it.
  if (!middleware.getAppender(kStandInName)) {
    middleware.addAppender(log4cplus::SharedAppenderPtr(new MiddlewareStandIn));
  }
}

std::string VyxLogger::ProgramFileName(const std::string& applicationPath) {
  const auto slash = applicationPath.find_last_of("/\\");
  std::string name = slash == std::string::npos ? applicationPath : applicationPath.substr(slash + 1);
  for (char& c : name) {
    // tolower is only defined for values of unsigned char (and EOF).
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

void VyxLogger::Configure(const std::string& module) {
  std::lock_guard<std::mutex> lock(prefixMutex);
  prefix = module;
}

void VyxLogger::Init() {
  std::lock_guard<std::mutex> lock(prefixMutex);
  prefix = kDefaultPrefix;
}

void VyxLogger::SetLogLevel(int log_level) {
  {
    std::lock_guard<std::mutex> lock(prefixMutex);
    logLevel = log_level;
  }
  const log4cplus::LogLevel threshold = (log_level >= 1 && log_level <= 6) ? log_level * 10000 : 0;
  std::unique_lock<std::shared_mutex> lock(thresholdMutex());
  logger.setLogLevel(threshold);
}

void VyxLogger::SetLogLevelFromLog4CPlus(int log4cplus_level) {
  int own = 0;
  if (log4cplus_level % 10000 == 0 && log4cplus_level >= 10000 && log4cplus_level <= 60000) {
    own = log4cplus_level / 10000;
  }
  std::lock_guard<std::mutex> lock(prefixMutex);
  logLevel = own;
}

int VyxLogger::get_log_level() const {
  std::lock_guard<std::mutex> lock(prefixMutex);
  return logLevel;
}

std::string VyxLogger::get_prefix() const {
  std::lock_guard<std::mutex> lock(prefixMutex);
  return prefix;
}

void VyxLogger::Write(int severity, const std::string& message) {
  const std::string line = get_prefix() + " - " + message;
  switch (severity) {
    case 1: LogDebug(line); break;
    case 2: LogInfo(line); break;
    case 3: LogWarn(line); break;
    case 4: LogError(line); break;
    case 5: LogFatal(line); break;
    default: LogTrace(line); break;
  }
}

void VyxLogger::Emit(int log4cplus_level, const std::string& log_msg) {
  bool enabled;
  {
    std::shared_lock<std::shared_mutex> lock(thresholdMutex());
    enabled = logger.isEnabledFor(log4cplus_level);
  }
  if (enabled) {
    // The event carries the location of this operation, not of the caller.
    logger.forcedLog(log4cplus_level, log_msg, __FILE__, __LINE__, LOG4CPLUS_MACRO_FUNCTION());
  }
}

bool VyxLogger::IsEnabledFor(int severity) const {
  const log4cplus::LogLevel level = (severity >= 1 && severity <= 5) ? severity * 10000 : log4cplus::TRACE_LOG_LEVEL;
  std::shared_lock<std::shared_mutex> lock(thresholdMutex());
  return logger.isEnabledFor(level);
}

void VyxLogger::LogTrace(const std::string& log_msg) { Emit(log4cplus::TRACE_LOG_LEVEL, log_msg); }
void VyxLogger::LogDebug(const std::string& log_msg) { Emit(log4cplus::DEBUG_LOG_LEVEL, log_msg); }
void VyxLogger::LogInfo(const std::string& log_msg) { Emit(log4cplus::INFO_LOG_LEVEL, log_msg); }
void VyxLogger::LogWarn(const std::string& log_msg) { Emit(log4cplus::WARN_LOG_LEVEL, log_msg); }
void VyxLogger::LogError(const std::string& log_msg) { Emit(log4cplus::ERROR_LOG_LEVEL, log_msg); }
void VyxLogger::LogFatal(const std::string& log_msg) { Emit(log4cplus::FATAL_LOG_LEVEL, log_msg); }

void VyxLogger::WriteToLogger(VyxLogger* logger, int severity, const std::string& message) {
  if (logger != nullptr) {
    logger->Write(severity, message);
  }
}

}  // namespace vyx
