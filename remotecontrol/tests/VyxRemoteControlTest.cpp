#include <vyx/VyxLogger.h>
#include <vyx/VyxRemoteControl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kBusy = "Server is active! Another remote command is in process.";
const char* const kStopped = "Remote command stopped. Remote server available.";
const char* const kNothingToStop = "No remote command in process. Remote server available.";
// What the client of a stopped command receives.
const std::string kStoppedError = std::string("error: ") + kStopped;

struct Received {
  std::string widget, command;
  std::vector<std::string> arguments;
};

// A server that is never started: the tests call the interface operation as the middleware would.
struct Server {
  vyx::VyxRemoteControl control{"wsn.rr://127.0.0.1:1", nullptr};
  std::vector<Received> received;

  Server() {
    control.RemoteCommandSignal.connect(
        [this](const std::string& w, const std::string& c, const std::vector<std::string>& a) {
          received.push_back({w, c, a});
        });
  }
  boost::future<std::string> Send(const std::string& command, std::vector<std::string> arguments = {}) {
    return control.HandleRemoteCommand("widget", command, arguments);
  }
};

std::string ReadyValue(boost::future<std::string>& f) {
  EXPECT_TRUE(f.is_ready());
  return f.is_ready() ? f.get() : "<pending>";
}

// The reply, "error: " and the error's text, or "<pending>".
std::string Outcome(boost::future<std::string>& f) {
  if (!f.is_ready()) {
    return "<pending>";
  }
  try {
    return f.get();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

TEST(VyxRemoteControl, CommandReachesSlotAndReplyCompletesIt) {
  Server s;
  auto reply = s.Send("zoom", {"i", "2"});
  ASSERT_EQ(s.received.size(), 1u);
  EXPECT_EQ(s.received[0].widget, "widget");
  EXPECT_EQ(s.received[0].command, "zoom");
  EXPECT_EQ(s.received[0].arguments, (std::vector<std::string>{"i", "2"}));
  EXPECT_FALSE(reply.is_ready());

  s.control.ProcessResponse("zoomed");
  EXPECT_EQ(ReadyValue(reply), "zoomed");
  s.control.ProcessResponse("late");  // nothing in progress: no effect

  auto next = s.Send("flip");
  EXPECT_EQ(s.received.size(), 2u);
  EXPECT_FALSE(next.is_ready());
}

TEST(VyxRemoteControl, ReservedCommandsWhileIdleAndBusy) {
  Server s;
  auto list = s.Send("list_commands");
  EXPECT_EQ(ReadyValue(list), s.control.ListCommands());
  auto stopIdle = s.Send("stop_remote");
  EXPECT_EQ(ReadyValue(stopIdle), kNothingToStop);
  EXPECT_TRUE(s.received.empty());

  auto first = s.Send("rotate", {"c"});
  auto listBusy = s.Send("list_commands");
  EXPECT_EQ(ReadyValue(listBusy), s.control.ListCommands());
  auto second = s.Send("flip", {"h"});
  EXPECT_EQ(ReadyValue(second), kBusy);
  EXPECT_EQ(s.received.size(), 1u);
  EXPECT_FALSE(first.is_ready());

  auto stop = s.Send("stop_remote");
  EXPECT_EQ(ReadyValue(stop), kStopped);
  EXPECT_EQ(Outcome(first), kStoppedError);
  auto third = s.Send("flip", {"v"});
  EXPECT_EQ(s.received.size(), 2u);
  EXPECT_FALSE(third.is_ready());
}

// "stop_remote" abandons the command in progress, but the viewer still answers it later. That late reply
// belongs to the abandoned command: it is dropped, and the next command waits for its own reply.
TEST(VyxRemoteControl, LateReplyOfAnAbandonedCommandNeverAnswersTheNextOne) {
  vyx::VyxLogger logger("RemoteControlTest");
  testing::internal::CaptureStdout();
  Server s;
  s.control.Init("wsn.rr://127.0.0.1:1", &logger);
  auto abandoned = s.Send("load", {"many.fits[5]"});
  auto stop = s.Send("stop_remote");
  EXPECT_EQ(ReadyValue(stop), kStopped);
  EXPECT_EQ(Outcome(abandoned), kStoppedError);
  auto next = s.Send("zoom", {"i"});
  ASSERT_EQ(s.received.size(), 2u);
  s.control.ProcessResponse("Loaded many.fits: 2 x 2");
  EXPECT_FALSE(next.is_ready());
  s.control.ProcessResponse("Scale: 2");
  EXPECT_EQ(ReadyValue(next), "Scale: 2");
  auto third = s.Send("zoom", {"i"});
  s.control.ProcessResponse("Scale: 4");
  EXPECT_EQ(ReadyValue(third), "Scale: 4");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VyxRemoteControl: reply of an abandoned command dropped: Loaded many.fits: 2 x 2"),
            std::string::npos)
      << out;
}

// The viewer answers the commands it was handed once each, in order; a command it was never handed owes
// no reply. Each case: how many commands "stop_remote" abandoned before the last one, the replies the
// viewer then gives, and what the last command receives.
TEST(VyxRemoteControl, RepliesAreMatchedToTheCommandsTheyAnswer) {
  struct Case {
    const char* name;
    bool slotConnected;
    bool slotThrowsFirst;
    int abandoned;
    std::vector<std::string> replies;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"two abandoned, both answered late", true, false, 2, {"a1", "a2", "own"}, "own"},
      {"no slot: nobody was handed the abandoned command", false, false, 1, {"own"}, "own"},
      {"failing slot: the viewer refused it", true, true, 1, {"own"}, "own"},
  };
  for (const auto& c : cases) {
    vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
    bool throwNext = c.slotThrowsFirst;
    boost::signals2::connection slot;
    if (c.slotConnected) {
      slot = control.RemoteCommandSignal.connect(
          [&throwNext](const std::string&, const std::string&, const std::vector<std::string>&) {
            if (std::exchange(throwNext, false)) {
              throw std::runtime_error("refused");
            }
          });
    }
    for (int i = 0; i < c.abandoned; ++i) {
      auto gone = control.HandleRemoteCommand("w", "slow", {});
      auto stop = control.HandleRemoteCommand("w", "stop_remote", {});
      EXPECT_TRUE(gone.is_ready() && stop.is_ready()) << c.name;
    }
    if (!c.slotConnected) {
      control.RemoteCommandSignal.connect([](const std::string&, const std::string&, const std::vector<std::string>&) {});
    }
    auto own = control.HandleRemoteCommand("w", "own", {});
    for (const auto& reply : c.replies) {
      EXPECT_FALSE(own.is_ready()) << c.name << ": answered before " << reply;
      control.ProcessResponse(reply);
    }
    EXPECT_EQ(ReadyValue(own), c.received) << c.name;
  }
}

