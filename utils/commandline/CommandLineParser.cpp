/*
 * Turns a program's command line into values written through references the caller binds. Each
 * Set...Options call builds one group of options and hands it to AddGroup, which appends it to the
 * shared description `all`, adds the help and debug options after it and registers its positional
 * names in order. Parse then reads the arguments against `all` and `positional`. Values reach the
 * bound variables only in Parse's notify step, so a help request or any parse failure leaves them
 * as the caller set them.
 */
#include "vyx/CommandLineParser.h"

#include <iostream>

namespace po = boost::program_options;

namespace vyx {

namespace {

// Builds a group with the same line width and description column (half the line) as the parser's
// `all`, so every group in the help text lines up.
po::options_description group(const char* caption) {
  return po::options_description(caption, po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
}

}  // namespace

void CommandLineParser::AddGroup(const po::options_description& g,
                                 std::initializer_list<const char*> positionalNames) {
  all.add(g);
  // The general group goes in after the program's own group, so help lists the program's options
  // first and "General Options" last; each Set...Options call adds it again, which is why a parser
  // takes one such call.
  SetGeneralOptions();
  // Each name takes exactly one bare token, in list order: for the publisher, "b s 100" fills
  // broker, datastream and interval. A bare token past the last name, or any bare token when the
  // list is empty, makes Parse fail.
  for (const char* name : positionalNames) {
    positional.add(name, 1);
  }
}

// Help (-h) and debug (-d) take no value; Parse only tests whether they occur.
void CommandLineParser::SetGeneralOptions() {
  auto g = group("General Options");
  g.add_options()
      ("help,h", "Display help screen.")
      ("debug,d", "Turns on debug mode.");
  all.add(g);
}

void CommandLineParser::SetBrokerOptions(std::string& uri, std::string& config_file, bool& datastreams) {
  auto g = group(
      "Usage:\t vyxBroker [OPTION]... [-U] URI [-O] CONFIG_FILE \n or:\t vyxBroker -U URI -o CONFIG_FILE "
      "[OPTION]... \n or:\t vyxBroker -o CONFIG_FILE -U URI [OPTION]... \n\nStarts a broker application with "
      "the given uri. When using the arguments identifier the sequence of arguments doesn't matter.\n\n"
      "Broker Options");
  // Only the URI is required and positional, so a second bare token has no name and fails; -l is a
  // switch that needs no value and stays false when absent.
  g.add_options()
      ("uri,U", po::value<std::string>(&uri)->required(), "Uri of the broker (e.g. wsn.rr://*:5001).")
      ("config_file,o", po::value<std::string>(&config_file), "Configuration file.")
      ("datastreams,l", po::bool_switch(&datastreams), "Lists available datastreams from another broker.");
  AddGroup(g, {"uri"});
}

void CommandLineParser::SetViewerOptions(std::string& filename, std::string& localbroker_uri,
                                         std::string& remotebroker_uri, std::string& datastream,
                                         std::string& remotecontrol_uri, std::string& defaultscale,
                                         bool& timestamp, std::string& overlay_file) {
  auto g = group("Usage: vyxViewer [OPTION]\n\nStarts the Viewer application.\n\nViewer Options");
  // None of these is required and none is positional; timestamp needs an explicit value such as
  // "-t true", and its default false is written into the bound flag even when -t is absent.
  g.add_options()
      ("filename,F", po::value<std::string>(&filename), "path to a file to load.")
      ("localbroker_uri,l", po::value<std::string>(&localbroker_uri), "local broker URI for data streaming")
      ("remotebroker_uri,r", po::value<std::string>(&remotebroker_uri), "remote broker URI to connect with")
      ("datastream,s", po::value<std::string>(&datastream), "stream to connect to")
      ("remotecontrol_uri,R", po::value<std::string>(&remotecontrol_uri), "server URI for remote control")
      ("defaultscale,i", po::value<std::string>(&defaultscale), "default image scale")
      ("timestamp,t", po::value<bool>(&timestamp)->default_value(false),
       "display timestamp of received data sample")
      ("overlay_file,o", po::value<std::string>(&overlay_file), "overlay file");
  AddGroup(g, {});
}

void CommandLineParser::SetSubscriberOptions(std::string& broker, std::string& datastream, int& interval,
                                             std::string& remote, int& mode, bool& statistics,
                                             bool& dump_data, std::string& dump_folder) {
  auto g = group(
      "Usage:\t vyxSubscriberSimulator [OPTION]... [-b] BROKER_URI [-s] DATA_STREAM\n or:\t "
      "vyxSubscriberSimulator -b BROKER_URI -s DATA_STREAM [OPTION]...\n or:\t vyxSubscriberSimulator [-b] "
      "BROKER_URI [-s] DATA_STREAM [-v] [READING_INTERVAL] [-r] [REMOTE_BROKER_URI] [-m] [MODE] \n\nStarts a "
      "subscriber simulator. When using the arguments identifier the sequence of arguments doesn't matter."
      "\n\nSubscriber Simulator Options");
  // Broker and datastream are required; interval (10), mode (1), the two flags (false) and the
  // folder ("/tmp") get defaults written at notify, while remote has none and keeps the caller's
  // value when absent. Boolean options need a value such as "true" or "1".
  g.add_options()
      ("broker,b", po::value<std::string>(&broker)->required(),
       "The URI of the broker (e.g. wsn.rr://127.0.0.1:5001).")
      ("datastream,s", po::value<std::string>(&datastream)->required(), "Stream to connect to.")
      ("interval,v", po::value<int>(&interval)->default_value(10), "Reading interval (ms).")
      ("remote,r", po::value<std::string>(&remote), "Remote broker to connect to.")
      ("mode,m", po::value<int>(&mode)->default_value(1),
       "Mode of the simulator: 1 - image, 2 - oscilloscope, 3 - multi dimensional array.")
      ("statistics,a", po::value<bool>(&statistics)->default_value(false), "Enable statistic output.")
      ("dump_data,p", po::value<bool>(&dump_data)->default_value(false),
       "Enable dumping of data as FITS files.")
      ("dump_folder,f", po::value<std::string>(&dump_folder)->default_value("/tmp"),
       "Folder to use for dumping of files.");
  // Positions fill broker, datastream, interval, remote and mode in this order, so a remote given
  // by position needs an interval before it.
  AddGroup(g, {"broker", "datastream", "interval", "remote", "mode"});
}

void CommandLineParser::SetPublisherOptions(std::string& broker, std::string& datastream, int& interval,
                                            int& buffer_size, std::string& image_folder, int& mode,
                                            bool& checksum) {
  auto g = group(
      "Usage:\t vyxPublisherSimulator [OPTION]... [-b] BROKER_URI [-s] DATA_STREAM [-v] PUBLISHING_INTERVAL\n "
      "or:\t vyxPublisherSimulator -b BROKER_URI -s DATA_STREAM -v PUBLISHING_INTERVAL [OPTION]...\n or:\t "
      "vyxPublisherSimulator [-b] BROKER_URI [-s] DATA_STREAM [-v] PUBLISHING_INTERVAL [-u] [BUFFER_SIZE] [-i] "
      "[IMAGE_FOLDER] [-m] [MODE] \n\nStarts a publisher simulator. When using the arguments identifier the "
      "sequence of arguments doesn't matter.\n\nPublisher Simulator Options");
  // Broker, datastream and interval are required; interval is third by position, so "b s" alone
  // fails. Checksum defaults to true and is switched off with "-c false".
  g.add_options()
      ("broker,b", po::value<std::string>(&broker)->required(),
       "The URI of the broker (e.g. wsn.rr://127.0.0.1:5001).")
      ("datastream,s", po::value<std::string>(&datastream)->required(), "Stream to connect to.")
      ("interval,v", po::value<int>(&interval)->required(), "Publishing interval (ms).")
      ("buffer_size,u", po::value<int>(&buffer_size)->default_value(4), "Size of the buffer.")
      ("image_folder,i", po::value<std::string>(&image_folder)->default_value("."),
       "The path to the folder containing the images.")
      ("mode,m", po::value<int>(&mode)->default_value(1),
       "Mode of the simulator: 1 - image, 2 - oscilloscope, 3 - multi dimensional array, 4 - configurable "
       "map, 5 - chunked image")
      ("checksum,c", po::value<bool>(&checksum)->default_value(true),
       "Turns the computation of the checksum on.");
  // A folder given by position needs a buffer size before it, e.g. "b s 100 8 /img 5".
  AddGroup(g, {"broker", "datastream", "interval", "buffer_size", "image_folder", "mode"});
}

void CommandLineParser::SetRemoteClientOptions(std::string& server_uri, std::string& image_widget,
                                               std::string& command, std::vector<std::string>& arguments,
                                               int& timeout, bool& infinite) {
  auto g = group(
      "Usage:\t vyxRemoteClient [OPTION]... [-s] SERVER_URI [-i] IMAGE_WIDGET [-c] COMMAND [-a] ARGUMENTS [-t] "
      "TIMEOUT [-f] INFINITE\n\nStarts the Remote Client Application.\n\nRemote Client Options");
  // With zero_tokens, -a may appear bare and leave an empty list, and multitoken makes it take
  // every following bare token; -f alone means true through its implicit value, and without -f the
  // bound flag is never written, as it has no default.
  g.add_options()
      ("server_uri,s", po::value<std::string>(&server_uri)->required(), "URI to the Remote Control Server.")
      ("image_widget,i", po::value<std::string>(&image_widget)->required(), "Name of the image widget.")
      ("command,c", po::value<std::string>(&command)->required(),
       "Command which is sent to the Remote Control Server. Use '-c list_commands' to list all commands and "
       "their arguments.")
      ("arguments,a", po::value<std::vector<std::string>>(&arguments)->composing()->multitoken()->zero_tokens(),
       "Command arguments.")
      ("timeout,t", po::value<int>(&timeout)->default_value(3), "Timeout for the QOR client (reply time).")
      ("infinite,f", po::value<bool>(&infinite)->implicit_value(true),
       "Infinite timeout for the QOR client (reply time set to 24 h!).");
  // Position four is "arguments" with one token, so "uri w cmd one" yields the list {"one"}; more
  // arguments need -a.
  AddGroup(g, {"server_uri", "image_widget", "command", "arguments", "timeout", "infinite"});
}

// Every std::exception from parsing or notify becomes BAD_COMMAND_LINE, so no exception leaves
// this method.
int CommandLineParser::Parse(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    // Starts at 1 to skip argv[0], the program name; an argc of 0 or 1 leaves the list empty.
    for (int i = 1; i < argc; ++i) {
      args.emplace_back(argv[i]);
    }
    po::variables_map vm;
    // Throws for an unknown option, an option given twice, a value that does not convert (e.g.
    // "notanumber" for an int) or a surplus bare token; nothing has been written to the bound
    // variables yet.
    po::store(po::command_line_parser(args).options(all).positional(positional).run(), vm);
    // Help is tested before notify, so "-h" succeeds even when required options are missing, and
    // the bound variables stay untouched.
    if (vm.count("help") != 0) {
      std::cout << all << std::endl;
      return HELP_SHOWN;
    }
    // Checks required options first and throws before any variable is written if one is missing;
    // otherwise writes the given values and the defaults through the bound references.
    po::notify(vm);
    // Debug is tested after notify, so "-d" alone still fails when a required option is missing,
    // and a debug run has its variables filled.
    if (vm.count("debug") != 0) {
      std::cout << "Debug triggered." << std::endl;
      return RUN_DEBUG;
    }
    return RUN;
  } catch (const std::exception& e) {
    // The reason goes to standard error and the hint to standard output.
    std::cerr << "Parsing arguments failed: " << e.what() << std::endl;
    std::cout << "For help enter -h or --help as argument." << std::endl;
    return BAD_COMMAND_LINE;
  }
}

}  // namespace vyx
