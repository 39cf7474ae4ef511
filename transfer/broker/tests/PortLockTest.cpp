#include "vyx/VyxPortLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using Outcome = vyx::VyxPortLock::Outcome;

class PortLock : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vyx-portlock-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string Content(const std::string& name) const {
    std::ifstream in(folder / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder;
  const std::string pid = std::to_string(::getpid());
};

TEST_F(PortLock, OneHolderPerPortNumberNamedToTheNextAndTakenAgainOnceReleased) {
  const std::string name = vyx::VyxPortLock::FileName("5001");
  EXPECT_EQ(name, "vyx-5001.lock");
  vyx::VyxPortLock first(folder, "5001");
  ASSERT_EQ(first.Take("wsn.rr://127.0.0.1:5001/broker"), Outcome::taken) << first.Detail();
  EXPECT_EQ(Content(name), "wsn.rr://127.0.0.1:5001/broker\n" + pid + "\n");

  vyx::VyxPortLock other_port(folder, "5002");
  EXPECT_EQ(other_port.Take("wsn.rr://127.0.0.2:5002/broker"), Outcome::taken) << other_port.Detail();
  {
    vyx::VyxPortLock second(folder, "5001");
    EXPECT_EQ(second.Take("wsn.rr://127.0.0.2:5001/broker"), Outcome::held);
    EXPECT_EQ(second.Detail(), "the broker wsn.rr://127.0.0.1:5001/broker (process " + pid + ")");
  }
  // The refused one left the holder's file alone.
  EXPECT_EQ(Content(name), "wsn.rr://127.0.0.1:5001/broker\n" + pid + "\n");

  first.Release();
  EXPECT_FALSE(fs::exists(folder / name));
  vyx::VyxPortLock again(folder, "5001");
  EXPECT_EQ(again.Take("wsn.rr://127.0.0.2:5001/broker"), Outcome::taken) << again.Detail();
  EXPECT_EQ(Content(name), "wsn.rr://127.0.0.2:5001/broker\n" + pid + "\n");
}

// A holder that may not write the file keeps the record of the dead broker that left it: the one refused then
// names no dead process as the holder.
TEST_F(PortLock, RecordOfADeadProcessIsNotNamedAsTheHolder) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path path = folder / vyx::VyxPortLock::FileName("7001");
  std::ofstream(path) << "wsn.rr://*:7001/broker\n" << child << "\n";
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  vyx::VyxPortLock refused(folder, "7001");
  EXPECT_EQ(refused.Take("wsn.rr://127.0.0.2:7001/broker"), Outcome::held);
  EXPECT_EQ(refused.Detail(), "a broker that recorded no URI");
  ::close(holder);
}

// What a name can hold before the lock is taken: the file of a broker that died (its record is replaced), a
// link someone planted (never followed, its target untouched), a folder.
TEST_F(PortLock, WhatTheNameHoldsBeforeTheLockIsTaken) {
  const std::string name = vyx::VyxPortLock::FileName("6001");
  const fs::path target = folder / "target";
  struct Case {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& target);
    Outcome expected;
    std::string content;  // of the lock file afterwards, when taken
  };
  const Case cases[] = {
      {"file of a dead broker",
       [](const fs::path& at, const fs::path&) { std::ofstream(at) << "wsn.rr://*:6001/broker\n1\nlonger than ours"; },
       Outcome::taken, "wsn.rr://h:6001/broker\n" + pid + "\n"},
      {"link", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); }, Outcome::failed, ""},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, Outcome::failed, ""},
  };
  for (const Case& c : cases) {
    std::ofstream(target) << "untouched";
    c.plant(folder / name, target);
    {
      vyx::VyxPortLock lock(folder, "6001");
      EXPECT_EQ(lock.Take("wsn.rr://h:6001/broker"), c.expected) << c.what << ": " << lock.Detail();
      if (c.expected == Outcome::taken) {
        EXPECT_EQ(Content(name), c.content) << c.what;
      } else {
        EXPECT_NE(lock.Detail().find(name), std::string::npos) << c.what << ": " << lock.Detail();
      }
    }
    EXPECT_EQ(Content("target"), "untouched") << c.what;
    std::error_code ignored;
    fs::remove_all(folder / name, ignored);
  }
}

// A process of user `uid` (its group of the same number, file mode creation mask `mask`) running `body`;
// its exit status is what `body` returns.
pid_t AsUser(uid_t uid, mode_t mask, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(100);
    }
    ::umask(mask);
    ::_exit(body());
  }
  return child;
}

int Status(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

// A broker killed while it holds its port number leaves the file behind, made under its user's umask. The
// next broker of that port number serves whoever starts it, and one refused meanwhile names it.
TEST_F(PortLock, FileOfAKilledBrokerIsTakenByABrokerOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the brokers of two users";
  }
  constexpr uid_t first_user = 65534;
  constexpr uid_t second_user = 65533;
  // Like /dev/shm: every user makes files here and removes only their own.
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
    const pid_t killed = AsUser(first_user, mask, [&] {
      vyx::VyxPortLock lock(folder, "8001");
      if (lock.Take("wsn.rr://*:8001/first") != Outcome::taken) {
        std::cerr << lock.Detail() << "\n";
        return 1;
      }
      ::raise(SIGKILL);
      return 2;
    });
    ASSERT_GT(killed, 0);
    const int killed_status = Status(killed);
    ASSERT_TRUE(WIFSIGNALED(killed_status)) << "exit status " << WEXITSTATUS(killed_status);
    ASSERT_TRUE(fs::exists(folder / vyx::VyxPortLock::FileName("8001")));

    int taken[2];
    ASSERT_EQ(::pipe(taken), 0);
    const pid_t holder = AsUser(second_user, mask, [&] {
      vyx::VyxPortLock lock(folder, "8001");
      const bool took = lock.Take("wsn.rr://*:8001/second") == Outcome::taken;
      if (!took) {
        std::cerr << lock.Detail() << "\n";
      }
      const char answer = took ? 'y' : 'n';
      if (::write(taken[1], &answer, 1) != 1 || !took) {
        return 1;
      }
      ::pause();  // holds until killed
      return 0;
    });
    ASSERT_GT(holder, 0);
    ::close(taken[1]);
    char answer = 0;
    const bool answered = ::read(taken[0], &answer, 1) == 1;
    ::close(taken[0]);
    EXPECT_TRUE(answered && answer == 'y') << "the broker of another user could not take the port number";

    const std::string named = "the broker wsn.rr://*:8001/second (process " + std::to_string(holder) + ")";
    const pid_t refused = AsUser(first_user, mask, [&] {
      vyx::VyxPortLock lock(folder, "8001");
      const Outcome outcome = lock.Take("wsn.rr://*:8001/third");
      if (outcome != Outcome::held || lock.Detail() != named) {
        std::cerr << "refused: " << lock.Detail() << "\n";
        return 1;
      }
      return 0;
    });
    ASSERT_GT(refused, 0);
    EXPECT_EQ(Status(refused), 0) << "the third broker was not refused naming the second";

    ::kill(holder, SIGKILL);
    Status(holder);
    std::error_code ignored;
    fs::remove(folder / vyx::VyxPortLock::FileName("8001"), ignored);
  }
}

}  // namespace
