// A remote-client program as the tests drive it: one command, the reply on its own line.
#include <vyx/VyxRemoteClient.h>

#include <iostream>

int main(int argc, char** argv) {
  vyx::VyxRemoteClient client;
  const int initResult = client.Init(argc, argv);
  if (initResult != vyx::INIT_OK) {
    return initResult == vyx::INIT_HELP ? 0 : 10 + initResult;
  }
  const std::string reply = client.Run();
  // One write: the middleware's threads log to the same standard output, and a line of theirs written between
  // the pieces of this one would split it.
  std::cout << ("REPLY[" + reply + "]\n") << std::flush;
  return 0;
}
