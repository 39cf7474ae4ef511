/*
 * Tests CommandLineParser by building a fresh parser per command line, binding variables set to
 * sentinel values, and checking Parse's result, both captured output streams and which variables
 * changed. Sentinels such as "keep" and -1 show that a failed or help-only parse wrote nothing;
 * results follow ParseResult (0 run, 1 debug, 2 help, 3 bad line).
 */
#include "vyx/CommandLineParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One Parse call's result with what it wrote to standard output and standard error.
struct Outcome {
  int result;
  std::string out;
  std::string err;
};

// `args` is taken by value, so the char pointers into its strings stay valid for the call;
// "program" goes first because Parse skips argv[0].
Outcome parse(vyx::CommandLineParser& parser, std::vector<std::string> args) {
  args.insert(args.begin(), "program");
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  // Both streams are captured before Parse and read back after it, so each Outcome holds exactly
  // that call's output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int result = parser.Parse(static_cast<int>(argv.size()), argv.data());
  return {result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// Parse's whole standard output on a failed command line.
const char* const kBadLine = "For help enter -h or --help as argument.\n";

}  // namespace

TEST(CommandLineParser, BrokerGroup) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::string uri, config;
    bool list;
  };
  // A lone bare token fills the URI; {"a","b"} fails on the surplus bare token; {"-d"} alone fails
  // because the URI is still required; "-U" twice fails as a repeated option; "-h" returns 2 with
  // nothing written.
  const std::vector<Case> cases = {
      {{"wsn.rr://*:5001"}, 0, "wsn.rr://*:5001", "keep", false},
      {{"-U", "wsn.rr://*:5001", "-o", "my.ini", "-l"}, 0, "wsn.rr://*:5001", "my.ini", true},
      {{"--uri", "u", "--datastreams"}, 0, "u", "keep", true},
      {{}, 3, "keep", "keep", false},
      {{"a", "b"}, 3, "keep", "keep", false},
      {{"-h"}, 2, "keep", "keep", false},
      {{"-d"}, 3, "keep", "keep", false},
      {{"-d", "wsn.rr://*:5001"}, 1, "wsn.rr://*:5001", "keep", false},
      {{"-x", "u"}, 3, "keep", "keep", false},
      {{"-U", "a", "-U", "b"}, 3, "keep", "keep", false},
  };
  for (const auto& c : cases) {
    std::string uri = "keep", config = "keep";
    bool list = false;
    // A new parser per case, since each parser takes a single option group.
    vyx::CommandLineParser parser;
    parser.SetBrokerOptions(uri, config, list);
    const Outcome o = parse(parser, c.args);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(o.result, c.result) << line;
    EXPECT_EQ(uri, c.uri) << line;
    EXPECT_EQ(config, c.config) << line;
    EXPECT_EQ(list, c.list) << line;
    // Failures must start standard error with the parser's reason and print only the hint line on
    // standard output.
    if (c.result == 3) {
      EXPECT_EQ(o.err.rfind("Parsing arguments failed: ", 0), 0u) << o.err;
      EXPECT_EQ(o.out, kBadLine);
    }
    if (c.result == 1) {
      EXPECT_EQ(o.out, "Debug triggered.\n");
    }
  }
}

TEST(CommandLineParser, HelpPrintsProgramGroupThenGeneral) {
  std::string uri, config;
  bool list = false;
  vyx::CommandLineParser parser;
  parser.SetBrokerOptions(uri, config, list);
  const Outcome o = parse(parser, {"--help"});
  EXPECT_EQ(o.result, 2);
  EXPECT_NE(o.out.find("Usage:\t vyxBroker [OPTION]... [-U] URI [-O] CONFIG_FILE \n or:\t vyxBroker -U URI"), std::string::npos) << o.out;
  const auto broker = o.out.find("Broker Options");
  const auto general = o.out.find("General Options");
  ASSERT_NE(broker, std::string::npos);
  ASSERT_NE(general, std::string::npos);
  // Help prints the program's group before the general group.
  EXPECT_LT(broker, general);
  for (const char* text : {"Uri of the broker (e.g. wsn.rr://*:5001).", "Configuration file.",
                           "Lists available datastreams from another broker.", "Display help screen.",
                           "Turns on debug mode."}) {
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
  }
}

TEST(CommandLineParser, SubscriberGroup) {
  std::string broker, stream, remote = "initial", folder;
  int interval = -1, mode = -1;
  bool statistics = true, dump = true;
  vyx::CommandLineParser parser;
  parser.SetSubscriberOptions(broker, stream, interval, remote, mode, statistics, dump, folder);
  // Defaults land (10, 1, false, "/tmp") while remote, having no default, keeps "initial".
  EXPECT_EQ(parse(parser, {"wsn.rr://127.0.0.1:5001", "cam"}).result, 0);
  EXPECT_EQ(broker, "wsn.rr://127.0.0.1:5001");
  EXPECT_EQ(stream, "cam");
  EXPECT_EQ(interval, 10);
  EXPECT_EQ(mode, 1);
  EXPECT_FALSE(statistics);
  EXPECT_FALSE(dump);
  EXPECT_EQ(folder, "/tmp");
  EXPECT_EQ(remote, "initial");

  vyx::CommandLineParser second;
  second.SetSubscriberOptions(broker, stream, interval, remote, mode, statistics, dump, folder);
  // The five bare tokens fill broker, datastream, interval, remote and mode in order; the flags
  // accept both "true" and "1".
  EXPECT_EQ(parse(second, {"b", "s", "25", "wsn.rr://r:1", "3", "-a", "true", "-p", "1", "-f", "/d"}).result, 0);
  EXPECT_EQ(interval, 25);
  EXPECT_EQ(remote, "wsn.rr://r:1");
  EXPECT_EQ(mode, 3);
  EXPECT_TRUE(statistics);
  EXPECT_TRUE(dump);
  EXPECT_EQ(folder, "/d");

  vyx::CommandLineParser third;
  third.SetSubscriberOptions(broker, stream, interval, remote, mode, statistics, dump, folder);
  EXPECT_EQ(parse(third, {"-b", "x"}).result, 3) << "datastream is required";
}

