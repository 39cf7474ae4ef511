// Commands between real processes over loopback: a small viewer program and a small client program.
#include <vyx/VyxRemoteControl.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

#include <zan/qor/JexFactory.h>

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using vyxtest::ChildProcess;

const char* const kStopped = "Remote command stopped. Remote server available.";
const char* const kNothingToStop = "No remote command in process. Remote server available.";
const char* const kBusy = "Server is active! Another remote command is in process.";

struct ClientResult {
  int status;
  std::string out;
};

class RemoteCommandRoad : public testing::Test {
protected:
  void SetUp() override {
    uri = "wsn.rr://127.0.0.1:" + std::to_string(vyxtest::FreePort());
    viewer = std::make_unique<ChildProcess>(
        std::vector<std::string>{vyxtest::BuiltProgram("vyx-remotecontrol-test-viewer"), uri});
    ASSERT_TRUE(viewer->WaitForOutput("Remote Control Server ready")) << viewer->Output();
  }
  void TearDown() override {
    viewer->CloseInput();
    EXPECT_EQ(viewer->Wait(), 0);
    EXPECT_NE(viewer->Output().find("VIEWER DONE"), std::string::npos);
  }

  std::vector<std::string> ClientArgs(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{vyxtest::BuiltProgram("vyx-remotecontrol-test-client"), "-s", uri, "-i", "w1",
                                  "-c", command};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The test client calling its steps in the order given (see TestClient.cpp), with the command line of
  // ClientArgs.
  std::vector<std::string> SteppedClientArgs(const std::string& steps, const std::string& command,
                                             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = ClientArgs(command, std::move(extra));
    args.insert(args.begin() + 1, "--steps=" + steps);
    return args;
  }
  ClientResult Client(const std::string& command, std::vector<std::string> extra = {}) {
    ChildProcess client(ClientArgs(command, std::move(extra)));
    const int status = client.Wait();
    return {status, client.Output()};
  }
  // The viewer's slot has seen the command n times.
  bool ViewerSaw(const std::string& command, int n = 1) {
    return viewer->WaitForOutput("COMMAND " + command + "\n", n);
  }
  void ExpectEchoWorks() {
    const ClientResult r = Client("echo", {"-a", "p", "q"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("REPLY[w1|echo|p,q]"), std::string::npos) << r.out;
  }

  std::string uri;
  std::unique_ptr<ChildProcess> viewer;
};

}  // namespace

TEST_F(RemoteCommandRoad, CommandAndReservedCommands) {
  ExpectEchoWorks();
  const ClientResult noArguments = Client("echo");
  EXPECT_NE(noArguments.out.find("REPLY[w1|echo|]"), std::string::npos) << noArguments.out;

  const ClientResult list = Client("list_commands");
  EXPECT_NE(list.out.find("REPLY[Supported commands:\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("overlay           file\n]"), std::string::npos) << list.out;

  const ClientResult stop = Client("stop_remote");
  EXPECT_NE(stop.out.find(std::string("REPLY[") + kNothingToStop + "]"), std::string::npos) << stop.out;

  EXPECT_EQ(viewer->Output().find("COMMAND list_commands"), std::string::npos);
  EXPECT_EQ(viewer->Output().find("COMMAND stop_remote"), std::string::npos);
}

TEST_F(RemoteCommandRoad, SecondCommandWhileOneIsPending) {
  ChildProcess waiting(ClientArgs("slow", {"-t", "60"}));
  ASSERT_TRUE(ViewerSaw("slow"));

  const ClientResult busy = Client("echo");
  EXPECT_NE(busy.out.find("REPLY[Server is active! Another remote command is in process.]"), std::string::npos)
      << busy.out;
  EXPECT_EQ(viewer->Output().find("COMMAND echo"), std::string::npos);

  viewer->WriteLine("release");
  EXPECT_EQ(waiting.Wait(), 0);
  EXPECT_NE(waiting.Output().find("REPLY[w1|slow|]"), std::string::npos) << waiting.Output();
  ExpectEchoWorks();
}

// A second viewer on the URI of a running one cannot bind the port: instead of running without a server it
// says why on standard error and ends with status 1, before it serves; the first one serves on.
TEST_F(RemoteCommandRoad, ViewerWhoseServerCannotStartSaysWhyAndEndsWithStatusOne) {
  ChildProcess second({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1",
                       vyxtest::BuiltProgram("vyx-remotecontrol-test-viewer"), uri});
  EXPECT_EQ(second.Wait(), 1) << second.Output();  // -1: still running after a minute
  const std::string& out = second.Output();
  EXPECT_NE(out.find(": cannot serve remote commands on " + uri + ": wsn: cannot bind "), std::string::npos) << out;
  EXPECT_EQ(out.find("Remote Control Server ready"), std::string::npos) << out;
  ExpectEchoWorks();
}

// An operator's "stop_remote" (a client that asked nothing before) frees the server from a command whose
// client is gone without a stop of its own, or still waits for it: that client learns that its command was
// stopped, and the viewer's late reply to it answers no later command. Each case: the command, and whether
// its client is killed while it waits.
TEST_F(RemoteCommandRoad, OperatorsStopFreesTheServerFromAnotherClientsCommand) {
  struct Case {
    std::string command;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"silent", true},  // never answered: only a stop frees the server
      {"slow", false},   // answered once released, after the next command has queued behind it
  };
  int echoSeen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ChildProcess first(ClientArgs(c.command, {"-t", "60"}));
    ASSERT_TRUE(ViewerSaw(c.command));
    if (c.killed) {
      first.Signal(SIGKILL);
      first.Wait();
    }
    const ClientResult stop = Client("stop_remote");
    EXPECT_NE(stop.out.find(std::string("REPLY[") + kStopped + "]"), std::string::npos) << stop.out;
    if (!c.killed) {
      EXPECT_EQ(first.Wait(), 0);
      EXPECT_NE(first.Output().find(std::string("REPLY[Code:7 Message:") + kStopped + "]"), std::string::npos)
          << first.Output();
    }
    ChildProcess next(ClientArgs("echo", {"-a", "x", "-t", "60"}));
    ASSERT_TRUE(ViewerSaw("echo", ++echoSeen)) << next.Output();
    if (c.command == "slow") {
      viewer->WriteLine("release");
    }
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_NE(next.Output().find("REPLY[w1|echo|x]"), std::string::npos) << next.Output();
    const ClientResult idle = Client("stop_remote");
    EXPECT_NE(idle.out.find(std::string("REPLY[") + kNothingToStop + "]"), std::string::npos) << idle.out;
  }
  EXPECT_TRUE(viewer->WaitForOutput("VyxRemoteControl: reply of an abandoned command dropped: w1|slow|"))
      << viewer->Output();
}

