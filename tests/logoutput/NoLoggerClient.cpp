// A client program of the broker whose publisher has no logger (a null pointer), so that only the
// middleware logs; it registers at a URI where no broker answers, which gives the middleware lines to write.
// Its standard output is its data: "registered: N" for each registration, then "done".
//   NoLoggerClient URI MODE [FILE]
//     none            the program configures no logging
//     answer          the same, answering requests read from standard input, one line each ("register")
//     root-off        the program sets log4cplus's root level to OFF
//     own-properties  the program configures log4cplus from the properties file FILE itself
//     root-file       the program sends everything to FILE (root logger)
//     named-file      the program sends only its logger "prog" to FILE, and writes a line through it
//     named-logger    the program makes a VyxLogger from a name and writes a line through it
//     program-logger  the program makes its VyxLogger from its own path (VYX_LOGCONFIG_PATH) and writes a
//                     line through it
//   A mode with the suffix "-after" configures only once the program has made its first middleware object.
#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxLogger.h"

#include <zan/qor/JexFactory.h>

#include <log4cplus/configurator.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <iostream>
#include <memory>
#include <string>

namespace {

void SendToFile(log4cplus::Logger logger, const std::string& file) {
  log4cplus::SharedAppenderPtr appender(new log4cplus::FileAppender(file));
  appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%c %p %m%n"));
  logger.addAppender(appender);
}

/// Configures logging as `mode` says; false for an unknown mode.
bool Configure(const std::string& mode, const std::string& file, const char* program,
               std::unique_ptr<vyx::VyxLogger>& logger) {
  if (mode == "none" || mode == "answer") {
    return true;
  }
  if (mode == "named-logger") {
    logger = std::make_unique<vyx::VyxLogger>("prog");
    return true;
  }
  if (mode == "program-logger") {
    logger = std::make_unique<vyx::VyxLogger>("prog", program);
    return true;
  }
  log4cplus::initialize();
  if (mode == "root-off") {
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
  } else if (mode == "own-properties") {
    log4cplus::PropertyConfigurator::doConfigure(file);
  } else if (mode == "root-file") {
    SendToFile(log4cplus::Logger::getRoot(), file);
  } else if (mode == "named-file") {
    SendToFile(log4cplus::Logger::getInstance("prog"), file);
  } else {
    return false;
  }
  return true;
}

/// Registers a publisher at `uri` and prints the result as a line of its own (the middleware's lines may go
/// to standard output too, with a VyxLogger).
void Register(const std::string& uri) {
  int result = 0;
  {
    vyx::VyxDataPublisher publisher(nullptr);
    publisher.SetBufferSize(1024, 4);
    result = publisher.RegisterPublisher(uri, "nolog", true);
  }
  std::cout << "registered: " << result << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: NoLoggerClient URI MODE [FILE]" << std::endl;
    return 2;
  }
  const std::string uri = argv[1];
  std::string mode = argv[2];
  const std::string file = argc > 3 ? argv[3] : "";
  const std::string after = "-after";
  std::shared_ptr<zan::qor::Qor> first;
  if (mode.size() > after.size() && mode.compare(mode.size() - after.size(), after.size(), after) == 0) {
    mode.resize(mode.size() - after.size());
    first = zan::qor::JexFactory::getQor(uri);  // the registration below uses this object
  }
  std::unique_ptr<vyx::VyxLogger> logger;
  if (!Configure(mode, file, argv[0], logger)) {
    std::cerr << "unknown mode " << argv[2] << std::endl;
    return 2;
  }
  if (mode == "answer") {
    for (std::string request; std::getline(std::cin, request);) {
      if (request == "register") {
        Register(uri);
      }
    }
  } else {
    Register(uri);
  }
  if (mode == "named-file") {
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance("prog"), "program line");
  }
  if (logger) {
    logger->Write(3, "program line");
  }
  std::cout << "done" << std::endl;
  return 0;
}