// A viewer that answers some commands with their number and others by order. Each case: a script of
// commands ("send a"), a client's "stop_remote" ("stop"), numbered replies ("reply a": the reply of command
// a, with a's number) and unnumbered ones ("unnumbered a": a's text without a number), then what each
// command received. The slot reads the number of every command but those whose label begins with 'u' (to be
// answered by order), 'f' (a "stop_remote" comes while the slot runs, and then the slot fails) or 'l' (the
// slot reads the number only after a "stop_remote" came while it ran).
TEST(VyxRemoteControl, NumberedRepliesAnswerExactlyTheirCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::map<std::string, std::string> received;  // "<pending>": not answered
  };
  const std::vector<Case> cases = {
      {"reply of the command in progress", {"send a", "reply a"}, {{"a", "a"}}},
      {"reply of an abandoned command dropped",
       {"send a", "stop", "send b", "reply a", "reply b"},
       {{"a", kStoppedError}, {"b", "b"}}},
      {"a never answered command costs only itself",
       {"send a", "stop", "send b", "reply b", "send c", "reply c"},
       {{"a", kStoppedError}, {"b", "b"}, {"c", "c"}}},
      {"a reply of a command answered already is dropped",
       {"send a", "reply a", "send b", "reply a"},
       {{"a", "a"}, {"b", "<pending>"}}},
      {"unnumbered reply after numbered ones still matched by the count",
       {"send ua", "stop", "send b", "stop", "send uc", "reply b", "unnumbered ua", "unnumbered uc"},
       {{"ua", kStoppedError}, {"b", kStoppedError}, {"uc", "uc"}}},
      {"unnumbered late reply after the next command answered with its number",
       {"send ua", "stop", "send b", "reply b", "send uc", "unnumbered ua", "unnumbered uc"},
       {{"ua", kStoppedError}, {"b", "b"}, {"uc", "uc"}}},
      {"an abandoned numbered command never answered is owed no unnumbered reply",
       {"send a", "stop", "send ub", "unnumbered ub"},
       {{"a", kStoppedError}, {"ub", "ub"}}},
      {"a command whose slot fails after it was abandoned is owed no reply",
       {"send fa", "send ub", "unnumbered ub"},
       {{"fa", kStoppedError}, {"ub", "ub"}}},
      {"a command whose slot reads its number after it was abandoned is owed no unnumbered reply",
       {"send la", "send ub", "unnumbered ub", "reply la"},
       {{"la", kStoppedError}, {"ub", "ub"}}},
  };
  for (const auto& c : cases) {
    vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
    std::map<std::string, std::uint64_t> numbers;
    control.RemoteCommandSignal.connect(
        [&](const std::string&, const std::string& command, const std::vector<std::string>&) {
          if (command[0] == 'f' || command[0] == 'l') {
            control.HandleRemoteCommand("w", "stop_remote", {});
          }
          if (command[0] == 'f') {
            throw std::runtime_error("failed late");
          }
          if (command[0] != 'u') {
            numbers[command] = control.CurrentCommand();
          }
        });
    std::map<std::string, boost::future<std::string>> replies;
    for (const auto& step : c.script) {
      const std::string op = step.substr(0, step.find(' '));
      const std::string label = step.substr(step.find(' ') + 1);
      if (op == "send") {
        replies[label] = control.HandleRemoteCommand("w", label, {});
        EXPECT_TRUE(label[0] == 'u' || label[0] == 'f' || numbers[label] != 0u) << c.name << ": " << label;
      } else if (op == "stop") {
        control.HandleRemoteCommand("w", "stop_remote", {});
      } else if (op == "reply") {
        control.ProcessResponse(label, numbers.at(label));
      } else {
        control.ProcessResponse(label);
      }
    }
    EXPECT_EQ(control.CurrentCommand(), 0u) << c.name;
    for (const auto& [label, expected] : c.received) {
      EXPECT_EQ(Outcome(replies.at(label)), expected) << c.name << ": " << label;
    }
  }
}