// A client gives up on a command the viewer is still working on; the next client's command queues behind
// it in the viewer. The viewer's late answer to the first command must not reach the second client.
TEST_F(RemoteCommandRoad, LateReplyOfATimedOutCommandNeverReachesTheNextClient) {
  const ClientResult first = Client("slow", {"-a", "A", "-t", "1"});
  EXPECT_NE(first.out.find("REPLY[Configured timeout elapsed]"), std::string::npos) << first.out;

  ChildProcess second(ClientArgs("echo", {"-a", "B", "-t", "60"}));
  ASSERT_TRUE(ViewerSaw("echo"));
  viewer->WriteLine("release");
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Output().find("REPLY[w1|echo|B]"), std::string::npos) << second.Output();

  const ClientResult third = Client("echo", {"-a", "C"});
  EXPECT_NE(third.out.find("REPLY[w1|echo|C]"), std::string::npos) << third.out;
  EXPECT_TRUE(viewer->WaitForOutput("VyxRemoteControl: reply of an abandoned command dropped: w1|slow|A"))
      << viewer->Output();
}

// The viewer never answers one command: that costs the client of that command its reply and nothing
// more. Each later command gets its own reply, none is taken for the unanswered one's.
TEST_F(RemoteCommandRoad, CommandTheViewerNeverAnswersCostsOnlyItself) {
  const ClientResult silent = Client("silent", {"-t", "1"});
  EXPECT_NE(silent.out.find("REPLY[Configured timeout elapsed]"), std::string::npos) << silent.out;
  for (int n = 1; n <= 5; ++n) {
    const ClientResult r = Client("echo", {"-a", std::to_string(n), "-t", "5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("REPLY[w1|echo|" + std::to_string(n) + "]"), std::string::npos) << n << ": " << r.out;
  }
}

// Commands that get no proper reply in time: the client reports it and frees the viewer's server, and the
// viewer's late reply is dropped.
TEST_F(RemoteCommandRoad, UnansweredCommands) {
  struct Case {
    std::string command, timeout, reply;
  };
  const std::vector<Case> cases = {
      {"slow", "1", "Configured timeout elapsed"},
      {"slow", "0", "Command sent, not waiting for server response"},
  };
  int slowSeen = 0;
  for (const auto& c : cases) {
    const ClientResult r = Client(c.command, {"-t", c.timeout});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("REPLY[" + c.reply + "]"), std::string::npos) << c.command << " " << r.out;
    if (c.command == "slow") {
      ASSERT_TRUE(ViewerSaw("slow", ++slowSeen));
      viewer->WriteLine("release");
    }
    ExpectEchoWorks();
  }
}

// The viewer's slot fails at once: the client reports the viewer's error, not a time-out it never had.
TEST_F(RemoteCommandRoad, ErrorOfTheViewerIsReportedWithItsOwnText) {
  const ClientResult r = Client("throw", {"-t", "30"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("REPLY[Code:7 Message:the viewer failed]"), std::string::npos) << r.out;
  ExpectEchoWorks();
}

TEST_F(RemoteCommandRoad, ArgumentsThatReadAsNegativeNumbersReachTheViewer) {
  struct Case {
    std::vector<std::string> options;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{"-a", "-100", "500"}, "w1|cuts|-100,500"},
      {{"-a", "-inf", "inf"}, "w1|cuts|-inf,inf"},
      {{"-a", "-1.5e3", "-t", "5"}, "w1|cuts|-1.5e3"},
      {{"--arguments", "low", "-0.5", "-t", "5", "-a", "-nan"}, "w1|cuts|low,-0.5,-nan"},
      {{"-a", "-", "-x"}, ""},  // "-x" is an option, and an unknown one
  };
  for (const auto& c : cases) {
    const ClientResult r = Client("cuts", c.options);
    if (c.reply.empty()) {
      EXPECT_NE(r.status, 0) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << testing::PrintToString(c.options);
    EXPECT_NE(r.out.find("REPLY[" + c.reply + "]"), std::string::npos) << testing::PrintToString(c.options) << r.out;
  }
}

// Clients looping over a command the viewer refuses at once, one it answers late and one it answers at
// once, concurrently and with short time-outs, while the slow commands are released now and then. Every
// reply a client prints is its own command's or a text telling why there is none: never another command's
// reply, and never the empty reply of a command abandoned for another client.
TEST_F(RemoteCommandRoad, ConcurrentClientsOnlyEverGetTheirOwnReplies) {
  const std::vector<std::string> commands{"throw", "slow", "echo"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  std::vector<std::string> wrong[7];
  std::vector<std::thread> clients;
  for (int k = 0; k < 7; ++k) {
    clients.emplace_back([&, k] {
      for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        const std::string& command = commands[(k + n) % commands.size()];
        const std::string argument = "c" + std::to_string(k) + "-" + std::to_string(n);
        const ClientResult r = Client(command, {"-a", argument, "-t", "1"});
        const auto start = r.out.find("REPLY[");
        const std::string reply =
            start == std::string::npos ? "<none>" : r.out.substr(start + 6, r.out.rfind(']') - start - 6);
        const std::vector<std::string> allowed =
            command == "throw"
                ? std::vector<std::string>{"Code:7 Message:the viewer failed", kBusy}
                : std::vector<std::string>{"w1|" + command + "|" + argument, kBusy, "Configured timeout elapsed"};
        if (r.status != 0 || std::find(allowed.begin(), allowed.end(), reply) == allowed.end()) {
          wrong[k].push_back(command + " " + argument + ": status " + std::to_string(r.status) + ", REPLY[" +
                             reply + "]");
        }
      }
    });
  }
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    viewer->WriteLine("release");
  }
  for (auto& client : clients) {
    client.join();
  }
  for (const auto& replies : wrong) {
    EXPECT_TRUE(replies.empty()) << testing::PrintToString(replies);
  }
}

// SIGINT or SIGTERM while the client's own command is sent and unanswered stops that command, also when the
// program called Run some time after Init, and also when another client of the process ran its own command
// to the end meanwhile (its Run ends the quit thread of the process). Each case: the client's steps (empty:
// Init and Run at once), the signal, and how many slow commands of the program the viewer answers before
// the one the signal must stop.
TEST_F(RemoteCommandRoad, SignalWhileWaiting) {
  struct Case {
    std::string steps;
    int signum;
    int answeredBefore;
  };
  const std::vector<Case> cases = {
      {"", SIGINT, 0},
      {"", SIGTERM, 0},
      {"init,hold,run", SIGINT, 0},
      {"init,2:init,2:run,run", SIGINT, 1},   // the second client took the quit thread over, then ended it
      {"2:init,init,2:run,run", SIGTERM, 1},  // the second client ended the quit thread of the first
  };
  int slowSeen = 0;
  for (const auto& c : cases) {
    const int signum = c.signum;
    SCOPED_TRACE(c.steps + " " + std::to_string(signum));
    ChildProcess client(c.steps.empty() ? ClientArgs("slow", {"-f"}) : SteppedClientArgs(c.steps, "slow", {"-f"}));
    if (c.steps.find("hold") != std::string::npos) {
      ASSERT_TRUE(client.WaitForOutput("HOLDING\n")) << client.Output();
      client.WriteLine("run");
    }
    for (int n = 0; n < c.answeredBefore; ++n) {
      ASSERT_TRUE(ViewerSaw("slow", ++slowSeen));
      viewer->WriteLine("release");
    }
    ASSERT_TRUE(client.WaitForOutput("REPLY[", c.answeredBefore)) << client.Output();
    ASSERT_TRUE(ViewerSaw("slow", ++slowSeen));
    client.Signal(signum);
    EXPECT_EQ(client.Wait(), 0);
    const std::string& out = client.Output();
    const auto interrupted = out.find("\nInterrupt signal: " + std::to_string(signum) + "\n");
    const auto received = out.find("SIGINT signal received");
    const auto stopped = out.find(kStopped);
    const auto exitNow = out.find("Exit now\n");
    ASSERT_NE(interrupted, std::string::npos) << out;
    ASSERT_NE(exitNow, std::string::npos) << out;
    EXPECT_LT(interrupted, received) << out;
    EXPECT_LT(received, stopped) << out;
    EXPECT_LT(stopped, exitNow) << out;
    EXPECT_EQ(out.find("REPLY[", interrupted), std::string::npos) << out;
    viewer->WriteLine("release");
    ExpectEchoWorks();
  }
}

// `client | cat` and Ctrl-C to the job: the reader of the client's output is gone when the signal comes, and
// every line the client writes then fails. Its command is stopped all the same (the server takes the next
// client's command), and it ends with status 0. Each case: the client's steps (empty: Init and Run at once),
// the signal, whether standard error goes into that pipe too, and how many slow commands of the program the
// viewer answers before the one the signal must stop (then the signal thread stops it, not the quit thread).
TEST_F(RemoteCommandRoad, SignalWhileWaitingWithOutputIntoAPipeWhoseReaderHasGone) {
  struct Case {
    std::string steps;
    int signum;
    bool errorToo;
    int answeredBefore;
  };
  const std::vector<Case> cases = {
      {"", SIGINT, false, 0},
      {"", SIGTERM, false, 0},
      {"", SIGINT, true, 0},
      {"init,2:init,2:run,run", SIGINT, true, 1},
  };
  int slowSeen = 0;
  int echoSeen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps + " " + std::to_string(c.signum) + (c.errorToo ? " with standard error" : ""));
    ChildProcess client(c.steps.empty() ? ClientArgs("slow", {"-f"}) : SteppedClientArgs(c.steps, "slow", {"-f"}),
                        c.errorToo);
    for (int n = 0; n < c.answeredBefore; ++n) {
      ASSERT_TRUE(ViewerSaw("slow", ++slowSeen));
      viewer->WriteLine("release");
    }
    ASSERT_TRUE(ViewerSaw("slow", ++slowSeen));
    // The client's last line until its reply or a signal.
    ASSERT_TRUE(client.WaitForOutput("Waiting for response...", c.answeredBefore + 1)) << client.Output();
    client.CloseOutput();
    client.Signal(c.signum);
    EXPECT_EQ(client.Wait(), 0) << "-1: killed (SIGPIPE) or still running";

    // Freed by the stop, the server hands the next command to the viewer, where it waits behind the stopped
    // one; a server still busy would refuse it.
    ChildProcess next(ClientArgs("echo", {"-a", "x", "-t", "60"}));
    ASSERT_TRUE(ViewerSaw("echo", ++echoSeen)) << next.Output();
    viewer->WriteLine("release");
    EXPECT_EQ(next.Wait(), 0);
    EXPECT_NE(next.Output().find("REPLY[w1|echo|x]"), std::string::npos) << next.Output();
  }
}

