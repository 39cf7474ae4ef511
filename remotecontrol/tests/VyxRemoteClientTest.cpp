#include <vyx/VyxRemoteClient.h>
#include <vyx/VyxRemoteControl.h>

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int result;
  std::string out;
};

Outcome Init(vyx::VyxRemoteClient& client, std::vector<std::string> args) {
  args.insert(args.begin(), "/some/where/vyxRemoteClient");
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int result = client.Init(static_cast<int>(argv.size()), argv.data());
  testing::internal::GetCapturedStderr();
  return {result, testing::internal::GetCapturedStdout()};
}

std::string Uri() { return "wsn.rr://127.0.0.1:" + std::to_string(vyxtest::FreePort()); }

}  // namespace

TEST(VyxRemoteClient, InitRefusesBadCommandLines) {
  const std::string uri = Uri();
  struct Case {
    std::vector<std::string> args;
    int result;
  };
  const std::vector<Case> cases = {
      {{"-h"}, vyx::INIT_HELP},
      {{}, vyx::INIT_PARSE_ERROR},
      {{"-s", uri, "-i", "w"}, vyx::INIT_PARSE_ERROR},
      {{"-s", uri, "-i", "w", "-c", "zoom", "--timeout=-1"}, vyx::INIT_PARSE_ERROR},
      {{"-s", uri, "-i", "w", "-c", "zoom", "-t", "2147484"}, vyx::INIT_PARSE_ERROR},
      {{"-s", uri, "-i", "w", "-c", "zoom", "-t", "x"}, vyx::INIT_PARSE_ERROR},
  };
  for (const auto& c : cases) {
    vyx::VyxRemoteClient client;
    EXPECT_EQ(Init(client, c.args).result, c.result) << testing::PrintToString(c.args);
    // Nothing was connected: there is nothing to run.
    EXPECT_THROW(client.Run(), std::logic_error);
  }
}

TEST(VyxRemoteClient, InitWithoutArguments) {
  vyx::VyxRemoteClient client;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.Init(0, nullptr), vyx::INIT_PARSE_ERROR);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
}

TEST(VyxRemoteClient, RunWithoutInit) {
  vyx::VyxRemoteClient client;
  EXPECT_THROW(client.Run(), std::logic_error);
}

TEST(VyxRemoteClient, UnknownSchemeRaisesFromInit) {
  vyx::VyxRemoteClient client;
  std::vector<std::string> args{"client", "-s", "bogus://127.0.0.1:1", "-i", "w", "-c", "zoom"};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  EXPECT_ANY_THROW(client.Init(static_cast<int>(argv.size()), argv.data()));
}

// Waits the fixed connection time once.
TEST(VyxRemoteClient, NoViewerListening) {
  vyx::VyxRemoteClient client;
  const Outcome o = Init(client, {"-s", Uri(), "-i", "w", "-c", "zoom"});
  EXPECT_EQ(o.result, vyx::INIT_ERROR);
  EXPECT_NE(o.out.find("VyxRemoteClient: Server connection failed"), std::string::npos) << o.out;
  EXPECT_THROW(client.Run(), std::logic_error);
}

// Each client gets a quit thread of its own, and one destroyed without Run stops it.
TEST(VyxRemoteClient, QuitThreadOfEveryClient) {
  const std::string uri = Uri();
  vyx::VyxRemoteControl server(uri, nullptr);
  server.RemoteCommandSignal.connect(
      [&server](const std::string& w, const std::string& c, const std::vector<std::string>&) {
        server.ProcessResponse(w + " " + c);
      });
  server.StartRemoteControlServer();
  const auto quitState = [] {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    return std::make_pair(interrupt, done);
  };
  for (const bool run : {false, true, true}) {
    {
      vyx::VyxRemoteClient client;
      ASSERT_EQ(Init(client, {"-s", uri, "-i", "w", "-c", "pick"}).result, vyx::INIT_OK);
      EXPECT_EQ(quitState(), std::make_pair(0, false));
      if (run) {
        EXPECT_EQ(client.Run(), "w pick");
      }
    }
    EXPECT_EQ(quitState(), std::make_pair(1, true));
  }
  EXPECT_FALSE(sig_int.load());
}
