#pragma once

#include <boost/program_options.hpp>

#include <string>
#include <vector>

namespace vyx {

/// Command-line options of one program over boost.program_options. A program calls exactly one group
/// operation, binding its own variables, then Parse once.
class CommandLineParser {
public:
  /// Results of Parse.
  enum ParseResult { RUN = 0, RUN_DEBUG = 1, HELP_SHOWN = 2, BAD_COMMAND_LINE = 3 };

  CommandLineParser()
      : all(boost::program_options::options_description::m_default_line_length,
            boost::program_options::options_description::m_default_line_length / 2) {}
  virtual ~CommandLineParser() {}

  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  void SetGeneralOptions();
  void SetBrokerOptions(std::string& uri, std::string& config_file, bool& datastreams);
  void SetViewerOptions(std::string& filename, std::string& localbroker_uri, std::string& remotebroker_uri,
                        std::string& datastream, std::string& remotecontrol_uri, std::string& defaultscale,
                        bool& timestamp, std::string& overlay_file);
  void SetSubscriberOptions(std::string& broker, std::string& datastream, int& interval, std::string& remote,
                            int& mode, bool& statistics, bool& dump_data, std::string& dump_folder);
  void SetPublisherOptions(std::string& broker, std::string& datastream, int& interval, int& buffer_size,
                           std::string& image_folder, int& mode, bool& checksum);
  void SetRemoteClientOptions(std::string& server_uri, std::string& image_widget, std::string& command,
                              std::vector<std::string>& arguments, int& timeout, bool& infinite);

  /// 0 run, 1 run in debug mode, 2 help shown, 3 bad command line. Lets no std::exception out.
  int Parse(int argc, char** argv);

private:
  void AddGroup(const boost::program_options::options_description& group,
                std::initializer_list<const char*> positionalNames);

  boost::program_options::options_description all;
  boost::program_options::positional_options_description positional;
};

}  // namespace vyx