// A client with no command of its own sent and unanswered (it called Init and not yet Run, or Init again on
// the same object after a Run) has nothing to stop: a signal ends it as the signal always does, without a
// "stop_remote" that the server would take for an operator's and without claiming to have stopped anything.
// Another client's command, which the viewer holds meanwhile, gets its own reply. Each case: the idle
// client's steps and the signal.
TEST_F(RemoteCommandRoad, SignalToAClientWithoutACommandUnderWayStopsNothing) {
  struct Case {
    std::string steps;
    int signum;
  };
  const std::vector<Case> cases = {
      {"init,hold,run", SIGINT},
      {"init,hold,run", SIGTERM},
      {"init,run,init,hold,run", SIGINT},  // its first command is answered, busy, before the second Init
  };
  int slowSeen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps + " " + std::to_string(c.signum));
    ChildProcess other(ClientArgs("slow", {"-a", "B", "-t", "60"}));
    ASSERT_TRUE(ViewerSaw("slow", ++slowSeen));
    ChildProcess idle(SteppedClientArgs(c.steps, "echo", {"-a", "A", "-t", "5"}));
    ASSERT_TRUE(idle.WaitForOutput("HOLDING\n")) << idle.Output();
    idle.Signal(c.signum);
    EXPECT_EQ(idle.Wait(), 0);
    const std::string& out = idle.Output();
    const auto interrupted = out.find("\nInterrupt signal: " + std::to_string(c.signum) + "\n");
    EXPECT_NE(interrupted, std::string::npos) << out;
    EXPECT_LT(interrupted, out.find("Exit now\n")) << out;
    EXPECT_EQ(out.find(kStopped), std::string::npos) << out;
    EXPECT_EQ(out.find("REPLY[", out.find("HOLDING\n")), std::string::npos) << out;

    viewer->WriteLine("release");
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_NE(other.Output().find("REPLY[w1|slow|B]"), std::string::npos) << other.Output();
    ExpectEchoWorks();
  }
  // A dropped reply would be logged before the last echo was answered: it would be in the pipe by now.
  EXPECT_FALSE(viewer->WaitForOutput("reply of an abandoned command dropped", std::chrono::seconds(1)))
      << viewer->Output();
}