TEST(VyxRemoteControl, ReservedNamesMatchExactly) {
  for (const std::string name : {"LIST_COMMANDS", "list_commands ", "Stop_remote", "stop_remote "}) {
    Server s;
    auto reply = s.Send(name);
    ASSERT_EQ(s.received.size(), 1u) << name;
    EXPECT_EQ(s.received[0].command, name);
    EXPECT_FALSE(reply.is_ready()) << name;
  }
}

TEST(VyxRemoteControl, SlotMayAnswerAtOnce) {
  vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
  control.RemoteCommandSignal.connect(
      [&control](const std::string&, const std::string& c, const std::vector<std::string>&) {
        control.ProcessResponse("done " + c);
      });
  for (const char* command : {"detach", "pick"}) {
    auto reply = control.HandleRemoteCommand("w", command, {});
    EXPECT_EQ(ReadyValue(reply), std::string("done ") + command);
  }
}

TEST(VyxRemoteControl, FailingSlotAnswersWithItsErrorAndFreesTheServer) {
  vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
  bool fail = true;
  control.RemoteCommandSignal.connect([&fail](const std::string&, const std::string&,
                                              const std::vector<std::string>&) {
    if (fail) {
      throw std::runtime_error("widget gone");
    }
  });
  auto failed = control.HandleRemoteCommand("w", "load", {"x.fits"});
  ASSERT_TRUE(failed.is_ready());
  try {
    failed.get();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "widget gone");
  }
  fail = false;
  auto next = control.HandleRemoteCommand("w", "load", {"y.fits"});
  EXPECT_FALSE(next.is_ready());
}

// The slot answers its command, the next command comes before the slot ends (its promise may take the
// address the answered one had), and then the slot fails: the failure belongs to no command any more.
TEST(VyxRemoteControl, SlotFailingAfterItsCommandWasAnsweredLeavesTheNextCommandAlone) {
  vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
  boost::future<std::string> next;
  control.RemoteCommandSignal.connect(
      [&](const std::string&, const std::string& command, const std::vector<std::string>&) {
        if (command != "first") {
          return;
        }
        control.ProcessResponse("first answered");
        next = control.HandleRemoteCommand("w", "second", {});
        throw std::runtime_error("late failure");
      });
  auto first = control.HandleRemoteCommand("w", "first", {});
  EXPECT_EQ(ReadyValue(first), "first answered");
  ASSERT_TRUE(next.valid());
  EXPECT_FALSE(next.is_ready());
  control.ProcessResponse("second answered");
  EXPECT_EQ(ReadyValue(next), "second answered");
}

