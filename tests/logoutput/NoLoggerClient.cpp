// A client program of the broker whose publisher has no logger (a null pointer), so that only the
// middleware logs; it registers at a URI where no broker answers, which gives the middleware lines to write.
//   NoLoggerClient URI [none | root-file FILE | named-file FILE | named-logger | program-logger]
//     none            the program configures no logging
//     root-file       the program itself sends everything to FILE (root logger) before using the library
//     named-file      the program itself sends only its logger "prog" to FILE, and writes a line through it
//     named-logger    the program makes a VyxLogger from a name and writes a line through it
//     program-logger  the program makes its VyxLogger from its own path (VYX_LOGCONFIG_PATH) and writes a
//                     line through it
#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxLogger.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: NoLoggerClient URI MODE [FILE]" << std::endl;
    return 2;
  }
  const std::string uri = argv[1];
  const std::string mode = argv[2];
  const std::string file = argc > 3 ? argv[3] : "";
  std::unique_ptr<vyx::VyxLogger> logger;
  if (mode == "root-file") {
    log4cplus::initialize();
    SendToFile(log4cplus::Logger::getRoot(), file);
  } else if (mode == "named-file") {
    log4cplus::initialize();
    SendToFile(log4cplus::Logger::getInstance("prog"), file);
  } else if (mode == "named-logger") {
    logger = std::make_unique<vyx::VyxLogger>("prog");
  } else if (mode == "program-logger") {
    logger = std::make_unique<vyx::VyxLogger>("prog", argv[0]);
  } else if (mode != "none") {
    std::cerr << "unknown mode " << mode << std::endl;
    return 2;
  }
  {
    vyx::VyxDataPublisher publisher(nullptr);
    publisher.SetBufferSize(1024, 4);
    std::cout << "registered: " << publisher.RegisterPublisher(uri, "nolog", true) << std::endl;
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