// The viewer died (SIGKILL: it never answers again) between the client's Init and its Run. Mostly the
// middleware sees no disconnection for a command sent afterwards, and neither the command nor the client's
// stop is ever answered: a signal still ends the client with status 0, once it has told that the stop got no
// answer. When the middleware does notice the dead peer first, the command fails ("Client disconnected"),
// nothing is under way, and the signal ends the client without a stop. When it notices it only after the
// signal, the command fails then, and the stop sent for it got no answer (or failed at once).
TEST_F(RemoteCommandRoad, SignalEndsTheClientWhoseServerDiedBeforeItsCommand) {
  const std::string deadUri = "wsn.rr://127.0.0.1:" + std::to_string(vyxtest::FreePort());
  ChildProcess dying({vyxtest::BuiltProgram("vyx-remotecontrol-test-viewer"), deadUri});
  ASSERT_TRUE(dying.WaitForOutput("Remote Control Server ready")) << dying.Output();
  ChildProcess client({vyxtest::BuiltProgram("vyx-remotecontrol-test-client"), "--steps=init,hold,run", "-s",
                       deadUri, "-i", "w1", "-c", "echo", "-f"});
  ASSERT_TRUE(client.WaitForOutput("HOLDING\n")) << client.Output();
  dying.Signal(SIGKILL);
  dying.Wait();
  client.WriteLine("run");
  ASSERT_TRUE(client.WaitForOutput("Waiting for response...")) << client.Output();
  client.Signal(SIGINT);
  EXPECT_EQ(client.Wait(), 0) << client.Output();  // -1: still running after a minute
  const std::string& out = client.Output();
  const auto interrupted = out.find("\nInterrupt signal: 2\n");
  const auto noAnswer = out.find("no answer to stop_remote");
  const auto disconnected = out.find("EXCEPTION: Client disconnected");
  const auto exitNow = out.find("Exit now\n");
  ASSERT_NE(interrupted, std::string::npos) << out;
  if (disconnected != std::string::npos && disconnected < interrupted) {
    EXPECT_EQ(noAnswer, std::string::npos) << out;
    EXPECT_LT(interrupted, exitNow) << out;
  } else if (noAnswer != std::string::npos || disconnected == std::string::npos) {
    EXPECT_LT(interrupted, noAnswer) << out;
    EXPECT_LT(noAnswer, exitNow) << out;
  } else {
    EXPECT_LT(interrupted, exitNow) << out;  // noticed after the signal, and the stop failed at once
  }
  EXPECT_EQ(out.find("REPLY["), std::string::npos) << out;
}