TEST(CommandLineParser, PublisherGroup) {
  struct Case {
    std::vector<std::string> args;
    int result;
    int interval, buffer;
    std::string folder;
    int mode;
    bool checksum;
  };
  // {"b","s"} fails on the missing interval and "notanumber" fails on conversion; both leave every
  // variable at -1, "keep" or false.
  const std::vector<Case> cases = {
      {{"b", "s", "100"}, 0, 100, 4, ".", 1, true},
      {{"b", "s", "100", "8", "/img", "5"}, 0, 100, 8, "/img", 5, true},
      {{"-b", "b", "-s", "s", "-v", "7", "-c", "false"}, 0, 7, 4, ".", 1, false},
      {{"b", "s"}, 3, -1, -1, "keep", -1, false},
      {{"b", "s", "notanumber"}, 3, -1, -1, "keep", -1, false},
  };
  for (const auto& c : cases) {
    std::string broker, stream, folder = "keep";
    int interval = -1, buffer = -1, mode = -1;
    bool checksum = false;
    vyx::CommandLineParser parser;
    parser.SetPublisherOptions(broker, stream, interval, buffer, folder, mode, checksum);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(parse(parser, c.args).result, c.result) << line;
    EXPECT_EQ(interval, c.interval) << line;
    EXPECT_EQ(buffer, c.buffer) << line;
    EXPECT_EQ(folder, c.folder) << line;
    EXPECT_EQ(mode, c.mode) << line;
    EXPECT_EQ(checksum, c.checksum) << line;
  }
}

TEST(CommandLineParser, ViewerGroup) {
  std::string file, local, remote, stream, rc, scale, overlay;
  bool timestamp = true;
  vyx::CommandLineParser parser;
  parser.SetViewerOptions(file, local, remote, stream, rc, scale, timestamp, overlay);
  EXPECT_EQ(parse(parser, {"-F", "a.fits", "-l", "L", "-r", "R", "-s", "S", "-R", "RC", "-i", "zscale", "-o", "ov"})
                .result,
            0);
  EXPECT_EQ(file, "a.fits");
  EXPECT_EQ(local, "L");
  EXPECT_EQ(remote, "R");
  EXPECT_EQ(stream, "S");
  EXPECT_EQ(rc, "RC");
  EXPECT_EQ(scale, "zscale");
  EXPECT_EQ(overlay, "ov");
  // The default false has overwritten the flag's initial true although -t was absent.
  EXPECT_FALSE(timestamp);

  vyx::CommandLineParser second;
  second.SetViewerOptions(file, local, remote, stream, rc, scale, timestamp, overlay);
  EXPECT_EQ(parse(second, {"-t", "true"}).result, 0);
  EXPECT_TRUE(timestamp);
  vyx::CommandLineParser third;
  third.SetViewerOptions(file, local, remote, stream, rc, scale, timestamp, overlay);
  EXPECT_EQ(parse(third, {"positional"}).result, 3) << "the viewer takes no positional tokens";
}

TEST(CommandLineParser, RemoteClientGroup) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::vector<std::string> arguments;
    int timeout;
    bool infinite;
  };
  // A bare -a gives an empty list; "-a x y z" takes all three; a fourth bare token becomes a
  // single argument; a bare -f sets infinite; a missing command fails.
  const std::vector<Case> cases = {
      {{"uri", "w", "cmd"}, 0, {}, 3, false},
      {{"uri", "w", "cmd", "-a"}, 0, {}, 3, false},
      {{"uri", "w", "cmd", "-a", "x", "y", "z"}, 0, {"x", "y", "z"}, 3, false},
      {{"uri", "w", "cmd", "one"}, 0, {"one"}, 3, false},
      {{"uri", "w", "cmd", "-f"}, 0, {}, 3, true},
      {{"-s", "uri", "-i", "w", "-c", "cmd", "-t", "9"}, 0, {}, 9, false},
      {{"uri", "w"}, 3, {}, -1, false},
  };
  for (const auto& c : cases) {
    std::string uri, widget, command;
    std::vector<std::string> arguments;
    int timeout = -1;
    bool infinite = false;
    vyx::CommandLineParser parser;
    parser.SetRemoteClientOptions(uri, widget, command, arguments, timeout, infinite);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(parse(parser, c.args).result, c.result) << line;
    EXPECT_EQ(arguments, c.arguments) << line;
    EXPECT_EQ(timeout, c.timeout) << line;
    EXPECT_EQ(infinite, c.infinite) << line;
    if (c.result == 0) {
      EXPECT_EQ(uri, "uri");
      EXPECT_EQ(widget, "w");
      EXPECT_EQ(command, "cmd");
    }
  }
}