TEST(VyxRemoteControl, ListCommandsTable) {
  vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
  std::istringstream table(control.ListCommands());
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Supported commands:");
  EXPECT_EQ(lines[1], "command [-c]      argument(s) [-a]");
  EXPECT_EQ(lines[16], "overlay           file");
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_GT(lines[i].size(), 18u) << lines[i];
    EXPECT_TRUE(lines[i][17] == ' ' && lines[i][18] != ' ') << lines[i];
  }
  for (const int i : {4, 5, 6, 7}) {
    EXPECT_TRUE(lines[i][36] == ' ' && lines[i][37] != ' ') << lines[i];
  }
  for (const int i : {6, 7}) {
    EXPECT_TRUE(lines[i][65] == ' ' && lines[i][66] != ' ') << lines[i];
  }
}

// Many commands at once: exactly one may reach the viewer, every other one is refused as busy.
TEST(VyxRemoteControl, ConcurrentCommandsNeverBothPass) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
  std::atomic<int> slotCalls{0};
  control.RemoteCommandSignal.connect(
      [&](const std::string&, const std::string&, const std::vector<std::string>&) { ++slotCalls; });
  // Workers spin on the round number so that their calls start as close together as possible.
  std::atomic<int> go{-1};
  std::atomic<int> finished{0};
  std::vector<boost::future<std::string>> replies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (int spins = 0; go.load() < round; ++spins) {
          if (spins > 20000) {
            std::this_thread::yield();
          }
        }
        if (go.load() > kRounds) {
          return;
        }
        replies[t] = control.HandleRemoteCommand("w", "zoom", {"i"});
        ++finished;
      }
    });
  }
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; ++round) {
    slotCalls = 0;
    go = round;
    while (finished.load() < kThreads * (round + 1)) {
      std::this_thread::yield();
    }
    int pending = 0;
    for (auto& r : replies) {
      if (!r.is_ready()) {
        ++pending;
      } else {
        EXPECT_EQ(r.get(), kBusy);
      }
    }
    const int calls = slotCalls.load();
    control.ProcessResponse("ok");
    for (auto& r : replies) {
      if (r.valid() && r.is_ready()) {
        EXPECT_EQ(r.get(), "ok");
      }
    }
    failed = calls != 1 || pending != 1;
    EXPECT_EQ(calls, 1) << "round " << round;
    EXPECT_EQ(pending, 1) << "round " << round;
  }
  go = kRounds + 1;
  for (auto& t : threads) {
    t.join();
  }
}

// The viewer's reply and a client's "stop_remote" at the same moment complete the command exactly once.
TEST(VyxRemoteControl, ReplyAndStopRemoteAtOnce) {
  constexpr int kRounds = 2000;
  vyx::VyxRemoteControl control("wsn.rr://127.0.0.1:1", nullptr);
  for (int round = 0; round < kRounds; ++round) {
    auto reply = control.HandleRemoteCommand("w", "zoom", {"o"});
    ASSERT_FALSE(reply.is_ready());
    std::barrier start(2);
    boost::future<std::string> stopReply;
    std::thread viewer([&] {
      start.arrive_and_wait();
      control.ProcessResponse("viewer");
    });
    std::thread client([&] {
      start.arrive_and_wait();
      stopReply = control.HandleRemoteCommand("w", "stop_remote", {});
    });
    viewer.join();
    client.join();
    // The stop tells whether it found the command still in progress.
    const std::string stopText = ReadyValue(stopReply);
    const std::string value = Outcome(reply);
    ASSERT_TRUE((value == "viewer" && stopText == kNothingToStop) ||
                (value == kStoppedError && stopText == kStopped))
        << value << " / " << stopText;
  }
  // Whichever came first, no reply is owed any more: the next command gets the next reply.
  auto after = control.HandleRemoteCommand("w", "zoom", {"d"});
  EXPECT_FALSE(after.is_ready());
  control.ProcessResponse("after");
  EXPECT_EQ(ReadyValue(after), "after");
}

TEST(VyxRemoteControl, ServerThreadEndsOnBadUri) {
  vyx::VyxLogger logger("RemoteControlTest");
  for (const char* uri : {"bogus://127.0.0.1:1", "wsn.rr://127.0.0.1:1:2", "wsn.rr://127.0.0.1:[x]"}) {
    testing::internal::CaptureStdout();
    {
      vyx::VyxRemoteControl control(uri, &logger);
      control.StartRemoteControlServer();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const auto first = out.find("VyxRemoteControl: EXCEPTION: ");
    EXPECT_NE(first, std::string::npos) << uri << "\n" << out;
    EXPECT_EQ(out.find("VyxRemoteControl: EXCEPTION: ", first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("Remote Control Server ready"), std::string::npos) << out;
  }
}
