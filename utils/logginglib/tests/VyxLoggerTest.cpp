#include "vyx/MiddlewareLogging.h"
#include "vyx/VyxLogger.h"
#include "vyx/testing/CaptureAppender.h"

#include <gtest/gtest.h>

#include <log4cplus/appender.h>
#include <log4cplus/log4cplus.h>
#include <log4cplus/spi/loggingevent.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

// Passed to posix_spawn so the child runs with this process's environment.
extern char** environ;

namespace {

using vyx::testing::CaptureAppender;

// Holds the appender through log4cplus's shared pointer, so it outlives its removal from a logger;
// get casts back to reach the captured events.
struct Captured {
  log4cplus::SharedAppenderPtr appender{new CaptureAppender};
  CaptureAppender& get() { return static_cast<CaptureAppender&>(*appender); }
};

// log4cplus::Logger is a handle to the shared named logger, so adding the appender to this copy
// attaches it to the logger the VyxLogger writes through.
Captured attach(vyx::VyxLogger& logger) {
  Captured c;
  log4cplus::Logger l = logger.get_logger();
  l.addAppender(c.appender);
  return c;
}

class TempDir {
public:
  TempDir() {
    // mkdtemp creates the directory and writes the unique name into its argument, so the pattern
    // must be a mutable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "vyxlog-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  // Removes the directory with any files a test wrote into it.
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

}  // namespace

// Severity n goes out at log4cplus level n x 10000 for 0..5; 6 (OFF), -1 and 9 all go out at
// TRACE.
TEST(VyxLogger, WriteMapsSeverityToLevelWithPrefix) {
  vyx::VyxLogger logger("map");
  auto c = attach(logger);
  const std::vector<std::pair<int, int>> table = {
      {0, log4cplus::TRACE_LOG_LEVEL}, {1, log4cplus::DEBUG_LOG_LEVEL}, {2, log4cplus::INFO_LOG_LEVEL},
      {3, log4cplus::WARN_LOG_LEVEL},  {4, log4cplus::ERROR_LOG_LEVEL}, {5, log4cplus::FATAL_LOG_LEVEL},
      {6, log4cplus::TRACE_LOG_LEVEL}, {-1, log4cplus::TRACE_LOG_LEVEL}, {9, log4cplus::TRACE_LOG_LEVEL}};
  // After Configure("Module"), Write prefixes each message, giving "Module - abc".
  logger.Configure("Module");
  for (const auto& [severity, level] : table) {
    logger.Write(severity, "abc");
  }
  const auto events = c.get().events();
  ASSERT_EQ(events.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(events[i].level, table[i].second) << "severity " << table[i].first;
    EXPECT_EQ(events[i].message, "Module - abc");
  }
  // Init restores the prefix "VYX_LOGGER"; LogInfo writes the message bare while Write adds the
  // prefix.
  logger.Init();
  logger.LogInfo("abc");
  logger.Write(2, "abc");
  const auto more = c.get().events();
  EXPECT_EQ(more.at(table.size()).message, "abc");
  EXPECT_EQ(more.at(table.size() + 1).message, "VYX_LOGGER - abc");
}

TEST(VyxLogger, SetLogLevelThresholds) {
  vyx::VyxLogger logger("thresholds");
  // own level -> log4cplus threshold
  const std::vector<std::pair<int, int>> table = {{0, 0},      {1, 10000}, {2, 20000}, {3, 30000}, {4, 40000},
                                                  {5, 50000},  {6, 60000}, {7, 0},     {-2, 0}};
  for (const auto& [own, threshold] : table) {
    logger.SetLogLevel(own);
    EXPECT_EQ(logger.get_logger().getLogLevel(), threshold) << own;
    EXPECT_EQ(logger.get_log_level(), own);
  }
  auto c = attach(logger);
  // Threshold 60000 is above FATAL (50000), so even severity 5 is dropped.
  logger.SetLogLevel(6);
  logger.Write(5, "silent");
  EXPECT_TRUE(c.get().events().empty());
  // Threshold 30000: severity 2 (20000) is filtered and severity 3 passes, leaving exactly one
  // event.
  logger.SetLogLevel(3);
  logger.Write(2, "filtered");
  logger.Write(3, "passes");
  ASSERT_EQ(c.get().events().size(), 1u);
}

TEST(VyxLogger, SetLogLevelFromLog4CPlusMapsKnownLevelsOnly) {
  vyx::VyxLogger logger("fromlog4cplus");
  // Only exact levels 10000..60000 map to 1..6; 0, -1, 12345 and 70000 all give own level 0.
  const std::vector<std::pair<int, int>> table = {{10000, 1}, {20000, 2}, {30000, 3}, {40000, 4}, {50000, 5},
                                                  {60000, 6}, {0, 0},     {-1, 0},    {12345, 0}, {70000, 0}};
  logger.SetLogLevel(2);
  for (const auto& [level, own] : table) {
    logger.SetLogLevelFromLog4CPlus(level);
    EXPECT_EQ(logger.get_log_level(), own) << level;
  }
  // SetLogLevelFromLog4CPlus changes only the stored own level; the threshold set by
  // SetLogLevel(2) stays 20000.
  EXPECT_EQ(logger.get_logger().getLogLevel(), 20000) << "threshold untouched";
}

TEST(VyxLogger, WrappingConstructorTakesLevelAndDoesNotShutDown) {
  vyx::VyxLogger owner("wrapped");
  // The wrapper and owner share the named logger "wrapped", so its WARN level is what the wrapper
  // reads as own level 3.
  log4cplus::Logger inner = log4cplus::Logger::getInstance("wrapped");
  inner.setLogLevel(log4cplus::WARN_LOG_LEVEL);
  auto c = attach(owner);
  {
    vyx::VyxLogger wrapper(inner);
    EXPECT_EQ(wrapper.get_log_level(), 3);
    EXPECT_EQ(wrapper.get_prefix(), "VYX_LOGGER");
  }
  // The wrapper's end did not shut log4cplus down: the owner's line still reaches the appender.
  owner.Write(4, "still here");
  EXPECT_EQ(c.get().events().size(), 1u);
}

TEST(VyxLogger, WriteToLoggerIsNullSafe) {
  testing::internal::CaptureStdout();
  // A null logger writes nothing and does not fault.
  vyx::VyxLogger::WriteToLogger(nullptr, 4, "nothing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  vyx::VyxLogger logger("null");
  auto c = attach(logger);
  vyx::VyxLogger::WriteToLogger(&logger, 4, "something");
  EXPECT_EQ(c.get().events().size(), 1u);
}

TEST(VyxLogger, ProgramFileName) {
  // The name is the text after the last '/' or '\', lower-cased; a trailing separator gives an
  // empty name.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/usr/local/bin/vyxBroker", "vyxbroker"},
      {"C:\\tools\\Viewer", "viewer"},
      {"bin/", ""},
      {"Plain", "plain"},
      {"/opt/\xC3\x9C" "BER", "\xC3\x9C" "ber"}};  // bytes above 127 pass unchanged
  for (const auto& [path, name] : table) {
    EXPECT_EQ(vyx::VyxLogger::ProgramFileName(path), name) << path;
  }
}

TEST(VyxLogger, ProgramConstructorWithoutVariableUsesBasicConfiguration) {
  ::unsetenv("VYX_LOGCONFIG_PATH");
  testing::internal::CaptureStdout();
  vyx::VyxLogger logger("prog", "/usr/bin/Prog");
  const std::string out = testing::internal::GetCapturedStdout();
  // Without the variable the reported path is empty, and the basic configuration leaves threshold
  // 0.
  EXPECT_EQ(out, "Logging properties do not exist: \n");
  EXPECT_EQ(logger.get_logger().getLogLevel(), 0);
}

TEST(VyxLogger, ProgramConstructorWithMissingFileNamesThePath) {
  TempDir dir;
  ::setenv("VYX_LOGCONFIG_PATH", dir.path.c_str(), 1);
  testing::internal::CaptureStdout();
  // "MyProg" becomes "myprog" in the file name, joined to the directory with '/'.
  vyx::VyxLogger logger("prog", "/usr/bin/MyProg");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Logging properties do not exist: " + dir.path.string() + "/log4cplus_myprog.properties\n");
}

TEST(VyxLogger, ProgramConstructorReadsPropertiesFile) {
  TempDir dir;
  const auto logFile = dir.path / "out.log";
  {
    std::ofstream props(dir.path / "log4cplus_myprog.properties");
    // Root at INFO with pattern "%p %m%n": Write(1) is DEBUG and dropped, Write(3) becomes "WARN
    // Tool - written".
    props << "log4cplus.rootLogger=INFO, F\n"
          << "log4cplus.appender.F=log4cplus::FileAppender\n"
          << "log4cplus.appender.F.File=" << logFile.string() << "\n"
          << "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
          << "log4cplus.appender.F.layout.ConversionPattern=%p %m%n\n";
  }
  ::setenv("VYX_LOGCONFIG_PATH", dir.path.c_str(), 1);
  testing::internal::CaptureStdout();
  {
    // A relative path still yields the name after the last '/'.
    vyx::VyxLogger logger("prog", "./MyProg");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Logging properties exist: " + dir.path.string() + "/log4cplus_myprog.properties\n");
    logger.Configure("Tool");
    logger.Write(1, "below threshold");
    logger.Write(3, "written");
  }  // the owner's destruction flushes and closes the appenders
  std::ifstream in(logFile);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "WARN Tool - written\n");
}

TEST(VyxLogger, ProgramConstructorRejectsNullPath) {
  // A null program path is rejected with std::logic_error.
  EXPECT_THROW(vyx::VyxLogger("prog", nullptr), std::logic_error);
}

// Changing the prefix and the level while other threads write must be free of data races (the
// thread-sanitizer build checks this).
TEST(VyxLogger, ConcurrentReconfigurationAndWriting) {
  vyx::VyxLogger logger("concurrent");
  auto c = attach(logger);
  log4cplus::Logger l = logger.get_logger();
  // Without additivity the writers' events reach only the capture appender, not the root's
  // appenders.
  l.setAdditivity(false);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&logger] {
      for (int i = 0; i < 2000; ++i) {
        logger.Write(i % 6, "message");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Alternates a prefix longer than common small-string buffers with a short one, so the
    // prefix's storage changes while writers read it.
    logger.Configure(i % 2 == 0 ? "A-long-prefix-that-does-not-fit-small-string" : "B");
    // i % 7 cycles through every own level, OFF included.
    logger.SetLogLevel(i % 7);
  }
  for (auto& t : writers) {
    t.join();
  }
  for (const auto& e : c.get().events()) {
    // "VYX_LOGGER - message" is expected from writes that ran before the first Configure.
    EXPECT_TRUE(e.message == "A-long-prefix-that-does-not-fit-small-string - message" || e.message == "B - message" ||
                e.message == "VYX_LOGGER - message")
        << e.message;
  }
}

TEST(VyxLogger, OwnerDestructionEndsAllOutputOnlyWithTheLastLogger) {
  auto* first = new vyx::VyxLogger("first");
  // second wraps a logger and never asks for shut-down; it only carries out one the owners left to
  // it.
  auto* second = new vyx::VyxLogger(log4cplus::Logger::getInstance("second"));
  auto* third = new vyx::VyxLogger("third");
  auto c = attach(*second);
  // Deleting an owner while others live keeps logging going.
  delete first;
  second->Write(5, "while others live");
  delete third;
  second->Write(5, "still one left");
  EXPECT_EQ(c.get().events().size(), 2u);
  delete second;  // the last logger carries out the shut-down the owners left to it
  // After the last logger ends, log4cplus is shut down, so even a forced fatal line reaches no
  // appender.
  log4cplus::Logger::getInstance("second").forcedLog(log4cplus::FATAL_LOG_LEVEL, "after shutdown");
  EXPECT_EQ(c.get().events().size(), 2u);
}

TEST(VyxLogger, NameOnlyLoggerKeepsTheConfigurationOfAConfiguredProgram) {
  log4cplus::initialize();
  Captured programAppender;
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  // The program's own configuration: an appender and WARN on the root, set before any VyxLogger
  // exists.
  root.addAppender(programAppender.appender);
  root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
  {
    // Made from a name, it finds the root's appender, configures nothing and owns nothing; its
    // line reaches the root's appender through additivity.
    vyx::VyxLogger library("library");
    library.Write(3, "from the library");
  }
  log4cplus::Logger::getInstance("program").log(log4cplus::WARN_LOG_LEVEL, "from the program");
  // The library logger's end changed neither the root's level nor its appenders, and the program
  // still logs afterwards.
  EXPECT_EQ(root.getLogLevel(), log4cplus::WARN_LOG_LEVEL);
  ASSERT_EQ(root.getAllAppenders().size(), 1u);
  std::vector<std::string> seen;
  for (const auto& e : programAppender.get().events()) {
    seen.push_back(e.message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"VYX_LOGGER - from the library", "from the program"}));
}

