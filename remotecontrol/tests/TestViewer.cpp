// A stand-in viewer for the tests: serves the remote-control commands on the URI given as its argument.
// Like a viewer's GUI thread, one worker answers the commands handed to it, one at a time and in the order
// they came, each with "<widget>|<command>|<arg>,<arg>...":
//   echo   answered at once
//   slow   answered once a line "release" has arrived on standard input (one line per slow command)
//   silent never answered (a viewer that breaks its word: once such a command is abandoned, the server
//          takes the next reply for its own and drops it)
//   throw  the slot fails: the viewer does not take the command
// Every command that reaches the slot is announced on standard output as "COMMAND <name>". Closing the
// standard input ends the worker, destroys the server and ends the program.
#include <vyx/VyxLogger.h>
#include <vyx/VyxRemoteControl.h>

#include <condition_variable>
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

struct Work {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, std::string>> commands;  // (command name, reply)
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
  server->RemoteCommandSignal.connect([&work](const std::string& widget, const std::string& command,
                                              const std::vector<std::string>& arguments) {
    std::cout << "COMMAND " << command << std::endl;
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
    work.commands.emplace_back(command, std::move(reply));
    work.changed.notify_all();
  });
  std::thread worker([&work, server] {
    std::unique_lock<std::mutex> lock(work.mutex);
    for (;;) {
      work.changed.wait(lock, [&work] {
        return work.ending ||
               (!work.commands.empty() && (work.commands.front().first != "slow" || work.released > 0));
      });
      if (work.ending) {
        return;
      }
      auto [command, reply] = std::move(work.commands.front());
      work.commands.pop_front();
      if (command == "slow") {
        --work.released;
      }
      lock.unlock();
      server->ProcessResponse(reply);
      lock.lock();
    }
  });
  server->StartRemoteControlServer();
  for (std::string line; std::getline(std::cin, line);) {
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
  std::cout << "VIEWER DONE" << std::endl;
  return 0;
}
