// user-libraries URI: uses every library of the package besides the client library. Metadata of a 2-D image
// goes through an encoder and back through a decoder; a remote-control server on URI answers a command that
// a remote client sends, through the interface's middleware plug-in of the installed tree; a broker command
// line goes through the command-line library. Prints "libraries ok" when all of it holds.
#include <vyx/CommandLineParser.h>
#include <vyx/VyxEncDec.h>
#include <vyx/VyxEncDecBinaryxD.h>
#include <vyx/VyxEncDecImage2D.h>
#include <vyx/VyxEncDecImage3D.h>
#include <vyx/VyxLogger.h>
#include <vyx/VyxRemoteClient.h>
#include <vyx/VyxRemoteControl.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A command line as a program's main receives it.
class Argv {
public:
  explicit Argv(std::vector<std::string> args) : args(std::move(args)) {
    for (auto& arg : this->args) {
      pointers.push_back(arg.data());
    }
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  char** argv() { return pointers.data(); }

private:
  std::vector<std::string> args;
  std::vector<char*> pointers;
};

bool Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", what.c_str(), ok ? "ok" : "BAD");
  return ok;
}

bool MetadataRoundTrip() {
  MetaDataElementsImage2D elements;
  elements.meta_data_base.description = "flat field";
  elements.number_pixels_x = 2048;
  elements.number_pixels_y = 1536;
  VyxEncDecImage2D encoder;
  encoder.Encode(elements);
  const std::vector<unsigned char> bytes = encoder.get_meta_data();
  VyxEncDecImage2D decoder;
  decoder.Decode(static_cast<int>(bytes.size()), bytes);
  return decoder.get_description() == "flat field" && decoder.get_number_pixels_x() == 2048 &&
         decoder.get_number_pixels_y() == 1536;
}

bool BrokerCommandLine() {
  vyx::CommandLineParser parser;
  std::string uri;
  std::string config_file;
  bool datastreams = false;
  parser.SetBrokerOptions(uri, config_file, datastreams);
  parser.SetGeneralOptions();
  Argv command_line({"user-libraries", "-U", "wsn.rr://*:5001", "-l"});
  return parser.Parse(command_line.argc(), command_line.argv()) == vyx::CommandLineParser::RUN &&
         uri == "wsn.rr://*:5001" && datastreams;
}

std::string RemoteCommand(const std::string& uri) {
  vyx::VyxLogger logger("user-libraries");
  logger.SetLogLevel(3);
  auto* server = new vyx::VyxRemoteControl(uri, &logger);
  server->RemoteCommandSignal.connect(
      [server](const std::string& widget, const std::string& command, const std::vector<std::string>& arguments) {
        const std::string reply = widget + "|" + command + "|" + (arguments.empty() ? "" : arguments.front());
        std::thread([server, reply] { server->ProcessResponse(reply); }).detach();
      });
  server->StartRemoteControlServer();
  std::string reply;
  if (!server->WaitUntilServing()) {
    reply = "no server: " + server->StartError();
  } else {
    vyx::VyxRemoteClient client;
    Argv command_line({"user-libraries", "-s", uri, "-i", "w1", "-c", "echo", "-a", "sky"});
    if (client.Init(command_line.argc(), command_line.argv()) == vyx::INIT_OK) {
      reply = client.Run();
    }
  }
  delete server;
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URI\n", argv[0]);
    return 2;
  }
  bool ok = Check(MetadataRoundTrip(), "metadata");
  ok = Check(BrokerCommandLine(), "command line") && ok;
  const std::string reply = RemoteCommand(argv[1]);
  ok = Check(reply == "w1|echo|sky", "remote command [" + reply + "]") && ok;
  std::printf("libraries %s\n", ok ? "ok" : "bad");
  return ok ? 0 : 1;
}
