#include <vyx/VyxRemoteClient.h>
#include <vyx/VyxRemoteControl.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>
#include <zan/qor/rr/Server.h>

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <string>
#include <thread>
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

namespace {

// A viewer's server that only records the commands reaching it: "throw" fails at once, others are answered.
class RecordingService : public virtual zan::vyx::remotecontrol::AsyncRemoteControlRegistration {
public:
  boost::future<std::string> HandleRemoteCommand(const std::string&, const std::string& command,
                                                 const std::vector<std::string>&) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(command);
    }
    if (command == "throw") {
      return boost::make_exceptional_future<std::string>(std::runtime_error("refused"));
    }
    return boost::make_ready_future(command + " done");
  }
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> lock(mutex);
    return commands;
  }

private:
  std::mutex mutex;
  std::vector<std::string> commands;
};

}  // namespace

// A command the server answered, with an error too, leaves nothing in progress: the client sends no
// "stop_remote", which a server that cannot tell clients apart would take for another client's command.
TEST(VyxRemoteClient, AnsweredCommandIsNotFollowedByStopRemote) {
  const std::string uri = Uri();
  const network::uri where(uri + "/viewer");
  auto qor = zan::qor::loadQorForUri(where.string(), zan::qor::Qor::Properties{}).getQor(where);
  auto server = qor->createServer(where, zan::qor::rr::qos::QoS::DEFAULT, qor->getDefaultProperties());
  auto service = std::make_shared<RecordingService>();
  using Traits = zan::qor::QorTypeTraits<zan::vyx::remotecontrol::AsyncRemoteControlRegistration, false>;
  server->registerService("RemoteControl", service, Traits::libraryName, Traits::name);
  std::thread serving([&server] { server->run(); });
  for (const std::string command : {"throw", "pick"}) {
    vyx::VyxRemoteClient client;
    ASSERT_EQ(Init(client, {"-s", uri, "-i", "w", "-c", command, "-t", "30"}).result, vyx::INIT_OK);
    EXPECT_EQ(client.Run(), command == "throw" ? "Code:7 Message:refused" : "pick done");
  }
  EXPECT_EQ(service->Commands(), (std::vector<std::string>{"throw", "pick"}));
  server->unregisterService("RemoteControl");
  server->stop();
  serving.join();
}

// A program that installs the handler by hand and gets the signal before any client's Init has nothing to
// stop: the handler ends it with status 0 and its lines, also when the reader of its output has gone
// (`program | cat`, Ctrl-C to both).
TEST(VyxRemoteClient, HandlerInstalledByHandEndsWithStatusZeroWhenNobodyReadsItsOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no client of another test started anything
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left
        int fds[2];
        if (::pipe(fds) != 0 || ::close(fds[0]) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
          _exit(3);
        }
        ::signal(SIGINT, SignalHandler);
        ::raise(SIGINT);
        _exit(4);
      },
      testing::ExitedWithCode(0), "");
}