// The middleware's stand-in for a program that has no logger is one appender on the middleware's own
// logger: it leaves the program's levels and loggers alone, and a logger the program makes from a name
// later configures log4cplus as without it and owns that configuration, so its end (as the last logger)
// ends all output.
TEST(VyxLogger, MiddlewareStandInLeavesTheProgramsLoggersToTheFirstLoggerMadeFromAName) {
  log4cplus::initialize();
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.removeAllAppenders();  // a program that configured nothing but a level
  root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
  vyx::LogMiddlewareToStandardErrorUntilConfigured();
  // A second call adds nothing: "jex.qor" still has exactly one appender and no level.
  vyx::LogMiddlewareToStandardErrorUntilConfigured();
  EXPECT_TRUE(root.getAllAppenders().empty());
  EXPECT_EQ(root.getLogLevel(), log4cplus::WARN_LOG_LEVEL);
  log4cplus::Logger middleware = log4cplus::Logger::getInstance("jex.qor");
  EXPECT_EQ(middleware.getAllAppenders().size(), 1u);
  EXPECT_EQ(middleware.getLogLevel(), log4cplus::NOT_SET_LOG_LEVEL);
  auto* named = new vyx::VyxLogger("named");
  EXPECT_EQ(root.getAllAppenders().size(), 1u);
  auto c = attach(*named);
  delete named;
  log4cplus::Logger::getInstance("named").forcedLog(log4cplus::FATAL_LOG_LEVEL, "after shutdown");
  EXPECT_TRUE(c.get().events().empty());
}

