// Where the log lines of a program go whose client objects have no logger: the middleware under the client
// library logs all the same. A program without a log configuration must get them on standard output, as
// every line of such a program (not log4cplus's complaints on standard error); a program that configured
// logging itself, or through its properties file, must keep exactly that configuration.
#include "FreePort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kProgram = "vyx-nologger-client";

class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vyx-logoutput-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

struct ClientRun {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out;
  std::string err;
};

/// Runs the client program to its end with standard output and error in files of `dir`, and the
/// environment of this process without VYX_LOGCONFIG_PATH (set to `logConfig` when that is not empty).
ClientRun RunClient(const fs::path& dir, const std::vector<std::string>& arguments, const std::string& logConfig) {
  const char* binaries = std::getenv("VYX_TEST_BINARY_DIR");
  std::vector<std::string> words{std::string(binaries != nullptr ? binaries : ".") + "/bin/" + kProgram};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("VYX_LOGCONFIG_PATH=", 0) != 0) variables.emplace_back(*entry);
  }
  if (!logConfig.empty()) variables.push_back("VYX_LOGCONFIG_PATH=" + logConfig);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  const fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ClientRun run;
  if (rc != 0) {
    run.err = "cannot start " + words[0];
    return run;
  }
  // The client waits for a broker that never answers, then ends by itself.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Read(out);
  run.err = Read(err);
  return run;
}

/// Lines of log4cplus's basic configuration (level, " - ", message) in `text` whose message does or does
/// not contain the program's own line.
int CountLogLines(const std::string& text, bool programLine) {
  static const std::regex logLine("^(TRACE|DEBUG|INFO|WARN|ERROR|FATAL) - .*");
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, logLine) && (line.find("program line") != std::string::npos) == programLine) ++n;
  }
  return n;
}

struct Case {
  const char* name;
  const char* mode;          // of the client program
  const char* properties;    // of a properties file in VYX_LOGCONFIG_PATH; null: the variable is unset
  bool middlewareOnStdout;   // the middleware's lines on standard output
  int programLinesOnStdout;  // the program's own line, so often
  const char* inFile;        // text the program's log file must hold (mode root-file, named-file), or null
  bool quietStderr;          // nothing from log4cplus on standard error
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LogOutput : public ::testing::TestWithParam<Case> {};

TEST_P(LogOutput, MiddlewareLinesGoWhereTheProgramsConfigurationSends) {
  const Case& c = GetParam();
  TempDir dir;
  const fs::path logFile = dir.path / "program.log";
  std::string logConfig;
  if (c.properties != nullptr) {
    logConfig = (dir.path / "config").string();
    fs::create_directory(logConfig);
    std::ofstream(fs::path(logConfig) / (std::string("log4cplus_") + kProgram + ".properties")) << c.properties;
  }
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(vyx::test::FreePort());
  const ClientRun run = RunClient(dir.path, {uri, c.mode, logFile.string()}, logConfig);
  const std::string all = "stdout:\n" + run.out + "stderr:\n" + run.err;

  ASSERT_EQ(run.status, 0) << all;
  EXPECT_NE(run.out.find("registered: -1\n"), std::string::npos) << all;
  if (c.quietStderr) {
    EXPECT_EQ(run.err.find("log4cplus"), std::string::npos) << all;
  }
  if (c.middlewareOnStdout) {
    EXPECT_GT(CountLogLines(run.out, false), 0) << all;
  } else {
    EXPECT_EQ(CountLogLines(run.out, false), 0) << all;
  }
  EXPECT_EQ(CountLogLines(run.out, true), c.programLinesOnStdout) << all;
  if (c.inFile != nullptr) {
    EXPECT_NE(Read(logFile).find(c.inFile), std::string::npos) << Read(logFile) << all;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LogOutput,
    ::testing::Values(
        // Neither a logger nor a configuration: the middleware's lines on standard output.
        Case{"NoLoggerNoConfiguration", "none", nullptr, true, 0, nullptr, true},
        // A logger from a name, or from the program's path without a properties file: one configuration
        // for the program and the middleware, so every line once.
        Case{"NamedLogger", "named-logger", nullptr, true, 1, nullptr, true},
        Case{"ProgramLoggerWithoutPropertiesFile", "program-logger", nullptr, true, 1, nullptr, true},
        // A properties file that silences everything (it gives no appender at all): nothing may stand in for it.
        Case{"ProgramLoggerWithSilentPropertiesFile", "program-logger", "log4cplus.rootLogger=OFF\n", false, 0,
             nullptr, true},
        // The program configured log4cplus itself before using the library: all of it to its file, or only
        // its own logger (the middleware's lines then find no appender, as the program chose).
        Case{"OwnConfigurationOfEverything", "root-file", nullptr, false, 0, "jex.qor.", true},
        Case{"OwnConfigurationOfItsLoggerOnly", "named-file", nullptr, false, 0, "prog WARN program line", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