namespace {

// Asks the service on uri with a client of the middleware; empty when it cannot be reached.
std::string Ask(const std::string& uri, const std::string& command) {
  try {
    auto client = zan::qor::JexFactory::getClient<zan::vyx::remotecontrol::RemoteControlRegistrationAsync>(
        uri + "/viewer/RemoteControl",
        zan::qor::rr::qos::QosList{std::make_shared<zan::qor::rr::qos::ReplyTime>(int64_t{2000})}, {});
    auto connected = client->asyncConnect();
    if (connected.wait_for(boost::chrono::seconds(2)) != boost::future_status::ready) {
      return "";
    }
    return client->HandleRemoteCommand("w", command, {}).get();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

TEST(VyxRemoteControlServer, DestroyingStopsServingAndFreesThePort) {
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(vyxtest::FreePort());
  // Destroyed while its thread may still be setting up.
  for (int i = 0; i < 5; ++i) {
    vyx::VyxRemoteControl early(uri, nullptr);
    early.StartRemoteControlServer();
  }
  for (int round = 0; round < 2; ++round) {
    auto server = std::make_unique<vyx::VyxRemoteControl>(uri, nullptr);
    server->StartRemoteControlServer();
    server->StartRemoteControlServer();  // a second start does nothing
    std::string reply;
    for (int attempt = 0; attempt < 50 && reply.find("Supported commands:") != 0; ++attempt) {
      reply = Ask(uri, "list_commands");
    }
    EXPECT_EQ(reply.find("Supported commands:"), 0u) << "round " << round << ": " << reply;
    server.reset();
    EXPECT_EQ(Ask(uri, "list_commands").find("Supported commands:"), std::string::npos);
  }
}

// WaitUntilServing tells the program whether its server came up, and StartError why not; the server that
// holds the port is not disturbed by those that fail.
TEST(VyxRemoteControlServer, WaitUntilServingTellsWhetherTheServerStartedAndStartErrorWhyNot) {
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(vyxtest::FreePort());
  vyx::VyxRemoteControl first(uri, nullptr);
  EXPECT_FALSE(first.WaitUntilServing());  // not started: at once
  first.StartRemoteControlServer();
  EXPECT_TRUE(first.WaitUntilServing());
  EXPECT_TRUE(first.WaitUntilServing());
  EXPECT_EQ(first.StartError(), "");
  EXPECT_EQ(Ask(uri, "list_commands").find("Supported commands:"), 0u);

  struct Case {
    std::string uri;
    std::string error;
  };
  for (const Case& c : {Case{uri, "Address already in use"}, Case{"nosuchscheme.rr://127.0.0.1:1", "nosuchscheme"}}) {
    vyx::VyxRemoteControl failed(c.uri, nullptr);
    failed.StartRemoteControlServer();
    EXPECT_FALSE(failed.WaitUntilServing()) << c.uri;
    EXPECT_NE(failed.StartError().find(c.error), std::string::npos) << c.uri << ": " << failed.StartError();
    EXPECT_FALSE(failed.WaitUntilServing()) << c.uri;  // not tried again
  }
  EXPECT_EQ(Ask(uri, "list_commands").find("Supported commands:"), 0u);
}
