// A stand-in viewer for the tests: serves the remote-control commands on the URI given as its argument
// and answers them the way the tests need. Closing its standard input destroys the server and ends it.
//   echo   answered from another thread with "<widget>|<command>|<arg>,<arg>..."
//   silent never answered
//   throw  the slot fails
// Every command that reaches the slot is announced on standard output as "COMMAND <name>".
#include <vyx/VyxLogger.h>
#include <vyx/VyxRemoteControl.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " URI" << std::endl;
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the tests read the lines as they come
  vyx::VyxLogger logger("TestViewer");
  logger.Configure("TestViewer");
  auto* server = new vyx::VyxRemoteControl(argv[1], &logger);
  server->RemoteCommandSignal.connect([server](const std::string& widget, const std::string& command,
                                               const std::vector<std::string>& arguments) {
    std::cout << "COMMAND " << command << std::endl;
    if (command == "throw") {
      throw std::runtime_error("the viewer failed");
    }
    if (command == "echo") {
      std::string reply = widget + "|" + command + "|";
      for (size_t i = 0; i < arguments.size(); ++i) {
        reply += (i == 0 ? "" : ",") + arguments[i];
      }
      std::thread([server, reply] { server->ProcessResponse(reply); }).detach();
    }
  });
  server->StartRemoteControlServer();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  delete server;
  std::cout << "VIEWER DONE" << std::endl;
  return 0;
}