// The program constructor after the stand-in: only the program's properties (or the basic configuration,
// once) decide where lines go.
TEST(VyxLogger, ProgramConstructorAfterTheMiddlewareStandInConfiguresAsWithoutIt) {
  TempDir dir;
  {
    std::ofstream props(dir.path / "log4cplus_withfile.properties");
    // The properties configure logger "prog", not the root, so "withfile" leaves the root with no
    // appender while "nofile" falls back to the basic configuration's single root appender.
    props << "log4cplus.logger.prog=INFO, F\n"
          << "log4cplus.appender.F=log4cplus::FileAppender\n"
          << "log4cplus.appender.F.File=" << (dir.path / "out.log").string() << "\n";
  }
  ::setenv("VYX_LOGCONFIG_PATH", dir.path.c_str(), 1);
  log4cplus::initialize();
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  for (const auto& [program, rootAppenders] : {std::pair{"/bin/withfile", 0u}, std::pair{"/bin/nofile", 1u}}) {
    // Clearing the root each round makes the count reflect that round's constructor alone.
    root.removeAllAppenders();
    vyx::LogMiddlewareToStandardErrorUntilConfigured();
    testing::internal::CaptureStdout();
    vyx::VyxLogger logger("prog", program);
    // Discards the line reporting whether the properties file exists.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(root.getAllAppenders().size(), rootAppenders) << program;
  }
  ::unsetenv("VYX_LOGCONFIG_PATH");
}

