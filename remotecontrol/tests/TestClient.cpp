// A remote-client program as the tests drive it: one command, the reply on its own line. A first argument
// "--steps=STEP,STEP,..." makes it call the client's steps in that order instead of "init,run", on one
// client object, with the rest of the command line:
//   init  Init; ends when it fails, and prints "INIT_OK" when it succeeds
//   run   Run; prints "REPLY[<reply>]"
//   hold  prints "HOLDING" and waits for a line on standard input
// A step written "2:init" or "2:run" acts on a second client object of the process, with the same command
// line: two clients of one program.
#include <vyx/VyxRemoteClient.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string steps = "init,run";
  const std::string stepsOption = "--steps=";
  const bool stepped = argc > 1 && std::string(argv[1]).rfind(stepsOption, 0) == 0;
  if (stepped) {
    steps = std::string(argv[1]).substr(stepsOption.size());
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the tests read the lines as they come, the library's too
  vyx::VyxRemoteClient clients[2];
  // Each line below in one write: the middleware's threads log to the same standard output, and a line of
  // theirs written between the pieces of one of these would split it.
  std::istringstream stepList(steps);
  for (std::string step; std::getline(stepList, step, ',');) {
    const bool second = step.rfind("2:", 0) == 0;
    vyx::VyxRemoteClient& client = clients[second ? 1 : 0];
    if (second) {
      step = step.substr(2);
    }
    if (step == "init") {
      const int initResult = client.Init(argc, argv);
      if (initResult != vyx::INIT_OK) {
        return initResult == vyx::INIT_HELP ? 0 : 10 + initResult;
      }
      if (stepped) {
        std::cout << "INIT_OK\n" << std::flush;
      }
    } else if (step == "run") {
      const std::string reply = client.Run();
      std::cout << ("REPLY[" + reply + "]\n") << std::flush;
    } else if (step == "hold") {
      std::cout << "HOLDING\n" << std::flush;
      // Short waits rather than one read that may last for ever: under the thread sanitizer a signal reaches
      // its handler only when the thread it came to enters a call the sanitizer intercepts.
      for (char byte = 0;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 100) > 0 && (::read(STDIN_FILENO, &byte, 1) != 1 || byte == '\n')) {
          break;
        }
      }
    } else {
      std::cerr << "unknown step " << step << std::endl;
      return 2;
    }
  }
  return 0;
}
