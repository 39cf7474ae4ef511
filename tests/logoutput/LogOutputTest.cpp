// Where the log lines of a program go whose client objects have no logger: the middleware under the client
// library logs all the same. A program's standard output is its own (it may be the data the program answers
// with): where the program configured nothing, the middleware's lines go to standard error, without
// log4cplus's complaints; a configuration the program made in any way, before or after its first middleware
// object, stands unchanged. A program that logs through a VyxLogger without a properties file logs
// everything to standard output.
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

/// Runs the client program to its end with standard input from the text `requests`, standard output and
/// error in files of `dir`, and the environment of this process without VYX_LOGCONFIG_PATH (set to
/// `logConfig` when that is not empty).
ClientRun RunClient(const fs::path& dir, const std::vector<std::string>& arguments, const std::string& logConfig,
                    const std::string& requests) {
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

  const fs::path in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  std::ofstream(in) << requests;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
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

const std::regex& LogLine() {
  static const std::regex line("^(TRACE|DEBUG|INFO|WARN|ERROR|FATAL) - .*");
  return line;
}

/// Lines of log4cplus's basic layout (level, " - ", message) in `text` whose message does or does not
/// contain the program's own line.
int CountLogLines(const std::string& text, bool programLine) {
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, LogLine()) && (line.find("program line") != std::string::npos) == programLine) ++n;
  }
  return n;
}

/// What the program itself printed on `text`: every line but the log lines and the VyxLogger's line about
/// its properties file.
std::string OwnLines(const std::string& text) {
  std::istringstream lines(text);
  std::string own;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, LogLine()) && line.rfind("Logging properties ", 0) != 0) own += line + "\n";
  }
  return own;
}

enum class Stream { kNone, kStdout, kStderr };

struct Case {
  const char* name;
  const char* mode;          // of the client program
  const char* properties;    // of a properties file in VYX_LOGCONFIG_PATH; null: the variable is unset
  const char* ownProperties;  // of the properties file the program reads itself (its FILE), or null
  const char* requests;      // on the program's standard input, or null
  Stream middleware;         // the only stream with the middleware's lines
  int programLinesOnStdout;  // the program's own log line, so often
  const char* inFile;        // text the program's log file must hold (modes root-file, named-file), or null
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LogOutput : public ::testing::TestWithParam<Case> {};

TEST_P(LogOutput, MiddlewareLinesGoWhereTheProgramsConfigurationSendsAndStandardOutputStaysTheProgramsOwn) {
  const Case& c = GetParam();
  TempDir dir;
  fs::path file = dir.path / "program.log";
  if (c.ownProperties != nullptr) {
    file = dir.path / "own.properties";
    std::ofstream(file) << c.ownProperties;
  }
  std::string logConfig;
  if (c.properties != nullptr) {
    logConfig = (dir.path / "config").string();
    fs::create_directory(logConfig);
    std::ofstream(fs::path(logConfig) / (std::string("log4cplus_") + kProgram + ".properties")) << c.properties;
  }
  const std::string requests = c.requests != nullptr ? c.requests : "";
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(vyx::test::FreePort());
  const ClientRun run = RunClient(dir.path, {uri, c.mode, file.string()}, logConfig, requests);
  const std::string all = "stdout:\n" + run.out + "stderr:\n" + run.err;

  ASSERT_EQ(run.status, 0) << all;
  // One answer for each request, or the one registration of a program that reads none.
  std::string answers;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) answers += "registered: -1\n";
  EXPECT_EQ(OwnLines(run.out), (c.requests != nullptr ? answers : "registered: -1\n") + "done\n") << all;
  EXPECT_EQ(run.err.find("log4cplus"), std::string::npos) << all;
  EXPECT_EQ(CountLogLines(run.out, false) > 0, c.middleware == Stream::kStdout) << all;
  EXPECT_EQ(CountLogLines(run.err, false) > 0, c.middleware == Stream::kStderr) << all;
  EXPECT_EQ(CountLogLines(run.out, true), c.programLinesOnStdout) << all;
  EXPECT_EQ(CountLogLines(run.err, true), 0) << all;
  if (c.inFile != nullptr) {
    EXPECT_NE(Read(file).find(c.inFile), std::string::npos) << Read(file) << all;
  }
}

const char* const kSilent = "log4cplus.rootLogger=OFF\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, LogOutput,
    ::testing::Values(
        // Neither a logger nor a configuration: the middleware's lines on standard error, also between the
        // answers of a program that answers requests in lines on standard output.
        Case{"NothingConfigured", "none", nullptr, nullptr, nullptr, Stream::kStderr, 0, nullptr},
        Case{"AnswersInLinesOnStandardOutput", "answer", nullptr, nullptr, "register\nregister\n", Stream::kStderr, 0,
             nullptr},
        // A level the program set, before or after its first middleware object, or a properties file it read
        // itself that silences everything without an appender: nothing may stand in for them.
        Case{"RootLevelOff", "root-off", nullptr, nullptr, nullptr, Stream::kNone, 0, nullptr},
        Case{"RootLevelOffAfterFirstMiddlewareObject", "root-off-after", nullptr, nullptr, nullptr, Stream::kNone, 0,
             nullptr},
        Case{"OwnSilentPropertiesFile", "own-properties", nullptr, kSilent, nullptr, Stream::kNone, 0, nullptr},
        // Appenders of the program's own: all lines to its file, or only its own logger's (the middleware's
        // lines then find no appender, as the program chose), also when it configured after its first
        // middleware object.
        Case{"OwnConfigurationOfEverything", "root-file", nullptr, nullptr, nullptr, Stream::kNone, 0, "jex.qor."},
        Case{"OwnConfigurationOfItsLoggerOnly", "named-file", nullptr, nullptr, nullptr, Stream::kNone, 0,
             "prog WARN program line"},
        Case{"OwnLoggerConfiguredAfterFirstMiddlewareObject", "named-file-after", nullptr, nullptr, nullptr,
             Stream::kNone, 0, "prog WARN program line"},
        // A VyxLogger from a name, or from the program's path without a properties file: one configuration
        // for the program and the middleware, to standard output, every line once, also when the logger
        // comes after the first middleware object.
        Case{"NamedLogger", "named-logger", nullptr, nullptr, nullptr, Stream::kStdout, 1, nullptr},
        Case{"ProgramLoggerWithoutPropertiesFile", "program-logger", nullptr, nullptr, nullptr, Stream::kStdout, 1,
             nullptr},
        Case{"ProgramLoggerMadeAfterFirstMiddlewareObject", "program-logger-after", nullptr, nullptr, nullptr,
             Stream::kStdout, 1, nullptr},
        // A properties file of the program's VyxLogger that silences everything.
        Case{"ProgramLoggerWithSilentPropertiesFile", "program-logger", kSilent, nullptr, nullptr, Stream::kNone, 0,
             nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