namespace {

struct ConsoleRun {
  int status = -1;
  std::string output;  // standard output and standard error, as one pipe got them
};

/// Runs the program ConsoleLines with `arguments`, its standard output and standard error into one pipe.
ConsoleRun RunConsoleLines(const std::vector<std::string>& arguments) {
  const char* binaries = std::getenv("VYX_TEST_BINARY_DIR");
  // The binary is looked up under VYX_TEST_BINARY_DIR, or under "." when the variable is unset.
  std::vector<std::string> words{std::string(binaries != nullptr ? binaries : ".") + "/bin/vyx-logging-console-lines"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipe[2];
  ConsoleRun run;
  // On pipe failure the run reports status -1 and empty output.
  if (::pipe(pipe) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the read end is closed and the write end becomes both standard output and
  // standard error, then its original descriptor is closed.
  posix_spawn_file_actions_addclose(&actions, pipe[0]);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe[1]);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (rc == 0) {
    char buffer[65536];
    // Reads to end of file, retrying on EINTR and giving up on any other error.
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
      if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipe[0]);
  return run;
}

}  // namespace

// A console stream of the process has writers besides log4cplus, with buffers of their own (an embedding
// interpreter's lines, each written at once): every log line must reach a reader of the stream whole, with
// C stdio's standard output block-buffered (a pipe), unbuffered (an interpreter's -u), and on standard error
// where the middleware writes for a program that has no logger.
TEST(VyxLogger, ConsoleLinesReachAPipeWholeBesideLinesOfOtherWriters) {
  // A whole line is either the basic layout's "WARN - log T line N" or the program's own "own T
  // line N".
  const std::regex whole("(WARN - log|own) [01] line [0-9]+");
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"stdout", "buffered"}, {"stdout", "unbuffered"}, {"stderr"}}) {
    const std::string name = arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : "");
    const ConsoleRun run = RunConsoleLines(arguments);
    // On failure, shows the first 2000 characters of output.
    ASSERT_EQ(run.status, 0) << name << "\n" << run.output.substr(0, 2000);
    std::istringstream lines(run.output);
    int count = 0;
    std::vector<std::string> broken;
    for (std::string line; std::getline(lines, line); ++count) {
      // Keeps at most five broken lines for the failure message while counting all lines.
      if (!std::regex_match(line, whole) && broken.size() < 5) broken.push_back(line);
    }
    EXPECT_TRUE(broken.empty()) << name << ": " << ::testing::PrintToString(broken);
    // 8000 lines: two log threads and two own-line threads, 2000 lines each.
    EXPECT_EQ(count, 8000) << name;
  }
}
