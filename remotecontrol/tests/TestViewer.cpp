// A stand-in viewer for the tests: serves the remote-control commands on the URI given as its argument.
// Like a viewer's GUI thread, one worker answers the commands handed to it, one at a time and in the order
// they came, each with "<widget>|<command>|<arg>,<arg>...", and with the number of the command it answers:
//   echo   answered at once
//   slow   answered once a line "release" has arrived on standard input (one line per slow command)
//   silent never answered (the numbered replies keep the next commands' replies their own)
//   throw  the slot fails: the viewer does not take the command
// Every command that reaches the slot is announced on standard output as "COMMAND <name>". Closing the
// standard input ends the worker, destroys the server and ends the program. A server that cannot start (its
// port taken) ends it at once with status 1 and the reason on standard error.
#include <vyx/VyxLogger.h>
#include <vyx/VyxRemoteControl.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Queued {
  std::string command;
  std::uint64_t number;
  std::string reply;
};

struct Work {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> commands;
  int released = 0;
  bool ending = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " URI" << std::endl;
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the tests read the lines as they come
  vyx::VyxLogger logger("TestViewer");
  logger.Configure("TestViewer");
  auto* server = new vyx::VyxRemoteControl(argv[1], &logger);
  Work work;
  server->RemoteCommandSignal.connect([&work, server](const std::string& widget, const std::string& command,
                                              const std::vector<std::string>& arguments) {
    std::cout << ("COMMAND " + command + "\n") << std::flush;  // one write, as the client's reply
    if (command == "throw") {
      throw std::runtime_error("the viewer failed");
    }
    if (command == "silent") {
      return;
    }
    std::string reply = widget + "|" + command + "|";
    for (size_t i = 0; i < arguments.size(); ++i) {
      reply += (i == 0 ? "" : ",") + arguments[i];
    }
    std::lock_guard<std::mutex> lock(work.mutex);
    work.commands.push_back({command, server->CurrentCommand(), std::move(reply)});
    work.changed.notify_all();
  });
  std::thread worker([&work, server] {
    std::unique_lock<std::mutex> lock(work.mutex);
    for (;;) {
      work.changed.wait(lock, [&work] {
        return work.ending ||
               (!work.commands.empty() && (work.commands.front().command != "slow" || work.released > 0));
      });
      if (work.ending) {
        return;
      }
      Queued next = std::move(work.commands.front());
      work.commands.pop_front();
      if (next.command == "slow") {
        --work.released;
      }
      lock.unlock();
      server->ProcessResponse(next.reply, next.number);
      lock.lock();
    }
  });
  server->StartRemoteControlServer();
  const bool serving = server->WaitUntilServing();
  if (!serving) {
    std::cerr << argv[0] << ": cannot serve remote commands on " << argv[1] << ": " << server->StartError()
              << std::endl;
  }
  for (std::string line; serving && std::getline(std::cin, line);) {
    if (line == "release") {
      std::lock_guard<std::mutex> lock(work.mutex);
      ++work.released;
      work.changed.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> lock(work.mutex);
    work.ending = true;
    work.changed.notify_all();
  }
  worker.join();
  delete server;
  if (!serving) {
    return 1;
  }
  std::cout << "VIEWER DONE" << std::endl;
  return 0;
}
